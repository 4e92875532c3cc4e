#pragma once
// The COM helper classes of the wrapper library: a counted interface pointer,
// an owned BSTR and an owned VARIANT. Allocation failures throw
// ATL::CAtlException with the HRESULT.
#include <cassert>
#include <cstring>
#include <memory>
#include <utility>

#include "Pal/base/winerror.h"
#include "Pal/base/wintypes.h"
#include "Pal/com/atlexcept.h"
#include "Pal/com/oleauto.h"
#include "Pal/com/safearray.h"
#include "Pal/com/unknwn.h"
#include "Pal/com/variant.h"

namespace ATL {

// Holds one reference on an interface: taking a pointer adds a reference,
// letting go of it releases one.
template <class T>
class CComPtr {
public:
    CComPtr() noexcept = default;
    CComPtr(T* lp) noexcept : p(lp) {
        if (p) p->AddRef();
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
    ~CComPtr() {
        if (p) p->Release();
    }

    CComPtr& operator=(T* lp) noexcept {
        if (lp) lp->AddRef();
        T* old = p;
        p = lp;
        if (old) old->Release();
        return *this;
    }
    CComPtr& operator=(const CComPtr& other) noexcept { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept {
        if (this != std::addressof(other)) {
            T* old = p;
            p = other.p;
            other.p = nullptr;
            if (old) old->Release();
        }
        return *this;
    }

    operator T*() const noexcept { return p; }
    T& operator*() const noexcept { return *p; }
    T* operator->() const noexcept { return p; }
    // For out-parameters: the pointer must be empty, as the reference written
    // there is taken over.
    T** operator&() noexcept {
        assert(p == nullptr);
        return &p;
    }
    bool operator!() const noexcept { return p == nullptr; }

    // Releases the reference and empties the pointer.
    void Release() noexcept {
        if (T* t = p) {
            p = nullptr;
            t->Release();
        }
    }
    // Takes over a reference without adding one.
    void Attach(T* lp) noexcept {
        T* old = p;
        p = lp;
        if (old) old->Release();
    }
    // Hands the reference to the caller and empties the pointer.
    T* Detach() noexcept {
        T* t = p;
        p = nullptr;
        return t;
    }
    HRESULT CopyTo(T** target) const noexcept {
        if (!target) return E_POINTER;
        *target = p;
        if (p) p->AddRef();
        return S_OK;
    }
    // Queries the object for another interface into an empty pointer.
    template <class Q>
    HRESULT QueryInterface(REFIID iid, Q** target) const noexcept {
        if (!target) return E_POINTER;
        if (!p) return E_POINTER;
        return p->QueryInterface(iid, reinterpret_cast<void**>(target));
    }

    T* p = nullptr;
};

// Owns one BSTR.
class CComBSTR {
public:
    CComBSTR() noexcept = default;
    CComBSTR(LPCOLESTR text) : m_str(SysAllocString(text)) {
        if (text && !m_str) AtlThrow(E_OUTOFMEMORY);
    }
    // The first length characters of text (zeroed when text is null); an
    // empty length gives a null BSTR.
    CComBSTR(int length, LPCOLESTR text) {
        if (length < 0) AtlThrow(E_INVALIDARG);
        if (length == 0) return;
        m_str = SysAllocStringLen(text, static_cast<UINT>(length));
        if (!m_str) AtlThrow(E_OUTOFMEMORY);
    }
    CComBSTR(const CComBSTR& other) : m_str(other.Copy()) {
        if (other.m_str && !m_str) AtlThrow(E_OUTOFMEMORY);
    }
    CComBSTR(CComBSTR&& other) noexcept : m_str(other.m_str) { other.m_str = nullptr; }
    ~CComBSTR() { SysFreeString(m_str); }

    CComBSTR& operator=(const CComBSTR& other) {
        if (this != std::addressof(other)) {
            BSTR copy = other.Copy();
            if (other.m_str && !copy) AtlThrow(E_OUTOFMEMORY);
            SysFreeString(m_str);
            m_str = copy;
        }
        return *this;
    }
    CComBSTR& operator=(CComBSTR&& other) noexcept {
        if (this != std::addressof(other)) {
            SysFreeString(m_str);
            m_str = other.m_str;
            other.m_str = nullptr;
        }
        return *this;
    }
    CComBSTR& operator=(LPCOLESTR text) {
        BSTR copy = SysAllocString(text);
        if (text && !copy) AtlThrow(E_OUTOFMEMORY);
        SysFreeString(m_str);
        m_str = copy;
        return *this;
    }

    operator BSTR() const noexcept { return m_str; }
    // For out-parameters: the BSTR must be empty.
    BSTR* operator&() noexcept {
        assert(m_str == nullptr);
        return &m_str;
    }
    bool operator!() const noexcept { return m_str == nullptr; }

    unsigned int Length() const noexcept { return SysStringLen(m_str); }
    // A new BSTR with the same characters (null for null or when memory runs out).
    BSTR Copy() const noexcept { return m_str ? SysAllocStringLen(m_str, SysStringLen(m_str)) : nullptr; }
    HRESULT CopyTo(BSTR* target) const noexcept {
        if (!target) return E_POINTER;
        *target = Copy();
        return (m_str && !*target) ? E_OUTOFMEMORY : S_OK;
    }
    void Attach(BSTR text) noexcept {
        if (text != m_str) {
            SysFreeString(m_str);
            m_str = text;
        }
    }
    BSTR Detach() noexcept {
        BSTR t = m_str;
        m_str = nullptr;
        return t;
    }
    void Empty() noexcept {
        SysFreeString(m_str);
        m_str = nullptr;
    }

    BSTR m_str = nullptr;
};

// A VARIANT that clears itself. Copies are deep (VariantCopy); a failed copy
// or allocation leaves VT_ERROR with the code and throws it.
class CComVariant : public VARIANT {
public:
    CComVariant() noexcept { VariantInit(this); }
    ~CComVariant() { VariantClear(this); }

    CComVariant(const VARIANT& source) {
        VariantInit(this);
        InternalCopy(&source);
    }
    CComVariant(const CComVariant& source) : VARIANT() {
        VariantInit(this);
        InternalCopy(&source);
    }
    // Takes over the content; the source is left VT_EMPTY.
    CComVariant(CComVariant&& source) noexcept : VARIANT() {
        std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&source), sizeof(VARIANT));
        source.vt = VT_EMPTY;
    }
    CComVariant(LPCOLESTR text) {
        VariantInit(this);
        *this = text;
    }
    CComVariant(bool value) noexcept {
        VariantInit(this);
        vt = VT_BOOL;
        boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    }
    CComVariant(int value, VARTYPE type = VT_I4) {
        VariantInit(this);
        if (type != VT_I4 && type != VT_INT) Fail(E_INVALIDARG);
        vt = type;
        intVal = value;
    }
    CComVariant(unsigned int value, VARTYPE type = VT_UI4) {
        VariantInit(this);
        if (type != VT_UI4 && type != VT_UINT) Fail(E_INVALIDARG);
        vt = type;
        uintVal = value;
    }
    CComVariant(BYTE value) noexcept {
        VariantInit(this);
        vt = VT_UI1;
        bVal = value;
    }
    CComVariant(short value) noexcept {
        VariantInit(this);
        vt = VT_I2;
        iVal = value;
    }
    CComVariant(unsigned short value) noexcept {
        VariantInit(this);
        vt = VT_UI2;
        uiVal = value;
    }
    CComVariant(LONGLONG value) noexcept {
        VariantInit(this);
        vt = VT_I8;
        llVal = value;
    }
    CComVariant(ULONGLONG value) noexcept {
        VariantInit(this);
        vt = VT_UI8;
        ullVal = value;
    }
    CComVariant(float value) noexcept {
        VariantInit(this);
        vt = VT_R4;
        fltVal = value;
    }
    CComVariant(double value) noexcept {
        VariantInit(this);
        vt = VT_R8;
        dblVal = value;
    }
    // Takes a reference on the object.
    CComVariant(IUnknown* object) noexcept {
        VariantInit(this);
        vt = VT_UNKNOWN;
        punkVal = object;
        if (object) object->AddRef();
    }
    // A copy of the array, typed VT_ARRAY with its element type.
    CComVariant(const SAFEARRAY* array) {
        VariantInit(this);
        VARTYPE elementType = VT_EMPTY;
        auto* psa = const_cast<SAFEARRAY*>(array);
        if (!psa || FAILED(SafeArrayGetVartype(psa, &elementType))) Fail(E_INVALIDARG);
        SAFEARRAY* copy = nullptr;
        if (HRESULT hr = SafeArrayCopy(psa, &copy); FAILED(hr)) Fail(hr);
        vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
        parray = copy;
    }

