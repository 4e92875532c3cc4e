#include "KorvoViDuzavivededSvc/program/service_host.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/make_shared.hpp>

#include <objbase.h>
#include <windows.h>

#include "Basekit/crash/crash_context.h"
#include "Basekit/crypto/xor/xor_cipher.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/receivers/log_failure.h"
#include "Basekit/logging/receivers/receivers.h"
#include "Basekit/net/crypter/traffic_crypter.h"
#include "Basekit/net/tls/tls_crypter.h"
#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/startup/setup.h"
#include "Basekit/win/module/module.h"
#include "Basekit/win/paths/paths.h"
#include "KorvoDumpRecorder/image/recorder_image.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_store_ops.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session_factory.h"
#include "KorvoViDuzavivededSvc/CommandServer/Startup/start_qcp_server.h"
#include "KorvoViDuzavivededSvc/diskio/latency_service.h"
#include "KorvoViDuzavivededSvc/dispatch/role_flags.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"
#include "Pal/netapi/shares.h"

namespace svchost {

namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

constexpr char kFatalError[] = "Fatal error of the hv integration service.";
constexpr char16_t kDumpName[] = u"VD";

// Where the debug mode's main thread waits for a console control event.
struct SDebugWait {
    std::mutex lock;
    std::condition_variable stopped;
    bool done = false;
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

// A start that fails (no server certificate, a port in use) ends the mode with 1, as the driver modes do.
int RunDebugMode() {
    {
        std::lock_guard<std::mutex> guard(DebugWait().lock);
        DebugWait().done = false;
    }
    BindStop()->reset();
    SetConsoleCtrlHandler(ConsoleControlHandler, TRUE);
    std::shared_ptr<CWinStoreCertStorage> storage;
    try {
        storage = CreateServiceCertStorage();
        if (const QcpServerStarter& start = QcpServerStart()) StoreQcpServer(start(RpcPort(), storage));
    } catch (const std::exception& e) {
        SetConsoleCtrlHandler(ConsoleControlHandler, FALSE);
        Log().error(kFatalError, e);
        return 1;
    }
    {
        std::unique_lock<std::mutex> guard(DebugWait().lock);
        DebugWait().stopped.wait(guard, [] { return DebugWait().done; });
    }
    // An event that came before the server was stored has not seen it.
    ReleaseQcpServer(TakeQcpServer());
    SetConsoleCtrlHandler(ConsoleControlHandler, FALSE);
    storage.reset();
    return 0;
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
                if (!StartServiceCtrlDispatcherW(table)) code = 1;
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
        Log().error(kFatalError, e);
        if (comEntered) CoUninitialize();
        return 0;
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
    if (CertSearchPause()) storage->SetSearchPause(CertSearchPause());
    storage->LoadServerCertificate();
    return storage;
}

BOOL WINAPI ConsoleControlHandler(DWORD ctrlType) {
    if (ctrlType != CTRL_C_EVENT && ctrlType != CTRL_BREAK_EVENT && ctrlType != CTRL_CLOSE_EVENT) return FALSE;
    BindStop()->set();
    ReleaseQcpServer(TakeQcpServer());
    if (ServiceRoleFlags().latencyCollector) impl::diskio::StopLatencyService();
    if (ServiceRoleFlags().wmiProxy) wmiproxy::StopAllProxyInstances();
    if (ctrlType == CTRL_CLOSE_EVENT) TerminateProcess(GetCurrentProcess(), 0);
    {
        std::lock_guard<std::mutex> guard(DebugWait().lock);
        DebugWait().done = true;
    }
    DebugWait().stopped.notify_all();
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
