#include "Basekit/net/throttle/throttling.h"

#include <windows.h>

#include "Basekit/runtime/runtime_exc.h"

#include "Basekit/io/devices/close_device.h"
#include "Basekit/runtime/rethrow.h"

namespace io {

template <class Byte>
std::size_t CNetworkTrottlingCtx::CIoOp<Byte>::Perform(std::size_t n) {
    std::size_t done = 0;
    if constexpr (std::is_const_v<Byte>)
        done = device_.Write(buffer_ + offset_, n);
    else
        done = device_.Read(buffer_ + offset_, n);
    offset_ += n;
    return done;
}

template class CNetworkTrottlingCtx::CIoOp<char>;
template class CNetworkTrottlingCtx::CIoOp<char const>;

CNetworkTrottlingCtx::CNetworkTrottlingCtx(tick_fn_t tick, sleep_fn_t sleep)
    : tick_(tick ? std::move(tick) : tick_fn_t([] { return static_cast<std::uint32_t>(GetTickCount()); })),
      sleep_(sleep ? std::move(sleep) : sleep_fn_t([](std::uint32_t ms) { Sleep(ms); })) {
    const std::uint32_t now = tick_();
    for (Direction* d : {&read_, &write_}) {
        d->pacing->windowStart = now;
        d->counting->values.created = now;
    }
}

std::size_t CNetworkTrottlingCtx::Read(io_dev_t& device, void* buffer, std::size_t n) {
    CIoOp<char> op(device, static_cast<char*>(buffer));
    return Run(read_, op, n);
}

std::size_t CNetworkTrottlingCtx::Write(io_dev_t& device, const void* data, std::size_t n) {
    CIoOp<char const> op(device, static_cast<const char*>(data));
    return Run(write_, op, n);
}

std::size_t CNetworkTrottlingCtx::Run(Direction& direction, IIoOp& op, std::size_t n) {
    if (n == 0) return 0;
    Pacing& pacing = *direction.pacing;
    Counting& counting = *direction.counting;
    std::uint64_t remaining = n;
    std::size_t total = 0;
    for (;;) {
        std::uint64_t chunk = remaining;
        {
            std::lock_guard<std::mutex> guard(pacing.lock);
            if (pacing.rate > 0) {
                // Half a second's worth of bytes.
                const std::uint64_t half = static_cast<std::uint64_t>(pacing.rate * 1024) * 500 / 1000;
                chunk = std::min(remaining, half);
            }
        }
        const std::uint32_t t0 = tick_();
        total += op.Perform(static_cast<std::size_t>(chunk));
        const std::uint32_t t1 = tick_();
        {
            std::lock_guard<std::mutex> guard(pacing.lock);
            if (pacing.rate > 0) {
                const std::uint32_t elapsed = tick_() - pacing.windowStart;
                pacing.windowBytes += chunk;
                const auto expected = static_cast<std::uint32_t>((pacing.windowBytes / 1024) * 1000.0 / pacing.rate);
                if (expected > elapsed) sleep_(expected - elapsed);  // the lock stays held: a server-wide limit
                if (expected > 4000) {
                    pacing.windowStart = tick_();
                    pacing.windowBytes = 0;
                }
            }
        }
        {
            std::lock_guard<std::mutex> guard(counting.lock);
            counting.values.elapsedMs += tick_() - t0;
            counting.values.ioMs += t1 - t0;
            counting.values.bytes += chunk;
        }
        if (chunk == remaining) break;
        remaining -= chunk;
    }
    return total;
}

void CNetworkTrottlingCtx::SetRate(Direction& direction, double kibPerSecond) {
    if (kibPerSecond > 0 && kibPerSecond < 1.0 / 512)
        throw exc::runtime_exc_t("A throttling rate must be 0 or at least 1/512 KiB per second.");
    std::lock_guard<std::mutex> guard(direction.pacing->lock);
    direction.pacing->rate = kibPerSecond;
}

void CNetworkTrottlingCtx::SetReadRate(double kibPerSecond) { SetRate(read_, kibPerSecond); }
void CNetworkTrottlingCtx::SetWriteRate(double kibPerSecond) { SetRate(write_, kibPerSecond); }

CNetworkTrottlingCtx::Counters CNetworkTrottlingCtx::Snapshot(const Direction& direction) {
    std::lock_guard<std::mutex> guard(direction.counting->lock);
    return direction.counting->values;
}

CNetworkTrottlingCtx::Counters CNetworkTrottlingCtx::ReadCounters() const { return Snapshot(read_); }
CNetworkTrottlingCtx::Counters CNetworkTrottlingCtx::WriteCounters() const { return Snapshot(write_); }

CThrottledIoDev::CThrottledIoDev(io_dev_ptr inner, std::shared_ptr<CNetworkTrottlingCtx> ctx)
    : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

std::size_t CThrottledIoDev::Read(void* buffer, std::size_t n) {
    try {
        return ctx_->Read(*inner_, buffer, n);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to read data from throttled device.", e);
    }
}

std::size_t CThrottledIoDev::Write(const void* data, std::size_t n) {
    try {
        return ctx_->Write(*inner_, data, n);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to write data into throttled device.", e);
    }
}

void CThrottledIoDev::close() {
    io_dev_ptr inner = inner_;
    CloseDevice(inner);
}

}  // namespace io
