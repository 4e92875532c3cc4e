/*
 * Writes bytes as pairs of hexadecimal digits and reads such pairs back. Writing looks both halves
 * up in one digit table; reading hands each pair to ParseInt32, whose exception passes through to
 * the caller.
 */
#include "Basekit/runtime/hexdump.h"

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/numbers.h"

namespace util {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

std::string ByteToHex(std::uint8_t byte) { return {kDigits[byte >> 4], kDigits[byte & 0x0F]}; }

char HexDigit(std::uint8_t value) {
    if (value > 15)
        throw exc::runtime_exc_t("Unable to convert numeric to hex digit: [%1].",
                                 static_cast<int>(static_cast<std::int8_t>(value)));
    return kDigits[value];
}

std::string BytesToHexDump(std::size_t length, const void* data) {
    std::string out;
    // Also keeps length * 3 - 1 below from wrapping; n bytes need 2n digits and n - 1 blanks.
    if (length == 0) return out;
    out.reserve(length * 3 - 1);
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        if (i) out += ' ';
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0x0F];
    }
    return out;
}

std::shared_ptr<cnt::array_t<char>> ParseHexByteString(const std::string& text) {
    // Three characters such as "0a5" give 3 / 2 + 2 = 3 bytes: two values and a closing zero.
    auto bytes = std::make_shared<cnt::array_t<char>>(text.size() / 2 + 2);
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') continue;
        std::int32_t value;
        if (i + 1 < text.size()) {
            value = ParseInt32(text.substr(i, 2), 16);
            ++i;
        } else {
            value = ParseInt32(text.substr(i, 1), 10);
        }
        (*bytes)[out++] = static_cast<char>(value & 0xFF);
    }
    return bytes;
}

}  // namespace util
