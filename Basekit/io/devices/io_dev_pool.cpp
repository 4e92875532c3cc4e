#include "Basekit/io/devices/io_dev_pool.h"

#include <boost/thread/lock_guard.hpp>

#include "Basekit/io/devices/close_device.h"

namespace io {

const char* GetConnectionTypeName(std::int32_t type) noexcept {
    switch (type) {
        case kConnectionTransport: return "transport";
        case kConnectionTrafficControl: return "traffic control";
        default: return "unknown";
    }
}

io_dev_pool_t::io_dev_pool_t(boost::shared_ptr<void> owner, std::int32_t id, std::size_t capacity)
    : owner_(std::move(owner)), id_(id), capacity_(capacity) {}

void io_dev_pool_t::Push(const std::array<std::uint8_t, 16>& connectionId, io_dev_ptr device, std::int32_t type) {
    io_dev_ptr dropped;
    {
        boost::lock_guard<boost::recursive_mutex> g(lock_);
        auto it = connections_.find(connectionId);
        if (it != connections_.end()) {
            byAge_.erase(it->second.pushed);
        } else if (capacity_ != 0 && connections_.size() >= capacity_) {
            // Nothing takes connections out of a pool: the oldest makes room.
            auto oldest = connections_.find(byAge_.begin()->second);
            dropped = std::move(oldest->second.device);
            connections_.erase(oldest);
            byAge_.erase(byAge_.begin());
        }
        auto& entry = connections_[connectionId];
        entry.type = type;
        entry.device = std::move(device);
        entry.pushed = ++pushes_;
        byAge_[entry.pushed] = connectionId;
    }
    if (dropped) CloseDeviceNoThrow(std::move(dropped));  // outside the lock: a close may wait
}

bool io_dev_pool_t::Find(const std::array<std::uint8_t, 16>& connectionId, std::int32_t& type, io_dev_ptr& device) {
    boost::lock_guard<boost::recursive_mutex> g(lock_);
    auto it = connections_.find(connectionId);
    if (it == connections_.end()) return false;
    type = it->second.type;
    device = it->second.device;
    return true;
}

}  // namespace io
