#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include <windows.h>

namespace {

// The seconds of the real-time clock that the Pal reads. time() reads a coarse
// copy of it, which may still show the last second for a tick after the
// precise clock has passed it.
time_t PreciseSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
}

}  // namespace

TEST(SysTime, LocalTimeMatchesTheCLibrary) {
    // Read the clock on both sides so a second boundary cannot split the check.
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t before = PreciseSeconds();
        SYSTEMTIME st{};
        GetLocalTime(&st);
        time_t after = PreciseSeconds();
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

// The calendar of a second is kept between calls; a zone set anew within that second must still show.
TEST(SysTime, LocalTimeFollowsAZoneChangeAtOnce) {
    const char* old = ::getenv("TZ");
    const std::string saved = old ? old : "";
    const bool had = old != nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        time_t before = PreciseSeconds();
        SYSTEMTIME utc{}, shifted{};
        GetLocalTime(&utc);
        ::setenv("TZ", "<+0530>-5:30", 1);
        ::tzset();
        GetLocalTime(&shifted);
        if (PreciseSeconds() != before) continue;
        const int utcMinutes = utc.wHour * 60 + utc.wMinute;
        const int shiftedMinutes = shifted.wHour * 60 + shifted.wMinute;
        EXPECT_EQ((shiftedMinutes - utcMinutes + 24 * 60) % (24 * 60), 5 * 60 + 30);
        break;
    }
    if (had)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(SysTime, TickCountIsMonotonicAndTheLowHalfOfTheWideOne) {
    ULONGLONG a = GetTickCount64();
    DWORD low = GetTickCount();
    ULONGLONG b = GetTickCount64();
    EXPECT_LE(a, b);
    // Modular difference, so a wrap of the 32-bit count between the reads does not matter.
    EXPECT_LE(static_cast<DWORD>(low - static_cast<DWORD>(a)), static_cast<DWORD>(b - a));
}
