/*
 * Checks both casts at the edges of their target ranges, first with values that fit, then with
 * values just outside whose failure text must match exactly.
 */
#include "Basekit/exc/numeric_cast.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Basekit/exc/special_exc.h"

namespace {

// The first entry of the cast failure, or "" when the cast succeeded.
std::string CastFailure(const std::function<void()>& cast) {
    try {
        cast();
    } catch (const exc::CRuntimeExcWithStack& e) {
        // Only the message is compared; the entries after it hold stack addresses, which vary from
        // run to run.
        return e.entries().front().text;
    }
    return "";
}

}  // namespace

TEST(NumericCast, ValuesThatFitPassAndOthersNameTypesAndValue) {
    EXPECT_EQ(util::NumericCastToUInt32(0), 0u);
    EXPECT_EQ(util::NumericCastToUInt32(0xFFFFFFFFull), 0xFFFFFFFFu);
    EXPECT_EQ(util::NumericCastToInt32(0x7FFFFFFFull), 2147483647);
    EXPECT_EQ(util::NumericCastToInt32(0xFFFFFFFFFFFFFFFFull), -1);
    // The lowest int is written as a subtraction because 2147483648 does not fit an int literal.
    EXPECT_EQ(util::NumericCastToInt32(0xFFFFFFFF80000000ull), -2147483647 - 1);

    struct Case {
        std::function<void()> cast;
        const char* text;
    };
    // The last case is -2147483649 as a signed pattern: its low half reads as 2147483647, which
    // widens to 0x7FFFFFFF and not to the input.
    const Case cases[] = {
        {[] { util::NumericCastToUInt32(4294967296ull); },
         "Unable to cast value from [unsigned __int64] to [unsigned int]. Value: [4294967296]"},
        {[] { util::NumericCastToUInt32(0xFFFFFFFFFFFFFFFFull); },
         "Unable to cast value from [unsigned __int64] to [unsigned int]. Value: [18446744073709551615]"},
        {[] { util::NumericCastToInt32(0x80000000ull); },
         "Unable to cast value from [unsigned __int64] to [int]. Value: [2147483648]"},
        {[] { util::NumericCastToInt32(0xFFFFFFFF7FFFFFFFull); },
         "Unable to cast value from [unsigned __int64] to [int]. Value: [18446744071562067967]"},
    };
    for (const Case& c : cases) EXPECT_EQ(CastFailure(c.cast), c.text);
}
