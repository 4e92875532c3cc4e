#pragma once
// A write cache in front of another device: small writes collect in the cache
// and reach the inner device in large ones. The cache is written out when it
// fills, when a write finds the last write-out 120 seconds old or older, before
// every read, on the buffered stream's flush and in the destructor.
//
//   auto cached = boost::make_shared<io::buffered_io_dev_t>(socket);
//   cached->Write(header, 8);   // stays in the cache
//   cached->Read(reply, 4);     // writes the 8 bytes out, then reads
//
// The cache's memory is taken as it is written, not when the device is made:
// an idle connection's 1 MiB cache costs only what was ever written into it,
// and after a write-out all but its first kKeptCacheBytes go back to the system.
//
// A write-out that the inner device does not take whole throws "Failed to
// write value to the binary stream: written less bytes (%1) than expected (%2)."
// and keeps the bytes it did not take at the front of the cache.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <windows.h>

#include "Basekit/io/devices/io_dev.h"

namespace io {

// Told after each write-out of a buffered device's cache.
class flush_subscriber_t {
public:
    virtual ~flush_subscriber_t() = default;
    virtual void on_flush() = 0;
};

class buffered_io_dev_t : public io_dev_t, public closeable_dev_t {
public:
    // The cache size when the inner device states no preference (1 MiB).
    static constexpr std::size_t kDefaultCacheSize = 0x100000;
    // Age of the last write-out past which a write empties the cache (120 s).
    static constexpr std::uint64_t kWriteOutAge = 1200000000;
    // What of the cache stays in memory after a write-out (64 KiB).
    static constexpr std::size_t kKeptCacheBytes = 0x10000;

    // The current UTC time; the system clock unless a test sets another.
    using clock_t = std::function<FILETIME()>;

    explicit buffered_io_dev_t(io_dev_ptr device, clock_t clock = clock_t());
    // Writes out what is still cached; a failure is logged.
    ~buffered_io_dev_t() override;
    buffered_io_dev_t(const buffered_io_dev_t&) = delete;
    buffered_io_dev_t& operator=(const buffered_io_dev_t&) = delete;

    std::size_t Read(void* buffer, std::size_t n) override;
    // Returns n once every byte is cached or taken by the inner device.
    std::size_t Write(const void* data, std::size_t n) override;
    // Closes the inner device; the cache is not written.
    void close() override;

    // Writes out the cached bytes, if any, and then always tells the subscribers.
    void flush();
    // Calls every subscriber still alive, in the order they were added.
    void NotifyFlush();
    void add_flush_subscriber(boost::weak_ptr<flush_subscriber_t> subscriber);

    std::size_t capacity() const noexcept { return capacity_; }
    std::uint64_t cached() const noexcept { return fill_; }
    const io_dev_ptr& device() const noexcept { return device_; }

private:
    std::uint64_t now() const;
    // Passes the cached bytes to the inner device in one call.
    void write_cache();

    struct cache_release_t {
        void operator()(std::uint8_t* cache) const noexcept;
    };

    io_dev_ptr device_;
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[], cache_release_t> cache_;
    // How far the cache was written since its memory was last given back.
    std::size_t touched_ = 0;
    std::uint64_t fill_ = 0;
    std::vector<boost::weak_ptr<flush_subscriber_t>> flush_subscribers_;
    std::uint64_t last_write_out_ = 0;
    clock_t clock_;
};

}  // namespace io
