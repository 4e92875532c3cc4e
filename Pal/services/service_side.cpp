// The service's own side of the service control manager: the dispatcher that
// runs the service's main and delivers its controls, and the status reports
// over the system manager's notification socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Pal/base/crtstring.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/services/service_control.h"
#include "Pal/services/winsvc.h"
#include "Pal/signals/signals.h"

using pal::Fail;

namespace {

// The one service of the process while its dispatcher runs.
struct Dispatcher {
    std::mutex lock;
    std::condition_variable changed;
    bool running = false;
    std::u16string name;
    int socket = -1;
    sockaddr_un address{};
    socklen_t addressLength = 0;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    SERVICE_STATUS status{};
    bool stopRequested = false;  // SIGTERM arrived, not yet delivered
    bool mainEnded = false;
};

Dispatcher& TheDispatcher() {
    // Reached by the signal thread to the end of the process.
    static Dispatcher* dispatcher = new Dispatcher;
    return *dispatcher;
}

SERVICE_STATUS_HANDLE HandleOf(Dispatcher& d) { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&d); }

// The socket named by NOTIFY_SOCKET: a path, or with "@" first a name of the abstract namespace.
bool OpenNotifySocket(Dispatcher& d) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name) return false;
    const std::size_t length = std::strlen(name);
    if (length >= sizeof(d.address.sun_path)) return false;
    d.address = sockaddr_un{};
    d.address.sun_family = AF_UNIX;
    std::memcpy(d.address.sun_path, name, length);
    if (name[0] == '@') d.address.sun_path[0] = '\0';
    d.addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    d.socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return d.socket >= 0;
}

std::string Report(const SERVICE_STATUS& s) {
    const auto extend = [&s] {
        return s.dwWaitHint ? "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{s.dwWaitHint} * 1000) : "";
    };
    switch (s.dwCurrentState) {
        case SERVICE_START_PENDING: return "STATUS=Start pending" + extend();
        case SERVICE_RUNNING: return "READY=1\nSTATUS=Running";
        case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=Stop pending" + extend();
        case SERVICE_STOPPED: return "STOPPING=1\nSTATUS=Stopped\nERRNO=" + std::to_string(s.dwWin32ExitCode);
        case SERVICE_CONTINUE_PENDING: return "STATUS=Continue pending" + extend();
        case SERVICE_PAUSE_PENDING: return "STATUS=Pause pending" + extend();
        default: return "STATUS=Paused";
    }
}

bool Accepts(const Dispatcher& d, DWORD controlFlag) {
    return d.handler && (d.status.dwControlsAccepted & controlFlag) && d.status.dwCurrentState != SERVICE_STOPPED;
}

void RunService(LPSERVICE_MAIN_FUNCTIONW main, std::u16string name) {
    LPWSTR argv[] = {name.data(), nullptr};
    main(1, argv);
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> guard(d.lock);
    d.mainEnded = true;
    d.changed.notify_all();
}

}  // namespace

namespace pal::services {

DWORD& ServiceMainExitWaitMs() {
    static DWORD wait = 20000;
    return wait;
}

}  // namespace pal::services

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) {
    if (!serviceTable || !serviceTable[0].lpServiceName || !serviceTable[0].lpServiceProc)
        return Fail(ERROR_INVALID_PARAMETER);
    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.running) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
        if (!OpenNotifySocket(d)) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        d.running = true;
        d.name = serviceTable[0].lpServiceName;
        d.handler = nullptr;
        d.context = nullptr;
        d.status = SERVICE_STATUS{};
        d.status.dwCurrentState = SERVICE_START_PENDING;
        d.stopRequested = false;
        d.mainEnded = false;
    }
    pal::signals::Watch(SIGTERM, [](int) {
        Dispatcher& dispatcher = TheDispatcher();
        std::lock_guard<std::mutex> guard(dispatcher.lock);
        dispatcher.stopRequested = true;
        dispatcher.changed.notify_all();
    });
    std::thread service(RunService, serviceTable[0].lpServiceProc, d.name);

    std::unique_lock<std::mutex> guard(d.lock);
    for (;;) {
        if (d.status.dwCurrentState == SERVICE_STOPPED) break;
        if (d.mainEnded && !d.handler) break;  // nothing can stop it any more
        if (d.stopRequested && Accepts(d, SERVICE_ACCEPT_STOP)) {
            d.stopRequested = false;
            const LPHANDLER_FUNCTION_EX handler = d.handler;
            LPVOID context = d.context;
            guard.unlock();
            handler(SERVICE_CONTROL_STOP, 0, nullptr, context);
            guard.lock();
            continue;
        }
        d.changed.wait(guard);
    }
    const bool ended = d.changed.wait_for(guard, std::chrono::milliseconds(pal::services::ServiceMainExitWaitMs()),
                                          [&d] { return d.mainEnded; });
    guard.unlock();
    if (ended)
        service.join();
    else
        service.detach();
    pal::signals::Watch(SIGTERM, nullptr);
    guard.lock();
    ::close(d.socket);
    d.socket = -1;
    d.handler = nullptr;
    d.running = false;
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
    if (!serviceName || !handler) return Fail(ERROR_INVALID_PARAMETER, SERVICE_STATUS_HANDLE{});
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.running) return Fail(ERROR_SERVICE_NOT_IN_EXE, SERVICE_STATUS_HANDLE{});
    if (_wcsicmp(serviceName, d.name.c_str()) != 0) return Fail(ERROR_SERVICE_DOES_NOT_EXIST, SERVICE_STATUS_HANDLE{});
    d.handler = handler;
    d.context = context;
    d.changed.notify_all();
    return HandleOf(d);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS serviceStatus) {
    Dispatcher& d = TheDispatcher();
    if (!serviceStatus) return Fail(ERROR_INVALID_PARAMETER);
    if (serviceStatus->dwCurrentState < SERVICE_STOPPED || serviceStatus->dwCurrentState > SERVICE_PAUSED)
        return Fail(ERROR_INVALID_DATA);
    std::lock_guard<std::mutex> guard(d.lock);
    if (statusHandle != HandleOf(d) || !d.running || !d.handler) return Fail(ERROR_INVALID_HANDLE);
    const std::string report = Report(*serviceStatus);
    const ssize_t sent = ::sendto(d.socket, report.data(), report.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&d.address), d.addressLength);
    d.status = *serviceStatus;
    d.changed.notify_all();
    if (sent != static_cast<ssize_t>(report.size())) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return TRUE;
}
