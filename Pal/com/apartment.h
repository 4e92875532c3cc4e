#pragma once
// The calling thread's COM apartment: entering and leaving it. Each thread
// keeps its own record (apartment kind and entry count).
#include "Pal/base/wintypes.h"

enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

// S_OK on the first entry, S_FALSE on a further entry into the same kind,
// RPC_E_CHANGED_MODE (nothing counted) when the thread is in the other kind.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitialize(LPVOID reserved);
// Leaves one entry; the last one leaves the apartment. Nothing happens on a thread outside COM.
void CoUninitialize();

namespace pal {

enum class Apartment { None, MultiThreaded, SingleThreaded };
Apartment CurrentApartment();
// Whether the calling thread may make COM calls: it is in an apartment, or
// another thread of the process holds the multithreaded apartment open.
bool CanUseCom();

// Test seam: while set to a failing HRESULT, every CoInitializeEx of the
// process fails with it and enters nothing; S_OK clears it.
void SetCoInitializeFailure(HRESULT hr);

}  // namespace pal
