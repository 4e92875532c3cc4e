/*
 * Checks that the hexadecimal text has a fixed width, lower-case digits and, where the function
 * adds one, the 0x prefix.
 */
#include "Basekit/runtime/number_hex.h"

#include <gtest/gtest.h>

namespace {

TEST(NumberHex, FixedWidthLowerCase) {
    EXPECT_EQ(util::UInt32ToHex(0xABCu), "00000abc");
    EXPECT_EQ(util::UInt64ToHex(0xFEDCBA9876543210ull), "fedcba9876543210");
    EXPECT_EQ(util::ToHexString(1), "0000000000000001");
    EXPECT_EQ(util::UInt32ToHexString(5), "0x00000005");
    EXPECT_EQ(util::UInt32ToHexString(0xFFFFFFFFu), "0xffffffff");
    EXPECT_EQ(util::Int32ToHexString(-2147467259), "0x80004005");  // E_FAIL, no minus sign
    EXPECT_EQ(util::Int32ToHexString(-1), "0xffffffff");
    // A value that fits 32 bits is still padded to 16 digits.
    EXPECT_EQ(util::UInt64ToHexString(0xC0000005ull), "0x00000000c0000005");
    EXPECT_EQ(util::DWord64ToHexString(0), "0x0000000000000000");
}

}  // namespace
