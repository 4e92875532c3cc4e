// The enumeration of all properties of a WMI object, each rendered as text by
// its CIM type: what configuration snapshots are built from.
#include <oleauto.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <locale>
#include <sstream>
#include <string_view>

#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_com.h"
#include "Basekit/win/wmi/wmi_object.h"

namespace impl::wmi {
namespace {

constexpr VARTYPE kTypeBits = 0x0FFF;

// What a VARIANT or an array element holds, read by its VARIANT type.
struct Element {
    VARTYPE vt = VT_EMPTY;
    std::uint64_t bits = 0;  // integers, sign-extended; VT_BOOL as a 16-bit integer
    float real32 = 0;
    double real64 = 0;
    BSTR text = nullptr;
    IUnknown* object = nullptr;
};

// How one CIM type is rendered.
struct CimRow {
    CIMTYPE type;
    const char* name;        // in the mismatch text of a single value
    const char* arrayName;   // of an array
    std::uint32_t accepted;  // VARIANT types besides VT_BSTR, one bit each
};

constexpr std::uint32_t Types(std::initializer_list<VARTYPE> types) {
    std::uint32_t bits = 0;
    for (VARTYPE vt : types) bits |= 1u << vt;
    return bits;
}

constexpr std::uint32_t kAnyInteger = Types({VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8});
constexpr std::uint32_t kInteger16Up = Types({VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8});
constexpr std::uint32_t kInteger32Up = Types({VT_I4, VT_UI4, VT_I8, VT_UI8});
constexpr std::uint32_t kInteger64 = Types({VT_I8, VT_UI8});

const CimRow kRows[] = {
    {CIM_SINT8, "CIM_SINT8", "CIM_SINT8 array", kAnyInteger},
    {CIM_UINT8, "CIM_UINT8", "CIM_UINT8 array", kAnyInteger},
    {CIM_SINT16, "CIM_SINT16", "CIM_SINT16 array", kInteger16Up},
    {CIM_UINT16, "CIM_UINT16 or CIM_CHAR16", "CIM_UINT16 array or CIM_CHAR16 array", kInteger16Up},
    {CIM_CHAR16, "CIM_UINT16 or CIM_CHAR16", "CIM_UINT16 array or CIM_CHAR16 array", kInteger16Up},
    {CIM_SINT32, "CIM_SINT32", "CIM_SINT32 array", kInteger32Up},
    {CIM_UINT32, "CIM_UINT32", "CIM_UINT32 array", kInteger32Up},
    {CIM_SINT64, "CIM_SINT64", "CIM_SINT64 array", kInteger64},
    {CIM_UINT64, "CIM_UINT64", "CIM_UINT64 array", kInteger64},
    {CIM_REAL32, "CIM_REAL32", "CIM_REAL32 array", Types({VT_R4})},
    {CIM_REAL64, "CIM_REAL64", "CIM_REAL64 array", Types({VT_R8})},
    {CIM_BOOLEAN, "CIM_BOOLEAN", "CIM_BOOLEAN array", Types({VT_I2, VT_BOOL, VT_UI2})},
    {CIM_STRING, "CIM_STRING or CIM_REFERENCE", "CIM_STRING array or CIM_REFERENCE array", 0},
    {CIM_REFERENCE, "CIM_STRING or CIM_REFERENCE", "CIM_STRING array or CIM_REFERENCE array", 0},
    {CIM_DATETIME, "CIM_DATETIME", "CIM_DATETIME array", 0},
    {CIM_OBJECT, "CIM_OBJECT", "CIM_OBJECT array", 0},  // any element: asked for IWbemClassObject
};

const CimRow* FindRow(CIMTYPE type) {
    for (const CimRow& row : kRows)
        if (row.type == type) return &row;
    return nullptr;
}

std::string Hex(HRESULT code) { return util::UInt32ToHex(static_cast<std::uint32_t>(code)); }

// Reads an element of type vt from storage of that type.
Element ReadElement(VARTYPE vt, const void* data) {
    Element e;
    e.vt = vt;
    auto load = [data](auto value) {
        std::memcpy(&value, data, sizeof value);
        return value;
    };
    switch (vt) {
        case VT_I1: e.bits = static_cast<std::uint64_t>(load(std::int8_t{})); break;
        case VT_UI1: e.bits = load(std::uint8_t{}); break;
        case VT_I2:
        case VT_BOOL: e.bits = static_cast<std::uint64_t>(load(std::int16_t{})); break;
        case VT_UI2: e.bits = load(std::uint16_t{}); break;
        case VT_I4: e.bits = static_cast<std::uint64_t>(load(std::int32_t{})); break;
        case VT_UI4: e.bits = load(std::uint32_t{}); break;
        case VT_I8: e.bits = static_cast<std::uint64_t>(load(std::int64_t{})); break;
        case VT_UI8: e.bits = load(std::uint64_t{}); break;
        case VT_R4: e.real32 = load(float{}); break;
        case VT_R8: e.real64 = load(double{}); break;
        case VT_BSTR: e.text = load(BSTR{}); break;
        case VT_UNKNOWN:
        case VT_DISPATCH: e.object = load(static_cast<IUnknown*>(nullptr)); break;
        default: break;
    }
    return e;
}

// The storage of one element of a VARIANT of type vt (without VT_ARRAY).
const void* ScalarStorage(const VARIANT& value) {
    switch (value.vt & kTypeBits) {
        case VT_BSTR: return &value.bstrVal;
        case VT_UNKNOWN:
        case VT_DISPATCH: return &value.punkVal;
        default: return &value.llVal;  // the numbers start the union
    }
}

template <class T>
std::u16string Decimal(T value) {
    const std::string text = util::ToString(value);
    return std::u16string(text.begin(), text.end());
}

std::u16string Real(double value, int precision) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(precision);
    out << value;
    const std::string text = out.str();
    return std::u16string(text.begin(), text.end());
}

std::u16string BstrString(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

// "__RELPATH" of an embedded object; empty when it has none.
std::u16string EmbeddedPath(IUnknown* unknown) {
    ATL::CComPtr<IWbemClassObject> object;
    const HRESULT hr = unknown ? unknown->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&object))
                               : E_POINTER;
    if (FAILED(hr) || !object)
        throw exc::runtime_exc_t("Failed to query {IWbemClassObject} interface: " +
                                 Hex(FAILED(hr) ? hr : E_NOINTERFACE));
    const ATL::CComVariant path = WbemTryGetValue(object, u"__RELPATH");
    return path.vt == VT_BSTR ? BstrString(path.bstrVal) : std::u16string();
}

