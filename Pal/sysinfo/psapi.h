#pragma once
// Memory counters of a process (psapi.dll).
#include "Pal/base/wintypes.h"

struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};
struct PROCESS_MEMORY_COUNTERS_EX {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
    SIZE_T PrivateUsage;
};
using PPROCESS_MEMORY_COUNTERS = PROCESS_MEMORY_COUNTERS*;
using PPROCESS_MEMORY_COUNTERS_EX = PROCESS_MEMORY_COUNTERS_EX*;

// Counters of the calling process (its pseudo handle, or any handle to it). `cb` is the size of the caller's structure:
// the basic or the extended one (ERROR_INSUFFICIENT_BUFFER when smaller). Other processes give ERROR_ACCESS_DENIED.
// Also offered by name in psapi.dll
// ("GetProcessMemoryInfo") and kernel32.dll ("K32GetProcessMemoryInfo").
BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb);
