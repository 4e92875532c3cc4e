#pragma once
// Test helpers of the command protocol: a device that plays bytes in and keeps
// what is written, and the frame form built by hand.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/io/devices/io_dev.h"

namespace qcp::test {

// Reads give the scripted input, at most `piece` bytes a call, then 0; writes
// are kept, one entry per call.
class ScriptedDevice : public io::io_dev_t, public io::closeable_dev_t {
public:
    explicit ScriptedDevice(std::string input = std::string(), std::size_t piece = SIZE_MAX)
        : input_(std::move(input)), piece_(piece) {}

    std::size_t Read(void* buffer, std::size_t n) override {
        largestRequest = std::max(largestRequest, n);
        const std::size_t count = std::min({n, piece_, input_.size() - position_});
        std::memcpy(buffer, input_.data() + position_, count);
        position_ += count;
        return count;
    }
    std::size_t Write(const void* data, std::size_t n) override {
        writes.emplace_back(static_cast<const char*>(data), n);
        return n;
    }
    void close() override { closed = true; }

    std::size_t Consumed() const { return position_; }
    std::size_t Left() const { return input_.size() - position_; }
    std::string Written() const {
        std::string all;
        for (const std::string& w : writes) all += w;
        return all;
    }

    std::vector<std::string> writes;
    std::size_t largestRequest = 0;
    bool closed = false;

private:
    std::string input_;
    std::size_t position_ = 0;
    std::size_t piece_;
};

// The little-endian length and the bytes.
inline std::string Frame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)};
    return out + payload;
}

// The frames of a text, split back up; what is left over is a test failure of the caller.
inline std::vector<std::string> Frames(const std::string& bytes) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::size_t n = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::size_t>(b[3]) << 24;
        out.push_back(bytes.substr(at + 4, n));
        at += 4 + n;
    }
    return out;
}

}  // namespace qcp::test
