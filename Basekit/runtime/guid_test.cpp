/*
 * Checks GUID text in both directions: a fixed sample with a known text, random values written and
 * read back, and malformed texts. The malformed cases also fix the exception's code and the
 * entries of its message, with the text shown as it was given, braces included.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/guid.h"

namespace {
// Data1 to Data3 are numbers and print high digit first; Data4 prints its bytes in array order.
const GUID kSample = {0x0123ABCD, 0x45EF, 0x6789, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
}

TEST(GuidText, LowerCaseWithBracesInWindowsLayout) {
    EXPECT_EQ(util::GuidToWideString(kSample), u"{0123abcd-45ef-6789-0123-456789abcdef}");
    EXPECT_EQ(util::GuidToString(kSample), "{0123abcd-45ef-6789-0123-456789abcdef}");
    EXPECT_EQ(util::UuidToString(kSample), "{0123abcd-45ef-6789-0123-456789abcdef}");
    EXPECT_EQ(util::GuidToString(GUID{}), "{00000000-0000-0000-0000-000000000000}");
}

TEST(GuidText, ReadsWithEitherBraceMissing) {
    for (const char16_t* text : {u"{0123abcd-45ef-6789-0123-456789abcdef}", u"0123abcd-45ef-6789-0123-456789abcdef",
                                 u"{0123abcd-45ef-6789-0123-456789abcdef", u"0123abcd-45ef-6789-0123-456789abcdef}",
                                 u"{0123ABCD-45EF-6789-0123-456789ABCDEF}"}) {
        GUID g{};
        util::StringToGuid(text, g);
        EXPECT_EQ(g, kSample);
    }
}

TEST(GuidText, RandomGuidsReadBack) {
    // The fixed seed gives the same GUIDs on every run.
    std::mt19937_64 rng(99);
    for (int i = 0; i < 100; ++i) {
        GUID g{};
        // Two 64-bit draws fill the 128 bits: a covers Data1 to Data3 from its low end up, b
        // covers Data4 lowest byte first.
        const std::uint64_t a = rng(), b = rng();
        g.Data1 = static_cast<std::uint32_t>(a);
        g.Data2 = static_cast<std::uint16_t>(a >> 32);
        g.Data3 = static_cast<std::uint16_t>(a >> 48);
        for (int k = 0; k < 8; ++k) g.Data4[k] = static_cast<std::uint8_t>(b >> (8 * k));
        const std::u16string text = util::GuidToWideString(g);
        // 36 characters and two braces.
        ASSERT_EQ(text.size(), 38u);
        GUID back{};
        util::StringToGuid(text, back);
        EXPECT_EQ(back, g);
    }
}

TEST(GuidText, MalformedTextThrowsWithTheRpcStatus) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL in the text. Where the NUL comes last, it hides the closing
    // brace, which is then not removed. The narrow "\xC3\xA4" is a separate literal because the
    // digits after it would otherwise join the escape.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        // A GUID followed by a NUL and more is not read up to the NUL (the
        // message shows the text up to it).
        {u"0123abcd-45ef-6789-0123-456789abcdef\0x"s, "0123abcd-45ef-6789-0123-456789abcdef"},
        {u"{0123abcd-45ef-6789-0123-456789abcdef}\0"s, "{0123abcd-45ef-6789-0123-456789abcdef}"},
        {u"{", "{"},
        {u"{}", "{}"},
        {u"{{0123abcd-45ef-6789-0123-456789abcdef}}", "{{0123abcd-45ef-6789-0123-456789abcdef}}"},
        {u"0123abcd-45ef-6789-0123-456789abcdef0", "0123abcd-45ef-6789-0123-456789abcdef0"},
        {u"0123abcd 45ef 6789 0123 456789abcdef", "0123abcd 45ef 6789 0123 456789abcdef"},
        {u"0123abcd-45ef-6789-0123-456789abcdeg", "0123abcd-45ef-6789-0123-456789abcdeg"},
        {u"{\u00E40123abcd-45ef-6789-0123-456789abcdef}",
         "{\xC3\xA4"
         "0123abcd-45ef-6789-0123-456789abcdef}"},
    };
    for (const auto& [text, narrow] : cases) {
        SCOPED_TRACE(narrow.c_str());
        GUID g = kSample;
        try {
            util::StringToGuid(text, g);
            ADD_FAILURE() << "no exception";
        } catch (const exc::win_sys_exc_t& e) {
            // 1705 is RPC_S_INVALID_STRING_UUID, the 0x6a9 of the last entry.
            EXPECT_EQ(e.code(), 1705);
            ASSERT_GE(e.entries().size(), 3u);
            EXPECT_EQ(e.entries()[1].text, std::string("Failed to convert string [") + narrow + "] to UUID.");
            EXPECT_EQ(e.entries().back().text, "Error code: 0x000006a9");
        }
    }
}
