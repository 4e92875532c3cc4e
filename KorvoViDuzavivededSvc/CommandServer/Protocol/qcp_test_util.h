#pragma once
// Test helpers of the command protocol: a device that plays bytes in and keeps
// what is written, the frame form built by hand, and the escape codings in Python.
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

// The two escape codings of argument values in Python, written from their
// table; the peers of the tests start with it.
constexpr char kPythonCoding[] = R"PY(
SHARED = {'~': '~~', '"': '~=', "'": '~-', '\r': '~r', '\n': '~n'}

def encode(text, u4):
    out = []
    for ch in text:
        if ch in SHARED: out.append(SHARED[ch])
        elif u4 and ch == '\t': out.append('~t')
        elif u4 and ord(ch) < 0x20: out.append('~c%02d' % ord(ch))
        else: out.append(ch)
    return ''.join(out)

def decode(text, u4):
    back = {v[1]: k for k, v in SHARED.items()}
    if u4: back['t'] = '\t'
    out, i = [], 0
    while i < len(text):
        if text[i] != '~':
            out.append(text[i]); i += 1
        elif u4 and text[i + 1] == 'c':
            out.append(chr(int(text[i + 2:i + 4]))); i += 4
        else:
            out.append(back[text[i + 1]]); i += 2
    return ''.join(out)
)PY";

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
