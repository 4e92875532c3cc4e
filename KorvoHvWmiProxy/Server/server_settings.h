#pragma once
// The waits and the clock of a proxy server and its command processors.
#include <cstdint>
#include <functional>
#include <memory>

namespace synch {
class CTrigger;
}

namespace wmiproxy {

class CWmiProxyCommandTable;
struct SCommandSources;

struct SWmiProxyServerSettings {
    // How long a processor waits for a request before it looks at the stop
    // trigger and its idle time again.
    std::int32_t requestWaitMs = 1618;
    // Idle time after which a processor may end (180 s).
    std::uint64_t idleLimitNs = 180'000'000'000ull;
    // Termination waits this long in all for the processors to end.
    std::int32_t joinWaitMs = 5000;
    // The pause before a processor enters COM after the one it replaces could
    // not: the first after one such failure, doubled with each further failure
    // in a row up to the most. A processor that enters COM ends the series.
    std::int32_t startRetryFirstMs = 100;
    std::int32_t startRetryMostMs = 60000;
    // Pauses a processor for `ms`, or less once the stop trigger is set; when
    // empty it sleeps in slices of at most the request wait, looking at the
    // trigger after each.
    std::function<void(std::int32_t ms, const synch::CTrigger& stop)> pause;
    // Nanoseconds since 1970 for idle times and command durations; the system
    // clock when empty.
    std::function<std::uint64_t()> clock;
    // The commands the server runs (its side of the table); none when null.
    std::shared_ptr<const CWmiProxyCommandTable> commands;
    // What the commands take besides WMI, given to every processor's context;
    // none when null.
    std::shared_ptr<const SCommandSources> sources;

    std::uint64_t Now() const;
    void Pause(std::int32_t ms, const synch::CTrigger& stop) const;
};

}  // namespace wmiproxy
