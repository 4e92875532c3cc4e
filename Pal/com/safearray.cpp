#include "Pal/com/safearray.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The descriptor is preceded by a 16-byte prefix whose last four bytes hold the
// element type, where Windows keeps it.
constexpr std::size_t kPrefix = 16;

std::size_t DescriptorSize(UINT dims) {
    return offsetof(SAFEARRAY, rgsabound) + static_cast<std::size_t>(dims) * sizeof(SAFEARRAYBOUND);
}

VARTYPE StoredType(const SAFEARRAY* psa) {
    DWORD vt;
    std::memcpy(&vt, reinterpret_cast<const unsigned char*>(psa) - sizeof vt, sizeof vt);
    return static_cast<VARTYPE>(vt);
}

USHORT FeaturesOf(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR: return FADF_HAVEVARTYPE | FADF_BSTR;
        case VT_UNKNOWN: return FADF_HAVEVARTYPE | FADF_UNKNOWN;
        case VT_DISPATCH: return FADF_HAVEVARTYPE | FADF_DISPATCH;
        case VT_VARIANT: return FADF_HAVEVARTYPE | FADF_VARIANT;
        default: return FADF_HAVEVARTYPE;
    }
}

// Element count of all dimensions; false on overflow of a 32-bit byte size.
bool TotalElements(const SAFEARRAY* psa, std::size_t& total) {
    total = 1;
    for (UINT i = 0; i < psa->cDims; ++i) {
        total *= psa->rgsabound[i].cElements;
        if (total > std::numeric_limits<ULONG>::max()) return false;
    }
    return total * psa->cbElements <= std::numeric_limits<ULONG>::max();
}

SAFEARRAY* Allocate(VARTYPE vt, UINT dims) {
    const UINT size = pal::VariantElementSize(vt);
    if (size == 0 || dims == 0 || dims > 0xFFFF) return nullptr;
    auto* block = static_cast<unsigned char*>(std::calloc(1, kPrefix + DescriptorSize(dims)));
    if (!block) return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
    const DWORD stored = vt;
    std::memcpy(block + kPrefix - sizeof stored, &stored, sizeof stored);
    psa->cDims = static_cast<USHORT>(dims);
    psa->fFeatures = FeaturesOf(vt);
    psa->cbElements = size;
    return psa;
}

void FreeDescriptor(SAFEARRAY* psa) { std::free(reinterpret_cast<unsigned char*>(psa) - kPrefix); }

bool AllocateData(SAFEARRAY* psa) {
    std::size_t total;
    if (!TotalElements(psa, total)) return false;
    psa->pvData = std::calloc(total == 0 ? 1 : total, psa->cbElements);
    return psa->pvData != nullptr;
}

void ReleaseElements(SAFEARRAY* psa) {
    std::size_t total;
    if (!psa->pvData || !TotalElements(psa, total)) return;
    auto* data = static_cast<unsigned char*>(psa->pvData);
    for (std::size_t i = 0; i < total; ++i) {
        void* cell = data + i * psa->cbElements;
        if (psa->fFeatures & FADF_BSTR) {
            BSTR s;
            std::memcpy(&s, cell, sizeof s);
            SysFreeString(s);
        } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            IUnknown* p;
            std::memcpy(&p, cell, sizeof p);
            if (p) p->Release();
        } else if (psa->fFeatures & FADF_VARIANT) {
            VariantClear(static_cast<VARIANT*>(cell));
        }
    }
}

