#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "Basekit/runtime/user_locale.h"

TEST(UserLocale, NameOfTheUsersDefaultLocale) {
    const char* vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        const char* v = ::getenv(vars[i]);
        had[i] = v != nullptr;
        if (v) saved[i] = v;
        ::unsetenv(vars[i]);
    }
    ::setenv("LANG", "nb_NO.UTF-8", 1);
    EXPECT_EQ(util::GetUserDefaultLocaleName(), u"nb-NO");
    ::unsetenv("LANG");
    EXPECT_EQ(util::GetUserDefaultLocaleName(), u"en-US");
    for (int i = 0; i < 3; ++i) {
        if (had[i])
            ::setenv(vars[i], saved[i].c_str(), 1);
        else
            ::unsetenv(vars[i]);
    }
}
