#pragma once
// New GUIDs.
#include "Pal/base/wintypes.h"

// A random (version 4) GUID. E_INVALIDARG for a null pointer.
HRESULT CoCreateGuid(GUID* guid);

// Memory that COM hands to callers and they free. CoTaskMemAlloc gives null
// when out of memory; CoTaskMemFree of null does nothing.
LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID memory);
