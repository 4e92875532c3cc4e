/*
 * Converts between bytes and base64 text. Encoding packs three bytes into a 24-bit number and cuts
 * it into four 6-bit indexes, padding a short tail. Both decoding functions share one template
 * that looks up each character in a table built at compile time and gathers groups of four, so
 * they differ only in the container filled.
 */
#include "Basekit/runtime/base64.h"

#include <array>

namespace util {

const char kBase64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Both marks lie above 63, the greatest decoded value, so they can't be mistaken for data.
constexpr std::uint8_t kSkip = 0xFE;  // carriage return, line feed
constexpr std::uint8_t kStop = 0xFF;  // "=" and everything else outside the alphabet

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
    std::array<std::uint8_t, 256> t{};
    // Everything starts as a stop; the alphabet and the two line-break characters then overwrite
    // their own entries.
    for (auto& v : t) v = kStop;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    t['\r'] = kSkip;
    t['\n'] = kSkip;
    return t;
}

constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

template <class Out>
void DecodeInto(const char* text, std::size_t length, Out& out) {
    std::uint8_t group[4];
    int n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Without the cast, a byte above 0x7F could be a negative index where char is signed.
        const std::uint8_t v = kDecode[static_cast<unsigned char>(text[i])];
        if (v == kSkip) continue;
        if (v == kStop) break;
        group[n++] = v;
        if (n == 4) {
            // "Zm9v" looks up as 25, 38, 61, 47 and gives 102, 111, 111, which is "foo".
            out.push_back(static_cast<typename Out::value_type>(group[0] << 2 | group[1] >> 4));
            out.push_back(static_cast<typename Out::value_type>((group[1] & 0x0F) << 4 | group[2] >> 2));
            out.push_back(static_cast<typename Out::value_type>((group[2] & 0x03) << 6 | group[3]));
            n = 0;
        }
    }
    // One leftover character holds only 6 bits, too few for a byte, so it is dropped.
    if (n >= 2) out.push_back(static_cast<typename Out::value_type>(group[0] << 2 | group[1] >> 4));
    if (n == 3) out.push_back(static_cast<typename Out::value_type>((group[1] & 0x0F) << 4 | group[2] >> 2));
}

}  // namespace

void Base64Encode(const void* data, std::size_t length, std::string& out) {
    out.clear();
    out.reserve(length);
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16 | static_cast<std::uint32_t>(p[i + 1]) << 8 |
                                p[i + 2];
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 0x3F];
        out += kBase64Alphabet[(v >> 6) & 0x3F];
        out += kBase64Alphabet[v & 0x3F];
    }
    const std::size_t rest = length - i;
    if (rest == 0) return;
    // Missing bytes count as zero: "fo" makes 0x666F00, giving indexes 25, 38, 60 and the text
    // "Zm8=".
    const std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16 |
                            (rest == 2 ? static_cast<std::uint32_t>(p[i + 1]) << 8 : 0);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
}

void Base64Decode(const char* text, std::size_t length, std::vector<std::uint8_t>& out) {
    out.clear();
    out.reserve(length);
    DecodeInto(text, length, out);
}

std::string Base64DecodeToString(const std::string& text) {
    std::string out;
    // An upper bound for every length: 7 characters give at most 7 / 4 * 3 + 2 = 5 bytes.
    out.reserve(text.size() / 4 * 3 + 2);
    DecodeInto(text.data(), text.size(), out);
    return out;
}

}  // namespace util
