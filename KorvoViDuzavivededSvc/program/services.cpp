// The two services of the service host: their mains, the common start and
// the control handler.
#include <atomic>
#include <clocale>
#include <mutex>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/win_sys_exc.h"
#include "KorvoViDuzavivededSvc/VssRestore/GarbageCollector/garbage_collector.h"
#include "KorvoViDuzavivededSvc/diskio/latency_service.h"
#include "KorvoViDuzavivededSvc/dispatch/role_flags.h"
#include "KorvoViDuzavivededSvc/program/service_host.h"

namespace svchost {

namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

constexpr DWORD kWaitHint = 5000;

std::atomic<SERVICE_STATUS_HANDLE> g_statusHandle{nullptr};
// Start and stop change the status one after the other, under this lock: once
// a stop has begun, the start reports nothing more, so running never follows
// stop pending or stopped.
std::mutex g_statusLock;
SERVICE_STATUS g_status{};
// Set when a stop begins: a start still running must not leave anything
// behind that the stop has already passed, nor report running.
std::atomic<bool> g_stopping{false};
// Set when the start failed: the process ends with 1.
std::atomic<bool> g_startFailed{false};

void ReportLocked(DWORD state, DWORD checkPoint, DWORD exitCode) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, exitCode, 0, checkPoint, kWaitHint};
    g_status = status;
    SetServiceStatus(g_statusHandle.load(), &status);
}

void Announce(DWORD state) {
    if (const auto& hook = BeforeStatusReport()) hook(state);
}

// A report of the start: none once a stop has begun. Whether it was made.
bool ReportStartStatus(DWORD state, DWORD checkPoint, DWORD exitCode = NO_ERROR) {
    Announce(state);
    std::lock_guard<std::mutex> guard(g_statusLock);
    if (g_stopping) return false;
    ReportLocked(state, checkPoint, exitCode);
    return true;
}

// The stop's first report; from here on the start reports nothing.
void ReportStopBegun() {
    Announce(SERVICE_STOP_PENDING);
    std::lock_guard<std::mutex> guard(g_statusLock);
    g_stopping = true;
    ReportLocked(SERVICE_STOP_PENDING, 0, NO_ERROR);
}

void ReportStopped() {
    Announce(SERVICE_STOPPED);
    std::lock_guard<std::mutex> guard(g_statusLock);
    ReportLocked(SERVICE_STOPPED, 1, NO_ERROR);
}

void RunService(const SServiceRoleFlags& flags, const char16_t* name) {
    ServiceRoleFlags() = flags;
    const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name, ServiceControlHandler, nullptr);
    if (!handle) {
        Log().error(exc::win_sys_exc_t("Failed to register the control handler of service '%1'",
                                       util::WideToUtf8NoThrow(name), GetLastError()));
        return;
    }
    g_statusHandle = handle;
    StartServiceBody();
}

}  // namespace

void WINAPI ViDuzavivededServiceMain(DWORD, LPWSTR*) {
    RunService(SServiceRoleFlags{true, true, true, true, true, true, true}, kViDuzavivededServiceName);
}

void WINAPI FileSystemVssServiceMain(DWORD, LPWSTR*) {
    SServiceRoleFlags flags;
    flags.wmiProxy = false;
    flags.latencyCollector = false;
    flags.snapshotCreator = true;
    flags.changeTracking = false;
    flags.localVolumeManager = true;
    flags.clusterVolumeManager = true;
    flags.restoreSession = false;
    RunService(flags, kFileSystemVssServiceName);
}

void StartServiceBody() {
    {
        std::lock_guard<std::mutex> guard(g_statusLock);
        g_stopping = false;
    }
    g_startFailed = false;
    BindStop()->reset();
    OpenRun();
    ReportStartStatus(SERVICE_START_PENDING, 0);
    if (ServiceRoleFlags().latencyCollector) impl::diskio::StartLatencyService();
    std::setlocale(LC_ALL, "");
    try {
        const std::shared_ptr<CWinStoreCertStorage> storage = CreateServiceCertStorage();
        if (!storage->HasServerCertificate())
            throw exc::runtime_exc_t("The server certificate was not found. QCP server has not been started");
        if (const QcpServerStarter& start = QcpServerStart()) {
            StoreQcpServer(start(RpcPort(), storage));
            if (g_stopping) ReleaseQcpServer(TakeQcpServer());
        }
        gc::StartGarbageCollector();
        // A stop that began before this report ends what the start began; one
        // that begins after it follows the running state.
        if (!ReportStartStatus(SERVICE_RUNNING, 1)) {
            gc::StopGarbageCollector();
            if (ServiceRoleFlags().latencyCollector) impl::diskio::StopLatencyService();
        }
    } catch (const std::exception& e) {
        Log().error("Failed to start service.", e);
        g_startFailed = true;
        // A service that does not run samples nothing.
        if (ServiceRoleFlags().latencyCollector) impl::diskio::StopLatencyService();
        ReportStartStatus(SERVICE_STOPPED, 1, static_cast<DWORD>(E_FAIL));
    }
}

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
    BindStop()->set();
    ReportStopBegun();
    StopRun();
    gc::StopGarbageCollector();
    ReportStopped();
    return NO_ERROR;
}

bool ServiceStartFailed() { return g_startFailed; }

SERVICE_STATUS LastServiceStatus() {
    std::lock_guard<std::mutex> guard(g_statusLock);
    return g_status;
}

}  // namespace svchost
