#pragma once
// Wall-clock and tick-count queries.
#include <cstdint>
#include <optional>

#include "Pal/base/wintypes.h"

// The current UTC time, with milliseconds.
void GetSystemTime(LPSYSTEMTIME time);

// The current local time, with milliseconds.
void GetLocalTime(LPSYSTEMTIME time);
// Milliseconds since the system started; the 32-bit form wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

namespace pal::time {
// Test seam: pins the UTC clock that GetSystemTime and GetSystemTimeAsFileTime
// read to a FILETIME count (100 ns since 1601-01-01); none restores the system clock.
void PinSystemClock(std::optional<std::uint64_t> fileTimeTicks);
// Test seam: pins what GetLocalTime reads; none restores the system's local time.
void PinLocalClock(std::optional<SYSTEMTIME> localTime);
}  // namespace pal::time
