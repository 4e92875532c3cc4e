// The length-prefixed frames in which any local process talks to the HostSim
// process. Whatever arrives: the frames read are exactly the bytes sent, in
// order, none longer than the limit, and reading stops only at the end of
// the stream, at a frame cut short, or at a length beyond the limit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HostSim/protocol/messages.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::uint32_t LengthAt(std::string_view bytes) {
    return static_cast<std::uint8_t>(bytes[0]) | (static_cast<std::uint8_t>(bytes[1]) << 8) |
           (static_cast<std::uint8_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[3])) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;  // stays within the socket's buffer
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const std::string_view sent(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    while (at < size) {
        const ssize_t n = ::send(pair[0], data + at, size - at, 0);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[0], SHUT_WR);

    std::size_t read = 0;
    std::string payload;
    while (hostsim::wire::ReadFrame(pair[1], payload)) {
        Check(payload.size() <= hostsim::wire::kMaxFrame);
        Check(read + 4 + payload.size() <= at);
        Check(LengthAt(sent.substr(read)) == payload.size());
        Check(sent.substr(read + 4, payload.size()) == payload);
        read += 4 + payload.size();
    }
    // Why reading stopped: the end, a cut frame, or an announced length beyond the limit.
    const std::string_view rest = sent.substr(read, at - read);
    if (rest.size() >= 4) {
        const std::uint32_t n = LengthAt(rest);
        Check(n > hostsim::wire::kMaxFrame || rest.size() < 4 + static_cast<std::size_t>(n));
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
