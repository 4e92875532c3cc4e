#include <gtest/gtest.h>

#include <optional>

#include <windows.h>

#include "Pal/time/systime.h"

namespace {

TEST(DateTimeFormat, NarrowTimePicturesAndThePinnedLocalClock) {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = 18;
    t.wHour = 14;
    t.wMinute = 5;
    t.wSecond = 9;
    pal::time::PinLocalClock(t);
    SYSTEMTIME local{};
    GetLocalTime(&local);
    EXPECT_EQ(local.wHour, 14);
    char text[32] = {};
    EXPECT_EQ(GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, 0, &local, "hh:mm:ss tt", text, 32), 12);
    EXPECT_STREQ(text, "02:05:09 PM");
    EXPECT_EQ(GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, 0, nullptr, "HH'h'mm", text, 32), 6) << "the local clock";
    EXPECT_STREQ(text, "14h05");
    EXPECT_EQ(GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, 0, &local, "hh:mm:ss tt", nullptr, 0), 12);
    EXPECT_EQ(GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, 0, &local, "hh:mm:ss tt", text, 11), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    pal::time::PinLocalClock(std::nullopt);
}

}  // namespace
