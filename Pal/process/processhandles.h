#pragma once
// Processes: handles to them, starting them with a Windows command line, their
// ends and exit codes, and handle duplication and inheritance.
//
// A process handle is waitable (WaitForSingleObject ends when the process has
// ended). Exit codes: a process that exits gives its exit status (the system
// keeps 8 bits of it); one that a signal ends gives the Windows status of the
// matching exception (SIGSEGV 0xC0000005, SIGILL 0xC000001D, SIGFPE 0xC0000094,
// SIGBUS 0xC0000006, SIGABRT 3); one ended through TerminateProcess of this
// process gives the code passed there. The exit code of a process that this
// process did not start and that is no child of it cannot be learnt here and
// reads as 0 once it has ended.
//
// Inheritance: handles to processes created inheritable (DuplicateHandle,
// OpenProcess or the process attributes of CreateProcessW) reach a child
// started with bInheritHandles under the same value, as on Windows. A child
// that receives a handle to its parent may read the parent's memory and
// trace it (the parent allows the child to trace it).
#include "Pal/base/wintypes.h"
#include "Pal/sync/threadapi.h"
#include "minwinbase.h"
#include "winnt.h"

constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_CREATE_THREAD = 0x0002;
constexpr DWORD PROCESS_VM_OPERATION = 0x0008;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_VM_WRITE = 0x0020;
constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
constexpr DWORD PROCESS_CREATE_PROCESS = 0x0080;
constexpr DWORD PROCESS_SET_INFORMATION = 0x0200;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_SUSPEND_RESUME = 0x0800;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

// DuplicateHandle options.
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

// Creation flags of CreateProcessW that are accepted (console and window
// choices have no meaning here and are ignored).
constexpr DWORD DEBUG_PROCESS = 0x00000001;
constexpr DWORD DEBUG_ONLY_THIS_PROCESS = 0x00000002;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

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

// Starts a program. The image is `applicationName`, or else the first argument
// of the command line; a Windows path (mapped into the host root) or the
// host's own absolute path of an existing file, as GetModuleFileNameW gives
// it; when the name ends in ".exe" and no such file exists, the name without
// it. The command line is split with the CommandLineToArgvW rules into the
// program's arguments. A null environment passes this process's Windows
// environment on; a given one (UTF-16 with CREATE_UNICODE_ENVIRONMENT) becomes
// the child's Windows environment. Standard handles of the start-up
// information are not taken over; CREATE_SUSPENDED and the debug flags fail
// with ERROR_INVALID_PARAMETER. Errors: ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND for a missing image, ERROR_BAD_EXE_FORMAT for a file
// that is no program, ERROR_ACCESS_DENIED, ERROR_DIRECTORY for a current
// directory that is no folder.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// The ANSI form of CreateProcessW, with its rules: the application name, the
// writable command line, the current directory and an environment block
// without CREATE_UNICODE_ENVIRONMENT are texts of the ANSI code page, which is
// UTF-8. Text that is no UTF-8 fails with ERROR_NO_UNICODE_TRANSLATION, as it
// would reach the child as something else.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// STILL_ACTIVE while the process runs, then its exit code (see above).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// Ends a process (the calling one included) with the exit code. Needs
// PROCESS_TERMINATE; a process that has already ended fails with
// ERROR_ACCESS_DENIED, as on Windows.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// Ends the calling process with the exit code after the usual clean-up of the
// run-time library.
[[noreturn]] void ExitProcess(UINT exitCode);

// Only within the calling process (source and target process are the current
// process). A process handle or the pseudo handle of the current process gives
// a new process handle, inheritable on request; any other object is shared
// under a new handle.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, HANDLE* targetHandle,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);

// Whether a process runs as a 32-bit program on this 64-bit system.
BOOL IsWow64Process(HANDLE process, BOOL* wow64Process);

namespace pal {
// The process id behind a process handle (the pseudo handle included); 0 for
// anything else.
DWORD ProcessIdOfHandle(HANDLE process);
}  // namespace pal
