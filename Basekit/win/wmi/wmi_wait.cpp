#include "Basekit/win/wmi/wmi_wait.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/win/wmi/wmi_call_deadline.h"

namespace impl::wmi {
namespace {

std::atomic<std::int64_t> g_defaultLimitMs{7'200'000};

struct SStop {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> stopped{false};
};

SStop& Stop() {
    static SStop* stop = new SStop;  // never destroyed: threads left at the process's end may still wait on it
    return *stop;
}

// Sleeps for ms, or less when the WMI work stops.
void StoppableSleep(DWORD ms) {
    SStop& stop = Stop();
    std::unique_lock<std::mutex> guard(stop.lock);
    stop.changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return stop.stopped.load(); });
}

}  // namespace

std::int64_t DefaultWaitLimitMs() noexcept { return g_defaultLimitMs.load(); }

void SetDefaultWaitLimitMs(std::int64_t milliseconds) noexcept {
    g_defaultLimitMs.store(std::max<std::int64_t>(milliseconds, 1));
}

std::int64_t WaitLimitMs(std::int32_t callTimeoutMs) noexcept {
    return callTimeoutMs > 0 ? callTimeoutMs : DefaultWaitLimitMs();
}

void StopWmiWaits() noexcept {
    SStop& stop = Stop();
    {
        std::lock_guard<std::mutex> guard(stop.lock);
        stop.stopped.store(true);
    }
    stop.changed.notify_all();
    // The calls that wait for WMI are cancelled too.
    CancelWmiCallsOnStop();
}

bool WmiWaitsStopped() noexcept { return Stop().stopped.load(); }

void ResumeWmiWaits() noexcept {
    SStop& stop = Stop();
    std::lock_guard<std::mutex> guard(stop.lock);
    stop.stopped.store(false);
}

CWmiWait::CWmiWait(std::string what, std::int64_t limitMs)
    : what_(std::move(what)), limitMs_(std::max<std::int64_t>(limitMs, 1)), start_(std::chrono::steady_clock::now()) {}

std::int64_t CWmiWait::ElapsedMs() const {
    // A seam is the test's clock: then only its pauses count.
    if (seamed_) return pausedMs_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

void CWmiWait::Check() const {
    if (WmiWaitsStopped())
        throw exc::runtime_exc_t("The wait for " + what_ + " was stopped: the WMI work of the process is stopping.");
    if (ElapsedMs() >= limitMs_)
        throw exc::runtime_exc_t("The wait for " + what_ + " did not end within " + std::to_string(limitMs_) + " ms.");
}

void CWmiWait::Pause(DWORD ms, sleep_t sleep) {
    if (sleep) seamed_ = true;
    Check();
    // The last pause ends at the deadline, and the caller looks once more.
    const std::int64_t left = limitMs_ - ElapsedMs();
    const DWORD pause = static_cast<DWORD>(std::min<std::int64_t>(ms, left));
    if (sleep)
        sleep(pause);
    else
        StoppableSleep(pause);
    pausedMs_ += pause;
}

}  // namespace impl::wmi
