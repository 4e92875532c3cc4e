#pragma once
// A seekable read/write device over a shared byte array: writes at the
// position grow the array (new bytes zero), reads stop at its end.
//
//   auto bytes = boost::make_shared<io::mem_dev_t::array_type>();
//   io::mem_dev_t dev(bytes);
//   dev.Write("abc", 3);   // bytes->size() == 3
//   dev.seek(1);
//   dev.Read(buf, 10);     // 2
//
// sec_mem_dev_t keeps its bytes in memory of the secure allocator, which zeroes
// every block it releases; otherwise the two behave the same.
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/sec_allocator.h"
#include "Basekit/io/devices/io_dev.h"
#include "Basekit/runtime/array.h"

namespace io {

namespace detail {
// exc::runtime_exc_t "Failed to seek memory stream pointer : out of the buffer
// (buffer size '%1', current offset '%2', seek offset '%3')."
[[noreturn]] void ThrowSeekOutOfBuffer(std::uint64_t size, std::uint64_t position, std::uint64_t requested);
// exc::runtime_exc_t "Memory device has no array."
[[noreturn]] void ThrowNoArray();
}  // namespace detail

template <class Array>
class mem_dev_tt : public seekable_mem_dev_t {
public:
    using array_type = Array;
    using array_ptr = boost::shared_ptr<Array>;

    mem_dev_tt() : array_(boost::make_shared<Array>()) {}
    explicit mem_dev_tt(array_ptr array) : array_(std::move(array)) {
        if (!array_) detail::ThrowNoArray();
    }

    std::size_t Read(void* buffer, std::size_t n) override {
        // The array is shared and may have shrunk under the position.
        const std::size_t available = static_cast<std::size_t>(remaining());
        if (n > available) n = available;
        if (n == 0) return 0;
        std::memcpy(buffer, array_->data() + position_, n);
        position_ += n;
        return n;
    }

    std::size_t Write(const void* data, std::size_t n) override {
        if (n == 0) return 0;
        const std::size_t at = static_cast<std::size_t>(position_);
        if (at > array_->size() || n > array_->size() - at) array_->resize(at + n);
        std::memcpy(array_->data() + at, data, n);
        position_ = at + n;
        return n;
    }

    std::uint64_t size() const override { return array_->size(); }
    std::uint64_t tell() const override { return position_; }
    void seek(std::uint64_t position) override {
        if (position > array_->size()) detail::ThrowSeekOutOfBuffer(array_->size(), position_, position);
        position_ = position;
    }
    std::uint64_t remaining() const override { return position_ < array_->size() ? array_->size() - position_ : 0; }
    boost::shared_ptr<void> extension() const override { return {}; }

    const array_ptr& array() const noexcept { return array_; }

private:
    array_ptr array_;
    std::uint64_t position_ = 0;
};

using byte_array_t = cnt::array_t<std::uint8_t>;
using sec_byte_array_t = cnt::array_t<std::uint8_t, crypto::sec_allocator_t<std::uint8_t>>;
using mem_dev_t = mem_dev_tt<byte_array_t>;
using sec_mem_dev_t = mem_dev_tt<sec_byte_array_t>;

}  // namespace io
