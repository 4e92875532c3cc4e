#pragma once
// Identifiers of the calling process and thread.
#include "Pal/base/wintypes.h"

// The calling thread's identifier: unique among the live threads of the system,
// the same value for the thread's whole life.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