// The text of one value of a CIM type.
std::u16string Render(const CimRow& row, const Element& e, bool inArray) {
    const bool accepted = e.vt == VT_BSTR || (e.vt < 32 && (row.accepted >> e.vt & 1u) != 0);
    if (row.type == CIM_OBJECT) return EmbeddedPath(e.vt == VT_UNKNOWN || e.vt == VT_DISPATCH ? e.object : nullptr);
    if (!accepted) {
        throw exc::runtime_exc_t("Unexpected VARIANT type = " + util::ToString(e.vt) + ", while parsing " +
                                 (inArray ? row.arrayName : row.name));
    }
    if (e.vt == VT_BSTR) {
        if (row.type != CIM_BOOLEAN) return BstrString(e.text);
        return util::StreamToUInt32(util::WideToUtf8(BstrString(e.text))) != 0 ? u"True" : u"False";
    }
    switch (row.type) {
        case CIM_SINT8: return Decimal(static_cast<std::int8_t>(e.bits));
        case CIM_UINT8: return Decimal(static_cast<std::uint8_t>(e.bits));
        case CIM_SINT16: return Decimal(static_cast<std::int16_t>(e.bits));
        case CIM_UINT16:
        case CIM_CHAR16: return Decimal(static_cast<std::uint16_t>(e.bits));
        case CIM_SINT32: return Decimal(static_cast<std::int32_t>(e.bits));
        case CIM_UINT32: return Decimal(static_cast<std::uint32_t>(e.bits));
        case CIM_SINT64: return Decimal(static_cast<std::int64_t>(e.bits));
        case CIM_UINT64: return Decimal(e.bits);
        case CIM_REAL32: return Real(e.real32, 6);
        case CIM_REAL64: return Real(e.real64, 14);
        case CIM_BOOLEAN: return static_cast<std::uint16_t>(e.bits) != 0 ? u"True" : u"False";
        default: return {};  // texts came as VT_BSTR above
    }
}

