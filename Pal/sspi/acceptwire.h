#pragma once
// The frames between the SSPI and its accept helper, the process that runs the
// accepting steps of NTLM exchanges (Pal/sspi/accepthelper.h). Each frame is a
// 32-bit little-endian length and that many bytes; numbers inside are
// little-endian, byte strings a 32-bit length and the bytes.
//
//   request:  kind (1 byte: 1 step, 2 end), handshake (8 bytes), and for a step:
//             bare NTLM (1 byte, 0 or 1), user file (string), token (string)
//   reply:    handshake (8), major status (4), context flags (4), token (string),
//             client name (string), exported context (string)
//
// A step answers with one reply; an end (the caller gave the exchange up) with none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pal::sspi::wire {

// The largest frame either side takes: far above any token of the package.
constexpr std::uint32_t kMaxFrame = 1u << 20;

enum class Kind : std::uint8_t { Step = 1, End = 2 };

struct Request {
    Kind kind = Kind::Step;
    std::uint64_t handshake = 0;
    bool bareNtlm = false;
    std::string userFile;
    std::string token;
};

struct Reply {
    std::uint64_t handshake = 0;
    std::uint32_t major = 0;
    std::uint32_t flags = 0;
    std::string token;
    std::string clientName;
    std::string exported;
};

// A whole frame, length included.
std::string EncodeRequest(const Request& request);
std::string EncodeReply(const Reply& reply);

// The body of a frame (its length taken off); nullopt for a body that is not
// exactly one request or reply.
std::optional<Request> DecodeRequest(std::string_view body);
std::optional<Reply> DecodeReply(std::string_view body);

// The body length a frame's first four bytes announce; nullopt above kMaxFrame.
std::optional<std::uint32_t> FrameLength(const unsigned char (&head)[4]);

}  // namespace pal::sspi::wire
