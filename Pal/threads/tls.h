#pragma once
// Thread-local storage slots: one pointer-sized value per thread and slot, zero
// in every thread when the slot is allocated.
#include "Pal/base/wintypes.h"

constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

// Returns TLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS when no slot is left.
DWORD TlsAlloc();
BOOL TlsFree(DWORD index);
// Clears the last error on success, so a null value can be told from a failure.
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);