// The address of an element, or null when an index lies outside its bounds.
// Indices come in the order of the dimensions' numbers; the first varies fastest.
void* Cell(SAFEARRAY* psa, const LONG* indices) {
    std::size_t offset = 0, stride = 1;
    for (UINT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
        const std::int64_t rel = static_cast<std::int64_t>(indices[d]) - b.lLbound;
        if (rel < 0 || rel >= static_cast<std::int64_t>(b.cElements)) return nullptr;
        offset += static_cast<std::size_t>(rel) * stride;
        stride *= b.cElements;
    }
    return static_cast<unsigned char*>(psa->pvData) + offset * psa->cbElements;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (!rgsabound) return nullptr;
    SAFEARRAY* psa = Allocate(vt, cDims);
    if (!psa) return nullptr;
    for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
    if (!AllocateData(psa)) {
        FreeDescriptor(psa);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    ReleaseElements(psa);
    std::free(psa->pvData);
    FreeDescriptor(psa);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa) return S_OK;
    SAFEARRAY* copy = Allocate(StoredType(psa), psa->cDims);
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
    if (!AllocateData(copy)) {
        FreeDescriptor(copy);
        return E_OUTOFMEMORY;
    }
    std::size_t total;
    TotalElements(psa, total);
    auto* from = static_cast<unsigned char*>(psa->pvData);
    auto* to = static_cast<unsigned char*>(copy->pvData);
    HRESULT hr = S_OK;
    for (std::size_t i = 0; i < total && SUCCEEDED(hr); ++i) {
        void* src = from + i * psa->cbElements;
        void* dst = to + i * psa->cbElements;
        if (psa->fFeatures & FADF_BSTR) {
            BSTR s;
            std::memcpy(&s, src, sizeof s);
            if (s) {
                BSTR c = SysAllocStringLen(s, SysStringLen(s));
                if (!c) hr = E_OUTOFMEMORY;
                std::memcpy(dst, &c, sizeof c);
            }
        } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            IUnknown* p;
            std::memcpy(&p, src, sizeof p);
            if (p) p->AddRef();
            std::memcpy(dst, &p, sizeof p);
        } else if (psa->fFeatures & FADF_VARIANT) {
            VariantInit(static_cast<VARIANT*>(dst));
            hr = VariantCopy(static_cast<VARIANT*>(dst), static_cast<const VARIANT*>(src));
        } else {
            std::memcpy(dst, src, psa->cbElements);
        }
    }
    if (FAILED(hr)) {
        SafeArrayDestroy(copy);
        return hr;
    }
    *ppsaOut = copy;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    *pvt = StoredType(psa);
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0xFFFF) return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    if (HRESULT hr = SafeArrayLock(psa); FAILED(hr)) return hr;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices || !pv) return E_INVALIDARG;
    void* cell = Cell(psa, rgIndices);
    if (!cell) return DISP_E_BADINDEX;
    if (psa->fFeatures & FADF_BSTR) {
        BSTR s;
        std::memcpy(&s, cell, sizeof s);
        BSTR c = nullptr;
        if (s && !(c = SysAllocStringLen(s, SysStringLen(s)))) return E_OUTOFMEMORY;
        std::memcpy(pv, &c, sizeof c);
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* p;
        std::memcpy(&p, cell, sizeof p);
        if (p) p->AddRef();
        std::memcpy(pv, &p, sizeof p);
    } else if (psa->fFeatures & FADF_VARIANT) {
        VariantInit(static_cast<VARIANT*>(pv));
        return VariantCopy(static_cast<VARIANT*>(pv), static_cast<const VARIANT*>(cell));
    } else {
        std::memcpy(pv, cell, psa->cbElements);
    }
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices) return E_INVALIDARG;
    void* cell = Cell(psa, rgIndices);
    if (!cell) return DISP_E_BADINDEX;
    if (psa->fFeatures & FADF_BSTR) {
        auto s = static_cast<BSTR>(pv);
        BSTR c = nullptr;
        if (s && !(c = SysAllocStringLen(s, SysStringLen(s)))) return E_OUTOFMEMORY;
        BSTR old;
        std::memcpy(&old, cell, sizeof old);
        SysFreeString(old);
        std::memcpy(cell, &c, sizeof c);
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        auto* p = static_cast<IUnknown*>(pv);
        if (p) p->AddRef();
        IUnknown* old;
        std::memcpy(&old, cell, sizeof old);
        if (old) old->Release();
        std::memcpy(cell, &p, sizeof p);
    } else {
        if (!pv) return E_INVALIDARG;
        if (psa->fFeatures & FADF_VARIANT)
            return VariantCopy(static_cast<VARIANT*>(cell), static_cast<const VARIANT*>(pv));
        std::memcpy(cell, pv, psa->cbElements);
    }
    return S_OK;
}