// Reads the elements of a SAFEARRAY in place, one at a time.
template <class T>
class safearray_reader {
public:
    explicit safearray_reader(SAFEARRAY* array) : array_(array) {
        if (!array_) return;
        LONG lower = 0;
        LONG upper = -1;
        HRESULT hr = SafeArrayGetLBound(array_, 1, &lower);
        if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(array_, 1, &upper);
        if (SUCCEEDED(hr)) hr = SafeArrayAccessData(array_, &data_);
        if (FAILED(hr)) ATL::AtlThrow(hr);
        count_ = upper >= lower ? static_cast<std::size_t>(upper - lower) + 1 : 0;
    }
    ~safearray_reader() {
        if (data_) SafeArrayUnaccessData(array_);
    }
    safearray_reader(const safearray_reader&) = delete;
    safearray_reader& operator=(const safearray_reader&) = delete;

    std::size_t size() const { return count_; }
    const void* get(std::size_t index) const {
        if (index >= count_) throw exc::runtime_exc_t("safearray_reader<T>::get(): Index out of range");
        return static_cast<const unsigned char*>(data_) + index * sizeof(T);
    }

private:
    SAFEARRAY* array_;
    void* data_ = nullptr;
    std::size_t count_ = 0;
};

template <class T>
void RenderArray(const CimRow& row, VARTYPE vt, SAFEARRAY* array, property_values_t& out) {
    safearray_reader<T> reader(array);
    out.reserve(out.size() + reader.size());
    for (std::size_t i = 0; i < reader.size(); ++i) out.push_back(Render(row, ReadElement(vt, reader.get(i)), true));
}

[[noreturn]] void ThrowUnknownType(CIMTYPE type) {
    throw exc::runtime_exc_t("Failed to parse CIMTYPE(" + Hex(type) + ")");
}

// Whether a value of the CIM type (without CIM_FLAG_ARRAY) reads as null.
bool IsNullValue(CIMTYPE cimType, const VARIANT& value, bool isArray) {
    if ((value.vt & kTypeBits) == VT_NULL) return true;
    if (!isArray && (cimType == CIM_EMPTY || cimType == CIM_ILLEGAL)) return true;
    return isArray && cimType == CIM_EMPTY;
}

// Appends the texts of a value that is not null.
void RenderValue(CIMTYPE cimType, const VARIANT& value, property_values_t& out, bool isArray) {
    const VARTYPE vt = value.vt & kTypeBits;
    const CimRow* row = FindRow(cimType);
    if (!row) ThrowUnknownType(cimType);
    if (!isArray) {
        out.push_back(Render(*row, ReadElement(vt, ScalarStorage(value)), false));
        return;
    }
    if (!(value.vt & VT_ARRAY)) {
        throw exc::runtime_exc_t("Unexpected VARIANT type = " + util::ToString(vt) + ", while parsing " +
                                 row->arrayName);
    }
    switch (vt) {
        case VT_I1:
        case VT_UI1: RenderArray<std::uint8_t>(*row, vt, value.parray, out); break;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL: RenderArray<std::uint16_t>(*row, vt, value.parray, out); break;
        case VT_I4:
        case VT_UI4:
        case VT_R4: RenderArray<std::uint32_t>(*row, vt, value.parray, out); break;
        case VT_I8:
        case VT_UI8:
        case VT_R8: RenderArray<std::uint64_t>(*row, vt, value.parray, out); break;
        case VT_BSTR: RenderArray<BSTR>(*row, vt, value.parray, out); break;
        case VT_UNKNOWN:
        case VT_DISPATCH: RenderArray<IUnknown*>(*row, vt, value.parray, out); break;
        default:
            throw exc::runtime_exc_t("Unexpected VARIANT type = " + util::ToString(vt) + ", while parsing " +
                                     row->arrayName);
    }
}

