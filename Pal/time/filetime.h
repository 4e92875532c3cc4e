#pragma once
// FILETIME and SYSTEMTIME conversions and the system time as a FILETIME.
#include "Pal/base/wintypes.h"

// The current UTC time: 100-nanosecond ticks since 1601-01-01 00:00:00 UTC.
void GetSystemTimeAsFileTime(LPFILETIME time);

// Breaks a FILETIME down into calendar fields (no time zone is applied).
// Fails with ERROR_INVALID_PARAMETER for tick counts of 2^63 or more.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);

// The inverse; wDayOfWeek is ignored. Fails with ERROR_INVALID_PARAMETER when a
// field is out of its range (year 1601 to 30827, a day that the month has ...).
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
