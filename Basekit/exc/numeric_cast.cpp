/*
 * Narrows 64-bit values, throwing a CastError when the result would differ.
 */
#include "Basekit/exc/numeric_cast.h"

#include "Basekit/exc/special_exc.h"

namespace util {

std::uint32_t NumericCastToUInt32(std::uint64_t value) {
    if (value > 0xFFFFFFFFull) throw exc::CastError<std::uint64_t, std::uint32_t>(value);
    return static_cast<std::uint32_t>(value);
}

std::int32_t NumericCastToInt32(std::uint64_t value) {
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    // Sign extension must restore the input: 0x80000000 becomes -2147483648, then
    // 0xFFFFFFFF80000000, which differs, so it throws.
    if (static_cast<std::uint64_t>(static_cast<std::int64_t>(low)) != value)
        throw exc::CastError<std::uint64_t, std::int32_t>(value);
    return low;
}

}  // namespace util
