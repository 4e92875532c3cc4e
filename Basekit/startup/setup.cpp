#include "Basekit/startup/setup.h"

#include <shellapi.h>
#include <windows.h>

#include "Basekit/logging/log.h"
#include "Basekit/logging/log_start.h"
#include "Basekit/logging/receivers/log_open.h"
#include "Basekit/runtime/datetime.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/osver/os_version.h"
#include "Basekit/win/registry/reg_key.h"

namespace setup {
namespace {

bool EqualsNoCase(const std::u16string& a, const char16_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

// The argument after the first one equal to `name`; null when there is none.
const std::u16string* ValueAfter(const args_t& args, const char16_t* name) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!EqualsNoCase(args[i], name)) continue;
        return i + 1 < args.size() ? &args[i + 1] : nullptr;
    }
    return nullptr;
}

std::string Line(std::string_view pattern, std::initializer_list<std::string_view> args) {
    return util::FormatPercentArgs(pattern, args);
}

void ModuleGroup(const win::SModuleInfo& module, std::vector<std::string>& lines) {
    if (module.handle != win::GetCurrentModuleHandle())
        lines.push_back(Line("Path to this module: %1", {util::WideToUtf8(module.path)}));
    lines.push_back(Line("Path to the executable module: %1", {util::WideToUtf8(win::GetExecutablePath())}));
    lines.push_back(Line("Module architecture: %1", {"64-bit"}));
    const VS_FIXEDFILEINFO version = win::GetModuleVersion(module.path);
    lines.push_back(Line("Module version: %1",
                         {util::WideToUtf8(win::FormatVersion(version.dwFileVersionMS, version.dwFileVersionLS))}));
    lines.push_back(Line("Build edition: %1", {"standard"}));
    const std::u16string comments = win::GetModuleComments(module.path);
    if (!comments.empty()) lines.push_back(Line("Comments: %1", {util::WideToUtf8(comments)}));
}

void TimeGroup(std::vector<std::string>& lines) {
    const CDateTime now = CDateTime::FromFileTime(util::NowAsFileTime());
    lines.push_back(Line("UTC Time: %1. UTC offset: %2.", {now.ToString("%H:%M:%S"), now.ToLocalString("%z")}));
}

void ProcessorGroup(std::vector<std::string>& lines) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    lines.push_back(Line("Processors num: %1", {std::to_string(info.dwNumberOfProcessors)}));
    lines.push_back(
        Line("Active processors mask: %1", {std::to_string(static_cast<std::uint64_t>(info.dwActiveProcessorMask))}));
    for (DWORD i = 0; i < info.dwNumberOfProcessors; ++i) {
        try {
            const std::string path = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + std::to_string(i);
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
            const win::win_reg_key_t owner(key);
            lines.push_back(Line("Processor %1: %2", {std::to_string(i), owner.get_string("ProcessorNameString")}));
        } catch (const std::exception&) {
            // One processor's line is left out.
        }
    }
}

void MemoryGroup(std::vector<std::string>& lines) {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) throw exc::win_sys_exc_t(GetLastError());
    lines.push_back(Line("Installed memory, MB: %1", {std::to_string(status.ullTotalPhys >> 20)}));
}

template <class Fn>
void Group(Fn fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logging::log_exception_what(e);
    }
}

}  // namespace

args_t GetCommandLineArgs() {
    args_t args;
    try {
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
        if (!argv) return args;
        struct Free {
            LPWSTR* argv;
            ~Free() { LocalFree(argv); }
        } release{argv};
        for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to parse command line", e);
    }
    return args;
}

CLogInitializer::CLogInitializer(std::u16string baseName) : baseName_(std::move(baseName)) {}

std::string CLogInitializer::Init(const args_t& args, const win::SModuleInfo& module) {
    std::u16string path;
    try {
        const std::u16string* given = ValueAfter(args, u"-log");
        path = given ? *given : logging::make_log_file_path(baseName_);
        bool verbose = false;
        for (const auto& a : args) verbose = verbose || EqualsNoCase(a, u"-verbose");
        logging::init_log(util::WideToAnsi(path), verbose);
        log_.info("");
    } catch (const std::exception&) {
        return std::string();
    }
    try {
        log_.info(std::string(77, '='));
        WriteStartupReport(std::string(), module);
        return util::WideToAnsi(path);
    } catch (const std::exception&) {
        return std::string();
    }
}

CLogInitializer& GetLogInitializer(const std::u16string& baseName) {
    static CLogInitializer initializer(baseName);
    return initializer;
}

void WriteStartupReport(const std::string& header, const win::SModuleInfo& module) {
    std::vector<std::string> lines;
    if (!header.empty()) lines.push_back(header);
    Group([&] { ModuleGroup(module, lines); });
    Group([&] { TimeGroup(lines); });
    Group([&] { lines.push_back(Line("OS version: %1", {win::GetOsVersionText()})); });
    Group([&] { ProcessorGroup(lines); });
    Group([&] { MemoryGroup(lines); });
    try {
        lines.push_back(Line("PID: %1", {std::to_string(GetCurrentProcessId())}));
    } catch (const std::exception&) {
    }
    Group([&] {
        const std::shared_ptr<logging::log_t> log = logging::log_t::instance();
        if (!log) return;
        std::lock_guard<logging::log_lock_t> guard(log->mutex());
        log->set_header_lines(std::move(lines));
        log->resume(true);
    });
}

SRpcPortSettings& GetRpcPortSettings() {
    static SRpcPortSettings settings;
    return settings;
}

void ReadRpcPortSettings(const std::u16string& keyPath, const args_t& args, std::uint32_t defaultPort) {
    SRpcPortSettings& settings = GetRpcPortSettings();
    settings.IsSet = true;
    settings.Port = defaultPort;
    try {
        logging::log_section_t& log = logging::default_section();
        if (const win::win_reg_key_ptr key = win::win_reg_key_t::try_open_hklm(keyPath, KEY_READ)) {
            DWORD value = 0;
            if (key->try_get_dword("Port", value)) {
                if (value <= 65535) {
                    log.info(Line("Port settings were read from registry. Port: '%1'.", {std::to_string(value)}));
                    settings.Port = value;
                    return;
                }
                log.info(Line("Invalid port value was read from registry, setting '%1' is skipped.",
                              {std::to_string(static_cast<std::int32_t>(value))}));
            }
        }
        if (const std::u16string* given = ValueAfter(args, u"-port")) {
            const std::string text = util::WideToAnsi(*given);
            const std::int32_t number = util::ParseInt32(text);
            if (static_cast<std::uint32_t>(number) <= 65535) {
                log.info(Line("Port settings were obtained from command line. Port: '%1'.", {text}));
                settings.Port = static_cast<std::uint32_t>(number);
            } else {
                log.info(Line("Invalid port value was read from command line, setting '%1' is skipped.", {text}));
            }
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to initialize RPC server settings. Key name: [%1].", util::WideToAnsi(keyPath),
                                e);
    }
}

}  // namespace setup
