#pragma once
// Binary streams: devices that add typed little-endian values, length-prefixed
// strings and exact-count transfers on top of another device.
//
//   io::buffered_bin_stream_tt out(socket);
//   out.write_uint32(7);
//   out.write_string("DoRpc");
//   out.flush();                       // the values reach the socket together
//
//   io::mem_stream_t in(bytes);        // over a shared byte array
//   std::string name;
//   in.read_string(name);
//
// A transfer that moves fewer bytes than it must throws; the stream is then
// left wherever the partial transfer left it. Sizes read from the peer (string
// lengths, compressed values) are refused above the stream's value limit,
// config::SOptions::PeerValueMaxBytes unless set otherwise.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/io/devices/buffered_io_dev.h"
#include "Basekit/io/devices/io_dev_redirector.h"
#include "Basekit/io/devices/mem_dev.h"

namespace io {

using byte_vector_ptr = boost::shared_ptr<std::vector<std::uint8_t>>;

template <class DevBase>
class basic_binary_stream_tt : public DevBase {
public:
    explicit basic_binary_stream_tt(io_dev_ptr device);

    // One Read of n bytes; fewer fails with "Failed to retrieve value from the
    // binary stream: received less bytes (%1) than expected (%2).".
    void read_exact(void* buffer, std::size_t n);
    // One Write of n bytes; fewer fails with "Failed to write value to the
    // binary stream: written less bytes (%1) than expected (%2).".
    void write_exact(const void* data, std::size_t n);

    void read_uint32(std::uint32_t& value);
    void read_int32(std::int32_t& value);
    void read_uint64(std::uint64_t& value);
    void read_int64(std::int64_t& value);
    void write_uint32(std::uint32_t value);
    void write_int32(std::int32_t value);
    void write_uint64(std::uint64_t value);
    void write_int64(std::int64_t value);

    // A uint32 length n, then exactly n bytes (zero bytes kept). A length over
    // the value limit is refused before the string grows; below it the string
    // grows as the bytes arrive, read in steps (64 KiB, then as long as what
    // came before), never to the announced length ahead of them.
    void read_string(std::string& value);
    // The length goes through util::NumericCastToUInt32 before any byte is written.
    void write_string(const std::string& value);

    // A value of a peer that may be zlib-compressed: a uint32 header (bit 31:
    // compressed; bits 0-30: decoded size), a uint32 count n and n stored bytes.
    byte_vector_ptr read_compressed_bytes();
    // The decoded bytes as UTF-16LE, converted to UTF-8. An odd count fails with
    // "Malformed UTF-16 compressed string", ill-formed UTF-16 (a surrogate
    // without its other half) with "Invalid UTF-16"; exc::runtime_exc_t both.
    std::string read_compressed_string();

    std::uint64_t value_limit() const noexcept { return valueLimit_; }
    void set_value_limit(std::uint64_t bytes) noexcept { valueLimit_ = bytes; }

private:
    void check_peer_size(std::uint64_t size) const;

    std::uint64_t valueLimit_;
};

extern template class basic_binary_stream_tt<io_dev_redirector_t>;

class binary_stream_tt : public basic_binary_stream_tt<io_dev_redirector_t> {
public:
    explicit binary_stream_tt(io_dev_ptr device)
        : basic_binary_stream_tt<io_dev_redirector_t>(device), device_(std::move(device)) {}

    // The device the stream was made over.
    const io_dev_ptr& device() const noexcept { return device_; }

private:
    io_dev_ptr device_;
};

// A stream over a new buffered device in front of `device`.
class buffered_bin_stream_tt : public binary_stream_tt {
public:
    explicit buffered_bin_stream_tt(io_dev_ptr device, buffered_io_dev_t::clock_t clock = buffered_io_dev_t::clock_t());

    // Writes the cache out; fails with "Failed to cast binary stream device to
    // buffered device object." when the device is not a buffered one.
    void flush();
};

// What buffered_bin_stream_tt::flush does, for any binary stream: writes out
// the cache of the stream's device when that is a buffered device, else fails
// with the cast error.
void FlushBinaryStream(const binary_stream_tt& stream);

namespace detail {
[[noreturn]] void ThrowNotMemoryDevice();
}  // namespace detail

// A stream over a memory device on a byte array.
template <class Array>
class mem_stream_tt : public binary_stream_tt {
public:
    using array_ptr = boost::shared_ptr<Array>;

    mem_stream_tt() : binary_stream_tt(boost::make_shared<mem_dev_tt<Array>>()) {}
    explicit mem_stream_tt(array_ptr array)
        : binary_stream_tt(boost::make_shared<mem_dev_tt<Array>>(std::move(array))) {}

    // The array with everything written so far; fails with "Failed to cast
    // binary stream device to memory RW device object." when the device is
    // not a memory device of this kind.
    array_ptr get_buffer() const {
        auto* dev = dynamic_cast<mem_dev_tt<Array>*>(device().get());
        if (!dev) detail::ThrowNotMemoryDevice();
        return dev->array();
    }
};

using mem_stream_t = mem_stream_tt<byte_array_t>;
using sec_mem_stream_t = mem_stream_tt<sec_byte_array_t>;

}  // namespace io
