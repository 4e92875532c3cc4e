#include "Pal/time/datetimeapi.h"

#include <string>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/time/filetime.h"
#include "Pal/time/systime.h"

namespace {

const char16_t* const kDayNames[] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                     u"Thursday", u"Friday", u"Saturday"};
const char16_t* const kMonthNames[] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                                       u"July",    u"August",   u"September", u"October", u"November", u"December"};

enum class Kind { Date, Time };

void AppendNumber(std::u16string& out, unsigned value, bool twoDigits) {
    if (twoDigits && value < 10) out += u'0';
    for (char c : std::to_string(value)) out += static_cast<char16_t>(c);
}

// Expands the picture's fields of one kind; the letters of the other kind are copied.
std::u16string Expand(Kind kind, const SYSTEMTIME& t, const char16_t* picture) {
    std::u16string out;
    for (const char16_t* p = picture; *p;) {
        const char16_t c = *p;
        if (c == u'\'') {
            ++p;
            for (; *p; ++p) {
                if (*p != u'\'') {
                    out += *p;
                } else if (p[1] == u'\'') {
                    out += u'\'';
                    ++p;
                } else {
                    ++p;
                    break;
                }
            }
            continue;
        }
        std::size_t n = 1;
        while (p[n] == c) ++n;
        const bool field = kind == Kind::Date ? (c == u'd' || c == u'M' || c == u'y')
                                              : (c == u'h' || c == u'H' || c == u'm' || c == u's' || c == u't');
        if (!field) {
            out.append(p, n);
            p += n;
            continue;
        }
        p += n;
        const bool two = n >= 2;
        switch (c) {
            case u'd':
                if (n <= 2)
                    AppendNumber(out, t.wDay, two);
                else {
                    const std::u16string name = kDayNames[t.wDayOfWeek % 7];
                    out += n == 3 ? name.substr(0, 3) : name;
                }
                break;
            case u'M':
                if (n <= 2)
                    AppendNumber(out, t.wMonth, two);
                else {
                    const std::u16string name = kMonthNames[t.wMonth - 1];
                    out += n == 3 ? name.substr(0, 3) : name;
                }
                break;
            case u'y':
                if (n <= 2)
                    AppendNumber(out, t.wYear % 100u, two);
                else
                    AppendNumber(out, t.wYear, false);
                break;
            case u'h': AppendNumber(out, t.wHour % 12 == 0 ? 12u : t.wHour % 12u, two); break;
            case u'H': AppendNumber(out, t.wHour, two); break;
            case u'm': AppendNumber(out, t.wMinute, two); break;
            case u's': AppendNumber(out, t.wSecond, two); break;
            default:  // 't'
                out += t.wHour < 12 ? u'A' : u'P';
                if (two) out += u'M';
                break;
        }
    }
    return out;
}

// The characters the text takes with its terminator in `needed`, and unless
// `size` is 0 (the size query) the text copied into `buffer`. 0, or
// ERROR_INSUFFICIENT_BUFFER.
[[nodiscard]] DWORD Deliver(const std::u16string& text, LPWSTR buffer, int size, int& needed) {
    needed = static_cast<int>(text.size()) + 1;
    if (size == 0) return ERROR_SUCCESS;
    if (size < needed) return ERROR_INSUFFICIENT_BUFFER;
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return ERROR_SUCCESS;
}

bool ArgumentsOk(LPWSTR buffer, int size) { return size >= 0 && (size == 0 || buffer); }

}  // namespace

int GetDateFormatW(LCID, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR buffer, int size) {
    if (!ArgumentsOk(buffer, size)) return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    const DWORD offered = format ? 0 : DATE_SHORTDATE | DATE_LONGDATE;
    if ((flags & ~offered) != 0 || flags == (DATE_SHORTDATE | DATE_LONGDATE)) return pal::Fail(ERROR_INVALID_FLAGS, 0);
    SYSTEMTIME t{};
    if (date) {
        // The day of the week is worked out from the date, as Windows does.
        SYSTEMTIME day = *date;
        day.wHour = day.wMinute = day.wSecond = day.wMilliseconds = 0;
        FILETIME ft{};
        if (!SystemTimeToFileTime(&day, &ft) || !FileTimeToSystemTime(&ft, &t))
            return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    } else {
        GetLocalTime(&t);
    }
    const char16_t* picture = format ? format : (flags & DATE_LONGDATE) ? u"dddd, MMMM d, yyyy" : u"M/d/yyyy";
    int needed = 0;
    if (DWORD e = Deliver(Expand(Kind::Date, t, picture), buffer, size, needed)) return pal::Fail(e, 0);
    return needed;
}

int GetTimeFormatW(LCID, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer, int size) {
    if (!ArgumentsOk(buffer, size)) return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    if (flags != 0) return pal::Fail(ERROR_INVALID_FLAGS, 0);
    SYSTEMTIME t{};
    if (time) {
        if (time->wHour > 23 || time->wMinute > 59 || time->wSecond > 59 || time->wMilliseconds > 999)
            return pal::Fail(ERROR_INVALID_PARAMETER, 0);
        t = *time;
    } else {
        GetLocalTime(&t);
    }
    int needed = 0;
    if (DWORD e = Deliver(Expand(Kind::Time, t, format ? format : u"h:mm:ss tt"), buffer, size, needed))
        return pal::Fail(e, 0);
    return needed;
}
