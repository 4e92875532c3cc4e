#pragma once
// A writer that appends bytes to a growable in-memory buffer. The buffer grows
// to the needed size rounded up to whole MiB (new bytes zeroed); the bytes
// written, not the buffer's size, are the result.
#include <cstdint>
#include <cstring>
#include <vector>

class CMemWriter {
public:
    static constexpr std::size_t kGrowStep = 1048576;

    void Write(const void* data, std::size_t n) {
        if (n == 0) return;
        const std::size_t end = count_ + n;
        if (end > buffer_.size()) buffer_.resize((end + kGrowStep - 1) / kGrowStep * kGrowStep);
        std::memcpy(buffer_.data() + count_, data, n);
        count_ = end;
    }
    void WriteUInt8(std::uint8_t v) { Write(&v, 1); }
    // Little-endian.
    void WriteInt32(std::int32_t v) {
        const auto u = static_cast<std::uint32_t>(v);
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                   static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
        Write(b, 4);
    }

    std::size_t size() const { return count_; }
    const std::uint8_t* data() const { return buffer_.data(); }
    std::size_t capacity() const { return buffer_.size(); }
    std::vector<std::uint8_t> bytes() const { return {buffer_.begin(), buffer_.begin() + count_}; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t count_ = 0;
};
