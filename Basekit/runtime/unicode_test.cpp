#include "Basekit/runtime/unicode.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "Basekit/runtime/win_sys_exc.h"

namespace {

// Makes text conversions of this thread fail with a code for one scope: the
// next `calls` of them, or all when calls is negative.
class ConversionFault {
public:
    explicit ConversionFault(DWORD code, int calls = -1) { pal::SetTextConversionFault(code, calls); }
    ~ConversionFault() { pal::SetTextConversionFault(0); }
};

TEST(Unicode, RoundTripsAllPlanes) {
    const std::u16string wide = u"a\u00E9\u4E2D\U0001F600z";
    const std::string utf8 = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";
    EXPECT_EQ(util::WideToUtf8(wide), utf8);
    EXPECT_EQ(util::Utf8ToWide(utf8), wide);
    EXPECT_EQ(util::WideToAnsi(wide), utf8);
    EXPECT_EQ(util::AnsiToWide(utf8), wide);
    EXPECT_EQ(util::AnsiToUtf8(utf8), utf8);
}

TEST(Unicode, EmptyTextsMakeNoSystemCall) {
    // With every conversion failing, empty inputs still succeed.
    ConversionFault fault(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(util::WideToUtf8(u""), "");
    EXPECT_EQ(util::Utf8ToWide(""), u"");
    EXPECT_EQ(util::WideToAnsi(u""), "");
    EXPECT_EQ(util::AnsiToWide(""), u"");
}

TEST(Unicode, ReplacesInvalidInputInsteadOfFailing) {
    EXPECT_EQ(util::WideToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(util::Utf8ToWide("a\xFF"
                               "b"),
              u"a\uFFFDb");
    EXPECT_EQ(util::Utf8ToWide("\xE4\xB8"), u"\uFFFD");  // truncated sequence
}

TEST(Unicode, StrictFormRefusesWhatTheOtherReplacesWithoutQuotingTheBytes) {
    EXPECT_TRUE(util::IsUtf8(""));
    EXPECT_TRUE(util::IsUtf8("a\xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_EQ(util::Utf8ToWideStrict("a\xC3\xA9", "****"), u"a\u00E9");
    for (const std::string bad : {"a\xFF"
                                  "b",
                                  "\xE4\xB8", "\xED\xA0\x80", "\xC0\xAF"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(util::IsUtf8(bad));
        try {
            util::Utf8ToWideStrict(bad, "****");
            ADD_FAILURE() << "no exception";
        } catch (const exc::win_sys_exc_t& e) {
            EXPECT_EQ(static_cast<DWORD>(e.code()), ERROR_NO_UNICODE_TRANSLATION);
            const std::string what = e.what();
            EXPECT_NE(what.find("Multibyte UTF8 string cannot be converted to unicode string. Source string: [****]."),
                      std::string::npos)
                << what;
            EXPECT_EQ(what.find(bad), std::string::npos) << what;
        }
    }
}

TEST(Unicode, NulEndsAnsiTextButNotUtf8) {
    const std::u16string wide(u"ab\0cd", 5);
    EXPECT_EQ(util::WideToAnsi(wide), "ab");
    EXPECT_EQ(util::WideToUtf8(wide), std::string("ab\0cd", 5));
    EXPECT_EQ(util::AnsiToWide(std::string("ab\0cd", 5)), u"ab");
    EXPECT_EQ(util::Utf8ToWide(std::string("ab\0cd", 5)), std::u16string(u"ab\0cd", 5));
}

TEST(Unicode, FailuresCarryTheConversionError) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"WideToUtf8", [] { util::WideToUtf8(u"x"); }, "Unicode string cannot be converted to UTF8 string."},
        {"Utf8ToWide", [] { util::Utf8ToWide("src"); },
         "Multibyte UTF8 string cannot be converted to unicode string. Source string: [src]."},
        {"WideToAnsi", [] { util::WideToAnsi(u"x"); }, "Unicode string cannot be converted to multibyte string."},
        {"AnsiToWide", [] { util::AnsiToWide("src"); },
         "Multibyte string cannot be converted to unicode string. Source string: [src]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConversionFault fault(ERROR_NO_UNICODE_TRANSLATION, 1);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const exc::win_sys_exc_t& e) {
            EXPECT_EQ(e.code(), static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
            ASSERT_EQ(e.entries().size(), 3u);
            EXPECT_EQ(e.entries()[1].text, c.message);
            EXPECT_EQ(e.entries()[2].text, "Error code: 0x00000459");
        }
    }
}

TEST(Unicode, ConversionFailingForGoodEndsInTheConversionError) {
    // The exception's own system text cannot be converted either: the
    // constructor throws the conversion's exception, and nothing recurses.
    ConversionFault fault(ERROR_NO_UNICODE_TRANSLATION);
    try {
        util::AnsiToWide("src");
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
        ASSERT_EQ(e.entries().size(), 3u);
        EXPECT_EQ(e.entries()[0].text, "Unknown error (1113)");
        EXPECT_EQ(e.entries()[1].text, "Unicode string cannot be converted to UTF8 string.");
    }
}

TEST(Unicode, NoThrowFormsGiveTheirFixedTexts) {
    ConversionFault fault(ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(util::WideToUtf8NoThrow(u"x"), "");
    EXPECT_EQ(util::WideToAnsiNoThrow(u"x"), "UNICODE->ANSI failed");
    EXPECT_EQ(util::AnsiToWideNoThrow("x"), u"ANSI -> UNICODE failed.");
    EXPECT_EQ(util::AnsiToUtf8("unchanged \xFF"), "unchanged \xFF");
    // Each byte as '0' + high nibble, '0' + low nibble: 0xAF -> ':' '?'.
    EXPECT_EQ(util::Utf8ToWideLossy(std::string("A\xAF\x00", 3)), u"UTF8 -> UTF16 failed. Raw: 41:?00");
}

}  // namespace
