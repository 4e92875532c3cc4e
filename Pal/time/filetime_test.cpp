#include <gtest/gtest.h>

#include <time.h>

#include <random>

#include <windows.h>

namespace {

std::uint64_t Ticks(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME FromTicks(std::uint64_t ticks) { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

struct KnownTime {
    SYSTEMTIME st;  // wDayOfWeek as Windows reports it
    std::uint64_t ticks;
};

}  // namespace

TEST(FileTime, KnownPointsConvertBothWays) {
    const KnownTime cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
        {{2000, 2, 2, 29, 23, 59, 59, 999}, 125963423999990000ull},
        {{2024, 3, 2, 5, 7, 4, 9, 0}, 133540958490000000ull},
        {{9999, 12, 5, 31, 23, 59, 59, 999}, 2650467743999990000ull},
        {{30827, 12, 5, 31, 23, 59, 59, 999}, 9223149887999990000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(Ticks(ft), c.ticks);

        SYSTEMTIME back{};
        FILETIME in = FromTicks(c.ticks + 9999);  // below a millisecond: dropped
        ASSERT_TRUE(FileTimeToSystemTime(&in, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMinute, c.st.wMinute);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    }
}

TEST(FileTime, BreakdownAgreesWithTheCLibraryOnRandomTimes) {
    std::mt19937_64 rng(20240305);
    std::uniform_int_distribution<std::int64_t> secs(-11644473600, 32535215999);
    for (int i = 0; i < 2000; ++i) {
        const std::int64_t s = secs(rng);
        const std::uint64_t ticks = static_cast<std::uint64_t>(s + 11644473600) * 10000000ull + 1234567;
        FILETIME ft = FromTicks(ticks);
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        time_t t = s;
        tm ref{};
        ASSERT_NE(::gmtime_r(&t, &ref), nullptr);
        ASSERT_EQ(st.wYear, ref.tm_year + 1900) << s;
        ASSERT_EQ(st.wMonth, ref.tm_mon + 1) << s;
        ASSERT_EQ(st.wDay, ref.tm_mday) << s;
        ASSERT_EQ(st.wDayOfWeek, ref.tm_wday) << s;
        ASSERT_EQ(st.wHour, ref.tm_hour) << s;
        ASSERT_EQ(st.wMinute, ref.tm_min) << s;
        ASSERT_EQ(st.wSecond, ref.tm_sec) << s;
        ASSERT_EQ(st.wMilliseconds, 123) << s;
        FILETIME back{};
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
        ASSERT_EQ(Ticks(back), ticks - 4567) << s;
    }
}

TEST(FileTime, TickCountsFromTwoToTheSixtyThreeAreRejected) {
    SYSTEMTIME st{};
    FILETIME last = FromTicks(0x7FFFFFFFFFFFFFFFull);
    ASSERT_TRUE(FileTimeToSystemTime(&last, &st));
    EXPECT_EQ(st.wYear, 30828);
    EXPECT_EQ(st.wMonth, 9);
    EXPECT_EQ(st.wDay, 14);

    for (std::uint64_t ticks : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
        FILETIME ft = FromTicks(ticks);
        SetLastError(0);
        EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(FileTime, OutOfRangeFieldsAreRejected) {
    const SYSTEMTIME bad[] = {
        {1600, 12, 0, 31, 0, 0, 0, 0},  {30828, 1, 0, 1, 0, 0, 0, 0}, {2024, 0, 0, 1, 0, 0, 0, 0},
        {2024, 13, 0, 1, 0, 0, 0, 0},   {2024, 1, 0, 0, 0, 0, 0, 0},  {2023, 2, 0, 29, 0, 0, 0, 0},
        {1900, 2, 0, 29, 0, 0, 0, 0},   {2000, 2, 0, 30, 0, 0, 0, 0}, {2024, 4, 0, 31, 0, 0, 0, 0},
        {2024, 1, 0, 1, 24, 0, 0, 0},   {2024, 1, 0, 1, 0, 60, 0, 0}, {2024, 1, 0, 1, 0, 0, 60, 0},
        {2024, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const auto& st : bad) {
        SCOPED_TRACE(testing::Message() << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour << ":"
                                        << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds);
        FILETIME ft{0xAAAA, 0xBBBB};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The day of the week is not checked.
    SYSTEMTIME leap{2024, 2, 6, 29, 0, 0, 0, 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
}

TEST(FileTime, SystemTimeIsTheCurrentUtcTime) {
    // The precise real-time clock on both sides: time() reads a coarse copy of
    // it that may still show the last second when the precise one has passed it.
    const auto seconds = [] {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        return t.tv_sec;
    };
    const time_t before = seconds();
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const time_t after = seconds();
    const std::int64_t secs = static_cast<std::int64_t>(Ticks(now) / 10000000ull) - 11644473600;
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
}
