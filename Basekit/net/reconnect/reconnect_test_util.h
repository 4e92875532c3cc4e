#pragma once
// Helpers of the reconnectable transport's tests: an in-memory connection with
// two ends, and a peer that speaks the packet format from its table.
#include <boost/make_shared.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Basekit/io/devices/io_dev.h"
#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/net/reconnect/reconnect_options.h"
#include "Basekit/net/reconnect/reconnectable_dev.h"

namespace reconnect_testing {

// Options as a client sends them, with a global state of their own.
inline std::shared_ptr<io::CNetworkReconnectCtx> EnabledContext(std::int64_t interval, std::int64_t timeout) {
    io::mem_stream_t wire;
    wire.write_uint32(io::CNetworkReconnectOptions::kMagic);
    wire.write_uint32(1);
    wire.write_int64(interval);
    wire.write_int64(timeout);
    io::mem_stream_t in(wire.get_buffer());
    return std::make_shared<io::CNetworkReconnectCtx>(io::CNetworkReconnectOptions::read(in),
                                                      std::make_shared<io::CNetworkReconnectGlobalState>());
}

// Pauses of the reconnect engine pass at once.
inline alglib::reconnect::channel_clocks_t NoSleep() {
    alglib::reconnect::channel_clocks_t clocks;
    clocks.engineSleep = [](std::uint32_t) {};
    return clocks;
}

// The messages of captured log lines without their prefixes, joined by "\n".
inline std::string LogMessages(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        const std::size_t bar = line.rfind('|');
        out += (bar == std::string::npos ? line : line.substr(bar + 1)) + "\n";
        pos = end + 1;
    }
    return out;
}

// One direction of an in-memory connection.
struct ByteChannel {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::uint8_t> bytes;
    bool closed = false;
};

// An end of the connection: reads block until bytes arrive; after a close on
// either end, reads return what is left and then fewer bytes (0 at the end).
class PipeEnd : public io::io_dev_t, public io::closeable_dev_t {
public:
    PipeEnd(std::shared_ptr<ByteChannel> in, std::shared_ptr<ByteChannel> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    std::size_t Read(void* buffer, std::size_t n) override {
        std::unique_lock<std::mutex> guard(in_->lock);
        std::size_t done = 0;
        while (done < n) {
            in_->cv.wait(guard, [&] { return !in_->bytes.empty() || in_->closed; });
            if (in_->bytes.empty()) break;
            while (done < n && !in_->bytes.empty()) {
                static_cast<std::uint8_t*>(buffer)[done++] = in_->bytes.front();
                in_->bytes.pop_front();
            }
        }
        return done;
    }
    std::size_t Write(const void* data, std::size_t n) override {
        std::lock_guard<std::mutex> guard(out_->lock);
        if (out_->closed) return 0;
        const auto* p = static_cast<const std::uint8_t*>(data);
        out_->bytes.insert(out_->bytes.end(), p, p + n);
        out_->cv.notify_all();
        return n;
    }
    void close() override {
        for (auto* c : {in_.get(), out_.get()}) {
            std::lock_guard<std::mutex> guard(c->lock);
            c->closed = true;
            c->cv.notify_all();
        }
    }

private:
    std::shared_ptr<ByteChannel> in_;
    std::shared_ptr<ByteChannel> out_;
};

struct PipePair {
    boost::shared_ptr<PipeEnd> near, far;
    PipePair() {
        auto a = std::make_shared<ByteChannel>(), b = std::make_shared<ByteChannel>();
        near = boost::make_shared<PipeEnd>(a, b);
        far = boost::make_shared<PipeEnd>(b, a);
    }
};

// A packet as the table gives it: u8 type, u32 payload size, i64 serial, payload.
struct WirePacket {
    std::uint8_t type = 0;
    std::uint32_t size = 0;
    std::int64_t serial = 0;
    std::string payload;
};

inline std::string Encode(std::uint8_t type, std::int64_t serial, const std::string& payload = std::string()) {
    std::string out(13, '\0');
    out[0] = static_cast<char>(type);
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::memcpy(&out[1], &size, 4);
    std::memcpy(&out[5], &serial, 8);
    return out + payload;
}

// False when the connection ended before a whole packet.
inline bool ReadWire(io::io_dev_t& end, WirePacket& out) {
    char header[13];
    if (end.Read(header, 13) != 13) return false;
    out.type = static_cast<std::uint8_t>(header[0]);
    std::memcpy(&out.size, header + 1, 4);
    std::memcpy(&out.serial, header + 5, 8);
    out.payload.assign(out.size, '\0');
    return out.size == 0 || end.Read(out.payload.data(), out.size) == out.size;
}

inline void WriteWire(io::io_dev_t& end, const std::string& bytes) { end.Write(bytes.data(), bytes.size()); }

}  // namespace reconnect_testing
