#include <gtest/gtest.h>

#include <time.h>

#include <windows.h>

TEST(SysTime, LocalTimeMatchesTheCLibrary) {
    // Read the C library's view on both sides so a second boundary cannot split the check.
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t before = ::time(nullptr);
        SYSTEMTIME st{};
        GetLocalTime(&st);
        time_t after = ::time(nullptr);
        if (before != after) continue;
        tm local{};
        ::localtime_r(&before, &local);
        EXPECT_EQ(st.wYear, local.tm_year + 1900);
        EXPECT_EQ(st.wMonth, local.tm_mon + 1);
        EXPECT_EQ(st.wDay, local.tm_mday);
        EXPECT_EQ(st.wDayOfWeek, local.tm_wday);
        EXPECT_EQ(st.wHour, local.tm_hour);
        EXPECT_EQ(st.wMinute, local.tm_min);
        EXPECT_EQ(st.wSecond, local.tm_sec);
        EXPECT_LT(st.wMilliseconds, 1000);
        return;
    }
    FAIL() << "the clock kept crossing second boundaries";
}

TEST(SysTime, TickCountIsMonotonicAndTheLowHalfOfTheWideOne) {
    ULONGLONG a = GetTickCount64();
    DWORD low = GetTickCount();
    ULONGLONG b = GetTickCount64();
    EXPECT_LE(a, b);
    // Modular difference, so a wrap of the 32-bit count between the reads does not matter.
    EXPECT_LE(static_cast<DWORD>(low - static_cast<DWORD>(a)), static_cast<DWORD>(b - a));
}
