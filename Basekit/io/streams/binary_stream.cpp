#include "Basekit/io/streams/binary_stream.h"

#include <algorithm>

#include <boost/make_shared.hpp>

#include "Basekit/config/options.h"
#include "Basekit/exc/numeric_cast.h"
#include "Basekit/io/devices/transfer_exc.h"
#include "Basekit/io/streams/zlib_inflate.h"
#include "Basekit/runtime/runtime_exc.h"

namespace io {

namespace {

// Little-endian bytes of an integer, whatever the host's order.
template <class T>
void Store(std::uint8_t* out, T value) {
    auto u = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i, u >>= 8) out[i] = static_cast<std::uint8_t>(u);
}

// The first read of a string's bytes; each later one is as long as the bytes read so far.
constexpr std::size_t kStringReadStep = 64 * 1024;

template <class T>
T Load(const std::uint8_t* in) {
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) u = static_cast<std::make_unsigned_t<T>>((u << 8) | in[i]);
    return static_cast<T>(u);
}

}  // namespace

template <class DevBase>
basic_binary_stream_tt<DevBase>::basic_binary_stream_tt(io_dev_ptr device)
    : DevBase(std::move(device)), valueLimit_(config::GetOptions().PeerValueMaxBytes) {}

template <class DevBase>
void basic_binary_stream_tt<DevBase>::read_exact(void* buffer, std::size_t n) {
    const std::size_t received = DevBase::Read(buffer, n);
    if (received != n) ThrowShortRead(received, n);
}

template <class DevBase>
void basic_binary_stream_tt<DevBase>::write_exact(const void* data, std::size_t n) {
    const std::size_t written = DevBase::Write(data, n);
    if (written != n) ThrowShortWrite(written, n);
}

namespace {

template <class T, class Stream>
void ReadValue(Stream& stream, T& value) {
    std::uint8_t bytes[sizeof(T)];
    stream.read_exact(bytes, sizeof bytes);
    value = Load<T>(bytes);
}

template <class T, class Stream>
void WriteValue(Stream& stream, T value) {
    std::uint8_t bytes[sizeof(T)];
    Store(bytes, value);
    stream.write_exact(bytes, sizeof bytes);
}

}  // namespace

template <class DevBase>
void basic_binary_stream_tt<DevBase>::read_uint32(std::uint32_t& value) {
    ReadValue(*this, value);
}
template <class DevBase>
void basic_binary_stream_tt<DevBase>::read_int32(std::int32_t& value) {
    ReadValue(*this, value);
}
template <class DevBase>
void basic_binary_stream_tt<DevBase>::read_uint64(std::uint64_t& value) {
    ReadValue(*this, value);
}
template <class DevBase>
void basic_binary_stream_tt<DevBase>::read_int64(std::int64_t& value) {
    ReadValue(*this, value);
}
template <class DevBase>
void basic_binary_stream_tt<DevBase>::write_uint32(std::uint32_t value) {
    WriteValue(*this, value);
}
template <class DevBase>
void basic_binary_stream_tt<DevBase>::write_int32(std::int32_t value) {
    WriteValue(*this, value);
}
template <class DevBase>
void basic_binary_stream_tt<DevBase>::write_uint64(std::uint64_t value) {
    WriteValue(*this, value);
}
template <class DevBase>
void basic_binary_stream_tt<DevBase>::write_int64(std::int64_t value) {
    WriteValue(*this, value);
}

template <class DevBase>
void basic_binary_stream_tt<DevBase>::check_peer_size(std::uint64_t size) const {
    if (size > valueLimit_) util::ThrowPeerValueTooLarge(size, valueLimit_);
}

template <class DevBase>
void basic_binary_stream_tt<DevBase>::read_string(std::string& value) {
    std::uint32_t n = 0;
    read_uint32(n);
    check_peer_size(n);
    value.clear();
    // The string grows with the bytes that arrive, each read as long as what came
    // before it, so a length that no bytes follow sets nothing aside.
    std::size_t received = 0;
    while (received < n) {
        const std::size_t step = std::min<std::size_t>(n - received, std::max(kStringReadStep, received));
        value.resize(received + step);
        const std::size_t got = DevBase::Read(value.data() + received, step);
        received += std::min(got, step);
        if (got != step) {
            value.resize(received);
            throw exc::runtime_exc_t(
                "Failed to retrieve string from the IO device: received less bytes (%1) than expected (%2).", received,
                n);
        }
    }
}

template <class DevBase>
void basic_binary_stream_tt<DevBase>::write_string(const std::string& value) {
    write_uint32(util::NumericCastToUInt32(value.size()));
    if (!value.empty()) write_exact(value.data(), value.size());
}

// read_compressed_bytes and read_compressed_string are instantiated with their
// definitions, in compressed_value.cpp.
template class basic_binary_stream_tt<io_dev_redirector_t>;

buffered_bin_stream_tt::buffered_bin_stream_tt(io_dev_ptr device, buffered_io_dev_t::clock_t clock)
    : binary_stream_tt(boost::make_shared<buffered_io_dev_t>(std::move(device), std::move(clock))) {}

void buffered_bin_stream_tt::flush() { FlushBinaryStream(*this); }

void FlushBinaryStream(const binary_stream_tt& stream) {
    auto* buffered = dynamic_cast<buffered_io_dev_t*>(stream.device().get());
    if (!buffered) throw exc::runtime_exc_t("Failed to cast binary stream device to buffered device object.");
    buffered->flush();
}

namespace detail {

void ThrowNotMemoryDevice() {
    throw exc::runtime_exc_t("Failed to cast binary stream device to memory RW device object.");
}

}  // namespace detail

}  // namespace io
