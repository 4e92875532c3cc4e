#pragma once
// Wall-clock and tick-count queries.
#include "Pal/base/wintypes.h"

// The current local time, with milliseconds.
void GetLocalTime(LPSYSTEMTIME time);
// Milliseconds since the system started; the 32-bit form wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
