#include "Basekit/runtime/win_sys_exc.h"

#include <windows.h>

#include <cstdio>

#include "Basekit/io/buf_reader.h"
#include "Basekit/io/mem_writer.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"

namespace exc {
namespace {

// Keeps the thread's last error across the building of an exception.
class LastErrorKeeper {
public:
    LastErrorKeeper() : saved_(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(saved_); }

private:
    DWORD saved_;
};

// A system message taken from a LocalAlloc'd buffer, converted to UTF-8.
std::string TakeSystemBuffer(LPWSTR buffer, DWORD chars) {
    struct Freer {
        LPWSTR p;
        ~Freer() { LocalFree(p); }
    } freer{buffer};
    return util::WideToUtf8(std::u16string_view(buffer, chars));
}

// The message of the system error category for a Win32 code: the neutral
// system text without its line break and final period, or "Unknown error (N)".
std::string ErrorCategoryMessage(std::uint32_t code) {
    const int ev = static_cast<int>(code);
    LPWSTR buffer = nullptr;
    const DWORD chars =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer),
                       0, nullptr);
    std::string text;
    if (chars != 0) {
        const int size = WideCharToMultiByte(CP_ACP, 0, buffer, -1, nullptr, 0, nullptr, nullptr);
        if (size > 0) {
            text.assign(static_cast<std::size_t>(size), '\0');
            if (WideCharToMultiByte(CP_ACP, 0, buffer, -1, text.data(), size, nullptr, nullptr) > 0)
                text.resize(static_cast<std::size_t>(size - 1));
            else
                text.clear();
        }
        LocalFree(buffer);
    }
    if (text.empty()) {
        char unknown[40];
        std::snprintf(unknown, sizeof unknown, "Unknown error (%d)", ev);
        return unknown;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Depth of format_win32_error on this thread. A failing conversion of a system
// text throws a win_sys_exc_t whose own text is built here again; that nested
// building takes the category text without any conversion, so a conversion
// that keeps failing cannot recurse without end.
thread_local int t_textDepth = 0;

struct DepthGuard {
    DepthGuard() { ++t_textDepth; }
    ~DepthGuard() { --t_textDepth; }
    bool nested() const { return t_textDepth > 1; }
};

struct KnownText {
    std::uint32_t code;
    const char* text;
};

constexpr const char* kCannotRun = "The operating system cannot run the application.";
constexpr const char* kMachineMismatch =
    "{Machine Type Mismatch} The image file is valid, but is for a machine type other than the current machine.";

// System messages that hold insert placeholders, reworded without them.
constexpr KnownText kKnownTexts[] = {
    {34, "The wrong diskette is in the drive."},
    {182, kCannotRun},
    {188, kCannotRun},
    {189, kCannotRun},
    {190, kCannotRun},
    {192, kCannotRun},
    {193, "The application is not a valid Win32 application."},
    {194, kCannotRun},
    {195, kCannotRun},
    {198, kCannotRun},
    {201, kCannotRun},
    {202, kCannotRun},
    {706, kMachineMismatch},
    {713, "{Fatal Application Exit}."},
    {716, "{Service Notification}"},
    {720, kMachineMismatch},
};

}  // namespace

bool known_win32_error_text(std::uint32_t code, std::string& text) {
    for (const auto& k : kKnownTexts) {
        if (k.code == code) {
            text = k.text;
            return true;
        }
    }
    return false;
}

std::string format_win32_error(std::uint32_t code) {
    std::string text;
    if (known_win32_error_text(code, text)) return text;

    DepthGuard depth;
    if (depth.nested()) return ErrorCategoryMessage(code);

    LPWSTR buffer = nullptr;
    DWORD chars =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, code, 1033, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (chars != 0) return TakeSystemBuffer(buffer, chars);

    return util::AnsiToUtf8(ErrorCategoryMessage(code));
}

std::string get_win32_error_text(std::uint32_t code) {
    std::string text = format_win32_error(code);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    return text;
}

// ---- win_sys_exc_t ----

void win_sys_exc_t::build(const std::string& message, bool withMessage, std::uint32_t code) {
    code_ = static_cast<std::int32_t>(code);
    add_message(get_win32_error_text(code));
    if (withMessage) add_message(message);
    add_error_code(code);
}

win_sys_exc_t::win_sys_exc_t(std::uint32_t code) {
    LastErrorKeeper keep;
    build({}, false, code);
}

win_sys_exc_t::win_sys_exc_t(const std::string& message, std::uint32_t code) {
    LastErrorKeeper keep;
    build(message, true, code);
}

win_sys_exc_t::win_sys_exc_t(const std::string& pattern, const std::string& a1, std::uint32_t code) {
    LastErrorKeeper keep;
    build(util::FormatKeepError(pattern, a1), true, code);
}

win_sys_exc_t::win_sys_exc_t(const std::string& pattern, const std::string& a1, const std::string& a2,
                             std::uint32_t code) {
    LastErrorKeeper keep;
    build(util::FormatKeepError(pattern, a1, a2), true, code);
}

win_sys_exc_t::win_sys_exc_t(const std::string& pattern, const std::string& a1, const std::string& a2,
                             const std::string& a3, std::uint32_t code) {
    LastErrorKeeper keep;
    build(util::FormatKeepError(pattern, a1, a2, a3), true, code);
}

boost::shared_ptr<exc_base_t> win_sys_exc_t::clone() const {
    return boost::shared_ptr<exc_base_t>(new win_sys_exc_t(*this));
}

void win_sys_exc_t::rethrow() const { throw win_sys_exc_t(*this); }

void win_sys_exc_t::deserialize(CBufReader& reader) {
    *this = win_sys_exc_t();
    exc_base_t::deserialize(reader);
    code_ = reader.ReadInt32();
}

void win_sys_exc_t::serialize(CMemWriter& writer) const {
    exc_base_t::serialize(writer);
    writer.WriteInt32(code_);
}

void throw_last_error() {
    const DWORD code = GetLastError();
    throw win_sys_exc_t(code);
}

}  // namespace exc
