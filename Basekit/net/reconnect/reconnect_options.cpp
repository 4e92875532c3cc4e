#include "Basekit/net/reconnect/reconnect_options.h"

#include <algorithm>

#include "Basekit/runtime/format.h"
#include "Basekit/runtime/runtime_exc.h"

namespace io {

bool CNetworkReconnectOptions::enabled() {
    std::lock_guard<std::mutex> guard(lock_);
    return enabled_;
}

std::int64_t CNetworkReconnectOptions::interval() {
    std::lock_guard<std::mutex> guard(lock_);
    return interval_;
}

std::int64_t CNetworkReconnectOptions::timeout() {
    std::lock_guard<std::mutex> guard(lock_);
    return timeout_;
}

void CNetworkReconnectOptions::limit(std::int64_t minMs, std::int64_t maxMs) {
    std::lock_guard<std::mutex> guard(lock_);
    interval_ = std::min(std::max(interval_, minMs), maxMs);
    timeout_ = std::min(std::max(timeout_, minMs), maxMs);
}

std::int64_t CNetworkReconnectOptions::handshake_limit() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::min(interval_, handshakeLimit_);
}

void CNetworkReconnectOptions::set_handshake_limit(std::int64_t ms) {
    std::lock_guard<std::mutex> guard(lock_);
    handshakeLimit_ = ms;
}

std::string CNetworkReconnectOptions::to_string() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!enabled_) return "[disabled]";
    return util::Format("[enabled: timeout %1, interval %2]", timeout_, interval_);
}

std::shared_ptr<CNetworkReconnectOptions> CNetworkReconnectOptions::read(binary_stream_tt& stream) {
    auto options = std::make_shared<CNetworkReconnectOptions>();
    std::uint32_t magic = 0;
    stream.read_uint32(magic);
    if (magic != kMagic) throw exc::runtime_exc_t("Invalid reconnect options.");
    std::uint32_t enabled = 0;
    stream.read_uint32(enabled);
    if (enabled == 0) return options;
    std::int64_t interval = 0, timeout = 0;
    stream.read_int64(interval);
    stream.read_int64(timeout);
    std::lock_guard<std::mutex> guard(options->lock_);
    options->interval_ = interval;
    options->timeout_ = timeout;
    options->enabled_ = true;
    return options;
}

CNetworkReconnectCtx::CNetworkReconnectCtx(std::shared_ptr<CNetworkReconnectOptions> options,
                                           std::shared_ptr<CNetworkReconnectGlobalState> global)
    : options_(std::move(options)), global_(std::move(global)) {}

}  // namespace io
