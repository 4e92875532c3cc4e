#pragma once
// The C runtime's reentrant time breakdowns in their Windows form: the caller
// supplies the calendar structure and gets an error number back. They keep the
// Windows range limits of a 64-bit time value.
#include <ctime>

using errno_t = int;

// UTC breakdown of -43200 (1969-12-31 12:00:00) to 32535291599 (3001-01-01
// 20:59:59); outside that, every field is set to -1 and EINVAL returned.
errno_t gmtime_s(std::tm* out, const std::time_t* time);

// Local breakdown of 0 to 32535244799 (3000-12-31 23:59:59 UTC); outside that,
// every field is set to -1 and EINVAL returned.
errno_t localtime_s(std::tm* out, const std::time_t* time);
