#include "Basekit/io/devices/buffered_io_dev.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Basekit/io/devices/close_device.h"
#include "Basekit/io/devices/transfer_exc.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/datetime.h"
#include "Basekit/runtime/rethrow.h"

namespace io {

namespace {

std::uint64_t ToUInt64(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::size_t PreferredCacheSize(const io_dev_ptr& device) {
    if (auto* aware = dynamic_cast<cache_aware_dev_t*>(device.get()))
        return aware->get_cache_size(buffered_io_dev_t::kDefaultCacheSize);
    return buffered_io_dev_t::kDefaultCacheSize;
}

// Memory of the system's own, whose pages are taken only when first written.
std::uint8_t* TakeCache(std::size_t size) {
    void* cache = VirtualAlloc(nullptr, std::max<std::size_t>(size, 1), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!cache) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(cache);
}

}  // namespace

void buffered_io_dev_t::cache_release_t::operator()(std::uint8_t* cache) const noexcept {
    VirtualFree(cache, 0, MEM_RELEASE);
}

buffered_io_dev_t::buffered_io_dev_t(io_dev_ptr device, clock_t clock)
    : device_(std::move(device)),
      capacity_(PreferredCacheSize(device_)),
      cache_(TakeCache(capacity_)),
      clock_(std::move(clock)) {
    last_write_out_ = now();
}

buffered_io_dev_t::~buffered_io_dev_t() {
    if (fill_ == 0) return;
    logging::cli_section().trace("TCP/IP send cache is not empty and will be cleared in destructor.");
    try {
        flush();
    } catch (const std::exception& e) {
        logging::cli_section().error("Failed to write out the cache of the buffered device.", e);
    } catch (...) {
        logging::cli_section().error("Failed to write out the cache of the buffered device.");
    }
}

std::uint64_t buffered_io_dev_t::now() const { return ToUInt64(clock_ ? clock_() : util::NowAsFileTime()); }

void buffered_io_dev_t::write_cache() {
    if (fill_ == 0) return;
    const std::size_t count = static_cast<std::size_t>(fill_);
    const std::size_t taken = std::min(device_->Write(cache_.get(), count), count);
    if (taken != count) {
        // Keep what the device did not take, in order, for a later write-out.
        std::memmove(cache_.get(), cache_.get() + taken, count - taken);
        fill_ = count - taken;
        ThrowShortWrite(taken, count);
    }
    fill_ = 0;
    // After a burst the cache keeps only its first part in memory.
    if (touched_ > kKeptCacheBytes &&
        VirtualAlloc(cache_.get() + kKeptCacheBytes, touched_ - kKeptCacheBytes, MEM_RESET, PAGE_READWRITE))
        touched_ = kKeptCacheBytes;
}

void buffered_io_dev_t::flush() {
    write_cache();
    NotifyFlush();
}

std::size_t buffered_io_dev_t::Read(void* buffer, std::size_t n) {
    if (fill_ != 0) flush();
    return device_->Read(buffer, n);
}

std::size_t buffered_io_dev_t::Write(const void* data, std::size_t n) {
    if (n == 0) return 0;
    const auto* next = static_cast<const std::uint8_t*>(data);
    std::size_t left = n;
    const std::size_t capacity = capacity_;
    while (left != 0) {
        if (fill_ == 0 && left > capacity) {
            last_write_out_ = now();
            const std::size_t taken = device_->Write(next, left);
            if (taken != left) ThrowShortWrite(std::min(taken, left), left);
            break;
        }
        if (fill_ < capacity) {
            const std::size_t part = std::min<std::size_t>(left, capacity - static_cast<std::size_t>(fill_));
            std::memcpy(cache_.get() + fill_, next, part);
            next += part;
            left -= part;
            fill_ += part;
            touched_ = std::max(touched_, static_cast<std::size_t>(fill_));
        }
        const std::uint64_t current = now();
        if (fill_ < capacity && current < last_write_out_ + kWriteOutAge) break;
        last_write_out_ = current;
        flush();
    }
    return n;
}

void buffered_io_dev_t::close() { CloseDeviceNoThrow(device_); }

void buffered_io_dev_t::NotifyFlush() {
    try {
        for (const auto& weak : flush_subscribers_) {
            if (auto subscriber = weak.lock()) subscriber->on_flush();
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to notify subscribers about flush of buffered io device cache.", e);
    }
}

void buffered_io_dev_t::add_flush_subscriber(boost::weak_ptr<flush_subscriber_t> subscriber) {
    flush_subscribers_.push_back(std::move(subscriber));
}

}  // namespace io
