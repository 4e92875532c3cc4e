#pragma once
// The command stream of an authenticated connection: every command, argument
// set, result and binary payload travels as one frame, a little-endian 32-bit
// length and that many bytes.
//
//   auto stream = std::make_shared<qcp::utility::CQcpToBinaryAdapterStream>(device);
//   stream->WriteString("<QCPCommand class=\"!\" method=\"Handshake\"/>");   // one frame, flushed at once
//   std::string text = stream->ReadString();
//
// A frame longer than 2^30 bytes is refused before any of its bytes is read;
// a shorter one is read as its bytes arrive, so an announced length costs
// nothing until the peer sends the bytes.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/exc/class_exc.h"
#include "Basekit/io/devices/io_dev.h"
#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/runtime/array.h"

namespace qcp {

// The bytes of a binary payload frame.
using payload_t = cnt::array_t<std::uint8_t>;
using payload_ptr = boost::shared_ptr<payload_t>;

class CQCPStream {
public:
    virtual ~CQCPStream() = default;
    // One frame's bytes as text; an empty frame gives the empty text.
    virtual std::string ReadString() = 0;
    // The text's bytes as one frame, no terminator.
    virtual void WriteString(const std::string& text) = 0;
    // One frame's bytes; a stream without binary frames reads nothing and gives none.
    virtual payload_t ReadBytes();
    // The bytes as one frame; a stream without binary frames writes nothing.
    virtual void WriteBytes(const void* data, std::size_t size);
    // Whether binary payload frames can travel: false unless a stream says so.
    virtual bool SupportsBinary() const;
};

using stream_ptr = std::shared_ptr<CQCPStream>;

namespace utility {

// The largest frame a reader accepts (1 GiB); the writer has no such limit.
constexpr std::int32_t kMaxFrameBytes = 0x40000000;

// The failure of a frame that announces more than kMaxFrameBytes:
// "QCP command size more than 1 GB". Carries no data of its own.
class CQcpProtocolExc : public exc::CExc<CQcpProtocolExc> {
public:
    using exc::CExc<CQcpProtocolExc>::CExc;
};

// Frames over a connection's device, written through a write cache that is
// flushed once per frame. Used by the one thread that runs the session.
class CQcpToBinaryAdapterStream : public CQCPStream {
public:
    explicit CQcpToBinaryAdapterStream(io::io_dev_ptr device);

    // A length the device does not deliver whole, or a payload cut short, fails
    // with "Unable to read data from stream"; a length above kMaxFrameBytes with
    // CQcpProtocolExc; a negative length with std::length_error.
    std::string ReadString() override;
    void WriteString(const std::string& text) override;
    payload_t ReadBytes() override;
    // A frame of 2^32 bytes or more fails with "Unable to cast value from
    // [unsigned __int64] to [unsigned int]. Value: [...]" before anything is written.
    void WriteBytes(const void* data, std::size_t size) override;
    bool SupportsBinary() const override;

private:
    template <class Buffer>
    void ReadFrame(Buffer& buffer);
    // Fills [data, data + n) from the device; false when the device ends first.
    bool ReadFull(void* data, std::size_t n);

    io::buffered_bin_stream_tt stream_;
};

}  // namespace utility
}  // namespace qcp
