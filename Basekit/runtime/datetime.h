#pragma once
// CDateTime: a point in time as whole seconds since 1970-01-01 00:00:00 UTC and
// nanoseconds; FILETIME helpers.
#include <cstdint>
#include <string>

#include <windows.h>

#include "Basekit/runtime/runtime_exc.h"

class CDateTime {
public:
    // The calendar range of a valid time: 1969-12-31 12:00:00 to 3001-01-01 20:59:59 UTC.
    static constexpr std::int64_t kMinSeconds = -43200;
    static constexpr std::int64_t kMaxSeconds = 32535291599;

    CDateTime() = default;
    explicit CDateTime(std::int64_t seconds) : seconds_(seconds) {}
    // Throws MakeNanosecondsLimitError for 1,000,000,000 nanoseconds or more.
    CDateTime(std::int64_t seconds, std::uint32_t nanoseconds);

    // 100-nanosecond ticks since 1601 to seconds since 1970 and nanoseconds.
    static CDateTime FromFileTime(const FILETIME& time);
    // As FromFileTime, moved by the machine's current UTC offset; an invalid
    // time becomes the offset alone.
    static CDateTime FromFileTimeToLocal(const FILETIME& time);

    std::int64_t Seconds() const { return seconds_; }
    std::uint32_t Nanoseconds() const { return nanoseconds_; }

    // Not 0 and within the calendar range.
    bool IsValid() const;

    // "%Y-%m-%d %H:%M:%S" of the time as UTC.
    std::string ToString() const;
    // strftime of the time as UTC; the nanoseconds are not shown. Throws the
    // calendar-time error outside the range and "Can't convert DateTime to
    // string with format [format]." for an empty or over-long (255) result.
    std::string ToString(const std::string& format) const;
    // The same for the local time of the machine.
    std::string ToLocalString(const std::string& format) const;

    // The machine's current offset from UTC in hours, daylight saving included.
    static double GetUtcOffsetHours();

    static exc::runtime_exc_t MakeCalendarTimeError(std::int64_t seconds);
    static exc::runtime_exc_t MakeLocalTimeError(std::int64_t seconds, int error);
    static exc::runtime_exc_t MakeNanosecondsLimitError(std::int64_t seconds, std::uint32_t nanoseconds);

private:
    std::int64_t seconds_ = 0;
    std::uint32_t nanoseconds_ = 0;
};

namespace util {

// "day/month/year hh:mm:ss" of the FILETIME as stored (no time zone applied);
// day, month and year without leading zeros. All fields 0 when the FILETIME
// cannot be broken down.
std::string FileTimeToText(const FILETIME& time);

// The current UTC time.
FILETIME NowAsFileTime();

}  // namespace util
