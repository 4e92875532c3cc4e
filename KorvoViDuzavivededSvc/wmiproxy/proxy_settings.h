#pragma once
// The waits of the service's WMI proxy client, one set per process. Tests
// shorten them; the service keeps the defaults.
#include <cstdint>
#include <string>

namespace wmiproxy {

struct SWmiProxyClientSettings {
    // A forwarded call waits for its answer in slices of this length, with
    // one liveness exchange after each slice that brought none.
    std::int32_t waitSliceMs = 1000;
    // The sender's and the receiver's waits on their semaphores, after which
    // they look at their stop trigger again.
    std::int32_t threadWaitMs = 1618;
    // An instance without a call for this long is idle (300 s).
    std::uint64_t idleLimitNs = 300'000'000'000ull;
    // How often the idle terminator sweeps (16.18 s) and how long each of its
    // cycles lasts at least (1.618 s).
    std::uint64_t sweepPeriodNs = 16'180'000'000ull;
    std::uint64_t pacePeriodNs = 1'618'000'000ull;
    // Every exchange with a proxy (initialise, liveness, send, fetch of an
    // answer, terminate) ends there: a proxy that misses it counts as dead
    // and is ended (120 s).
    std::uint32_t exchangeDeadlineMs = 120000;
    // The service's stop stops every instance at once and waits this long
    // for them; the proxies still running then are ended (30 s).
    std::uint32_t stopLimitMs = 30000;
    // Where KorvoHvWmiProxy.exe is looked for; empty: the folder of the
    // running program.
    std::u16string programFolder;
};

SWmiProxyClientSettings& ClientSettings();

}  // namespace wmiproxy
