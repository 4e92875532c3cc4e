#pragma once
// Handles to processes and the pseudo handles of the calling process and thread.
#include "Pal/base/wintypes.h"

constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// A handle to a running process of the host. A process that does not exist
// fails with ERROR_INVALID_PARAMETER, one the caller may not reach with
// ERROR_ACCESS_DENIED.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
DWORD GetProcessId(HANDLE process);

// The image path of a process (only the main module: `module` must be null).
// An image under the host root is given as its Windows path, any other as the
// host's own path. A buffer that is too small receives the truncated path and
// its size is returned.
DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);

namespace pal {
// The process id behind a process handle (the pseudo handle included); 0 with
// ERROR_INVALID_HANDLE for anything else.
DWORD ProcessIdOfHandle(HANDLE process);
}  // namespace pal
