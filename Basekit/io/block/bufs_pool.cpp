/*
 * Keeps free byte arrays in a multimap keyed by capacity and lends them to CPooledBuf, which gives
 * its array back when it is the last owner. acquire counts hits and misses, and release uses those
 * counts through try_grow to decide whether a full pool may keep more. One mutex guards the map,
 * the counters and the pool size; CPooledBuf has no lock of its own.
 */
#include "Basekit/io/block/bufs_pool.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "Basekit/logging/log_section.h"

namespace io::block {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGrowthMemoryFloor = 0x100000000ull;  // 4 GiB
constexpr std::uint64_t kMemoryPerArray = 65 * kMiB;
constexpr std::uint32_t kGrowthInterval = 1000;  // ms between attempts

std::uint64_t SystemAvailableMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    // An unreadable figure counts as no memory to spare.
    if (!GlobalMemoryStatusEx(&status)) return 0;
    return status.ullAvailPhys;
}

}  // namespace

bufs_pool_t::bufs_pool_t(std::uint64_t poolSize, std::uint64_t maxPoolSize, std::uint64_t minBufferSize,
                         std::uint64_t maxBufferSize, system_t system)
    : pool_size_(poolSize),
      max_pool_size_(maxPoolSize),
      min_buffer_size_(minBufferSize),
      max_buffer_size_(maxBufferSize),
      system_(std::move(system)) {}

byte_array_ptr bufs_pool_t::acquire(std::uint64_t n) {
    if (n >= min_buffer_size_ && n <= max_buffer_size_) {
        std::lock_guard<std::mutex> guard(lock_);
        // The first key not below n is the tightest fit: with 100 and 300 free, a request for 200
        // gets the 300.
        const auto it = free_buffers_.lower_bound(n);
        if (it != free_buffers_.end()) {
            byte_array_ptr found = std::move(it->second);
            free_buffers_.erase(it);
            ++hits_;
            return found;
        }
        // Below the pool size there is still room for free arrays, so a request that finds none
        // says nothing for a larger pool.
        if (free_buffers_.size() == pool_size_) ++misses_;
    }
    return boost::shared_ptr<byte_array_t>(new byte_array_t(static_cast<std::size_t>(n)));
}

void bufs_pool_t::release(byte_array_ptr array) {
    if (!array) return;
    const std::uint64_t capacity = array->capacity();
    if (capacity < min_buffer_size_ || capacity >= max_buffer_size_) return;
    byte_array_ptr evicted;  // freed after the mutex is let go
    // Declared after evicted, so the lock is released first; swapping the two would free memory
    // under the mutex.
    std::lock_guard<std::mutex> guard(lock_);
    if (free_buffers_.size() == pool_size_ && !try_grow()) {
        // On equal capacity the array already kept stays. The map is empty here when the pool size
        // is 0.
        if (free_buffers_.empty() || free_buffers_.begin()->first >= capacity) return;
        evicted = std::move(free_buffers_.begin()->second);
        free_buffers_.erase(free_buffers_.begin());
    }
    // Raises the size to the key, so a borrower can use as many bytes as the lookup promised.
    if (array->size() < capacity) array->resize(static_cast<std::size_t>(capacity));
    // A multimap inserts after the entries of equal key.
    free_buffers_.emplace(capacity, std::move(array));
}

bool bufs_pool_t::try_grow() {
    if (pool_size_ >= max_pool_size_) return false;
    if (misses_ < pool_size_) return false;
    if (hits_ >= 100 * misses_) return false;
    const std::uint32_t tick = read_tick();
    // By the wrapping difference, so the throttle survives the 49.7-day wrap
    // of the tick count.
    if (growth_tried_ && static_cast<std::int32_t>(tick - next_growth_tick_) < 0) return false;
    // Set before the memory checks, so an attempt refused for lack of memory also waits out the
    // interval.
    growth_tried_ = true;
    // This may wrap: from tick 0xFFFFFF00 the next attempt is due at 0x2E8, and at tick 0x80 the
    // signed difference is -616, still too soon.
    next_growth_tick_ = tick + kGrowthInterval;
    const std::uint64_t availableMiB = read_available_mib();
    if (availableMiB * kMiB < kGrowthMemoryFloor) return false;
    const std::uint64_t share = read_available_mib() * kMiB / 2 / kMemoryPerArray;
    if (share == 0) return false;
    // For a size of 10, a ceiling of 100 and 8192 MiB available, this is the least of 5, 8192 / 2
    // / 65 = 63 and 90, so 5.
    const std::uint64_t step = std::min({pool_size_ / 2, share, max_pool_size_ - pool_size_});
    logging::default_section().info("[dbg] Increasing buffer pool size from " + std::to_string(pool_size_) + " to " +
                                    std::to_string(pool_size_ + step) + " (mem avail: " + std::to_string(availableMiB) +
                                    " MB, hits: " + std::to_string(hits_) + ", misses: " + std::to_string(misses_) +
                                    ")");
    hits_ = 0;
    misses_ = 0;
    pool_size_ += step;
    return true;
}

std::uint32_t bufs_pool_t::read_tick() const { return system_.tick ? system_.tick() : GetTickCount(); }

std::uint64_t bufs_pool_t::read_available_mib() const {
    return (system_.available_memory ? system_.available_memory() : SystemAvailableMemory()) / kMiB;
}

bufs_pool_t::stats_t bufs_pool_t::stats() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stats_t{free_buffers_.size(), hits_, misses_, pool_size_};
}

CPooledBuf::CPooledBuf(byte_array_ptr storage, bufs_pool_ptr pool, std::uint64_t size)
    : storage_(std::move(storage)), pool_(std::move(pool)), size_(size) {}

CPooledBuf::~CPooledBuf() {
    if (storage_ && storage_.use_count() == 1) pool_->release(std::move(storage_));
}

const std::uint8_t* CPooledBuf::GetData() const { return storage_ && !storage_->empty() ? storage_->data() : nullptr; }

std::uint8_t* CPooledBuf::GetData() { return storage_ && !storage_->empty() ? storage_->data() : nullptr; }

void CPooledBuf::Resize(std::uint64_t size) {
    const bool soleOwner = storage_.use_count() == 1;
    if (soleOwner && storage_->capacity() >= size) {
        // The array may be lengthened here but not shortened, so a buffer cut from 64 to 10 bytes
        // can go back to 50 in place.
        if (storage_->size() < size) storage_->resize(static_cast<std::size_t>(size));
        size_ = size;
        return;
    }
    // Doubles the array's size, not size_: asking for 100 over a 64-byte array acquires 128.
    const auto grown = static_cast<std::uint64_t>(static_cast<double>(storage_->size()) * growth_factor_);
    byte_array_ptr replacement = pool_->acquire(std::max(size, grown));
    const std::uint64_t kept = std::min(size_, static_cast<std::uint64_t>(storage_->size()));
    if (kept != 0) std::memcpy(replacement->data(), storage_->data(), static_cast<std::size_t>(kept));
    byte_array_ptr old = std::exchange(storage_, std::move(replacement));
    // Comes after the copy, because once released the array can be handed to another thread.
    if (soleOwner) pool_->release(std::move(old));
    size_ = size;
}

boost::shared_ptr<CPooledBuf> CreatePooledBuf(std::uint64_t n, const bufs_pool_ptr& pool) {
    return boost::make_shared<CPooledBuf>(pool->acquire(n), pool, n);
}

}  // namespace io::block
