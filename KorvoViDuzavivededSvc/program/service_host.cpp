#include "KorvoViDuzavivededSvc/program/service_host.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/make_shared.hpp>

#include <objbase.h>
#include <windows.h>

#include "Basekit/config/options.h"
#include "Basekit/crash/crash_context.h"
#include "Basekit/crypto/xor/xor_cipher.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/receivers/log_failure.h"
#include "Basekit/logging/receivers/receivers.h"
#include "Basekit/net/crypter/traffic_crypter.h"
#include "Basekit/net/tls/tls_crypter.h"
#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/startup/setup.h"
#include "Basekit/win/module/module.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/registry/reg_key.h"
#include "KorvoDumpRecorder/image/recorder_image.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_store_ops.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session_factory.h"
#include "KorvoViDuzavivededSvc/CommandServer/Startup/start_qcp_server.h"
#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_creator.h"
#include "KorvoViDuzavivededSvc/diskio/latency_service.h"
#include "KorvoViDuzavivededSvc/dispatch/role_flags.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"
#include "Pal/netapi/shares.h"
#include "Pal/sspi/accepthelper.h"

namespace svchost {

namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

constexpr char kFatalError[] = "Fatal error of the hv integration service.";
constexpr char16_t kDumpName[] = u"VD";

// Where the debug mode's main thread waits for a console control event. The
// handler only asks for the stop; the main thread stops the run, so that
// nothing of the stop runs on while the process ends.
struct SDebugWait {
    std::mutex lock;
    std::condition_variable changed;
    bool stopAsked = false;
    int handlers = 0;  // handlers running
};
SDebugWait& DebugWait() {
    // Reached from the console's handler thread to the end of the process.
    static SDebugWait* wait = new SDebugWait;
    return *wait;
}

std::atomic<SQcpServerHolder*>& QcpServerSlot() {
    static std::atomic<SQcpServerHolder*> slot{nullptr};
    return slot;
}

// Process-wide set-up that the program's parts rely on before the first request.
void InstallProcessFacilities() {
    pal::netapi::InstallShareAccessCheck();
    cryptlib::CredentialKey();
    alglib::crypter::InstallKeySetCrypter();
    alglib::tls::InstallTlsCrypter();
}

void SetComSecurity() {
    Log().info("Initializing COM security");
    const HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_STATIC_CLOAKING, nullptr);
    if (hr != S_OK) Log().error(exc::com_exc_t(hr, "Failed to set COM security value for the process."));
}

void InstallCrashHandling(const std::string& logPath) {
    crash::CCrashContext& context = crash::GetCrashContext();
    crash::InstallCrashFilter(context, recorder::Image());
    const std::u16string folder = win::fs::SplitPathW(util::AnsiToWide(logPath)).first;
    if (!folder.empty()) context.SetDumpFolder(folder);
    context.SetDumpNamePrefix(kDumpName);
}

bool DebugStopAsked() {
    std::lock_guard<std::mutex> guard(DebugWait().lock);
    return DebugWait().stopAsked;
}

// The end of the debug mode: once no handler runs any more (a bounded wait:
// the close event's handler ends the process itself).
int EndDebugMode(int code) {
    {
        std::unique_lock<std::mutex> guard(DebugWait().lock);
        DebugWait().changed.wait_for(guard, std::chrono::milliseconds(wmiproxy::ClientSettings().stopLimitMs),
                                     [] { return DebugWait().handlers == 0; });
    }
    SetConsoleCtrlHandler(ConsoleControlHandler, FALSE);
    return code;
}

// The deadlines and limits of the service: the DWORD value of the role's key,
// else the default. A value of 0 would fail every exchange at once (or give
// each NTLM helper no handshake): it is refused with a warning. The NTLM
// accept helper's two are handed to the SSPI, which keeps them.
void ReadDeadlineSettings(const std::u16string& roleKey) {
    const config::SOptions& options = config::GetOptions();
    const pal::sspi::AcceptHelperSettings helperDefaults;
    std::uint32_t stepDeadlineMs = static_cast<std::uint32_t>(helperDefaults.stepDeadline.count());
    std::uint32_t handshakesPerHelper = helperDefaults.handshakesPerHelper;
    const struct {
        const char* name;
        std::uint32_t fallback;
        std::uint32_t& setting;
        const char* unit;
    } rows[] = {
        {"ProxyExchangeDeadlineMs", options.ProxyExchangeDeadlineMs, wmiproxy::ClientSettings().exchangeDeadlineMs,
         "ms"},
        {"ServiceStopLimitMs", options.ServiceStopLimitMs, wmiproxy::ClientSettings().stopLimitMs, "ms"},
        {"HelperReplyTimeoutMs", options.HelperReplyTimeoutMs, impl::snapshots::HelperReplyTimeoutMs(), "ms"},
        {"NtlmStepDeadlineMs", stepDeadlineMs, stepDeadlineMs, "ms"},
        {"NtlmHandshakesPerHelper", handshakesPerHelper, handshakesPerHelper, "handshakes"},
    };
    const win::win_reg_key_ptr key = win::win_reg_key_t::try_open_hklm(roleKey, KEY_READ);
    for (const auto& row : rows) {
        row.setting = row.fallback;
        DWORD value = 0;
        if (!key || !key->try_get_dword(row.name, value)) continue;
        if (value == 0) {
            Log().warning(util::Format("The setting '%1' of 0 %2 is skipped: %3 %2 stand.", row.name, row.unit,
                                       std::to_string(row.fallback)));
            continue;
        }
        Log().info(
            util::Format("The setting '%1' was read from registry: %2 %3.", row.name, std::to_string(value), row.unit));
        row.setting = value;
    }
    pal::sspi::SetAcceptHelperSettings({std::chrono::milliseconds(stepDeadlineMs), handshakesPerHelper});
}

