#pragma once
// Device interfaces: a byte source, a byte sink, and the two-way device that
// transports, pipes and streams are handed around as. The optional interfaces
// (close, preferred cache size, seekable memory) are found on a device by a
// dynamic cast from io_dev_t; a failed cast means the device does not offer it.
#include <cstddef>
#include <cstdint>

#include <boost/shared_ptr.hpp>

namespace io {

class IReadOnlyDev {
public:
    virtual ~IReadOnlyDev() = default;
    // Reads up to n bytes and returns how many were placed in the buffer; a
    // device may return fewer than asked (0: nothing more, or closed).
    virtual std::size_t Read(void* buffer, std::size_t n) = 0;
};

class IWriteOnlyDev {
public:
    virtual ~IWriteOnlyDev() = default;
    // Writes up to n bytes and returns how many were taken.
    virtual std::size_t Write(const void* data, std::size_t n) = 0;
};

// A two-way device; the write interface is always its second base.
class io_dev_t : public IReadOnlyDev, public IWriteOnlyDev {};

using io_dev_ptr = boost::shared_ptr<io_dev_t>;

class closeable_dev_t {
public:
    virtual void close() = 0;
    virtual ~closeable_dev_t() = default;
};

// A device that knows the write cache that suits it.
class cache_aware_dev_t {
public:
    virtual ~cache_aware_dev_t() = default;
    // The cache size the device prefers; `defaultSize` is what the caller would use.
    virtual std::size_t get_cache_size(std::size_t defaultSize) = 0;
};

// A device over bytes in memory, with a position.
class seekable_mem_dev_t : public io_dev_t {
public:
    virtual std::uint64_t size() const = 0;
    virtual std::uint64_t tell() const = 0;
    // Fails beyond the end; the end itself is a valid position.
    virtual void seek(std::uint64_t position) = 0;
    // Bytes from the position to the end; 0 when the position is not below the size.
    virtual std::uint64_t remaining() const = 0;
    // Always empty for the memory devices of the common library.
    virtual boost::shared_ptr<void> extension() const = 0;
};

}  // namespace io
