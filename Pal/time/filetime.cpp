#include "Pal/time/filetime.h"

#include <time.h>

#include <atomic>

#include "Pal/time/systime.h"

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000000ull;
constexpr std::uint64_t kTicksPerDay = kTicksPerSecond * 86400ull;
// Days from 0000-03-01 (proleptic Gregorian) to 1601-01-01: the epoch of the
// day count below.
constexpr std::int64_t kDaysTo1601 = 719468 - 134774;

// Days since 1601-01-01 of a civil date, by counting years from March.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = y / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - kDaysTo1601;
}

void CivilFromDays(std::int64_t days1601, std::int64_t& y, unsigned& m, unsigned& d) {
    const std::int64_t z = days1601 + kDaysTo1601;
    const std::int64_t era = z / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// The pinned clock plus one, 0 when the system clock runs.
std::atomic<std::uint64_t> g_pinned{0};

std::uint64_t SystemClockTicks() {
    if (const std::uint64_t pinned = g_pinned.load(std::memory_order_acquire)) return pinned - 1;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
    return (static_cast<std::uint64_t>(now.tv_sec) + 11644473600ull) * kTicksPerSecond +
           static_cast<std::uint64_t>(now.tv_nsec) / 100u;
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

void GetSystemTimeAsFileTime(LPFILETIME out) {
    if (!out) return;
    const std::uint64_t ticks = SystemClockTicks();
    out->dwLowDateTime = static_cast<DWORD>(ticks);
    out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
    if (!fileTime || !systemTime) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    const std::uint64_t ticks = (static_cast<std::uint64_t>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
    if (ticks >> 63) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    const std::int64_t days = static_cast<std::int64_t>(ticks / kTicksPerDay);
    const std::uint64_t inDay = ticks % kTicksPerDay;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    systemTime->wYear = static_cast<WORD>(y);
    systemTime->wMonth = static_cast<WORD>(m);
    systemTime->wDay = static_cast<WORD>(d);
    // 1601-01-01 was a Monday.
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    const std::uint64_t secs = inDay / kTicksPerSecond;
    systemTime->wHour = static_cast<WORD>(secs / 3600);
    systemTime->wMinute = static_cast<WORD>(secs / 60 % 60);
    systemTime->wSecond = static_cast<WORD>(secs % 60);
    systemTime->wMilliseconds = static_cast<WORD>(inDay % kTicksPerSecond / 10000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME fileTime) {
    if (!st || !fileTime || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
        st->wSecond > 59 || st->wMilliseconds > 999) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    const std::int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay);
    const std::uint64_t ticks = static_cast<std::uint64_t>(days) * kTicksPerDay +
                                (st->wHour * 3600ull + st->wMinute * 60ull + st->wSecond) * kTicksPerSecond +
                                st->wMilliseconds * 10000ull;
    fileTime->dwLowDateTime = static_cast<DWORD>(ticks);
    fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return TRUE;
}

void GetSystemTime(LPSYSTEMTIME out) {
    if (!out) return;
    const std::uint64_t ticks = SystemClockTicks();
    const FILETIME now{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    FileTimeToSystemTime(&now, out);
}

namespace pal::time {

void PinSystemClock(std::optional<std::uint64_t> fileTimeTicks) {
    g_pinned.store(fileTimeTicks ? *fileTimeTicks + 1 : 0, std::memory_order_release);
}

}  // namespace pal::time