// A start that fails (no server certificate, a port in use) ends the mode with
// 1, as the driver modes do; so does a stop that came before the server ran.
// The console handler is registered already (ProgramMain): a stop asked at
// any moment of the start ends it.
int RunDebugMode() {
    {
        std::lock_guard<std::mutex> guard(DebugWait().lock);
        // A stop asked before this moment stands.
        if (!DebugWait().stopAsked) BindStop()->reset();
    }
    OpenRun();
    std::shared_ptr<CWinStoreCertStorage> storage;
    bool started = false;
    try {
        storage = CreateServiceCertStorage();
        if (const QcpServerStarter& start = QcpServerStart(); start && !DebugStopAsked()) {
            StoreQcpServer(start(RpcPort(), storage));
            started = true;
        }
    } catch (const std::exception& e) {
        Log().error(kFatalError, e);
        StopRun();
        return EndDebugMode(1);
    }
    {
        std::unique_lock<std::mutex> guard(DebugWait().lock);
        DebugWait().changed.wait(guard, [] { return DebugWait().stopAsked; });
    }
    if (!started) Log().info("The debug run was stopped before its command server started.");
    StopRun();
    storage.reset();
    return EndDebugMode(started ? 0 : 1);
}

// The installers read the exit code: a failed driver mode ends with 1.
int RunDriverMode(bool uninstall) {
    try {
        impl::ctp::RunInstallMode(uninstall);
        return 0;
    } catch (const std::exception& e) {
        Log().error(kFatalError, e);
        return 1;
    }
}

}  // namespace

EProcessMode ParseProcessMode(int argc, const char16_t* const* argv) {
    EProcessMode mode = ViDuzavivededService;
    if (argc < 2 || !argv) return mode;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || argv[i][0] != u'-') continue;
        const std::u16string_view arg(argv[i]);
        if (arg == u"-debug")
            mode = DebugMode;
        else if (arg == u"-installfct")
            mode = InstallDriverMode;
        else if (arg == u"-uninstallfct")
            mode = UninstallDriverMode;
        else if (arg == u"-test")
            mode = TestMode;
        else if (arg == u"-fsvss")
            mode = FileSystemVssService;
    }
    return mode;
}

int ProgramMain(int argc, const char16_t* const* argv) {
    bool comEntered = false;
    // From the first moment: a Ctrl+C during the start is not lost.
    if (ParseProcessMode(argc, argv) == DebugMode) SetConsoleCtrlHandler(ConsoleControlHandler, TRUE);
    try {
        logging::receiver::install_receivers();
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot initialize COM runtime");
        comEntered = true;
        SetComSecurity();

        const setup::args_t args = setup::GetCommandLineArgs();
        const EProcessMode mode = ParseProcessMode(argc, argv);
        const bool fileSystemVss = mode == FileSystemVssService;
        logging::receiver::set_event_source(fileSystemVss ? kFileSystemVssServiceName : kViDuzavivededServiceName);

        const std::string logPath = setup::GetLogInitializer(fileSystemVss ? u"Svc.KorvoFilesysVssIntegration.log"
                                                                           : u"Svc.KorvoViDuzaviveded.log")
                                        .Init(args, win::GetCurrentModule());
        const std::u16string roleKey = fileSystemVss ? u"SOFTWARE\\Korvo\\Korvo Backup File System VSS Integration"
                                                     : u"SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded";
        setup::ReadRpcPortSettings(roleKey, args, fileSystemVss ? 6210 : 6163);
        // The role's key also names the group of the command server's NTLM clients.
        qcp::server::AuthSettings().serviceKey = roleKey;
        RpcPort() = static_cast<std::uint16_t>(setup::GetRpcPortSettings().Port);
        ReadDeadlineSettings(roleKey);
        InstallCrashHandling(logPath);
        InstallProcessFacilities();

        int code = 0;
        switch (mode) {
            case ViDuzavivededService:
            case FileSystemVssService: {
                std::u16string name = fileSystemVss ? kFileSystemVssServiceName : kViDuzavivededServiceName;
                const SERVICE_TABLE_ENTRYW table[] = {
                    {name.data(), fileSystemVss ? FileSystemVssServiceMain : ViDuzavivededServiceMain},
                    {nullptr, nullptr}};
                if (!StartServiceCtrlDispatcherW(table) || ServiceStartFailed()) code = 1;
                break;
            }
            case DebugMode: code = RunDebugMode(); break;
            case InstallDriverMode:
            case UninstallDriverMode: code = RunDriverMode(mode == UninstallDriverMode); break;
            case TestMode: break;
        }
        CoUninitialize();
        return code;
    } catch (const std::exception& e) {
        // A start that failed before its mode ran is a failed run in every mode.
        Log().error(kFatalError, e);
        if (comEntered) CoUninitialize();
        if (ParseProcessMode(argc, argv) == DebugMode) SetConsoleCtrlHandler(ConsoleControlHandler, FALSE);
        return 1;
    }
}

