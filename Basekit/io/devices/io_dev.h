#pragma once
// Device interfaces: a byte source, a byte sink, and the two-way device that
// transports, pipes and streams are handed around as.
#include <cstddef>

#include <boost/shared_ptr.hpp>

namespace io {

class IReadOnlyDev {
public:
    virtual ~IReadOnlyDev() = default;
    // Reads up to n bytes; 0 means nothing more (end of data or closed).
    virtual std::size_t Read(void* buffer, std::size_t n) = 0;
};

class IWriteOnlyDev {
public:
    virtual ~IWriteOnlyDev() = default;
    // Writes up to n bytes and returns how many were written.
    virtual std::size_t Write(const void* data, std::size_t n) = 0;
};

// A two-way device; the write interface is always its second base.
class io_dev_t : public IReadOnlyDev, public IWriteOnlyDev {};

using io_dev_ptr = boost::shared_ptr<io_dev_t>;

// Found on a device by a dynamic cast from io_dev_t.
class closeable_dev_t {
public:
    virtual void close() = 0;
    virtual ~closeable_dev_t() = default;
};

}  // namespace io
