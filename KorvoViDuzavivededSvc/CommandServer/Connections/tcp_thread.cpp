#include "KorvoViDuzavivededSvc/CommandServer/Connections/tcp_thread.h"

#include <winsock2.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/net/socket_exc.h"
#include "Basekit/perf/perf_log.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/threads/monitoring.h"
#include "Basekit/threads/thread.h"
#include "Basekit/threads/workload.h"

CTcpThread::CTcpThread(std::string name) : name_(std::move(name)), creator_(GetCurrentThreadId()) {}

CTcpThread::~CTcpThread() {
    try {
        if (work_) {
            perf::LogPerfEventInts(5394, static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(work_)), 0);
            CloseHandle(work_);
        }
        if (thread_) CloseHandle(thread_);
        if (stop_) CloseHandle(stop_);
    } catch (const std::exception& e) {
        logging::default_section().error("~CTcpThread()", e);
    }
}

void CTcpThread::InitProc(body_t body, void* data) {
    body_ = std::move(body);
    data_ = data;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) throw exc::win_sys_exc_t("Could not create stop event in CTcpThread::InitProc", GetLastError());
    work_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!work_) throw exc::win_sys_exc_t("Could not create work event in CTcpThread::InitProc", GetLastError());
    // Marked running before the thread exists: a body that ends at once must
    // not have its end overwritten by this thread.
    {
        std::lock_guard<std::mutex> g(lock_);
        running_ = true;
    }
    thread_ = CreateThread(nullptr, 0, &CTcpThread::AdaptorProc, this, 0, nullptr);
    if (!thread_) {
        const DWORD error = GetLastError();
        {
            std::lock_guard<std::mutex> g(lock_);
            running_ = false;
        }
        throw exc::win_sys_exc_t("Could not create server thread in CTcpThread::InitProc", error);
    }
}

void CTcpThread::SetStop() {
    if (!stop_) throw exc::win_sys_exc_t("Stop event is invalid in CTcpThread::SetStop", ERROR_INVALID_HANDLE);
    if (!SetEvent(stop_)) throw exc::win_sys_exc_t("Cannot set stop event in CTcpThread::SetStop", GetLastError());
}

void CTcpThread::Join() noexcept {
    if (!thread_) return;
    const DWORD r = WaitForSingleObject(thread_, INFINITE);
    if (r == 0) return;
    auto& log = logging::default_section();
    log.error(util::FormatKeepError("Cannot WaitForSingleObject in CTcpThread::Join [%1]", util::UInt32ToHexString(r)));
    if (r == WAIT_FAILED) log.error(exc::win_sys_exc_t(GetLastError()));
}

bool CTcpThread::WaitForWork() {
    const HANDLE events[2] = {stop_, work_};
    const DWORD r = WaitForMultipleObjects(2, events, FALSE, sliceMs_);
    if (r == WAIT_OBJECT_0 + 1) return true;
    if (r == WAIT_TIMEOUT) return false;
    if (r == WAIT_OBJECT_0) {
        logging::net_section().trace(util::FormatKeepError("%1: terminating by stop event.", name_));
        throw exc::CCloseTCPConnection();
    }
    const DWORD error = GetLastError();
    throw exc::win_sys_exc_t(util::FormatKeepError("Wait error. Result: %1, LastError: %2", r, error), error);
}

void CTcpThread::EnableAcceptEvents(api::CSocketIP& socket) {
    try {
        socket.EventSelect(work_, FD_ACCEPT);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to enable non-blocking mode for accept socket.", e);
    }
}

void CTcpThread::EnableReadWriteEvents(api::CSocketIP& socket) {
    try {
        socket.EventSelect(work_, FD_READ | FD_WRITE);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to enable non-blocking mode for RW socket.", e);
    }
}

bool CTcpThread::IsRunning() {
    std::lock_guard<std::mutex> g(lock_);
    return running_;
}

DWORD WINAPI CTcpThread::AdaptorProc(LPVOID argument) {
    auto* self = static_cast<CTcpThread*>(argument);
    {
        std::lock_guard<std::mutex> g(self->lock_);
        self->running_ = true;
    }
    DWORD result = 0;
    try {
        monitoring::CThreadStateRegistration registration(self->name_, self->creator_);
        synch::SetThreadName(self->name_);
        result = self->body_(self->data_);
        synch::StopOpenSslThread();
    } catch (const std::exception& e) {
        logging::net_section().error(
            util::FormatKeepError("Error in CTcpThread::AdaptorProc: %1", std::string(e.what())));
        result = 0;
    }
    // The thread's workload counters go with it, as every thread body's do.
    workload::FlushThreadCounters();
    std::lock_guard<std::mutex> g(self->lock_);
    self->running_ = false;
    return result;
}

namespace korvorpc {

void InitWinsock() {
    WSADATA data;
    const int r = WSAStartup(MAKEWORD(2, 2), &data);
    perf::LogPerfEventInts(5399, r, 0);
}

void SetSocketBlocking(api::CSocketIP& socket) {
    try {
        socket.EventSelect(nullptr, 0);
        std::uint32_t off = 0;
        socket.Ioctl(off);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to disable non-blocking mode for socket.", e);
    }
}

}  // namespace korvorpc
