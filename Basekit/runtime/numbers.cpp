/*
 * Converts text to numbers and numbers to text. The integer Parse functions share ReadCNumber,
 * which records sign, magnitude and overflow without deciding a result; each of them then throws
 * if no digit was read, and otherwise clamps or wraps to its type. Text after the number is
 * ignored there. The HexTo functions use ReadHex instead, which is strict: every character must be
 * a digit, and a value that is too large throws. The stream readers report no failure and return 0
 * for a text without a number.
 */
#include "Basekit/runtime/numbers.h"

#include <iomanip>
#include <sstream>

#include "Basekit/runtime/exceptions.h"

namespace util {

namespace {

constexpr char kUnsignedError[] = "Cannot convert string value to unsigned integer. Given string: [%1].";
constexpr char kSignedError[] = "Cannot convert string value to signed integer. Given string: [%1].";

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than bases 10 and 16, so the terminating NUL and other characters end a number.
    return 99;
}

// What the C library's integer readers see in a text.
struct CNumber {
    bool read = false;  // at least one digit was consumed
    bool negative = false;
    bool overflow = false;  // the magnitude exceeds `limit`
    std::uint64_t magnitude = 0;
};

// Reads like strtoul and its relatives, up to the first NUL: white space, a
// sign, in base 16 an optional "0x", then digits. A "0x" with no digit after it
// reads nothing.
CNumber ReadCNumber(const std::string& text, int base, std::uint64_t limit) {
    CNumber n;
    const char* p = text.c_str();
    while (IsCSpace(*p)) ++p;
    if (*p == '+' || *p == '-') n.negative = *p++ == '-';
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    for (int d; (d = DigitValue(*p)) < base; ++p) {
        n.read = true;
        if (n.overflow) continue;
        // Tests before multiplying, so nothing wraps: with the 32-bit limit, 429496729 may take a
        // 5 but not a 6, since (4294967295 - 6) / 10 is 429496728.
        if (n.magnitude > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
            n.overflow = true;
            continue;
        }
        n.magnitude = n.magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return n;
}

// strtoul / strtoull of a `bits`-wide unsigned type.
std::uint64_t UnsignedValue(const CNumber& n, std::uint64_t max) {
    if (n.overflow) return max;
    // The mask cuts the negated value to the type's width: "-1" with the 32-bit maximum gives
    // 4294967295.
    return n.negative ? (0 - n.magnitude) & max : n.magnitude;
}

[[noreturn]] void ThrowHexError(const std::string& text) {
    throw exc::runtime_exc_t(std::string("Failed to convert {string} to numeric type: ") + text);
}

template <unsigned FreeBits>
std::uint64_t ReadHex(const std::string& text) {
    if (text.empty()) ThrowHexError("Incorrect parameter <value: {empty}>");
    // These bits must be clear before a shift by one digit. Four keep all 64 bits usable; five
    // also keep the top bit of the result clear, so a signed result cannot turn negative and
    // 7fffffffffffffff is the largest.
    constexpr std::uint64_t kHighBits = ~std::uint64_t{0} << (64 - FreeBits);
    std::uint64_t value = 0;
    for (char c : text) {
        if (value & kHighBits) ThrowHexError("Too huge value");
        const int d = DigitValue(c);
        if (d >= 16) {
            throw exc::runtime_exc_t(std::string("Failed to convert hex-char '") + c + "' ('\\" +
                                     std::to_string(static_cast<unsigned char>(c)) + "') to number");
        }
        value = value << 4 | static_cast<std::uint64_t>(d);
    }
    return value;
}

// Folds ASCII capitals in text only, so word must be given in lower case.
bool EqualsNoCase(const std::string& text, const char* word) {
    std::size_t i = 0;
    for (; i < text.size() && word[i]; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return i == text.size() && word[i] == 0;
}

}  // namespace

std::uint32_t ParseUInt32(const std::string& text) {
    const CNumber n = ReadCNumber(text, 10, UINT32_MAX);
    if (!n.read) throw exc::runtime_exc_t(kUnsignedError, text);
    return static_cast<std::uint32_t>(UnsignedValue(n, UINT32_MAX));
}

std::uint64_t ParseUInt64(const std::string& text) {
    const CNumber n = ReadCNumber(text, 10, UINT64_MAX);
    if (!n.read) throw exc::runtime_exc_t(kUnsignedError, text);
    return UnsignedValue(n, UINT64_MAX);
}

std::int32_t ParseInt32(const std::string& text, int base) {
    // The sign decides the bound (2147483648 or 2147483647), so clamping to 32 bits waits until
    // the whole number is read.
    const CNumber n = ReadCNumber(text, base, UINT64_MAX);
    if (!n.read) throw exc::runtime_exc_t(kSignedError, text);
    if (n.negative) {
        if (n.overflow || n.magnitude > std::uint64_t{1} << 31) return INT32_MIN;
        return static_cast<std::int32_t>(0 - static_cast<std::int64_t>(n.magnitude));
    }
    if (n.overflow || n.magnitude > INT32_MAX) return INT32_MAX;
    return static_cast<std::int32_t>(n.magnitude);
}

std::int64_t ParseInt64(const std::string& text) {
    const CNumber n = ReadCNumber(text, 10, UINT64_MAX);
    if (!n.read) throw exc::runtime_exc_t(kSignedError, text);
    // The cast undoes the wrap of a negative text: "-5" becomes 2^64 - 5 and then -5 again.
    return static_cast<std::int64_t>(UnsignedValue(n, UINT64_MAX));
}

std::uint64_t StreamToUInt64(const std::string& text) {
    std::istringstream in(text);
    // Stays 0 when the text is empty, as the stream then stores nothing.
    std::uint64_t value = 0;
    in >> value;
    return value;
}

std::uint32_t StreamToUInt32(const std::string& text) {
    std::istringstream in(text);
    std::uint32_t value = 0;
    in >> value;
    return value;
}

// Everything but "0" and "false" in any case is true, the empty text included.
bool ParseBool(const std::string& text) { return !(EqualsNoCase(text, "false") || text == "0"); }

std::string ToString(double value, int precision) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(precision) << value;
    return out.str();
}

std::u16string ToWString(double value) {
    const std::string text = ToString(value, 6);
    return std::u16string(text.begin(), text.end());
}

std::uint64_t HexToUInt64(const std::string& text) { return ReadHex<4>(text); }

std::int64_t HexToInt64(const std::string& text) { return static_cast<std::int64_t>(ReadHex<5>(text)); }

}  // namespace util
