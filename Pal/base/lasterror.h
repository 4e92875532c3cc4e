#pragma once
// The per-thread last Win32 error.
#include "Pal/base/wintypes.h"

DWORD GetLastError();
void SetLastError(DWORD code);
