#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <windows.h>

TEST(CrtTime, UtcBreakdownKeepsTheWindowsRange) {
    struct Case {
        std::time_t t;
        errno_t rc;
        int year, mon, mday, hour, min, sec;
    };
    const Case cases[] = {
        {-43201, EINVAL, -1, -1, -1, -1, -1, -1},
        {-43200, 0, 69, 11, 31, 12, 0, 0},
        {0, 0, 70, 0, 1, 0, 0, 0},
        {1709622249, 0, 124, 2, 5, 7, 4, 9},
        {32535291599, 0, 1101, 0, 1, 20, 59, 59},
        {32535291600, EINVAL, -1, -1, -1, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        std::tm tm{};
        EXPECT_EQ(gmtime_s(&tm, &c.t), c.rc);
        EXPECT_EQ(tm.tm_year, c.year);
        EXPECT_EQ(tm.tm_mon, c.mon);
        EXPECT_EQ(tm.tm_mday, c.mday);
        EXPECT_EQ(tm.tm_hour, c.hour);
        EXPECT_EQ(tm.tm_min, c.min);
        EXPECT_EQ(tm.tm_sec, c.sec);
    }
    std::tm tm{};
    EXPECT_EQ(gmtime_s(&tm, nullptr), EINVAL);
    EXPECT_EQ(gmtime_s(nullptr, nullptr), EINVAL);
}

TEST(CrtTime, LocalBreakdownFollowsTheZoneAndItsRange) {
    const char* old = ::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "<+0530>-5:30", 1);
    ::tzset();

    std::tm tm{};
    std::time_t t = 0;
    EXPECT_EQ(localtime_s(&tm, &t), 0);
    EXPECT_EQ(tm.tm_hour, 5);
    EXPECT_EQ(tm.tm_min, 30);
    t = 32535244799;
    EXPECT_EQ(localtime_s(&tm, &t), 0);
    for (std::time_t bad : {std::time_t{-1}, std::time_t{32535244800}}) {
        EXPECT_EQ(localtime_s(&tm, &bad), EINVAL) << bad;
        EXPECT_EQ(tm.tm_year, -1);
    }

    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