    CComVariant& operator=(const CComVariant& source) {
        if (this != &source) InternalCopy(&source);
        return *this;
    }
    CComVariant& operator=(CComVariant&& source) {
        if (this != &source) {
            ClearOrThrow();
            std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&source), sizeof(VARIANT));
            source.vt = VT_EMPTY;
        }
        return *this;
    }
    CComVariant& operator=(const VARIANT& source) {
        if (static_cast<const VARIANT*>(this) != &source) InternalCopy(&source);
        return *this;
    }
    CComVariant& operator=(LPCOLESTR text) {
        ClearOrThrow();
        vt = VT_BSTR;
        bstrVal = SysAllocString(text);
        if (text && !bstrVal) Fail(E_OUTOFMEMORY);
        return *this;
    }

    HRESULT Clear() noexcept { return VariantClear(this); }
    HRESULT Copy(const VARIANT* source) noexcept { return VariantCopy(this, source); }
    // Takes over the content of source, which is left VT_EMPTY.
    HRESULT Attach(VARIANT* source) noexcept {
        if (!source) return E_INVALIDARG;
        if (HRESULT hr = Clear(); FAILED(hr)) return hr;
        std::memcpy(static_cast<VARIANT*>(this), source, sizeof(VARIANT));
        source->vt = VT_EMPTY;
        return S_OK;
    }
    // Moves the content into target (cleared first); this is left VT_EMPTY.
    HRESULT Detach(VARIANT* target) noexcept {
        if (!target) return E_POINTER;
        if (HRESULT hr = VariantClear(target); FAILED(hr)) return hr;
        std::memcpy(target, static_cast<VARIANT*>(this), sizeof(VARIANT));
        vt = VT_EMPTY;
        return S_OK;
    }

private:
    void InternalCopy(const VARIANT* source) {
        if (HRESULT hr = Copy(source); FAILED(hr)) Fail(hr);
    }
    void ClearOrThrow() {
        if (HRESULT hr = Clear(); FAILED(hr)) AtlThrow(hr);
    }
    [[noreturn]] void Fail(HRESULT hr) {
        VariantClear(this);
        vt = VT_ERROR;
        scode = hr;
        AtlThrow(hr);
    }
};

}  // namespace ATL
