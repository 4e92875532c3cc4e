#pragma once
// A forward-only reader over a shared byte buffer, with a bound on the length
// of every string it reads.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"

class CBufReader {
public:
    using buffer_t = std::shared_ptr<const std::vector<std::uint8_t>>;

    CBufReader(buffer_t buffer, std::uint64_t maxLength) : max_length_(maxLength), buffer_(std::move(buffer)) {}

    // n bytes at the read position; the position moves past them. A failure
    // leaves the position where it was.
    const std::uint8_t* Take(std::uint64_t n) {
        if (!buffer_) throw exc::runtime_exc_t("CBufReader buffer not initialized.");
        const std::uint64_t size = buffer_->size();
        if (position_ > size || n > size - position_)
            throw exc::runtime_exc_t("Out of the buffer, buffer size '%1', struct size '%2', buffer pointer '%3'.",
                                     size, n, position_);
        const std::uint8_t* p = buffer_->data() + position_;
        position_ += n;
        return p;
    }

    bool ReadBool() {
        try {
            return *Take(1) != 0;
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to extract boolean value from buffer.", e);
        }
    }

    // Four bytes, little-endian.
    std::uint32_t ReadUInt32() {
        try {
            return LoadUInt32(Take(4));
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to extract integer value from buffer.", e);
        }
    }

    // A uint32 length n (at most the maximum length), then n bytes; the text
    // ends at the first zero byte among them.
    void ReadString(std::string& value) {
        try {
            const std::uint32_t n = LoadUInt32(Take(4));
            if (n > max_length_) throw exc::runtime_exc_t("Invalid length of the string '%1'.", n);
            const auto* p = reinterpret_cast<const char*>(Take(n));
            const void* nul = std::memchr(p, 0, n);
            value.assign(p, nul ? static_cast<const char*>(nul) - p : n);
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to extract multi-byte string from buffer .", e);
        }
    }

    // A uint32 length n (at most the maximum length), then n bytes; the vector
    // holds exactly those bytes.
    void ReadBinary(std::vector<std::uint8_t>& value) {
        try {
            const std::uint32_t n = LoadUInt32(Take(4));
            if (n > max_length_) throw exc::runtime_exc_t("Invalid length of the binary data '%1'.", n);
            const std::uint8_t* p = Take(n);
            value.assign(p, p + n);
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to extract binary content from buffer.", e);
        }
    }

    std::uint64_t position() const { return position_; }
    std::uint64_t max_length() const { return max_length_; }
    const buffer_t& buffer() const { return buffer_; }

private:
    static std::uint32_t LoadUInt32(const std::uint8_t* p) {
        return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }

    std::uint64_t max_length_;
    buffer_t buffer_;
    std::uint64_t position_ = 0;
};
