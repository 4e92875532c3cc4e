#pragma once
// Bandwidth pacing shared by every connection of a server, and the device that
// sends one connection's reads and writes through it.
//
// Each direction has a rate in KiB per second (0: no limit, the state of the
// server) and a pacing window; an operation is cut into chunks of half a
// second's worth of bytes, and a thread that runs ahead of the window sleeps
// while it holds the direction's pacing lock, so the limit is server-wide.
// Time and bytes are counted per direction whatever the rate.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "Basekit/io/devices/io_dev.h"

namespace io {

class CNetworkTrottlingCtx {
public:
    // Milliseconds of the system tick (GetTickCount) and a pause (Sleep); tests inject both.
    using tick_fn_t = std::function<std::uint32_t()>;
    using sleep_fn_t = std::function<void(std::uint32_t milliseconds)>;

    struct Counters {
        std::uint32_t created = 0;
        std::uint32_t elapsedMs = 0;  // the operations' time, pauses included
        std::uint32_t ioMs = 0;       // time inside the inner device
        std::uint64_t bytes = 0;
    };

    // One operation of one direction over a caller's buffer.
    class IIoOp {
    public:
        virtual ~IIoOp() = default;
        // Moves n bytes from the offset reached and advances it; returns what the inner device returned.
        virtual std::size_t Perform(std::size_t n) = 0;
    };

    template <class Byte>
    class CIoOp : public IIoOp {
    public:
        CIoOp(io_dev_t& device, Byte* buffer) : device_(device), buffer_(buffer) {}
        std::size_t Perform(std::size_t n) override;

    private:
        io_dev_t& device_;
        Byte* buffer_;
        std::size_t offset_ = 0;
    };

    CNetworkTrottlingCtx(tick_fn_t tick = tick_fn_t(), sleep_fn_t sleep = sleep_fn_t());

    std::size_t Read(io_dev_t& device, void* buffer, std::size_t n);
    std::size_t Write(io_dev_t& device, const void* data, std::size_t n);

    // KiB per second; 0 or less: no limit. A positive rate below 1/512 KiB/s
    // would make empty chunks and is refused.
    void SetReadRate(double kibPerSecond);
    void SetWriteRate(double kibPerSecond);

    Counters ReadCounters() const;
    Counters WriteCounters() const;

private:
    struct Pacing {
        std::mutex lock;
        std::uint32_t windowStart = 0;
        std::uint64_t windowBytes = 0;
        double rate = 0;
    };
    struct Counting {
        mutable std::mutex lock;
        Counters values;
    };
    struct Direction {
        std::shared_ptr<Pacing> pacing = std::make_shared<Pacing>();
        std::shared_ptr<Counting> counting = std::make_shared<Counting>();
    };

    std::size_t Run(Direction& direction, IIoOp& op, std::size_t n);
    void SetRate(Direction& direction, double kibPerSecond);
    static Counters Snapshot(const Direction& direction);

    tick_fn_t tick_;
    sleep_fn_t sleep_;
    Direction read_;
    Direction write_;
};

// A connection's device whose reads and writes go through the server's pacing.
class CThrottledIoDev : public io_dev_t, public closeable_dev_t {
public:
    CThrottledIoDev(io_dev_ptr inner, std::shared_ptr<CNetworkTrottlingCtx> ctx);

    // The total the inner reads returned; failures get "Failed to read data from throttled device.".
    std::size_t Read(void* buffer, std::size_t n) override;
    // Likewise; failures get "Failed to write data into throttled device.".
    std::size_t Write(const void* data, std::size_t n) override;
    // Closes the inner device when it offers close.
    void close() override;

private:
    io_dev_ptr inner_;
    std::shared_ptr<CNetworkTrottlingCtx> ctx_;
};

}  // namespace io
