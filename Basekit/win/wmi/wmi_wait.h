#pragma once
// The waits of WMI work that polls (a job's state, a machine's status): each
// has a deadline, and a stop of the process's WMI work ends every one of them
// at once. A wait that ends so fails its call with a text naming what it
// waited for.
//
//   impl::wmi::CWmiWait wait("the job '" + path + "'", impl::wmi::WaitLimitMs(invoker->TimeOut()));
//   while (Running(job)) {
//       wait.Pause(200, testSleep);   // throws at the deadline or on a stop
//       job = invoker->GetObject(path);
//   }
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace impl::wmi {

// The limit of a wait whose call gave none of its own, in milliseconds (a
// setting of the program; 7,200,000 by default). Values below 1 are taken as 1.
std::int64_t DefaultWaitLimitMs() noexcept;
void SetDefaultWaitLimitMs(std::int64_t milliseconds) noexcept;
// The call's time-out when it has one (above 0), else the default limit.
std::int64_t WaitLimitMs(std::int32_t callTimeoutMs) noexcept;

// Ends every wait of the process's WMI work, now and later: a pause returns
// at once and its wait fails, and so does every WMI call under a deadline
// (wmi_call_deadline.h). The proxy's stop calls it.
void StopWmiWaits() noexcept;
bool WmiWaitsStopped() noexcept;
// Tests: waits work again.
void ResumeWmiWaits() noexcept;

class CWmiWait {
public:
    using sleep_t = void (*)(DWORD milliseconds);

    // what: named in the failure texts ("the job 'Msvm_ConcreteJob...'");
    // limitMs: the deadline from now.
    CWmiWait(std::string what, std::int64_t limitMs);

    // Pauses for ms and returns; throws when the wait is over instead: the
    // deadline has passed or the WMI work stopped. A pause that would outlast
    // the deadline ends there, so the caller looks once more before the next
    // pause fails. The pause is the sleep given (a test seam) or, when null, a
    // wait that a stop ends at once. The time counted is the real time, or,
    // once a seam paused, the sum of the pauses (the seam is the test's clock).
    void Pause(DWORD ms, sleep_t sleep = nullptr);
    // Throws when the wait is over, as Pause does.
    void Check() const;

    std::int64_t LimitMs() const { return limitMs_; }

private:
    std::int64_t ElapsedMs() const;

    std::string what_;
    std::int64_t limitMs_;
    std::chrono::steady_clock::time_point start_;
    std::int64_t pausedMs_ = 0;
    bool seamed_ = false;
};

}  // namespace impl::wmi
