/*
 * Compares DurationToText with fixed texts at the points where a field rolls over and at both ends
 * of the 64-bit range.
 */
#include "Basekit/runtime/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(DurationToText, Table) {
    struct Case {
        std::int64_t ns;
        const char* text;
    };
    // The row with 90061001 milliseconds holds one day, hour, minute, second and millisecond, so
    // swapped or skipped fields would show.
    const Case cases[] = {
        {0, "00:00:00.000"},
        {999999, "00:00:00.000"},  // below a millisecond
        {1500000000, "00:00:01.500"},
        {86399999999999, "23:59:59.999"},
        {86400000000000, "1d 00:00:00.000"},
        {90061001000000, "1d 01:01:01.001"},
        {INT64_MAX, "106751d 23:47:16.854"},
        {-1500000000, "-00:00:01.500"},
        {INT64_MIN, "-106751d 23:47:16.854"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::DurationToText(std::chrono::nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
