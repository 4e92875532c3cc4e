#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/numbers.h"

namespace {

template <class F>
std::string FailureText(F&& f) {
    try {
        f();
    } catch (const exc::runtime_exc_t& e) {
        return e.what();
    }
    return "<no exception>";
}

std::string Unsigned(const std::string& text) {
    return "Cannot convert string value to unsigned integer. Given string: [" + text + "].";
}
std::string Signed(const std::string& text) {
    return "Cannot convert string value to signed integer. Given string: [" + text + "].";
}

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

}  // namespace

TEST(ParseUInt32, ReadsAsA32BitStrtoul) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"0", 0},
        {"4294967295", kU32Max},
        {"4294967296", kU32Max},  // clamps at 32 bits, not at 64
        {"99999999999999999999999", kU32Max},
        {"-1", kU32Max},  // negated in the unsigned type
        {"-4294967295", 1},
        {"-4294967296", kU32Max},  // out of range before the sign is applied
        {" \t\r\n\v\f42abc", 42},
        {"+7", 7},
        {"12 34", 12},
        {"0x10", 0},
        {"007", 7},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(util::ParseUInt32(text), value) << text;
}

TEST(ParseUInt64, ReadsAsStrtoull) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"18446744073709551615", kU64Max}, {"18446744073709551616", kU64Max},
        {"4294967296", 4294967296ull},     {"-1", kU64Max},
        {"-18446744073709551615", 1},      {"  123456789012x", 123456789012ull},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(util::ParseUInt64(text), value) << text;
}

TEST(ParseInt32, ClampsToThe32BitRangeInBothBases) {
    struct Case {
        const char* text;
        int base;
        std::int32_t value;
    };
    const Case cases[] = {
        {"2147483647", 10, kI32Max},
        {"2147483648", 10, kI32Max},
        {"4294967296", 10, kI32Max},  // a 64-bit long would read this as 2^32 and wrap to 0
        {"-2147483648", 10, kI32Min},
        {"-2147483649", 10, kI32Min},
        {"-99999999999999999999999", 10, kI32Min},
        {" -17 ", 10, -17},
        {"7fffffff", 16, kI32Max},
        {"80000000", 16, kI32Max},
        {"-80000000", 16, kI32Min},
        {"0x1A", 16, 26},
        {"0X1a", 16, 26},
        {"FFg", 16, 255},
        {"-ff", 16, -255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::ParseInt32(c.text, c.base), c.value) << c.text << " base " << c.base;
    }
}

TEST(ParseInt64, ReturnsTheUnsignedReadingAsSigned) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"-5", -5},
        {"9223372036854775807", kI64Max},
        {"9223372036854775808", kI64Min},
        {"-9223372036854775808", kI64Min},
        {"18446744073709551615", -1},
        {"18446744073709551616", -1},
        {"+0", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(util::ParseInt64(text), value) << text;
}

TEST(ParseNumbers, NothingReadableThrowsWithTheWholeText) {
    for (const char* text : {"", "abc", "-", "+", "   ", " -x1", "\n+-1", "x12"}) {
        EXPECT_EQ(FailureText([&] { util::ParseUInt32(text); }), Unsigned(text)) << text;
        EXPECT_EQ(FailureText([&] { util::ParseUInt64(text); }), Unsigned(text)) << text;
        EXPECT_EQ(FailureText([&] { util::ParseInt32(text); }), Signed(text)) << text;
        EXPECT_EQ(FailureText([&] { util::ParseInt64(text); }), Signed(text)) << text;
    }
    // A "0x" prefix without digits reads nothing; a hex letter is no decimal digit.
    EXPECT_EQ(FailureText([] { util::ParseInt32("0x", 16); }), Signed("0x"));
    EXPECT_EQ(FailureText([] { util::ParseInt32("0xg", 16); }), Signed("0xg"));
    EXPECT_EQ(FailureText([] { util::ParseInt32("ff", 10); }), Signed("ff"));
    // A "%" in the text is not taken for a placeholder.
    EXPECT_EQ(FailureText([] { util::ParseUInt32("%1"); }), Unsigned("%1"));
}

TEST(StreamToNumbers, GiveZeroWhenNothingIsRead) {
    const std::pair<const char*, std::uint64_t> cases64[] = {
        {"", 0}, {"abc", 0}, {"42", 42}, {" 42x", 42}, {"18446744073709551615", kU64Max},
    };
    for (const auto& [text, value] : cases64) EXPECT_EQ(util::StreamToUInt64(text), value) << text;
    const std::pair<const char*, std::uint32_t> cases32[] = {
        {"", 0},
        {"-", 0},
        {"4294967295", kU32Max},
        {"17 18", 17},
    };
    for (const auto& [text, value] : cases32) EXPECT_EQ(util::StreamToUInt32(text), value) << text;
}

