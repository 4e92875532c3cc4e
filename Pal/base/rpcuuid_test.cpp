/*
 * Checks the UUID text functions from both sides: fixed text against fixed bytes, and 200 random
 * values written and read back. The round trip alone would miss an error made alike in both
 * directions, which the comparison with kSample catches. Texts made by UuidToStringW are released
 * with RpcStringFreeW in each test.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <windows.h>

namespace {
const UUID kSample = {0x0123ABCD, 0x45EF, 0x6789, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// UuidFromStringW takes a pointer to mutable characters, so the constant text is copied into a
// string that lives until the call returns.
RPC_STATUS Parse(const std::u16string& text, UUID* out) {
    std::u16string copy = text;
    return UuidFromStringW(copy.data(), out);
}
}  // namespace

TEST(RpcUuid, TextIsLowerCaseInTextOrder) {
    RPC_WSTR text = nullptr;
    ASSERT_EQ(UuidToStringW(&kSample, &text), RPC_S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"0123abcd-45ef-6789-0123-456789abcdef");
    EXPECT_EQ(RpcStringFreeW(&text), RPC_S_OK);
    EXPECT_EQ(text, nullptr);
}

TEST(RpcUuid, RandomUuidsReadBack) {
    // The fixed seed gives the same 200 values on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i) {
        UUID u{};
        const std::uint64_t a = rng(), b = rng();
        u.Data1 = static_cast<std::uint32_t>(a);
        u.Data2 = static_cast<std::uint16_t>(a >> 32);
        u.Data3 = static_cast<std::uint16_t>(a >> 48);
        // Byte k comes from bits 8k to 8k+7 of b; k = 2 takes bits 16 to 23.
        for (int k = 0; k < 8; ++k) u.Data4[k] = static_cast<std::uint8_t>(b >> (8 * k));
        RPC_WSTR text = nullptr;
        ASSERT_EQ(UuidToStringW(&u, &text), RPC_S_OK);
        UUID back{};
        ASSERT_EQ(UuidFromStringW(text, &back), RPC_S_OK);
        EXPECT_EQ(back, u);
        RpcStringFreeW(&text);
    }
}

TEST(RpcUuid, ReadingAcceptsEitherCaseAndOnlyTheExactForm) {
    UUID u{};
    ASSERT_EQ(Parse(u"0123ABCD-45EF-6789-0123-456789ABCDEF", &u), RPC_S_OK);
    EXPECT_EQ(u, kSample);

    const char16_t* bad[] = {
        u"",
        u"0123abcd-45ef-6789-0123-456789abcde",     // one digit short
        u"0123abcd-45ef-6789-0123-456789abcdef0",   // one digit more
        u"{0123abcd-45ef-6789-0123-456789abcdef}",  // braces are not part of it
        u"0123abcd-45ef-6789-0123456789abcdef",     // missing dash
        u"0123abcd-45ef-6789-01234-56789abcdef",    // dash in the wrong place
        u"0123abcg-45ef-6789-0123-456789abcdef",    // not a digit
        u" 0123abcd-45ef-6789-0123-456789abcdef",
        u"0123abcd-45ef-6789-0123-456789abcde\u0066\u0301",
    };
    for (const char16_t* text : bad) {
        // Starts out as kSample to show that a refused text leaves the output as it was.
        UUID keep = kSample;
        EXPECT_EQ(Parse(text, &keep), RPC_S_INVALID_STRING_UUID);
        EXPECT_EQ(keep, kSample);
    }

    // Starts non-zero, so the comparison proves that the nil UUID was really written.
    UUID nil = kSample;
    EXPECT_EQ(UuidFromStringW(nullptr, &nil), RPC_S_OK);
    EXPECT_EQ(nil, UUID{});
}
