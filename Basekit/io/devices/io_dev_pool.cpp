#include "Basekit/io/devices/io_dev_pool.h"

#include <boost/thread/lock_guard.hpp>

namespace io {

const char* GetConnectionTypeName(std::int32_t type) noexcept {
    switch (type) {
        case kConnectionTransport: return "transport";
        case kConnectionTrafficControl: return "traffic control";
        default: return "unknown";
    }
}

io_dev_pool_t::io_dev_pool_t(boost::shared_ptr<void> owner, std::int32_t id) : owner_(std::move(owner)), id_(id) {}

void io_dev_pool_t::Push(const std::array<std::uint8_t, 16>& connectionId, io_dev_ptr device, std::int32_t type) {
    boost::lock_guard<boost::recursive_mutex> g(lock_);
    auto& entry = connections_[connectionId];
    entry.type = type;
    entry.device = std::move(device);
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
