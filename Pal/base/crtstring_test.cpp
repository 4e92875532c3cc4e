#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include <windows.h>

namespace {
int Sign(int v) { return (v > 0) - (v < 0); }

// Runs a test body under one C locale and restores the previous one.
class UnderLocale {
public:
    explicit UnderLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~UnderLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string previous_;
    bool ok_ = false;
};

struct WideCase {
    const char16_t* a;
    const char16_t* b;
    int inC;     // sign of _wcsicmp under the "C" locale
    int inUtf8;  // sign under a UTF-8 locale
};

const WideCase kWide[] = {
    {u"Host", u"hOST", 0, 0},
    {u"", u"", 0, 0},
    {u"a", u"", 1, 1},
    {u"abc", u"ABD", -1, -1},
    {u"\u00C4rger", u"\u00E4RGER", -1, 0},  // A with diaeresis folds only under a real locale
    {u"\u0391\u0392", u"\u03B1\u03B2", -1, 0},
    {u"\U0001F600", u"\U0001F600x", -1, -1},  // surrogate pairs compare as themselves
    {u"[", u"a", -1, -1},                     // "[" (0x5B) sorts before the folded "a"
};
}  // namespace

TEST(CrtString, WideComparisonFollowsTheCurrentLocale) {
    for (const char* locale : {"C", "C.UTF-8"}) {
        UnderLocale scope(locale);
        ASSERT_TRUE(scope.ok()) << locale;
        const bool c = std::string(locale) == "C";
        for (const auto& k : kWide) {
            const int expected = c ? k.inC : k.inUtf8;
            EXPECT_EQ(Sign(_wcsicmp(k.a, k.b)), expected) << locale;
            EXPECT_EQ(Sign(_wcsicmp(k.b, k.a)), -expected) << locale;
        }
        EXPECT_EQ(towlower(u'Q'), u'q');
        EXPECT_EQ(towlower(u'\u00C4'), c ? u'\u00C4' : u'\u00E4');
        EXPECT_EQ(towlower(char16_t{0xD800}), char16_t{0xD800});
    }
}

TEST(CrtString, LengthLimitedFormsStopAtTheLimitOrTheEnd) {
    EXPECT_EQ(_strnicmp("ABCx", "abcY", 3), 0);
    EXPECT_LT(_strnicmp("ABCx", "abcY", 4), 0);
    EXPECT_EQ(_strnicmp("ab", "AB", 10), 0);
    EXPECT_GT(_strnicmp("abc", "AB", 10), 0);
    EXPECT_EQ(_strnicmp("x", "y", 0), 0);
    EXPECT_EQ(_wcsnicmp(u"ABCx", u"abcY", 3), 0);
    EXPECT_LT(_wcsnicmp(u"ab", u"ABC", 10), 0);
}

TEST(CrtString, NarrowComparisonFoldsAsciiOnly) {
    for (const char* locale : {"C", "C.UTF-8"}) {
        UnderLocale scope(locale);
        ASSERT_TRUE(scope.ok());
        EXPECT_EQ(_stricmp("Negotiate", "NEGOTIATE"), 0);
        // The UTF-8 bytes of "Ä" and "ä" differ and never fold.
        EXPECT_NE(_stricmp("\xC3\x84", "\xC3\xA4"), 0);
        EXPECT_LT(_stricmp("a", "\xC3\xA4"), 0);  // bytes compare unsigned
    }
}
