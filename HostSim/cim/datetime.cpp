/*
 * Renders time points and durations as fixed-width CIM datetime texts. Both functions split a
 * microsecond count into whole seconds and a fraction, print the digits into a stack buffer and
 * widen the result to UTF-16.
 */
#include "HostSim/cim/datetime.h"

#include <cstdio>
#include <ctime>

#include "HostSim/cim/text.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim::cim {

std::u16string CimDateTime(std::chrono::system_clock::time_point t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    // The remainder is negative for times before 1970: -1 us becomes second -1 with fraction
    // 999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%06ld+000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return pal::textcodec::Utf8ToUtf16(buf, pal::textcodec::BadInput::Replace).text;
}

std::u16string CimInterval(std::chrono::microseconds d) {
    long long us = d.count() < 0 ? 0 : d.count();
    long long secs = us / 1000000;
    char buf[80];
    // Days wrap at eight digits; 90061000005 us prints as 00000001010101.000005:000.
    std::snprintf(buf, sizeof buf, "%08lld%02lld%02lld%02lld.%06lld:000", secs / 86400 % 100000000, secs / 3600 % 24,
                  secs / 60 % 60, secs % 60, us % 1000000);
    return pal::textcodec::Utf8ToUtf16(buf, pal::textcodec::BadInput::Replace).text;
}

}  // namespace hostsim::cim
