#pragma once
// A deadline on one WMI call of the calling thread (a query, an object, a
// method, a read of results, a connection): a watchdog thread cancels the
// call (CoCancelCall) when it outlasts its limit, or at once when the WMI work
// of the process stops (StopWmiWaits). The call then fails with
// RPC_E_CALL_CANCELED and a text naming what it waited for; the connection
// stays usable for the next call.
//
//   auto enumerator = impl::wmi::WithCallDeadline("the query '" + text + "'", impl::wmi::WaitLimitMs(timeoutMs),
//                                                 [&] { return WbemExecQuery(services, query); });
#include <windows.h>

#include <cstdint>
#include <string>

#include "Basekit/runtime/com_exc.h"

namespace impl::wmi {

class CWmiCallDeadline {
public:
    // what: named in the failure texts ("the query 'SELECT ...'"); limitMs:
    // the deadline from now (values below 1 are taken as 1). Fails at once,
    // as a stopped call, once the WMI work of the process has stopped.
    CWmiCallDeadline(std::string what, std::int64_t limitMs);
    // For a call that is made even once the WMI work has stopped (the release
    // of what WMI holds, from a destructor): it is not refused then but
    // cancelled as soon as it begins.
    struct SEvenWhenStopped {};
    CWmiCallDeadline(std::string what, std::int64_t limitMs, SEvenWhenStopped);
    ~CWmiCallDeadline();
    CWmiCallDeadline(const CWmiCallDeadline&) = delete;
    CWmiCallDeadline& operator=(const CWmiCallDeadline&) = delete;

    // When the watchdog cancelled the call, throws exc::com_exc_t
    // RPC_E_CALL_CANCELED: "The wait for WMI to answer <what> did not end
    // within <n> ms." or "... was stopped: the WMI work of the process is
    // stopping."; otherwise returns.
    void ThrowIfCancelled() const;
    // The text ThrowIfCancelled throws, or empty when the call was not cancelled.
    std::string EndText() const;

    struct SEntry;

private:
    void Start();

    SEntry* entry_;
};

// The call under a deadline: a com_exc_t it throws after the watchdog
// cancelled it becomes the deadline's failure.
template <class F>
auto WithCallDeadline(std::string what, std::int64_t limitMs, F&& call) -> decltype(call()) {
    CWmiCallDeadline deadline(std::move(what), limitMs);
    try {
        return call();
    } catch (const exc::com_exc_t&) {
        deadline.ThrowIfCancelled();
        throw;
    }
}

// The limit of one read of a query's results: a read with a time-out of its
// own (above 0) ends by itself then, so the watchdog only waits longer by a
// margin for a host that does not answer at all; without one, the default.
std::int64_t ReadLimitMs(std::int32_t readTimeoutMs) noexcept;

// Wakes the watchdog once the WMI work stops (StopWmiWaits calls it).
void CancelWmiCallsOnStop() noexcept;

}  // namespace impl::wmi
