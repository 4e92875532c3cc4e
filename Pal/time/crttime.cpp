#include "Pal/time/crttime.h"

#include <errno.h>
#include <string.h>
#include <time.h>

namespace {
// What a failed breakdown leaves: every field -1, as on Windows.
void Poison(std::tm* out) {
    ::memset(out, 0xff, sizeof(*out));
    out->tm_gmtoff = 0;
    out->tm_zone = nullptr;
}

constexpr std::time_t kMaxTime = 32535244799;  // 3000-12-31 23:59:59 UTC
constexpr std::time_t kMinLocal = -12 * 3600;  // the earliest local time of any zone, as UTC
constexpr std::time_t kMaxLocal = 13 * 3600;
}  // namespace

errno_t gmtime_s(std::tm* out, const std::time_t* time) {
    if (!out) return EINVAL;
    Poison(out);
    if (!time || *time < kMinLocal || *time > kMaxTime + kMaxLocal) return EINVAL;
    if (!::gmtime_r(time, out)) return errno ? errno : EINVAL;
    return 0;
}

errno_t localtime_s(std::tm* out, const std::time_t* time) {
    if (!out) return EINVAL;
    Poison(out);
    if (!time || *time < 0 || *time > kMaxTime) return EINVAL;
    if (!::localtime_r(time, out)) return errno ? errno : EINVAL;
    return 0;
}
