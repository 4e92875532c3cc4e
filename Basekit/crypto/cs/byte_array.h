#pragma once
// The byte vector of the certificate and SSPI classes.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace cs {

class ByteArray {
public:
    // `size` zero bytes; a negative size throws exc::runtime_exc_t.
    explicit ByteArray(std::int32_t size = 0);
    // Takes the bytes over.
    explicit ByteArray(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // A copy of the bytes; null data throws exc::runtime_exc_t.
    static boost::shared_ptr<ByteArray> Create(const void* data, std::int32_t size);

    // Checked: an index at or past the size throws std::out_of_range.
    std::uint8_t& operator[](std::size_t index) { return bytes_.at(index); }
    std::uint8_t operator[](std::size_t index) const { return bytes_.at(index); }

    std::uint8_t* Data() { return bytes_.data(); }
    const std::uint8_t* Data() const { return bytes_.data(); }
    std::size_t Size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};
using ByteArrayPtr = boost::shared_ptr<ByteArray>;

}  // namespace cs
