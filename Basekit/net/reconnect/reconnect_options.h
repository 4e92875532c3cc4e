#pragma once
// Reconnect options sent by a client in its connection preamble, and the
// per-connection reconnect context.
//
// Wire form (little-endian): u32 magic 0x6F636572 ("reco"), u32 enabled, and
// only when enabled an i64 interval and an i64 time-out in milliseconds.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/net/throttle/reconnect_state.h"

namespace io {

class CNetworkReconnectOptions {
public:
    static constexpr std::uint32_t kMagic = 0x6F636572;

    bool enabled();
    // The longest one attempt waits for the client, and the least time between two attempts.
    std::int64_t interval();
    // The longest the server keeps trying; also the sender's delivery time-out.
    std::int64_t timeout();
    // Raises the interval and the time-out to at least `minMs`, then cuts them to
    // at most `maxMs` (the cut wins when the two cross).
    void limit(std::int64_t minMs, std::int64_t maxMs);
    // The longest a reattach handshake may take: the interval, or less when
    // the server set a shorter limit (not on the wire).
    std::int64_t handshake_limit();
    void set_handshake_limit(std::int64_t ms);
    // "[enabled: timeout %1, interval %2]" or "[disabled]".
    std::string to_string();

    // Reads the wire form; another magic throws "Invalid reconnect options.".
    static std::shared_ptr<CNetworkReconnectOptions> read(binary_stream_tt& stream);

private:
    std::mutex lock_;
    bool enabled_ = false;
    std::int64_t interval_ = 5000;
    std::int64_t timeout_ = 1800000;
    std::int64_t handshakeLimit_ = INT64_MAX;
};

class CNetworkReconnectCtx {
public:
    CNetworkReconnectCtx(std::shared_ptr<CNetworkReconnectOptions> options,
                         std::shared_ptr<CNetworkReconnectGlobalState> global);
    std::shared_ptr<CNetworkReconnectOptions> GetOptions() const { return options_; }
    std::shared_ptr<CNetworkReconnectGlobalState> GetGlobalState() const { return global_; }
    void CheckGlobalState() { global_->CheckState(); }

private:
    std::shared_ptr<CNetworkReconnectOptions> options_;
    std::shared_ptr<CNetworkReconnectGlobalState> global_;
};

}  // namespace io
