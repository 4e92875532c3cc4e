#pragma once
// The high-resolution performance counter.
#include "Pal/base/wintypes.h"

// Counts of the monotonic clock; never fails.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
// Counts per second: 10,000,000 (100-ns counts), as on current Windows.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
