#pragma once
// A device for fuzz targets: reads come from the input, writes go nowhere.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Basekit/io/devices/io_dev.h"

namespace fuzz {

class BytesDev : public io::io_dev_t {
public:
    BytesDev(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t Read(void* buffer, std::size_t n) override {
        const std::size_t take = std::min(n, size_ - pos_);
        if (take) std::memcpy(buffer, data_ + pos_, take);
        pos_ += take;
        return take;
    }
    std::size_t Write(const void*, std::size_t n) override { return n; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace fuzz
