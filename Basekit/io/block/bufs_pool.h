#pragma once
// A pool of byte arrays for message buffers, and the buffer leased from it.
//
//   auto pool = boost::make_shared<io::block::bufs_pool_t>(16, 256, 64, 1 << 20);
//   auto buf = io::block::CreatePooledBuf(100, pool);   // storage from the pool
//   buf->Resize(300);                                   // grows by doubling
//   buf.reset();                                        // the storage goes back
//
// The pool keeps up to `pool_size` free arrays ordered by capacity and hands
// out the smallest that fits. A leased array is not cleared: users write every
// byte they later read. When requests keep missing and the machine has memory
// to spare, the pool raises `pool_size` (at most one attempt a second).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Basekit/io/block/data_buffer.h"
#include "Basekit/runtime/array.h"

namespace io::block {

using byte_array_t = cnt::array_t<std::uint8_t>;
using byte_array_ptr = boost::shared_ptr<byte_array_t>;

class bufs_pool_t {
public:
    // Where the pool reads the millisecond tick count and the available
    // physical memory in bytes; empty members read the system's.
    struct system_t {
        std::function<std::uint32_t()> tick;
        std::function<std::uint64_t()> available_memory;
    };

    // What the pool holds and counts, for logs and tests.
    struct stats_t {
        std::uint64_t free_buffers = 0;
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::uint64_t pool_size = 0;
    };

    bufs_pool_t(std::uint64_t poolSize, std::uint64_t maxPoolSize, std::uint64_t minBufferSize,
                std::uint64_t maxBufferSize, system_t system = system_t());
    bufs_pool_t(const bufs_pool_t&) = delete;
    bufs_pool_t& operator=(const bufs_pool_t&) = delete;

    // An array of at least n bytes: the smallest free one that fits, or a new
    // one of exactly n zero bytes.
    byte_array_ptr acquire(std::uint64_t n);
    // Keeps the array as a free one, or lets it go.
    void release(byte_array_ptr array);

    stats_t stats() const;

private:
    // Under the mutex: whether the pool may keep one more array.
    bool try_grow();
    std::uint32_t read_tick() const;
    std::uint64_t read_available_mib() const;

    mutable std::mutex lock_;
    std::multimap<std::uint64_t, byte_array_ptr> free_buffers_;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
    std::uint64_t pool_size_;
    std::uint64_t max_pool_size_;
    std::uint64_t min_buffer_size_;
    std::uint64_t max_buffer_size_;
    std::uint32_t next_growth_tick_ = 0;
    // No growth attempt yet: the tick throttle does not apply.
    bool growth_tried_ = false;
    system_t system_;
};

using bufs_pool_ptr = boost::shared_ptr<bufs_pool_t>;

// A resizable byte buffer whose storage is leased from a pool and goes back
// to it when the last owner lets go.
class CPooledBuf : public buffers::IDataBuffer {
public:
    CPooledBuf(byte_array_ptr storage, bufs_pool_ptr pool, std::uint64_t size);
    ~CPooledBuf() override;
    CPooledBuf(const CPooledBuf&) = delete;
    CPooledBuf& operator=(const CPooledBuf&) = delete;

    const std::uint8_t* GetData() const override;
    std::uint64_t GetSize() const override { return size_; }
    std::uint8_t* GetData() override;
    void Resize(std::uint64_t size) override;

    // The leased array, for tests that follow it through the pool.
    const byte_array_ptr& storage() const noexcept { return storage_; }

private:
    byte_array_ptr storage_;
    bufs_pool_ptr pool_;
    std::uint64_t size_;
    double growth_factor_ = 2.0;
};

// A buffer of n bytes over an array leased from `pool`, which must not be null.
boost::shared_ptr<CPooledBuf> CreatePooledBuf(std::uint64_t n, const bufs_pool_ptr& pool);

}  // namespace io::block