TEST(ParseBool, OnlyFalseAndZeroAreFalse) {
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"TRUE", true},   {"False", false}, {"fALSE", false}, {"0", false},
        {"", true},     {"no", true},     {"00", true},     {" false", true}, {"false ", true},
        {"1", true},    {"falsey", true}, {"fals", true},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(util::ParseBool(text), value) << "[" << text << "]";
}

TEST(NumberToText, IntegersAreDecimalAndBytesAreNumbers) {
    EXPECT_EQ(util::ToString(std::uint8_t{65}), "65");
    EXPECT_EQ(util::ToString(std::int8_t{-128}), "-128");
    EXPECT_EQ(util::ToString(std::int8_t{65}), "65");
    EXPECT_EQ(util::ToString(std::uint16_t{65535}), "65535");
    EXPECT_EQ(util::ToString(std::int16_t{-32768}), "-32768");
    EXPECT_EQ(util::ToString(kU32Max), "4294967295");
    EXPECT_EQ(util::ToString(kI32Min), "-2147483648");
    EXPECT_EQ(util::ToString(kU64Max), "18446744073709551615");
    EXPECT_EQ(util::ToString(kI64Min), "-9223372036854775808");
    EXPECT_EQ(util::ToString(std::size_t{0}), "0");
}

TEST(NumberToText, DoublesUseFixedNotation) {
    EXPECT_EQ(util::ToString(3.14159, 2), "3.14");
    EXPECT_EQ(util::ToString(-0.5, 3), "-0.500");
    EXPECT_EQ(util::ToString(1e20, 1), "100000000000000000000.0");
    EXPECT_EQ(util::ToString(7.0, 0), "7");
    EXPECT_EQ(util::ToWString(1.5), u"1.500000");
    EXPECT_EQ(util::ToWString(-1234.0000004), u"-1234.000000");
}

TEST(HexToNumber, LimitsAndFailureTexts) {
    struct Case {
        const char* text;
        bool isUnsigned;
        std::uint64_t value;
        const char* error;  // null when it succeeds
    };
    constexpr char kTooHuge[] = "Failed to convert {string} to numeric type: Too huge value";
    const Case cases[] = {
        {"0", true, 0, nullptr},
        {"ffffffffffffffff", true, kU64Max, nullptr},
        {"FFFFFFFFFFFFFFFF", true, kU64Max, nullptr},
        {"0ffffffffffffffff", true, kU64Max, nullptr},  // seventeen digits, the first 0
        {"10000000000000000", true, 0, kTooHuge},       // seventeen digits starting with 1
        {"8000000000000000", true, 0x8000000000000000ull, nullptr},
        {"7fffffffffffffff", false, 0x7fffffffffffffffull, nullptr},
        {"00007FFFFFFFFFFFFFFF", false, 0x7fffffffffffffffull, nullptr},
        {"8000000000000000", false, 0, kTooHuge},
        {"aBc", false, 0xabc, nullptr},
        {"", true, 0, "Failed to convert {string} to numeric type: Incorrect parameter <value: {empty}>"},
        {"", false, 0, "Failed to convert {string} to numeric type: Incorrect parameter <value: {empty}>"},
        {"12g", true, 0, "Failed to convert hex-char 'g' ('\\103') to number"},
        {"0x10", false, 0, "Failed to convert hex-char 'x' ('\\120') to number"},
        {" 1", true, 0, "Failed to convert hex-char ' ' ('\\32') to number"},
        {"-1", false, 0, "Failed to convert hex-char '-' ('\\45') to number"},
        {"%1", true, 0, "Failed to convert hex-char '%' ('\\37') to number"},
        {"1\xC3", true, 0, "Failed to convert hex-char '\xC3' ('\\195') to number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.isUnsigned ? " unsigned" : " signed"));
        auto read = [&]() -> std::uint64_t {
            return c.isUnsigned ? util::HexToUInt64(c.text) : static_cast<std::uint64_t>(util::HexToInt64(c.text));
        };
        if (c.error)
            EXPECT_EQ(FailureText(read), c.error);
        else
            EXPECT_EQ(read(), c.value);
    }
}
