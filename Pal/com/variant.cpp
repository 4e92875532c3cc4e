#include "Pal/com/variant.h"

#include <cstring>

#include "Pal/com/safearray.h"

namespace pal {

UINT VariantElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1: return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL: return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR: return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE: return 8;
        case VT_BSTR: return sizeof(BSTR);
        case VT_UNKNOWN:
        case VT_DISPATCH: return sizeof(IUnknown*);
        case VT_VARIANT: return sizeof(VARIANT);
        default: return 0;
    }
}

namespace {

// Whether a VARIANT may carry this type tag.
bool IsValidVariantType(VARTYPE vt) {
    if (vt & VT_RESERVED) return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (vt & (VT_ARRAY | VT_BYREF)) {
        if ((vt & VT_ARRAY) && (vt & VT_BYREF)) return false;
        return VariantElementSize(base) != 0;
    }
    if (vt != base) return false;
    if (base == VT_EMPTY || base == VT_NULL) return true;
    return base != VT_VARIANT && VariantElementSize(base) != 0;
}

}  // namespace
}  // namespace pal

void VariantInit(VARIANT* value) {
    if (!value) return;
    value->vt = VT_EMPTY;
    value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
}

HRESULT VariantClear(VARIANT* value) {
    if (!value) return E_INVALIDARG;
    if (!pal::IsValidVariantType(value->vt)) return DISP_E_BADVARTYPE;
    if (value->vt & VT_ARRAY) {
        if (HRESULT hr = SafeArrayDestroy(value->parray); FAILED(hr)) return hr;
    } else if (!(value->vt & VT_BYREF)) {
        switch (value->vt) {
            case VT_BSTR: SysFreeString(value->bstrVal); break;
            case VT_UNKNOWN:
            case VT_DISPATCH:
                if (value->punkVal) value->punkVal->Release();
                break;
            default: break;
        }
    }
    value->vt = VT_EMPTY;
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source) {
    if (!dest || !source) return E_INVALIDARG;
    if (dest == source) return S_OK;
    if (!pal::IsValidVariantType(source->vt)) return DISP_E_BADVARTYPE;
    if (HRESULT hr = VariantClear(dest); FAILED(hr)) return hr;

    VARIANT copy;
    std::memcpy(&copy, source, sizeof copy);
    if (source->vt & VT_BYREF) {
        // The reference itself is copied.
    } else if (source->vt & VT_ARRAY) {
        copy.parray = nullptr;
        if (source->parray) {
            if (HRESULT hr = SafeArrayCopy(source->parray, &copy.parray); FAILED(hr)) return hr;
        }
    } else if (source->vt == VT_BSTR) {
        if (source->bstrVal) {
            copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
            if (!copy.bstrVal) return E_OUTOFMEMORY;
        }
    } else if (source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) {
        if (copy.punkVal) copy.punkVal->AddRef();
    }
    std::memcpy(dest, &copy, sizeof copy);
    return S_OK;
}
