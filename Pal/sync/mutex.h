#pragma once
// Mutexes: owned by one thread at a time and recursive for their owner; a name
// makes a mutex visible to every process of the host (the named-object rules
// of events apply). A mutex whose owner thread has ended without releasing it
// is taken over by the next wait, which returns WAIT_ABANDONED (for
// WaitForMultipleObjects WAIT_ABANDONED_0 + the index) instead of WAIT_OBJECT_0.
#include "Pal/base/wintypes.h"
#include "minwinbase.h"

constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
// Fails with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);