// One step of the property enumeration of the object: false when it is
// exhausted. cimType is given without CIM_FLAG_ARRAY.
bool NextProperty(IWbemClassObject* object, ATL::CComBSTR& name, ATL::CComVariant& value, CIMTYPE& cimType,
                  bool& isArray) {
    cimType = CIM_EMPTY;
    const HRESULT hr = object ? object->Next(0, &name, &value, &cimType, nullptr) : E_POINTER;
    if (hr == WBEM_S_NO_MORE_DATA) return false;
    if (hr != WBEM_S_NO_ERROR) throw exc::runtime_exc_t("Failed to get next property: WMI error code = " + Hex(hr));
    if (!name) throw exc::runtime_exc_t("Invalid handle value");
    isArray = (cimType & CIM_FLAG_ARRAY) != 0;
    cimType &= ~CIM_FLAG_ARRAY;
    return true;
}

std::u16string_view BstrView(BSTR s) { return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view(); }

}  // namespace

bool CManagmentObject::PropertyNext(std::u16string* name, property_values_t* values, bool* isNull, bool* isArray) {
    const char* missing = !name      ? "propertyName"
                          : !values  ? "propertyValue"
                          : !isNull  ? "isNull"
                          : !isArray ? "isArray"
                                     : nullptr;
    if (missing) {
        throw exc::runtime_exc_t(std::string("CManagmentObject::PropertyNext(): Incorrect parameter <") + missing +
                                 ": {null}>");
    }
    ATL::CComBSTR propertyName;
    ATL::CComVariant value;
    CIMTYPE cimType = CIM_EMPTY;
    bool array = false;
    if (!NextProperty(object_, propertyName, value, cimType, array)) return false;

    values->clear();
    *isArray = array;
    *name = BstrString(propertyName);
    *isNull = IsNullValue(cimType, value, array);
    if (!*isNull) RenderValue(cimType, value, *values, array);
    return true;
}

void CManagmentObject::EndPropertyEnumeration() {
    const HRESULT hr = object_ ? object_->EndEnumeration() : E_POINTER;
    if (hr != WBEM_S_NO_ERROR)
        throw exc::runtime_exc_t("Failed to end enumeration of properties: WMI error code = " + Hex(hr));
}

property_map_t CManagmentObject::GetAllProperties(bool skipNulls) {
    // The system properties ("__PATH" ...) are left out below: WMI need not make them.
    const HRESULT hr = object_ ? object_->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY) : E_POINTER;
    if (hr != WBEM_S_NO_ERROR)
        throw exc::runtime_exc_t("Failed to begin enumeration of properties: WMI error code = " + Hex(hr));
    property_map_t properties;
    try {
        // Each value is rendered straight into its entry.
        ATL::CComBSTR name;
        ATL::CComVariant value;
        CIMTYPE cimType = CIM_EMPTY;
        bool isArray = false;
        for (; NextProperty(object_, name, value, cimType, isArray); name.Empty(), value.Clear()) {
            const std::u16string_view key = BstrView(name);
            if (key.starts_with(u"__")) continue;
            const bool isNull = IsNullValue(cimType, value, isArray);
            if (isNull && skipNulls) continue;
            property_values_t& entry = properties.try_emplace(std::u16string(key)).first->second;
            entry.clear();
            if (isNull) {
                entry.push_back(isArray ? u"array:null" : u"scalar:null");
                continue;
            }
            if (!isArray) entry.reserve(2);
            entry.push_back(isArray ? u"array" : u"scalar");
            RenderValue(cimType, value, entry, isArray);
        }
    } catch (...) {
        try {
            EndPropertyEnumeration();
        } catch (...) {
            // the failure that stopped the enumeration is the one to report
        }
        throw;
    }
    EndPropertyEnumeration();
    return properties;
}

}  // namespace impl::wmi
