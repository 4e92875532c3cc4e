#include "HostSim/fctport/port_wire.h"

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

}  // namespace hostsim::fct::wire
