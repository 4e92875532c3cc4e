#pragma once
// A pool of connection devices by 16-byte connection id, one per pool id. The
// common-library context keeps the default pool (id 0); the transport layer
// fills pools with the connections it accepts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "Basekit/io/devices/io_dev.h"

namespace io {

// Types of pooled connections.
enum : std::int32_t { kConnectionTransport = 0, kConnectionTrafficControl = 1 };
// "transport", "traffic control", or "unknown".
const char* GetConnectionTypeName(std::int32_t type) noexcept;

// The most connections a pool holds unless it is given another bound.
constexpr std::size_t kConnectionPoolCapacity = 64;

class io_dev_pool_t {
public:
    // `owner`: kept for the pool's life (empty for the default pool).
    // `capacity`: the most connections held; a push of a new id into a full
    // pool closes and drops the connection pushed longest ago (0: no bound).
    io_dev_pool_t(boost::shared_ptr<void> owner, std::int32_t id, std::size_t capacity = kConnectionPoolCapacity);
    io_dev_pool_t(const io_dev_pool_t&) = delete;
    io_dev_pool_t& operator=(const io_dev_pool_t&) = delete;

    std::int32_t id() const noexcept { return id_; }

    // Adds the connection, or replaces the type and device of the one with that
    // id (which then counts as pushed last).
    void Push(const std::array<std::uint8_t, 16>& connectionId, io_dev_ptr device, std::int32_t type);
    // The entry of a connection id: false when there is none.
    bool Find(const std::array<std::uint8_t, 16>& connectionId, std::int32_t& type, io_dev_ptr& device);

private:
    struct connection_t {
        std::int32_t type = 0;
        io_dev_ptr device;
        std::uint64_t pushed = 0;  // the push's sequence number
    };
    // Ordered by the id's bytes, unsigned.
    std::map<std::array<std::uint8_t, 16>, connection_t> connections_;
    std::map<std::uint64_t, std::array<std::uint8_t, 16>> byAge_;
    std::uint64_t pushes_ = 0;
    boost::shared_ptr<void> owner_;
    std::int32_t id_;
    std::size_t capacity_;
    boost::recursive_mutex lock_;
};

}  // namespace io
