/*
 * Builds packets as flat byte buffers and recycles them through one bounded pool per size class. A
 * layout text becomes a sorted list of classes; allocate() picks a class, asks its pool and then
 * the larger ones for a stored buffer, and makes a new one when they have none. Handles to a
 * buffer share a counter guarded by the pool's mutex, and the last one returns it to its own pool.
 * A reused buffer keeps its old bytes, so header fields must be set afresh.
 */
#include "Basekit/net/reconnect/packets.h"

#include <cstring>
#include <map>

#include "Basekit/config/options.h"
#include "Basekit/exc/special_exc.h"
#include "Basekit/runtime/runtime_exc.h"

namespace alglib::reconnect {
namespace {

// The source is unsigned, so one comparison with the target's maximum is enough: 255 fits a
// std::uint8_t, 256 throws.
template <class Target>
Target CheckedCast(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Target>::max()))
        throw exc::CRuntimeExcWithStack("Unable to cast value from [%1] to [%2]. Value: [%3]",
                                        exc::RuntimeTypeName<std::uint64_t>(), exc::RuntimeTypeName<Target>(), value);
    return static_cast<Target>(value);
}

struct default_class_t {
    std::uint64_t nominal;
    std::uint64_t count;
};
constexpr default_class_t kDefaultClasses[] = {
    {4096, 32}, {16384, 8}, {65536, 4}, {262144, 32}, {1048576, 64},
};
constexpr std::uint64_t kClassExtra = 256;

bool AllDigits(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;  // keeps every value within 32 bits
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Returns the classes in ascending order of size whatever their order in the text, because
// std::map sorts its keys; allocate() depends on that.
std::map<std::uint64_t, std::uint64_t> ParseLayout(const std::string& layout) {
    std::map<std::uint64_t, std::uint64_t> classes;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = layout.find(',', start);
        const std::string item = layout.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t colon = item.find(':');
        const std::string size = colon == std::string::npos ? std::string() : item.substr(0, colon);
        const std::string count = colon == std::string::npos ? std::string() : item.substr(colon + 1);
        // An item without a colon leaves both parts empty and fails here, as does the empty item
        // after a trailing comma. In "1:2:3" the count is "2:3", which fails on its colon.
        if (!AllDigits(size) || !AllDigits(count)) throw exc::runtime_exc_t("Invalid packet pool item [%1].", item);
        classes[std::stoull(size)] = std::stoull(count);  // a repeated size keeps the last count
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return classes;
}

}  // namespace

data_packet_t::data_packet_t(std::size_t bufferLength)
    : buffer_(new std::uint8_t[bufferLength]()), length_(bufferLength) {}

void data_packet_t::set_type(std::uint64_t type) { buffer_[0] = CheckedCast<std::uint8_t>(type); }

std::uint32_t data_packet_t::payload_size() const {
    std::uint32_t size = 0;
    std::memcpy(&size, buffer_.get() + 1, sizeof size);
    return size;
}

void data_packet_t::set_payload_size(std::uint64_t size) {
    // Narrowing comes first, so a size that throws leaves the old header bytes in place.
    const std::uint32_t narrow = CheckedCast<std::uint32_t>(size);
    std::memcpy(buffer_.get() + 1, &narrow, sizeof narrow);
}

std::int64_t data_packet_t::serial() const {
    std::int64_t serial = 0;
    std::memcpy(&serial, buffer_.get() + 5, sizeof serial);
    return serial;
}

void data_packet_t::set_serial(std::int64_t serial) { std::memcpy(buffer_.get() + 5, &serial, sizeof serial); }

packet_mem_allocator_t::packet_mem_allocator_t() : packet_mem_allocator_t(config::GetOptions().PacketPoolLayout) {}

packet_mem_allocator_t::packet_mem_allocator_t(const std::string& layout) {
    std::map<std::uint64_t, std::uint64_t> classes;
    if (layout.empty()) {
        for (const auto& c : kDefaultClasses) classes[c.nominal] = c.count;
    } else {
        classes = ParseLayout(layout);
    }
    for (const auto& [nominal, count] : classes) {
        // A nominal 4096 gives 4352 payload bytes and a buffer of 4365 with the header.
        const std::uint64_t size = nominal + kClassExtra;
        classes_.push_back(
            size_class_t{size, std::make_shared<packet_pool_t>(static_cast<std::size_t>(count),
                                                               static_cast<std::size_t>(size + kPacketHeaderSize))});
    }
}

packet_t packet_mem_allocator_t::allocate(std::uint64_t n) {
    // Stays on the largest class when none holds n: 2000000 gets 1048832 payload bytes, so
    // capacity() can be smaller than the request.
    std::size_t chosen = classes_.size() - 1;
    for (std::size_t i = 0; i < classes_.size(); ++i) {
        if (classes_[i].size >= n) {
            chosen = i;
            break;
        }
    }
    for (std::size_t i = chosen; i < classes_.size(); ++i) {
        packet_t taken = classes_[i].pool->try_take();
        if (taken) return taken;
    }
    return classes_[chosen].pool->make_new();
}

}  // namespace alglib::reconnect

namespace pool {

template <class T>
typename CObjPool<T>::handle_t CObjPool<T>::try_take() {
    std::lock_guard<std::mutex> guard(lock_);
    if (stored_ == 0) return handle_t();
    // Only stored_ shrinks; the slot stays in free_, and drop() overwrites it before it grows the
    // vector.
    TFreeObjRec rec = free_[--stored_];
    if (!rec.obj || !rec.counter) throw exc::runtime_exc_t("TFreeObjRec is not initialized.");
    *rec.counter = 1;
    return handle_t(rec.counter, rec.obj, this->shared_from_this());
}

template <class T>
int CObjPool<T>::handle_t::use_count() const {
    if (!obj_) return 0;
    std::lock_guard<std::mutex> guard(pool_->lock_);
    return *counter_;
}

// try_take() and use_count() are defined in this source file, not in the header, so another
// element type needs its own instantiation here.
template class CObjPool<alglib::reconnect::data_packet_t>;

}  // namespace pool
