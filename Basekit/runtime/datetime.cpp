/*
 * Converts FILETIME ticks to seconds since 1970 and turns those seconds into UTC or local text.
 * The text functions break the seconds down with the C runtime and share FormatTm for the strftime
 * step. The Make...Error functions only build an exception; their callers throw it.
 * FromFileTimeToLocal bakes the present UTC offset into the stored seconds, so its result should
 * be printed with ToString, because ToLocalString would apply an offset again.
 */
#include "Basekit/runtime/datetime.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;

std::string FormatTm(const std::tm& tm, const std::string& format) {
    char buffer[256];
    // strftime returns 0 both when the result and its terminator do not fit and when the result is
    // empty, so an empty format ends in the throw below as well.
    const std::size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
    if (n == 0) throw exc::runtime_exc_t("Can't convert DateTime to string with format [%1].", format);
    return std::string(buffer, n);
}

}  // namespace

CDateTime::CDateTime(std::int64_t seconds, std::uint32_t nanoseconds) : seconds_(seconds), nanoseconds_(nanoseconds) {
    if (nanoseconds >= 1000000000u) throw MakeNanosecondsLimitError(seconds, nanoseconds);
}

CDateTime CDateTime::FromFileTime(const FILETIME& time) {
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    const std::uint64_t ticks = static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    // The remainder is at most 9,999,999 ticks, which gives 999,999,900 nanoseconds and stays
    // below the constructor's limit. Times before 1970 get negative seconds while the nanoseconds
    // still count forward.
    return CDateTime(static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970,
                     static_cast<std::uint32_t>(ticks % kTicksPerSecond * 100));
}

CDateTime CDateTime::FromFileTimeToLocal(const FILETIME& time) {
    CDateTime t = FromFileTime(time);
    // Only the seconds of an invalid time are replaced by 0; its nanoseconds stay in the result.
    const double s = t.IsValid() ? static_cast<double>(t.seconds_) : 0.0;
    t.seconds_ = static_cast<std::int64_t>(std::trunc(GetUtcOffsetHours() * 3600.0 + s));
    return t;
}

bool CDateTime::IsValid() const { return seconds_ != 0 && seconds_ >= kMinSeconds && seconds_ <= kMaxSeconds; }

std::string CDateTime::ToString() const { return ToString("%Y-%m-%d %H:%M:%S"); }

std::string CDateTime::ToString(const std::string& format) const {
    const std::time_t t = static_cast<std::time_t>(seconds_);
    std::tm tm{};
    if (gmtime_s(&tm, &t) != 0) throw MakeCalendarTimeError(seconds_);
    return FormatTm(tm, format);
}

std::string CDateTime::ToLocalString(const std::string& format) const {
    const std::time_t t = static_cast<std::time_t>(seconds_);
    std::tm tm{};
    if (const errno_t err = localtime_s(&tm, &t)) throw MakeLocalTimeError(seconds_, err);
    return FormatTm(tm, format);
}

double CDateTime::GetUtcOffsetHours() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_s(&utc, &now) != 0) throw MakeCalendarTimeError(now);
    // With the flag at 0, mktime reads the UTC fields as local standard time, so the result
    // differs from now by the standard offset.
    utc.tm_isdst = 0;
    const std::time_t asStandardLocal = std::mktime(&utc);

    std::tm local{};
    if (const errno_t err = localtime_s(&local, &now)) throw MakeLocalTimeError(now, err);
    const bool daylight = local.tm_isdst > 0;
    const std::time_t asLocal = std::mktime(&local);

    // At UTC-5 with daylight saving on, asLocal equals now and asStandardLocal is now plus 5
    // hours: -5 + 1 gives -4. Daylight saving is taken to be one hour.
    return static_cast<double>(asLocal - asStandardLocal) / 3600.0 + (daylight ? 1.0 : 0.0);
}

exc::runtime_exc_t CDateTime::MakeCalendarTimeError(std::int64_t seconds) {
    return exc::runtime_exc_t(util::FormatKeepError("Failed to convert DateTime to calendar time. Time: {}", seconds));
}

exc::runtime_exc_t CDateTime::MakeLocalTimeError(std::int64_t seconds, int error) {
    return exc::runtime_exc_t(
        util::FormatKeepError("Failed to convert DateTime to local time. Time: {}, error code: {}", seconds, error));
}

exc::runtime_exc_t CDateTime::MakeNanosecondsLimitError(std::int64_t seconds, std::uint32_t nanoseconds) {
    return exc::runtime_exc_t(util::FormatKeepError(
        "Unable to create CDateTime object: nanoseconds limit exceeded. UtcTime: [{}], nanoseconds: [{}]", seconds,
        nanoseconds));
}

namespace util {

std::string FileTimeToText(const FILETIME& time) {
    SYSTEMTIME st{};
    // A failed breakdown resets all fields, so the text becomes "0/0/0 00:00:00".
    if (!FileTimeToSystemTime(&time, &st)) st = SYSTEMTIME{};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%u/%u/%u %02u:%02u:%02u", st.wDay, st.wMonth, st.wYear, st.wHour, st.wMinute,
                  st.wSecond);
    return buffer;
}

FILETIME NowAsFileTime() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return now;
}

}  // namespace util
