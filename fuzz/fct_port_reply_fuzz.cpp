// The replies of the simulated filter communication port as the port client
// reads them: each frame's bytes go straight into the caller's buffer when its
// HRESULT is a success and they fit. Whatever arrives: every reply read is the
// frame that was sent, bytes that were taken are exactly its bytes, bytes that
// were not taken leave the buffer as it was, and reading stops only at the end
// of the stream, at a frame cut short or at a malformed length.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HostSim/fctport/port_wire.h"
#include "HostSim/protocol/messages.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::uint32_t U32At(std::string_view bytes) {
    return static_cast<std::uint8_t>(bytes[0]) | (static_cast<std::uint8_t>(bytes[1]) << 8) |
           (static_cast<std::uint8_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[3])) << 24);
}

}  // namespace

// The first byte is the reply buffer's size, the rest the bytes of the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536) return 0;  // stays within the socket's buffer
    const std::size_t capacity = data[0];
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t at = 0;
    while (at < sent.size()) {
        const ssize_t n = ::send(pair[0], sent.data() + at, sent.size() - at, 0);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[0], SHUT_WR);

    std::size_t read = 0;
    std::string out;
    std::int32_t hr = 0;
    std::size_t bytes = 0;
    for (;;) {
        out.assign(capacity, '\x5a');
        if (!hostsim::fct::wire::ReadReply(pair[1], hr, out.data(), out.size(), bytes)) break;
        const std::string_view frame = sent.substr(read);
        Check(frame.size() >= 8 && U32At(frame) >= 4 && U32At(frame) <= hostsim::wire::kMaxFrame);
        Check(U32At(frame) == 4 + bytes && frame.size() >= 8 + bytes);
        Check(static_cast<std::uint32_t>(hr) == U32At(frame.substr(4)));
        const bool taken = hr >= 0 && bytes <= capacity;
        Check(out.substr(0, taken ? bytes : 0) == frame.substr(8, taken ? bytes : 0));
        Check(out.find_first_not_of('\x5a', taken ? bytes : 0) == std::string::npos);
        read += 8 + bytes;
    }
    // Why reading stopped: the end, a cut frame, or a length shorter than the HRESULT or beyond the limit.
    const std::string_view rest = sent.substr(read, at - read);
    if (rest.size() >= 4) {
        const std::uint32_t n = U32At(rest);
        Check(n < 4 || n > hostsim::wire::kMaxFrame || rest.size() < 4 + static_cast<std::size_t>(n));
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
