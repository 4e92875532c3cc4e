// Reading the NTLM message of an accepting side's token.
#include "Pal/sspi/ntlmtoken.h"

#include <cstring>

#include "Pal/textcodec/textcodec.h"

namespace pal::sspi {
namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint8_t kSpnegoOid[] = {0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
constexpr std::uint32_t kNegotiateUnicode = 0x1;

// One DER element: its tag and its contents.
struct Element {
    std::uint8_t tag = 0;
    TokenBytes contents;
    TokenBytes rest;  // what follows the element
};

// Single-byte tags and definite lengths of up to four bytes.
std::optional<Element> ReadElement(TokenBytes in) {
    // Needs a tag and a length byte. Low five bits all set announce a tag that goes on in further
    // bytes, which is not read here.
    if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return std::nullopt;
    std::size_t at = 1, length = in[at++];
    // With the high bit set, the low seven bits count the length bytes that follow, highest first:
    // 82 01 00 means two bytes and a length of 256. A count of 0 is the indefinite form and is
    // refused.
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7f;
        if (bytes == 0 || bytes > 4 || in.size() - at < bytes) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | in[at++];
    }
    // `at` never passes in.size(), so the subtraction cannot wrap, where at + length could with a
    // 32-bit size_t.
    if (in.size() - at < length) return std::nullopt;
    return Element{in[0], in.subspan(at, length), in.subspan(at + length)};
}

// The OCTET STRING inside the context-tagged field [2] of a SEQUENCE.
std::optional<TokenBytes> FieldTwoOf(TokenBytes sequence) {
    auto seq = ReadElement(sequence);
    if (!seq || seq->tag != 0x30) return std::nullopt;
    // Each element takes at least two bytes, so the loop moves on and ends; fields with other tags
    // are skipped.
    for (TokenBytes items = seq->contents; !items.empty();) {
        auto item = ReadElement(items);
        if (!item) return std::nullopt;
        if (item->tag == 0xa2) {
            auto octets = ReadElement(item->contents);
            if (!octets || octets->tag != 0x04) return std::nullopt;
            return octets->contents;
        }
        items = item->rest;
    }
    return std::nullopt;
}

std::uint32_t Le32(TokenBytes m, std::size_t at) {
    // Callers make sure that four bytes exist at `at`. The top byte is widened first, since
    // shifting it by 24 as an int could reach the sign bit.
    return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (static_cast<std::uint32_t>(m[at + 3]) << 24);
}

std::uint16_t Le16(TokenBytes m, std::size_t at) { return static_cast<std::uint16_t>(m[at] | (m[at + 1] << 8)); }

// A field's text (length, allocated length, offset at `at`).
std::optional<std::string> FieldText(TokenBytes m, std::size_t at, bool unicode) {
    const std::size_t length = Le16(m, at), offset = Le32(m, at + 4);
    // The offset is checked first so that the subtraction cannot wrap: with 100 bytes, offset 90
    // and length 20, only 10 remain and the field is refused.
    if (offset > m.size() || m.size() - offset < length) return std::nullopt;
    const TokenBytes bytes = m.subspan(offset, length);
    if (unicode) {
        if (length % 2) return std::nullopt;
        std::u16string wide(length / 2, u'\0');
        for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(Le16(bytes, 2 * i));
        auto utf8 = textcodec::Utf16ToUtf8(wide, textcodec::BadInput::Refuse);
        if (!utf8) return std::nullopt;
        return std::move(utf8.text);
    }
    // Bytes from 0x80 up depend on a code page; plain ASCII is already valid UTF-8 and passes
    // unchanged.
    for (std::uint8_t b : bytes)
        if (b >= 0x80) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

bool IsBareNtlm(TokenBytes token) {
    return token.size() >= sizeof kSignature && std::memcmp(token.data(), kSignature, sizeof kSignature) == 0;
}

std::optional<TokenBytes> NtlmMessageOf(TokenBytes token) {
    if (IsBareNtlm(token)) return token;
    auto outer = ReadElement(token);
    if (!outer) return std::nullopt;
    std::optional<TokenBytes> inner;
    if (outer->tag == 0x60) {
        // The initial token: the SPNEGO OID, then NegTokenInit.
        const TokenBytes body = outer->contents;
        // The array covers the OID's whole element, tag and length included, so NegTokenInit
        // starts right behind it.
        if (body.size() < sizeof kSpnegoOid || std::memcmp(body.data(), kSpnegoOid, sizeof kSpnegoOid) != 0)
            return std::nullopt;
        auto init = ReadElement(body.subspan(sizeof kSpnegoOid));
        if (!init || init->tag != 0xa0) return std::nullopt;
        inner = FieldTwoOf(init->contents);
    } else if (outer->tag == 0xa1) {
        inner = FieldTwoOf(outer->contents);
    }
    // Other outer tags leave `inner` empty, and a mechanism token that is not NTLM lacks the
    // signature; both end here.
    if (!inner || !IsBareNtlm(*inner)) return std::nullopt;
    return inner;
}

std::optional<NtlmNames> AuthenticateNames(TokenBytes m) {
    constexpr std::size_t kFixed = 64;  // up to and with the negotiate flags
    // The size check comes first because the reads below have fixed places: the name fields end at
    // byte 44 and the flags at 64.
    if (m.size() < kFixed || !IsBareNtlm(m) || Le32(m, 8) != 3) return std::nullopt;
    const bool unicode = (Le32(m, 60) & kNegotiateUnicode) != 0;
    auto domain = FieldText(m, 28, unicode);
    auto user = FieldText(m, 36, unicode);
    if (!domain || !user) return std::nullopt;
    return NtlmNames{std::move(*domain), std::move(*user)};
}

}  // namespace pal::sspi
