/*
 * Compares both converters with fixed results, above all how many U+FFFD malformed input yields. A
 * complete but forbidden sequence counts once, while a cut-off one counts once for each byte.
 */
#include <gtest/gtest.h>

#include "Pal/base/utf.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

TEST(PalUtf, Utf8ToUtf16ReplacesWhatIsNoCharacter) {
    const Utf8Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
        {"cut short", "\xE2\x82", u"\uFFFD\uFFFD"},
    };
    // The name is printed on failure, as the raw bytes would be hard to tell apart.
    for (const auto& c : cases) EXPECT_EQ(pal::Utf8ToUtf16(c.utf8), c.utf16) << c.name;
}

TEST(PalUtf, Utf16ToUtf8ReplacesLoneSurrogates) {
    EXPECT_EQ(pal::Utf16ToUtf8(u"\U0001F600\u00E9x"), "\xF0\x9F\x98\x80\xC3\xA9x");
    // The literal is split because an a straight after \xBD would be read as another hex digit.
    EXPECT_EQ(pal::Utf16ToUtf8(std::u16string(1, u'\xD800') + u"a"), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(pal::Utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
}

}  // namespace
