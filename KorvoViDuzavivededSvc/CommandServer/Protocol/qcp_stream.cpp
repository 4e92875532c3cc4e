#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_stream.h"

#include <algorithm>
#include <stdexcept>

#include "Basekit/exc/numeric_cast.h"
#include "Basekit/runtime/exceptions.h"

namespace qcp {

payload_t CQCPStream::ReadBytes() { return {}; }

void CQCPStream::WriteBytes(const void*, std::size_t) {}

bool CQCPStream::SupportsBinary() const { return false; }

namespace utility {
namespace {

// The first piece of a payload is read into this much room; every later piece
// at most doubles what has arrived, so memory follows the bytes received.
constexpr std::size_t kFirstPiece = 64 * 1024;

[[noreturn]] void ThrowShortRead() { throw exc::runtime_exc_t("Unable to read data from stream"); }

}  // namespace

CQcpToBinaryAdapterStream::CQcpToBinaryAdapterStream(io::io_dev_ptr device) : stream_(std::move(device)) {}

bool CQcpToBinaryAdapterStream::ReadFull(void* data, std::size_t n) {
    auto* at = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        const std::size_t got = stream_.Read(at, n);
        if (got == 0 || got > n) return false;
        at += got;
        n -= got;
    }
    return true;
}

template <class Buffer>
void CQcpToBinaryAdapterStream::ReadFrame(Buffer& buffer) {
    buffer.resize(0);
    std::uint8_t header[4];
    if (!ReadFull(header, sizeof header)) ThrowShortRead();
    const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(header[0]) | header[1] << 8 |
                                                  header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24);
    if (length == 0) return;
    if (length > kMaxFrameBytes) throw CQcpProtocolExc("QCP command size more than 1 GB");
    // The standard library's own text for a vector that cannot be that long.
    if (length < 0) throw std::length_error("vector too long");
    const auto total = static_cast<std::size_t>(length);
    std::size_t received = 0;
    while (received < total) {
        const std::size_t piece = std::min(total - received, std::max(kFirstPiece, received));
        buffer.resize(received + piece);
        if (!ReadFull(buffer.data() + received, piece)) ThrowShortRead();
        received += piece;
    }
}

std::string CQcpToBinaryAdapterStream::ReadString() {
    std::string text;
    ReadFrame(text);
    return text;
}

void CQcpToBinaryAdapterStream::WriteString(const std::string& text) { WriteBytes(text.data(), text.size()); }

payload_t CQcpToBinaryAdapterStream::ReadBytes() {
    payload_t bytes;
    ReadFrame(bytes);
    return bytes;
}

void CQcpToBinaryAdapterStream::WriteBytes(const void* data, std::size_t size) {
    const std::uint32_t length = util::NumericCastToUInt32(size);
    stream_.write_uint32(length);
    if (length > 0) stream_.write_exact(data, length);
    stream_.flush();
}

bool CQcpToBinaryAdapterStream::SupportsBinary() const { return true; }

}  // namespace utility
}  // namespace qcp
