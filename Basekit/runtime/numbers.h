#pragma once
// Numbers and booleans from and to text.
//
// The parsers read like the C library's strtoul, strtoull and strtol of this
// platform's C run-time (a `long` of 32 bits): leading white space, a sign and
// trailing characters are accepted, and a value out of range takes the clamped
// value. They fail only when no character can be read as a number, with
// exc::runtime_exc_t and the whole input in the message.
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

namespace util {

// strtoul: "-1" is 4294967295, values past it are 4294967295.
std::uint32_t ParseUInt32(const std::string& text);
// strtoull.
std::uint64_t ParseUInt64(const std::string& text);
// strtol in base 10 or 16 (an optional "0x" in base 16); clamps to the 32-bit range.
std::int32_t ParseInt32(const std::string& text, int base = 10);
// strtoull, the 64 bits returned as a signed value.
std::int64_t ParseInt64(const std::string& text);

// Stream extraction; 0 when nothing could be read.
std::uint64_t StreamToUInt64(const std::string& text);
std::uint32_t StreamToUInt32(const std::string& text);

// "true" (any case) is true; "false" (any case) and "0" are false; every other
// text, the empty one included, is true.
bool ParseBool(const std::string& text);

// Decimal text of an integer; 8-bit values are numbers, never characters.
template <std::integral T>
requires(!std::same_as<T, bool>) std::string ToString(T value) {
    if constexpr (std::is_signed_v<T>)
        return std::to_string(static_cast<long long>(value));
    else
        return std::to_string(static_cast<unsigned long long>(value));
}
// Fixed notation with `precision` digits after the decimal point.
std::string ToString(double value, int precision);
// Fixed notation with 6 digits after the decimal point.
std::u16string ToWString(double value);

// Hexadecimal digits (either case; no prefix, sign or blanks) to a number.
// HexToUInt64 takes up to 16 significant digits, HexToInt64 values up to
// 2^63 - 1. Leading zeros do not count.
std::uint64_t HexToUInt64(const std::string& text);
std::int64_t HexToInt64(const std::string& text);

}  // namespace util
