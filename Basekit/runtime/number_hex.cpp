/*
 * Writes integers as hexadecimal text of a fixed width; every public function is a call of Hex
 * with its own width and prefix choice.
 */
#include "Basekit/runtime/number_hex.h"

namespace util {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

std::string Hex(std::uint64_t value, int digits, bool prefix) {
    // Starts as zeros, which already supplies the 0 of the prefix.
    std::string out(static_cast<std::size_t>(digits + (prefix ? 2 : 0)), '0');
    if (prefix) out[1] = 'x';
    // Fills from the right: 0xABC with 8 digits writes c, b, a and then five zeros.
    for (int i = static_cast<int>(out.size()) - 1, n = 0; n < digits; --i, ++n) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return out;
}

}  // namespace

std::string UInt32ToHex(std::uint32_t value) { return Hex(value, 8, false); }
std::string UInt64ToHex(std::uint64_t value) { return Hex(value, 16, false); }
std::string ToHexString(std::uint64_t value) { return Hex(value, 16, false); }
std::string UInt32ToHexString(std::uint32_t value) { return Hex(value, 8, true); }
std::string Int32ToHexString(std::int32_t value) { return Hex(static_cast<std::uint32_t>(value), 8, true); }
std::string UInt64ToHexString(std::uint64_t value) { return Hex(value, 16, true); }
std::string DWord64ToHexString(std::uint64_t value) { return Hex(value, 16, true); }

}  // namespace util
