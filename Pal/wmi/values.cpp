#include <cstring>
#include <string>
#include <type_traits>

#include "HostSim/cim/object.h"
#include "Pal/wmi/objects.h"

namespace pal::wmi {
namespace {

using hostsim::cim::CimType;
using hostsim::cim::Scalar;
using hostsim::cim::Value;

std::int64_t AsInt(const Scalar& s) {
    return std::visit(
        [](const auto& v) -> std::int64_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                          std::is_same_v<T, bool>)
                return static_cast<std::int64_t>(v);
            else if constexpr (std::is_same_v<T, double>)
                return static_cast<std::int64_t>(v);
            else
                return 0;
        },
        s);
}

std::u16string DecimalText(const Scalar& s, CimType type) {
    std::string digits;
    if (const auto* u = std::get_if<std::uint64_t>(&s))
        digits = std::to_string(*u);
    else if (type == CimType::UInt64)
        digits = std::to_string(static_cast<std::uint64_t>(AsInt(s)));
    else
        digits = std::to_string(AsInt(s));
    return std::u16string(digits.begin(), digits.end());
}

VARTYPE ElementType(CimType type) {
    switch (type) {
        case CimType::SInt8:
        case CimType::Char16: return VT_I2;
        case CimType::UInt8: return VT_UI1;
        case CimType::SInt16:
        case CimType::UInt16:
        case CimType::SInt32:
        case CimType::UInt32: return VT_I4;
        case CimType::Real32: return VT_R4;
        case CimType::Real64: return VT_R8;
        case CimType::Boolean: return VT_BOOL;
        case CimType::Object: return VT_UNKNOWN;
        case CimType::Empty: return VT_NULL;
        default:  // 64-bit integers, texts, datetimes, references
            return VT_BSTR;
    }
}

// One element in its VARIANT form; out is overwritten.
HRESULT ScalarToVariant(const Scalar& s, CimType type, VARIANT* out) {
    VariantInit(out);
    switch (ElementType(type)) {
        case VT_I2:
            out->vt = VT_I2;
            out->iVal = static_cast<SHORT>(AsInt(s));
            return S_OK;
        case VT_UI1:
            out->vt = VT_UI1;
            out->bVal = static_cast<BYTE>(AsInt(s));
            return S_OK;
        case VT_I4:
            out->vt = VT_I4;
            out->lVal = static_cast<LONG>(static_cast<std::uint32_t>(AsInt(s)));
            return S_OK;
        case VT_R4:
            out->vt = VT_R4;
            out->fltVal = static_cast<float>(std::get<double>(s));
            return S_OK;
        case VT_R8:
            out->vt = VT_R8;
            out->dblVal = std::get<double>(s);
            return S_OK;
        case VT_BOOL:
            out->vt = VT_BOOL;
            out->boolVal = std::get<bool>(s) ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        case VT_UNKNOWN: {
            const auto& embedded = std::get<hostsim::cim::ObjectPtr>(s);
            out->vt = VT_UNKNOWN;
            out->punkVal = embedded ? ClassObject::Create(embedded->Clone()) : nullptr;
            return S_OK;
        }
        case VT_NULL: out->vt = VT_NULL; return S_OK;
        default: {
            BSTR b = (type == CimType::SInt64 || type == CimType::UInt64) ? MakeBstr(DecimalText(s, type))
                                                                          : MakeBstr(std::get<std::u16string>(s));
            if (!b) return E_OUTOFMEMORY;
            out->vt = VT_BSTR;
            out->bstrVal = b;
            return S_OK;
        }
    }
}

