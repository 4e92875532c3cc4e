#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

#include <map>
#include <memory>

#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/win_sys_exc.h"
#include "Basekit/synch/locks.h"

namespace tarn {
namespace {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A message text on one line: line feeds become blanks, carriage returns go.
std::string OneLine(std::string text) {
    ReplaceAll(text, "\n", " ");
    ReplaceAll(text, "\r", "");
    return text;
}

// The text of a code from a message table, or false.
bool TableText(DWORD source, HMODULE module, DWORD code, std::string& text) {
    LPSTR buffer = nullptr;
    const DWORD chars = FormatMessageA(source | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, module,
                                       code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                       reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    if (chars == 0 || buffer == nullptr) return false;
    try {
        text.assign(buffer, chars);
    } catch (...) {
        LocalFree(buffer);
        throw;
    }
    LocalFree(buffer);
    return true;
}

}  // namespace

exception::exception(const char* file, int line, const char* function, const char* message) noexcept {
    try {
        location_ = MakeLocation(file, line, function);
        if (message) message_ = message;
    } catch (...) {
    }
}

exception::exception(const char* file, int line, const char* function, const std::string& message) noexcept {
    try {
        location_ = MakeLocation(file, line, function);
        message_ = message;
    } catch (...) {
    }
}

exception::exception(const exception& other) noexcept : std::exception(other) {
    try {
        location_ = other.location_;
        message_ = other.message_;
        trace_ = other.trace_;
    } catch (...) {
    }
}

exception::~exception() = default;

const char* exception::what() const noexcept {
    try {
        std::string text = "Exception\n  Message\n    " + message_ + "\n  Location\n    " + location_ + "\n  Trace";
        for (const auto& entry : trace_) text += "\n    " + entry;
        text_ = std::move(text);
        return text_.c_str();
    } catch (...) {
        return "(exception)";
    }
}

exception& exception::AddTrace(const char* file, int line, const char* function) noexcept {
    try {
        trace_.push_back(MakeLocation(file, line, function));
    } catch (...) {
    }
    return *this;
}

exception& exception::PrependMessage(const std::string& text) noexcept {
    try {
        static const char kStrip[] = ". \t\r\n";
        const std::size_t first = text.find_first_not_of(kStrip);
        if (first != std::string::npos) {
            const std::size_t last = text.find_last_not_of(kStrip);
            message_ = text.substr(first, last - first + 1) + ". " + message_;
        }
    } catch (...) {
    }
    return *this;
}

std::string exception::extract_name(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string exception::normalize_function(const std::string& signature) {
    std::string text = signature;
    ReplaceAll(text, "class ", "");
    ReplaceAll(text, "struct ", "");
    ReplaceAll(text, " &", "&");
    ReplaceAll(text, " >", ">");
    ReplaceAll(text, "std::basic_string<wchar_t,std::char_traits<wchar_t>,std::allocator<wchar_t>>", "std::wstring");
    ReplaceAll(text, "std::basic_string<char,std::char_traits<char>,std::allocator<char>>", "std::string");
    return text;
}

std::string exception::MakeLocation(const char* file, int line, const char* function) {
    return extract_name(file ? file : "") + ":" + std::to_string(line) + "," +
           normalize_function(function ? function : "");
}

std::string exception::win_error(unsigned long code) { return win_error(static_cast<long>(code)); }

std::string exception::win_error(long code) {
    std::string text;
    if (!TableText(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(code), text))
        text = "Failed to obtain string description for windows error";
    return "(win: " + util::UInt32ToHex(static_cast<std::uint32_t>(code)) + ") " + OneLine(text);
}

std::string exception::wmi_error(std::int32_t code) {
    try {
        const HMODULE module = system::module_load(get_wmiutils_path());
        std::string text;
        if (!TableText(FORMAT_MESSAGE_FROM_HMODULE, module, static_cast<DWORD>(code), text))
            return win_error(static_cast<long>(code));
        return "(wmi: " + util::UInt32ToHex(static_cast<std::uint32_t>(code)) + ") " + OneLine(text);
    } catch (...) {
        TARN_RETHROW();
    }
}

void rethrow(const char* file, int line, const char* function, const std::string& context) {
    try {
        throw;
    } catch (const exception& e) {
        exception copy(e);
        copy.AddTrace(file, line, function);
        if (!context.empty()) copy.PrependMessage(context);
        throw copy;
    } catch (const std::exception& e) {
        exception wrapped(file, line, function, e.what());
        if (!context.empty()) wrapped.PrependMessage(context);
        throw wrapped;
    }
}

namespace system {
namespace {

struct ModuleLoader {
    std::shared_ptr<synch::CAbstractLock> lock = synch::CCriticalSection::Create();
    std::map<std::string, HMODULE> modules;
    load_fn_t load = nullptr;
};

ModuleLoader& Loader() {
    static auto* loader = new ModuleLoader;  // modules are never freed
    return *loader;
}

}  // namespace

load_fn_t SetLoadLibraryForTest(load_fn_t fn) {
    auto& loader = Loader();
    synch::CScopedLock guard(loader.lock);
    const load_fn_t previous = loader.load;
    loader.load = fn;
    return previous;
}

HMODULE module_load(const std::string& name) {
    try {
        auto& loader = Loader();
        synch::CScopedLock guard(loader.lock);
        if (auto it = loader.modules.find(name); it != loader.modules.end()) return it->second;
        const std::u16string wide = util::Utf8ToWide(name);
        const HMODULE module = loader.load ? loader.load(wide.c_str()) : LoadLibraryW(wide.c_str());
        if (!module) TARN_THROW("Failed to load library '" + name + "'");
        loader.modules.emplace(name, module);
        return module;
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace system

std::string get_wmiutils_path() {
    try {
        std::string path = util::WideToUtf8(util::ExpandEnvVariables(u"%SYSTEMROOT%"));
        if (path.empty() || path.back() != '\\') path += '\\';
        return path + "system32\\wbem\\wmiutils.dll";
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace tarn

std::u16string util::ExpandEnvVariables(const std::u16string& text) {
    const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0)
        throw exc::win_sys_exc_t("Cannot expand environment variables for the specified string: [%1]",
                                 util::WideToAnsiNoThrow(text), GetLastError());
    std::u16string out(needed, u'\0');
    const DWORD written = ExpandEnvironmentStringsW(text.c_str(), out.data(), needed);
    if (written == 0)
        throw exc::win_sys_exc_t("Cannot expand environment variables for the specified string: [%1]",
                                 util::WideToAnsiNoThrow(text), GetLastError());
    out.resize(std::char_traits<char16_t>::length(out.c_str()));
    return out;
}
