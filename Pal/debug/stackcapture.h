#pragma once
// Call stacks of the calling thread and the modules that code addresses lie in.
#include "Pal/base/wintypes.h"

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// The return addresses of the calling thread's frames, innermost first; the
// first one is in the caller of this function. Skips `framesToSkip` frames and
// stores at most `framesToCapture`. Returns the number stored; *backTraceHash,
// when given, receives the sum of the addresses.
USHORT RtlCaptureStackBackTrace(ULONG framesToSkip, ULONG framesToCapture, PVOID* backTrace, ULONG* backTraceHash);

// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `moduleName` is an address and
// the module that holds it is returned: the program itself (the handle of
// GetModuleHandleW(nullptr)) or a shared library by its load address. An
// address in no module fails with ERROR_MOD_NOT_FOUND. Without that flag the
// name is looked up as by GetModuleHandleW.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

namespace pal {
// The module handle of the image that this code is linked into (what
// &__ImageBase names on Windows).
HMODULE CurrentImageBase();
}  // namespace pal
