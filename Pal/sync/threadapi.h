#pragma once
// Threads started through the Win32 call, their waitable handles and exit
// codes, thread descriptions and the debugger test.
#include "Pal/base/wintypes.h"
#include "minwinbase.h"

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID parameter);
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;

// Starts `start(parameter)` on a new thread. The handle is signalled when the
// thread has ended; CREATE_SUSPENDED is not offered (ERROR_INVALID_PARAMETER).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId);
// The bounds of the calling thread's stack: from the lowest address it may
// grow down to (above its guard pages) to the address above its first frame.
void GetCurrentThreadStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit);
// STILL_ACTIVE while the thread runs, then the start routine's result.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetThreadId(HANDLE thread);

// Names the thread for debuggers and system tools; only the calling thread
// (GetCurrentThread or its own handle) can be named here. The system keeps the
// first 15 bytes of the UTF-8 name. Also offered by kernel32.dll by name.
HRESULT SetThreadDescription(HANDLE thread, PCWSTR description);

// Whether a debugger (a tracer) is attached to the process.
BOOL IsDebuggerPresent();