std::uint16_t& RpcPort() {
    static std::uint16_t port = 0;
    return port;
}

void StoreQcpServer(QcpServerPtr server) {
    auto* holder = new SQcpServerHolder{std::move(server)};
    ReleaseQcpServer(QcpServerSlot().exchange(holder));
}

SQcpServerHolder* TakeQcpServer() { return QcpServerSlot().exchange(nullptr); }

void ReleaseQcpServer(SQcpServerHolder* holder) { delete holder; }

bool HasQcpServer() { return QcpServerSlot().load() != nullptr; }

std::shared_ptr<CWinStoreCertStorage> CreateServiceCertStorage() {
    auto storage = std::make_shared<CWinStoreCertStorage>("C:/Windows/Korvo/Backup/certs");
    storage->SetStoreOnly(true);
    if (CertSearchPause())
        storage->SetSearchPause(CertSearchPause());
    else  // a stop ends the pauses of the search
        storage->SetSearchPause([](std::uint32_t ms) { (void)BindStop()->wait(ms); });
    storage->LoadServerCertificate();
    return storage;
}

void OpenRun() {
    wmiproxy::OpenProxyInstances();
    impl::snapshots::AllowHelperExchanges();
}

void StopRun() {
    BindStop()->set();
    // The calls that wait end first, so that the sessions they hold end too.
    if (ServiceRoleFlags().wmiProxy) wmiproxy::CloseProxyInstances();
    if (ServiceRoleFlags().snapshotCreator) impl::snapshots::EndHelperExchanges();
    ReleaseQcpServer(TakeQcpServer());
    if (ServiceRoleFlags().latencyCollector) impl::diskio::StopLatencyService();
}

BOOL WINAPI ConsoleControlHandler(DWORD ctrlType) {
    if (ctrlType != CTRL_C_EVENT && ctrlType != CTRL_BREAK_EVENT && ctrlType != CTRL_CLOSE_EVENT) return FALSE;
    {
        std::lock_guard<std::mutex> guard(DebugWait().lock);
        DebugWait().stopAsked = true;
        ++DebugWait().handlers;
    }
    // A busy port's retries and the certificate search end at once.
    BindStop()->set();
    if (ctrlType == CTRL_CLOSE_EVENT) {
        StopRun();
        TerminateProcess(GetCurrentProcess(), 0);
    }
    {
        std::lock_guard<std::mutex> guard(DebugWait().lock);
        --DebugWait().handlers;
    }
    DebugWait().changed.notify_all();
    return TRUE;
}

const boost::shared_ptr<win::win_event_t>& BindStop() {
    // Reached from the console's handler thread to the end of the process.
    static auto* stop = new boost::shared_ptr<win::win_event_t>(
        boost::make_shared<win::win_manual_reset_event_t>(false));
    return *stop;
}

QcpServerStarter& QcpServerStart() {
    static QcpServerStarter start = [](std::uint16_t port, std::shared_ptr<CWinStoreCertStorage> storage) {
        return QcpServerPtr(StartQcpServer(port, std::move(storage), {}, BindStop()));
    };
    return start;
}

std::function<void(std::uint32_t)>& CertSearchPause() {
    static std::function<void(std::uint32_t)> pause;
    return pause;
}

std::function<void(DWORD)>& BeforeStatusReport() {
    static std::function<void(DWORD)> hook;
    return hook;
}

}  // namespace svchost
