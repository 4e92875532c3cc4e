#pragma once
// The per-thread last Win32 error.
//
// Only the exported Windows functions set it, once per call: the functions
// inside the platform layer return their error code and leave the last error
// alone, so that a failure on the way cannot overwrite the code that the
// caller sees, and nothing has to save and restore it.
#include "Pal/base/wintypes.h"

DWORD GetLastError();
void SetLastError(DWORD code);

namespace pal {

// How an exported function fails: sets the last error and returns the
// function's failure value, FALSE unless another is given.
//     if (!buffer) return pal::Fail(ERROR_INVALID_PARAMETER);
//     if (DWORD e = Open(name, object)) return pal::Fail(e, nullptr);
inline BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

template <class T>
T Fail(DWORD code, T failure) {
    SetLastError(code);
    return failure;
}

}  // namespace pal