// Copies an element of a VARIANT's kind into an array cell.
void StoreCell(void* cell, const VARIANT& v) {
    switch (v.vt) {
        case VT_I2: std::memcpy(cell, &v.iVal, sizeof v.iVal); break;
        case VT_UI1: std::memcpy(cell, &v.bVal, sizeof v.bVal); break;
        case VT_I4: std::memcpy(cell, &v.lVal, sizeof v.lVal); break;
        case VT_R4: std::memcpy(cell, &v.fltVal, sizeof v.fltVal); break;
        case VT_R8: std::memcpy(cell, &v.dblVal, sizeof v.dblVal); break;
        case VT_BOOL: std::memcpy(cell, &v.boolVal, sizeof v.boolVal); break;
        case VT_BSTR: std::memcpy(cell, &v.bstrVal, sizeof v.bstrVal); break;
        case VT_UNKNOWN: std::memcpy(cell, &v.punkVal, sizeof v.punkVal); break;
        default: break;
    }
}

CimType ScalarTypeOf(VARTYPE vt) {
    switch (vt) {
        case VT_I1: return CimType::SInt8;
        case VT_I2: return CimType::SInt16;
        case VT_I4:
        case VT_INT:
        case VT_ERROR: return CimType::SInt32;
        case VT_I8: return CimType::SInt64;
        case VT_UI1: return CimType::UInt8;
        case VT_UI2: return CimType::UInt16;
        case VT_UI4:
        case VT_UINT: return CimType::UInt32;
        case VT_UI8: return CimType::UInt64;
        case VT_R4: return CimType::Real32;
        case VT_R8: return CimType::Real64;
        case VT_BOOL: return CimType::Boolean;
        case VT_BSTR: return CimType::String;
        case VT_UNKNOWN: return CimType::Object;
        default: return CimType::Empty;
    }
}

HRESULT EmbeddedOf(IUnknown* unknown, Scalar& out) {
    if (!unknown) return WBEM_E_TYPE_MISMATCH;
    ClassObject* object = ClassObject::From(unknown);
    if (!object) return WBEM_E_TYPE_MISMATCH;
    out = object->Snapshot();
    return S_OK;
}

// One element read from memory holding a value of type vt.
HRESULT CellToScalar(const void* cell, VARTYPE vt, Scalar& out) {
    auto read = [cell](auto sample) {
        decltype(sample) v;
        std::memcpy(&v, cell, sizeof v);
        return v;
    };
    switch (vt) {
        case VT_I1: out = static_cast<std::int64_t>(read(static_cast<signed char>(0))); return S_OK;
        case VT_I2: out = static_cast<std::int64_t>(read(SHORT{})); return S_OK;
        case VT_I4:
        case VT_INT:
        case VT_ERROR: out = static_cast<std::int64_t>(read(LONG{})); return S_OK;
        case VT_I8: out = static_cast<std::int64_t>(read(LONGLONG{})); return S_OK;
        case VT_UI1: out = static_cast<std::uint64_t>(read(BYTE{})); return S_OK;
        case VT_UI2: out = static_cast<std::uint64_t>(read(USHORT{})); return S_OK;
        case VT_UI4:
        case VT_UINT: out = static_cast<std::uint64_t>(read(ULONG{})); return S_OK;
        case VT_UI8: out = static_cast<std::uint64_t>(read(ULONGLONG{})); return S_OK;
        case VT_R4: out = static_cast<double>(read(FLOAT{})); return S_OK;
        case VT_R8: out = read(DOUBLE{}); return S_OK;
        case VT_BOOL: out = read(VARIANT_BOOL{}) != VARIANT_FALSE; return S_OK;
        case VT_BSTR: out = std::u16string(BstrView(read(BSTR{}))); return S_OK;
        case VT_UNKNOWN: return EmbeddedOf(read(static_cast<IUnknown*>(nullptr)), out);
        default: return WBEM_E_TYPE_MISMATCH;
    }
}

