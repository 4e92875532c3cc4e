#pragma once
// Numbers as lower-case hexadecimal text.
#include <cstdint>
#include <string>

namespace util {

std::string UInt32ToHex(std::uint32_t value);         // exactly 8 digits, no prefix
std::string UInt64ToHex(std::uint64_t value);         // exactly 16 digits, no prefix
std::string ToHexString(std::uint64_t value);         // as UInt64ToHex
std::string UInt32ToHexString(std::uint32_t value);   // "0x" and 8 digits
std::string Int32ToHexString(std::int32_t value);     // "0x" and the 8 digits of its bits (HRESULTs)
std::string UInt64ToHexString(std::uint64_t value);   // "0x" and 16 digits
std::string DWord64ToHexString(std::uint64_t value);  // as UInt64ToHexString

}  // namespace util
