#pragma once
// Creating COM objects by class identifier. The classes this system creates are
// registered by the platform layer's facilities that implement them.
#include "Pal/base/winerror.h"
#include "Pal/base/wintypes.h"
#include "Pal/com/unknwn.h"

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_ALL = 0x17,
};

// A new object of the class, asked for the interface iid. E_POINTER for a null
// out pointer; CO_E_NOTINITIALIZED on a thread that cannot use COM;
// CLASS_E_NOAGGREGATION with an outer object; REGDB_E_CLASSNOTREG for a class
// not registered for any of the contexts asked; E_NOINTERFACE when the object
// lacks the interface.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID iid, LPVOID* object);

namespace pal {

// Makes a new object and queries it for iid (the reference goes to *object).
using ComClassCreator = HRESULT (*)(REFIID iid, void** object);
// Registers the creator of a class for the contexts it serves. A class
// registered again is replaced.
void RegisterComClass(REFCLSID clsid, DWORD contexts, ComClassCreator creator);

}  // namespace pal
