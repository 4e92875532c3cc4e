// The NTLM message of an accepting side's token and the names of an
// AUTHENTICATE message, on messages built here byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Pal/sspi/ntlmtoken.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using pal::sspi::AuthenticateNames;
using pal::sspi::NtlmMessageOf;
using pal::sspi::TokenBytes;

// Writes the low byte first, since NTLM's numbers are little-endian: 10 at offset 28 becomes 0a
// 00. It overwrites bytes and does not grow the vector, so b must already reach past at + 1.
void Put16(Bytes& b, std::size_t at, std::size_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(Bytes& b, std::size_t at, std::size_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Copies code units without pairing surrogates, which lets the lone surrogate case build text that
// is not valid UTF-16.
Bytes Utf16Le(const std::u16string& text) {
    Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

// An AUTHENTICATE message with these domain and user bytes (the payload after the 64-byte header).
Bytes Authenticate(const Bytes& domain, const Bytes& user, bool unicode, std::uint32_t type = 3) {
    // The fields not set below stay zero and so read as empty, with length 0 and offset 0.
    Bytes m(64, 0);
    const char signature[] = "NTLMSSP";
    // Eight rounds for seven letters: the last one copies the literal's terminating zero, which
    // belongs to the signature.
    for (int i = 0; i < 8; ++i) m[i] = static_cast<std::uint8_t>(signature[i]);
    Put32(m, 8, type);
    // A field is its length, its allocated length and its offset from the start of the message.
    // Lengths count bytes, so "OTHER" in UTF-16 gives 10.
    Put16(m, 28, domain.size());
    Put16(m, 30, domain.size());
    Put32(m, 32, 64);
    Put16(m, 36, user.size());
    Put16(m, 38, user.size());
    // The user's text directly follows the domain's: after a 10-byte domain it starts at 74.
    Put32(m, 40, 64 + domain.size());
    // The two values differ in bit 0 alone, the flag that says the texts are Unicode.
    Put32(m, 60, unicode ? 0xE2088235u : 0xE2088234u);
    m.insert(m.end(), domain.begin(), domain.end());
    m.insert(m.end(), user.begin(), user.end());
    return m;
}

// A DER element; the long length form from 128 bytes on.
Bytes Der(std::uint8_t tag, const Bytes& contents) {
    Bytes out{tag};
    if (contents.size() < 128) {
        out.push_back(static_cast<std::uint8_t>(contents.size()));
    } else {
        // 0x82 says that two length bytes follow, high byte first: 266 bytes of contents give 82
        // 01 0a. Contents of 128 to 255 bytes take this form too.
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(contents.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(contents.size()));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// NegTokenResp: negState accept-incomplete, then the response token.
Bytes Response(const Bytes& message) {
    // Read from the inside out: the message is an OCTET STRING (0x04) in field [2], after the
    // ENUMERATED state in field [0]; both sit in a SEQUENCE (0x30) in the outer [1].
    return Der(0xa1, Der(0x30, Cat({Der(0xa0, Der(0x0a, {1})), Der(0xa2, Der(0x04, message))})));
}

// The initial token: the SPNEGO OID, then NegTokenInit with the NTLM OID and the mechanism token.
Bytes Initial(const Bytes& message) {
    // This OID is written with its tag and length already in front, so it goes into Cat as it is,
    // while the NTLM one gets them from Der.
    const Bytes spnego{0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
    const Bytes ntlm = Der(0x06, {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a});
    return Der(0x60,
               Cat({spnego, Der(0xa0, Der(0x30, Cat({Der(0xa0, Der(0x30, ntlm)), Der(0xa2, Der(0x04, message))})))}));
}

// Runs both reading stages and folds the outcome into one string, so a case shows which stage gave
// up. The brackets keep an empty domain visible, as in "[][bob]".
std::string Names(const Bytes& token) {
    const auto message = NtlmMessageOf(TokenBytes(token));
    if (!message) return "no message";
    const auto names = AuthenticateNames(*message);
    return names ? "[" + names->domain + "][" + names->user + "]" : "no names";
}

TEST(NtlmToken, NamesOfTheMessageInEveryTokenForm) {
    const Bytes plain = Authenticate(Utf16Le(u"OTHER"), Utf16Le(u"administrator"), true);
    // 64 header bytes, 2 for the domain and 200 for the user make 266, so every element around
    // this message needs the long length form. The 100-byte plain message stays in the short form
    // throughout.
    const Bytes long_ = Authenticate(Utf16Le(u"D"), Utf16Le(std::u16string(100, u'u')), true);
    // Kept in a variable because the cut DER case needs begin() and end() of the same vector.
    const Bytes response = Response(plain);
    struct Case {
        const char* what;
        Bytes token;
        std::string names;
    } cases[] = {
        {"bare", plain, "[OTHER][administrator]"},
        {"in a response", Response(plain), "[OTHER][administrator]"},
        {"in an initial token", Initial(plain), "[OTHER][administrator]"},
        {"long DER lengths", Response(long_), "[D][" + std::string(100, 'u') + "]"},
        {"no domain", Authenticate({}, Utf16Le(u"bob"), true), "[][bob]"},
        {"a dot for the domain", Authenticate(Utf16Le(u"."), Utf16Le(u"bob"), true), "[.][bob]"},
        {"beyond ASCII", Authenticate(Utf16Le(u"D\u00c9"), Utf16Le(u"\u00fc"), true), "[D\xc3\x89][\xc3\xbc]"},
        {"OEM text", Authenticate({'K', 'O'}, {'b', 'o', 'b'}, false), "[KO][bob]"},
        // Not an AUTHENTICATE message, or one that does not read.
        {"a NEGOTIATE message", Authenticate({}, Utf16Le(u"bob"), true, 1), "no names"},
        {"OEM text with a high byte", Authenticate({'K'}, {'b', 0xe9}, false), "no names"},
        {"odd UTF-16 length", Authenticate({}, {'b', 0, 'o'}, true), "no names"},
        {"a lone surrogate", Authenticate({}, Utf16Le(u"\xd800"), true), "no names"},
        {"a short header", Bytes(plain.begin(), plain.begin() + 40), "no names"},
        // A field that reaches past the message.
        {"a field past the end", Bytes(plain.begin(), plain.end() - 1), "no names"},
        // Tokens without an NTLM message.
        {"empty", {}, "no message"},
        {"cut DER", Bytes(response.begin(), response.end() - 1), "no message"},
        {"octets of another kind", Der(0xa1, Der(0x30, Der(0xa2, Der(0x03, plain)))), "no message"},
        {"a response without a token", Der(0xa1, Der(0x30, Der(0xa0, Der(0x0a, {0})))), "no message"},
        {"a five-byte length", Bytes{0xa1, 0x85, 0, 0, 0, 0, 1, 0}, "no message"},
        {"a multi-byte tag", Bytes{0xbf, 0x81, 0x01, 0x00}, "no message"},
        {"an initial token of another mechanism", Der(0x60, Cat({Der(0x06, {0x2a, 0x86}), Der(0xa0, {})})),
         "no message"},
        {"a token that holds no NTLM message", Response({1, 2, 3, 4, 5, 6, 7, 8, 9}), "no message"},
    };
    for (const auto& c : cases) EXPECT_EQ(Names(c.token), c.names) << c.what;
}

TEST(NtlmToken, OnlyTheSignatureMakesABareToken) {
    const Bytes message = Authenticate({}, Utf16Le(u"bob"), true);
    EXPECT_TRUE(pal::sspi::IsBareNtlm(TokenBytes(message)));
    EXPECT_FALSE(pal::sspi::IsBareNtlm(TokenBytes(Response(message))));
    // The seven letters without the zero that ends the signature, one byte short of a match.
    const Bytes almost{'N', 'T', 'L', 'M', 'S', 'S', 'P'};
    EXPECT_FALSE(pal::sspi::IsBareNtlm(TokenBytes(almost)));
}

}  // namespace
