#pragma once
// New GUIDs.
#include "Pal/base/wintypes.h"

// A random (version 4) GUID. E_INVALIDARG for a null pointer.
HRESULT CoCreateGuid(GUID* guid);
