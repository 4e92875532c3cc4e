#pragma once
// The exchanges on the simulated filter communication ports and on the filter
// manager's socket (Pal/hostroot's FilterPort and FilterManager). Each message
// is one frame of hostsim::wire (a little-endian u32 length, then the payload):
//
//   port request     u32 reply capacity, then the message bytes
//   port reply       i32 HRESULT, then at most `capacity` reply bytes
//   manager request  the UTF-16LE volume name
//   manager reply    i32 HRESULT, then the UTF-16LE DOS name
#include <cstdint>
#include <string>
#include <string_view>

namespace hostsim::fct::wire {

// Largest reply a port serves; a request that asks for more is served this much.
constexpr std::uint32_t kMaxReplyCapacity = 16u << 20;

std::string EncodePortRequest(std::uint32_t capacity, std::string_view message);
bool DecodePortRequest(std::string_view payload, std::uint32_t& capacity, std::string_view& message);
std::string EncodeReply(std::int32_t hr, std::string_view bytes);
bool DecodeReply(std::string_view payload, std::int32_t& hr, std::string_view& bytes);
// Reads one port reply frame from `fd`, its bytes straight into `out` when the HRESULT is a success
// and they fit `capacity`; `size` is their number either way, and bytes not taken are read past.
// False when the connection ends, fails or the frame is malformed.
bool ReadReply(int fd, std::int32_t& hr, char* out, std::size_t capacity, std::size_t& size);

}  // namespace hostsim::fct::wire
