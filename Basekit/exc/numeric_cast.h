#pragma once
// Checked numeric casts: the value when it fits the target type, otherwise
// exc::CRuntimeExcWithStack "Unable to cast value from [%1] to [%2]. Value: [%3]"
// with the run-time type names of both types and the value in decimal.
#include <cstdint>

namespace util {

// 0 to 0xFFFFFFFF.
std::uint32_t NumericCastToUInt32(std::uint64_t value);
// The 64-bit pattern read as signed must lie in the int32 range: 0x7FFFFFFF
// and all ones (-1) fit, 0x80000000 does not.
std::int32_t NumericCastToInt32(std::uint64_t value);

}  // namespace util
