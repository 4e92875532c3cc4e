/*
 * Builds the text of a duration from its sign and magnitude: the magnitude is cut to milliseconds,
 * then each field is taken by division and remainder.
 */
#include "Basekit/runtime/duration.h"

#include <charconv>
#include <cstdint>

namespace util {
namespace {

// Digits are written from the right, so 7 with width 3 gives "007". The width may not exceed the
// 20-byte buffer.
void AppendPadded(std::string& out, std::uint64_t value, int width) {
    char buf[20];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

std::string DurationToText(std::chrono::nanoseconds duration) {
    const std::int64_t ns = duration.count();
    std::string out;
    out.reserve(24);
    std::uint64_t magnitude = static_cast<std::uint64_t>(ns);
    if (ns < 0) {
        out += '-';
        // Unsigned negation also handles INT64_MIN, whose magnitude has no signed 64-bit form.
        magnitude = 0 - magnitude;
    }
    const std::uint64_t ms = magnitude / 1000000u;
    if (ms >= 86400000u) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, ms / 86400000u);
        out.append(buf, r.ptr);
        out += "d ";
    }
    AppendPadded(out, (ms / 3600000u) % 24, 2);
    out += ':';
    AppendPadded(out, (ms / 60000u) % 60, 2);
    out += ':';
    AppendPadded(out, (ms / 1000u) % 60, 2);
    out += '.';
    AppendPadded(out, ms % 1000u, 3);
    return out;
}

}  // namespace util
