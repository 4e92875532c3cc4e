#pragma once
// VARIANT: the typed value of automation and WMI, and the functions that
// initialise, clear and copy it. A VARIANT owns what it holds: a BSTR, a
// reference on an interface, a SAFEARRAY; VariantClear releases it.
#include "Pal/base/winerror.h"
#include "Pal/base/wintypes.h"
#include "Pal/com/oleauto.h"
#include "Pal/com/unknwn.h"

using VARTYPE = unsigned short;
using VARIANT_BOOL = short;
using SCODE = LONG;
using FLOAT = float;
using DOUBLE = double;
using DATE = double;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : unsigned short {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAY;
using LPSAFEARRAY = SAFEARRAY*;

union CY {
    struct {
        ULONG Lo;
        LONG Hi;
    } s;
    LONGLONG int64;
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        SAFEARRAY* parray;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        PVOID byref;
        // The two words of a record value; they give the union its Windows size.
        struct {
            PVOID pvRecord;
            PVOID pRecInfo;
        } brecVal;
    };
};
static_assert(sizeof(VARIANT) == 24);
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

// The accessor macros of the Windows headers.
#define V_VT(X) ((X)->vt)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_I2(X) ((X)->iVal)
#define V_I4(X) ((X)->lVal)
#define V_I8(X) ((X)->llVal)
#define V_UI1(X) ((X)->bVal)
#define V_UI2(X) ((X)->uiVal)
#define V_UI4(X) ((X)->ulVal)
#define V_UI8(X) ((X)->ullVal)
#define V_R4(X) ((X)->fltVal)
#define V_R8(X) ((X)->dblVal)
#define V_BOOL(X) ((X)->boolVal)
#define V_BSTR(X) ((X)->bstrVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_ARRAY(X) ((X)->parray)

// Sets VT_EMPTY; whatever the VARIANT held is not released.
void VariantInit(VARIANT* value);
// Releases the content and leaves VT_EMPTY. E_INVALIDARG for null,
// DISP_E_BADVARTYPE for a type that a VARIANT cannot hold (the VARIANT is
// left as it was), DISP_E_ARRAYISLOCKED for an array with open access.
HRESULT VariantClear(VARIANT* value);
// Clears dest, then makes it a deep copy of source: BSTRs and arrays are
// copied, interfaces referenced. A reference (VT_BYREF) is copied as the
// pointer. E_OUTOFMEMORY when an allocation fails.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);

namespace pal {

// The size of one element of a type in a SAFEARRAY or VARIANT, 0 for a type
// that has no fixed element form (VT_EMPTY, VT_NULL, VT_DECIMAL, modifiers).
UINT VariantElementSize(VARTYPE vt);

}  // namespace pal
