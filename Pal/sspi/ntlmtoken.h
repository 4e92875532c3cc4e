#pragma once
// The NTLM message that an accepting side receives, found in its input token,
// and the names that an AUTHENTICATE message carries.
//
// A token is either the NTLM message itself (it starts with "NTLMSSP\0") or
// an SPNEGO token: the initial token ([APPLICATION 0], the SPNEGO OID, then
// NegTokenInit with its mechToken [2]) or a later one (NegTokenResp [1] with
// its responseToken [2]). Only definite DER lengths are read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pal::sspi {

using TokenBytes = std::span<const std::uint8_t>;

// Whether the token is an NTLM message without SPNEGO around it.
bool IsBareNtlm(TokenBytes token);

// The NTLM message in the token; nothing when the token holds none.
std::optional<TokenBytes> NtlmMessageOf(TokenBytes token);

// The domain and user of an AUTHENTICATE message (type 3), as UTF-8; their
// texts are UTF-16LE when the message's flags say Unicode, else 7-bit ASCII.
// Nothing when the message is no AUTHENTICATE message or does not read.
struct NtlmNames {
    std::string domain;
    std::string user;
};
std::optional<NtlmNames> AuthenticateNames(TokenBytes message);

}  // namespace pal::sspi
