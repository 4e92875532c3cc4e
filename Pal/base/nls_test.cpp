#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include <windows.h>

namespace {
// Sets the three locale variables for one test and puts them back afterwards.
class LocaleEnv : public testing::Test {
protected:
    void SetUp() override {
        for (const char* v : kVars) {
            const char* old = ::getenv(v);
            saved_.emplace_back(old ? old : "", old != nullptr);
            ::unsetenv(v);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < 3; ++i) {
            if (saved_[i].second)
                ::setenv(kVars[i], saved_[i].first.c_str(), 1);
            else
                ::unsetenv(kVars[i]);
        }
    }
    static std::u16string Name() {
        char16_t buf[LOCALE_NAME_MAX_LENGTH];
        const int n = GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH);
        EXPECT_GT(n, 0);
        return n > 0 ? std::u16string(buf, n - 1) : u"";
    }
    static constexpr const char* kVars[3] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::vector<std::pair<std::string, bool>> saved_;
};
}  // namespace

TEST_F(LocaleEnv, NameFollowsTheUserEnvironment) {
    struct Case {
        const char* lcAll;
        const char* lcCtype;
        const char* lang;
        const char16_t* name;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, u"en-US"},
        {nullptr, nullptr, "de_DE.UTF-8", u"de-DE"},
        {nullptr, "fr_CA.UTF-8", "de_DE.UTF-8", u"fr-CA"},
        {"sv_SE@euro", "fr_CA.UTF-8", "de_DE.UTF-8", u"sv-SE"},
        {nullptr, nullptr, "C.UTF-8", u"en-US"},
        {nullptr, nullptr, "POSIX", u"en-US"},
        {nullptr, nullptr, "ja", u"ja"},
        {nullptr, nullptr, "../../etc", u"en-US"},
        {"", nullptr, "pt_BR", u"pt-BR"},
    };
    for (const auto& c : cases) {
        const char* values[3] = {c.lcAll, c.lcCtype, c.lang};
        for (size_t i = 0; i < 3; ++i) {
            if (values[i])
                ::setenv(kVars[i], values[i], 1);
            else
                ::unsetenv(kVars[i]);
        }
        EXPECT_EQ(Name(), c.name) << (c.lcAll ? c.lcAll : "-") << " " << (c.lcCtype ? c.lcCtype : "-") << " "
                                  << (c.lang ? c.lang : "-");
    }
}

TEST_F(LocaleEnv, SmallBufferFailsWithTheWindowsCodes) {
    ::setenv("LANG", "de_DE.UTF-8", 1);
    char16_t buf[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
    SetLastError(0);
    EXPECT_EQ(GetUserDefaultLocaleName(buf, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetUserDefaultLocaleName(buf, 6), 6);
    EXPECT_EQ(std::u16string(buf), u"de-DE");
    SetLastError(0);
    EXPECT_EQ(GetUserDefaultLocaleName(buf, -1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