Value MakeScalarValue(CimType type, Scalar s) {
    switch (type) {
        case CimType::SInt8:
        case CimType::SInt16:
        case CimType::SInt32:
        case CimType::SInt64: return Value::Signed(type, std::get<std::int64_t>(s));
        case CimType::UInt8:
        case CimType::UInt16:
        case CimType::UInt32:
        case CimType::UInt64: return Value::Unsigned(type, std::get<std::uint64_t>(s));
        case CimType::Real32:
        case CimType::Real64: return Value::Real(type, std::get<double>(s));
        case CimType::Boolean: return Value::Boolean(std::get<bool>(s));
        case CimType::Object: return Value::Embedded(std::get<hostsim::cim::ObjectPtr>(s));
        default: return Value::Text(std::move(std::get<std::u16string>(s)));
    }
}

}  // namespace

BSTR MakeBstr(std::u16string_view text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

HRESULT ToVariant(const Value& value, VARIANT* out) {
    if (!out) return WBEM_E_INVALID_PARAMETER;
    VariantInit(out);
    if (value.IsNull()) {
        out->vt = VT_NULL;
        return S_OK;
    }
    if (!value.IsArray()) return ScalarToVariant(value.Get(), value.Type(), out);

    const VARTYPE elementType = ElementType(value.Type());
    if (elementType == VT_NULL) {
        out->vt = VT_NULL;
        return S_OK;
    }
    const auto& elements = value.Elements();
    SAFEARRAY* psa = SafeArrayCreateVector(elementType, 0, static_cast<ULONG>(elements.size()));
    if (!psa) return E_OUTOFMEMORY;
    void* data = nullptr;
    SafeArrayAccessData(psa, &data);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        VARIANT element;
        if (HRESULT hr = ScalarToVariant(elements[i], value.Type(), &element); FAILED(hr)) {
            SafeArrayUnaccessData(psa);
            SafeArrayDestroy(psa);
            return hr;
        }
        // The array takes over the element's BSTR or reference.
        StoreCell(static_cast<unsigned char*>(data) + i * psa->cbElements, element);
    }
    SafeArrayUnaccessData(psa);
    out->vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
    out->parray = psa;
    return S_OK;
}

HRESULT FromVariant(const VARIANT& in, Value& out) {
    if (in.vt == VT_EMPTY || in.vt == VT_NULL) {
        out = Value::Null();
        return S_OK;
    }
    if (in.vt & VT_BYREF) return WBEM_E_TYPE_MISMATCH;
    if (!(in.vt & VT_ARRAY)) {
        const CimType type = ScalarTypeOf(in.vt);
        if (type == CimType::Empty) return WBEM_E_TYPE_MISMATCH;
        Scalar s;
        if (HRESULT hr = CellToScalar(&in.llVal, in.vt, s); FAILED(hr)) return hr;
        out = MakeScalarValue(type, std::move(s));
        return S_OK;
    }
    const VARTYPE elementType = in.vt & VT_TYPEMASK;
    const CimType type = ScalarTypeOf(elementType);
    if (type == CimType::Empty) return WBEM_E_TYPE_MISMATCH;
    SAFEARRAY* psa = in.parray;
    if (!psa) {
        out = Value::Null(type, true);
        return S_OK;
    }
    if (SafeArrayGetDim(psa) != 1 || psa->cbElements != VariantElementSize(elementType)) return WBEM_E_TYPE_MISMATCH;
    std::vector<Scalar> elements;
    elements.reserve(psa->rgsabound[0].cElements);
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &data))) return WBEM_E_INVALID_PARAMETER;
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < psa->rgsabound[0].cElements && SUCCEEDED(hr); ++i) {
        Scalar s;
        hr = CellToScalar(static_cast<const unsigned char*>(data) + static_cast<std::size_t>(i) * psa->cbElements,
                          elementType, s);
        if (SUCCEEDED(hr)) elements.push_back(std::move(s));
    }
    SafeArrayUnaccessData(psa);
    if (FAILED(hr)) return hr;
    out = Value::Array(type, std::move(elements));
    return S_OK;
}

}  // namespace pal::wmi
