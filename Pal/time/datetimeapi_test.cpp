#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <windows.h>

namespace {

// Wednesday 16 December 2026, 13:05:09.250 (wDayOfWeek deliberately wrong: it is worked out).
constexpr SYSTEMTIME kAfternoon{2026, 12, 0, 16, 13, 5, 9, 250};
constexpr SYSTEMTIME kMorning{2026, 1, 4, 2, 0, 7, 3, 0};

std::u16string Date(const SYSTEMTIME& t, const char16_t* picture, DWORD flags = 0) {
    char16_t buffer[64] = {};
    const int n = GetDateFormatW(LOCALE_SYSTEM_DEFAULT, flags, &t, picture, buffer, 64);
    EXPECT_GT(n, 0) << GetLastError();
    return n > 0 ? std::u16string(buffer, n - 1) : std::u16string();
}

std::u16string Time(const SYSTEMTIME& t, const char16_t* picture) {
    char16_t buffer[64] = {};
    const int n = GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &t, picture, buffer, 64);
    EXPECT_GT(n, 0) << GetLastError();
    return n > 0 ? std::u16string(buffer, n - 1) : std::u16string();
}

std::string U8(const std::u16string& s) { return std::string(s.begin(), s.end()); }

}  // namespace

TEST(DateTimeFormat, PicturesExpandTheirFields) {
    const struct {
        SYSTEMTIME t;
        const char16_t* picture;
        const char* date;  // the picture through GetDateFormatW
        const char* time;  // the same through GetTimeFormatW
    } cases[] = {
        {kAfternoon, u"yyyy.MM.dd", "2026.12.16", "yyyy.MM.dd"},
        {kAfternoon, u"hh:mm:ss", "hh:mm:ss", "01:05:09"},
        {kAfternoon, u"HH:mm:ss tt", "HH:mm:ss tt", "13:05:09 PM"},
        {kAfternoon, u"h H t", "h H t", "1 13 P"},
        {kMorning, u"hh:mm:ss tt", "hh:mm:ss tt", "12:07:03 AM"},
        {kMorning, u"d/M/y yy", "2/1/26 26", "d/M/y yy"},
        {kMorning, u"dd.MM.yyyy", "02.01.2026", "dd.MM.yyyy"},
        {kAfternoon, u"ddd dddd MMM MMMM", "Wed Wednesday Dec December", "ddd dddd MMM MMMM"},
        {kAfternoon, u"'yyyy hh' yyyy 'it''s' hh", "yyyy hh 2026 it's hh", "yyyy hh yyyy it's 01"},
        {kAfternoon, u"'open", "open", "open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.picture));
        EXPECT_EQ(U8(Date(c.t, c.picture)), c.date);
        EXPECT_EQ(U8(Time(c.t, c.picture)), c.time);
    }
    // Without a picture: the locale's forms.
    EXPECT_EQ(U8(Date(kAfternoon, nullptr)), "12/16/2026");
    EXPECT_EQ(U8(Date(kAfternoon, nullptr, DATE_LONGDATE)), "Wednesday, December 16, 2026");
    EXPECT_EQ(U8(Time(kAfternoon, nullptr)), "1:05:09 PM");
}

TEST(DateTimeFormat, SizesAndRefusals) {
    // A size of 0 asks for the length, NUL included; then exactly that fits.
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &kAfternoon, u"yyyy.MM.dd", nullptr, 0), 11);
    EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &kAfternoon, u"hh:mm:ss", nullptr, 0), 9);
    char16_t exact[11];
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &kAfternoon, u"yyyy.MM.dd", exact, 11), 11);
    EXPECT_EQ(std::u16string(exact), u"2026.12.16");

    SYSTEMTIME badDay = kAfternoon;
    badDay.wMonth = 2;
    badDay.wDay = 30;
    SYSTEMTIME badHour = kAfternoon;
    badHour.wHour = 24;
    char16_t small[10];
    const auto date = [&](DWORD flags, const SYSTEMTIME& t, const char16_t* picture, LPWSTR buffer, int size) {
        return GetDateFormatW(LOCALE_SYSTEM_DEFAULT, flags, &t, picture, buffer, size);
    };
    const auto time = [&](DWORD flags, const SYSTEMTIME& t, const char16_t* picture, LPWSTR buffer, int size) {
        return GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, flags, &t, picture, buffer, size);
    };
    const struct {
        const char* what;
        std::function<int()> call;
        DWORD error;
    } cases[] = {
        {"buffer too small", [&] { return date(0, kAfternoon, u"yyyy.MM.dd", small, 10); }, ERROR_INSUFFICIENT_BUFFER},
        {"negative size", [&] { return time(0, kAfternoon, u"hh", small, -1); }, ERROR_INVALID_PARAMETER},
        {"size without buffer", [&] { return time(0, kAfternoon, u"hh", nullptr, 5); }, ERROR_INVALID_PARAMETER},
        {"date flag with picture", [&] { return date(DATE_SHORTDATE, kAfternoon, u"d", small, 10); },
         ERROR_INVALID_FLAGS},
        {"both date forms", [&] { return date(DATE_SHORTDATE | DATE_LONGDATE, kAfternoon, nullptr, small, 10); },
         ERROR_INVALID_FLAGS},
        {"time flag", [&] { return time(1, kAfternoon, u"hh", small, 10); }, ERROR_INVALID_FLAGS},
        {"30 February", [&] { return date(0, badDay, u"d", small, 10); }, ERROR_INVALID_PARAMETER},
        {"hour 24", [&] { return time(0, badHour, u"hh", small, 10); }, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(DateTimeFormat, PinnedClockIsWhatGetSystemTimeReads) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&kAfternoon, &ft));
    pal::time::PinSystemClock((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    SYSTEMTIME now{};
    GetSystemTime(&now);
    FILETIME asFileTime{};
    GetSystemTimeAsFileTime(&asFileTime);
    pal::time::PinSystemClock(std::nullopt);
    EXPECT_EQ(U8(Date(now, u"yyyy.MM.dd")) + " " + U8(Time(now, u"HH:mm:ss")), "2026.12.16 13:05:09");
    EXPECT_EQ(now.wMilliseconds, 250);
    EXPECT_EQ(now.wDayOfWeek, 3);
    EXPECT_EQ(asFileTime.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(asFileTime.dwHighDateTime, ft.dwHighDateTime);

    // Released, the clock is the system's again.
    GetSystemTimeAsFileTime(&asFileTime);
    const std::int64_t unixSeconds =
        static_cast<std::int64_t>(
            ((static_cast<std::uint64_t>(asFileTime.dwHighDateTime) << 32) | asFileTime.dwLowDateTime) / 10000000ull) -
        11644473600ll;
    EXPECT_LE(std::abs(unixSeconds - static_cast<std::int64_t>(::time(nullptr))), 60);
}
