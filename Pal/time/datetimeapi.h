#pragma once
// Dates and times as text, by the Windows pictures: letters of the picture
// stand for fields, text between single quotes ('' for a quote) and every
// other character is copied.
//
//   date: d dd (day), ddd dddd (day name), M MM (month), MMM MMMM (month name),
//         y (year in the century), yy (two digits), yyyy (the whole year)
//   time: h hh (12-hour clock), H HH (24-hour clock), m mm, s ss, t tt (A or AM, P or PM)
//
// One letter writes the number without a leading zero, two letters with one.
// Every locale formats as English (United States). Both functions return the
// characters written, NUL included; with a size of 0 the characters needed.
// They fail with 0: ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_FLAGS (any flag of
// the time, a flag of the date with a picture given) or ERROR_INVALID_PARAMETER (a negative size, no buffer for
// a size, an impossible date or time).
#include "Pal/base/wintypes.h"

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr DWORD DATE_SHORTDATE = 0x00000001;
constexpr DWORD DATE_LONGDATE = 0x00000002;

// A null date is today's local date; a null picture is the locale's short
// date ("M/d/yyyy") or, with DATE_LONGDATE, its long date ("dddd, MMMM d, yyyy").
int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR buffer, int size);
// A null time is the current local time; a null picture is the locale's
// time ("h:mm:ss tt"). Only the time fields of `time` are read.
int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer, int size);
// The same with a picture and a result in the ANSI code page.
int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR format, LPSTR buffer, int size);
