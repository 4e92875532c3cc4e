#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/process/win_process_info.h"
#include "Basekit/win/registry/reg_key.h"
#include "KorvoViDuzavivededSvc/hostprocs/hostprocs.h"

namespace hvprocs {
namespace {

constexpr char16_t kMountMgrKey[] = u"SYSTEM\\CurrentControlSet\\Services\\MountMgr";
constexpr char16_t kStorVspKey[] = u"SYSTEM\\CurrentControlSet\\Services\\StorVsp";
// The system folder's program, never one of the current folder.
constexpr char16_t kMountVolPath[] = u"%SystemRoot%\\System32\\mountvol.exe";

std::string MountVolPath() {
    char16_t path[MAX_PATH];
    const DWORD n = ExpandEnvironmentStringsW(kMountVolPath, path, MAX_PATH);
    if (n == 0 || n > MAX_PATH) throw exc::win_sys_exc_t("Failed to expand path '%1'.", "%SystemRoot%", GetLastError());
    return util::WideToAnsi(path);
}

// Starts mountvol with the switch and waits for it to end with exit code 0;
// one that passes the time-out is ended.
void RunMountVol(const std::string& option) {
    const std::string failure = "Failed to execute command 'mountvol.exe %1'.";
    char commandLine[1024] = {};
    const std::string text = "mountvol.exe " + option;
    text.copy(commandLine, sizeof commandLine - 1);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    win::CWinProcessInfo process;
    if (!CreateProcessA(MountVolPath().c_str(), commandLine, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, process.get()))
        throw exc::win_sys_exc_t(failure, option, GetLastError());
    if (!process.WaitForExit(static_cast<std::int32_t>(MountVolTimeoutMs()))) {
        // Nobody waits for it any more: one that stays is ended, not left behind.
        if (!TerminateProcess(process.hProcess, WAIT_TIMEOUT))
            logging::hvl_section().error(
                util::FormatKeepError("Failed to end 'mountvol.exe %1'. Error code: %2.", option, GetLastError()));
        else
            (void)process.WaitForExit(static_cast<std::int32_t>(MountVolTimeoutMs()));
        throw exc::win_sys_exc_t(failure, option, WAIT_TIMEOUT);
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.hProcess, &exitCode)) throw exc::win_sys_exc_t(failure, option, GetLastError());
    if (exitCode != 0) {
        exc::runtime_exc_t e(failure, option);
        e.set_code(static_cast<std::int32_t>(exitCode));
        e.add_trace(util::FormatKeepError("Exit code: %1.", exitCode));
        throw e;
    }
}

}  // namespace

std::uint32_t& MountVolTimeoutMs() {
    static std::uint32_t timeout = 60000;
    return timeout;
}

void HvIsAutoMountEnabled(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    logging::trace_t tr(logging::hvl_section(), "Getting AutoMount state.");
    const win::win_reg_key_ptr key = win::win_reg_key_t::open_hklm(kMountMgrKey, KEY_READ);
    DWORD noAutoMount = 0;
    (void)key->try_get_dword("NoAutoMount", noAutoMount);  // a missing value leaves 0: enabled
    const bool enabled = noAutoMount == 0;
    output.AddBool("AutoMount", enabled);
    tr.close();
    logging::hvl_section().trace(
        util::FormatKeepError("Automatic mounting of new volumes [%1].", enabled ? "enabled" : "disabled"));
}

void HvEnableAutoMount(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder&) {
    logging::trace_t tr(logging::hvl_section(), "Updating AutoMount feature.");
    const bool enable = input.GetBool("AutoMount");
    RunMountVol(enable ? "/E" : "/N");
    tr.close();
    logging::hvl_section().trace(util::FormatKeepError("AutoMount feature is '%1'.", enable ? "enabled" : "disabled"));
}

void HvIsVSPBalanceIOEnabled(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    logging::trace_t tr(logging::hvl_section(), "Checking weather of StorVSP balancing is enabled");
    bool enabled = true;
    try {
        const win::win_reg_key_ptr key = win::win_reg_key_t::try_open_hklm(kStorVspKey, KEY_READ);
        if (!key) {
            // No such service on the host: the trace is left open and ends failed.
            output.AddBool("Result", false);
            return;
        }
        DWORD value = 1;  // a missing value counts as on
        (void)key->try_get_dword("IOBalance_Enabled", value);
        enabled = value != 0;
    } catch (const std::exception&) {
        enabled = true;  // unreadable: on, as the provider's default
    }
    output.AddBool("Result", enabled);
    tr.ok();
}

}  // namespace hvprocs
