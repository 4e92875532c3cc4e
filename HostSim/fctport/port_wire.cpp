#include "HostSim/fctport/port_wire.h"

#include <algorithm>

#include "HostSim/protocol/messages.h"

namespace hostsim::fct::wire {

namespace {

void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetU32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

}  // namespace

std::string EncodePortRequest(std::uint32_t capacity, std::string_view message) {
    std::string out;
    out.reserve(4 + message.size());
    PutU32(out, capacity);
    out.append(message);
    return out;
}

bool DecodePortRequest(std::string_view payload, std::uint32_t& capacity, std::string_view& message) {
    if (payload.size() < 4) return false;
    capacity = GetU32(payload);
    message = payload.substr(4);
    return true;
}

std::string EncodeReply(std::int32_t hr, std::string_view bytes) {
    std::string out;
    out.reserve(4 + bytes.size());
    PutU32(out, static_cast<std::uint32_t>(hr));
    out.append(bytes);
    return out;
}

bool DecodeReply(std::string_view payload, std::int32_t& hr, std::string_view& bytes) {
    if (payload.size() < 4) return false;
    hr = static_cast<std::int32_t>(GetU32(payload));
    bytes = payload.substr(4);
    return true;
}

bool ReadReply(int fd, std::int32_t& hr, char* out, std::size_t capacity, std::size_t& size) {
    char head[8];
    if (!hostsim::wire::ReadAll(fd, head, 4)) return false;
    const std::uint32_t length = GetU32(std::string_view(head, 4));
    if (length < 4 || length > hostsim::wire::kMaxFrame || !hostsim::wire::ReadAll(fd, head + 4, 4)) return false;
    hr = static_cast<std::int32_t>(GetU32(std::string_view(head + 4, 4)));
    size = length - 4;
    if (hr >= 0 && size <= capacity) return size == 0 || hostsim::wire::ReadAll(fd, out, size);
    char skip[4096];
    for (std::size_t left = size; left > 0;) {
        const std::size_t take = std::min(left, sizeof skip);
        if (!hostsim::wire::ReadAll(fd, skip, take)) return false;
        left -= take;
    }
    return true;
}

}  // namespace hostsim::fct::wire
