/*
 * Gives typed access to the properties of one WMI object. The getters fetch a VARIANT through
 * GetValue, check its type and convert it, and ThrowUnexpectedType reports a type they do not
 * accept. The setters build a VARIANT and give it to SetValue, which stores a copy and frees the
 * original. Either way, a wrapper without an object fails with E_POINTER. Nested objects and
 * method in-parameters come back as further wrappers on the same log section.
 */
#include "Basekit/win/wmi/wmi_object.h"

#include <oleauto.h>

#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_com.h"

namespace impl::wmi {
namespace {

// Takes the length from the BSTR itself, so embedded null characters are kept, and a null BSTR
// reads as empty text. The view points into the BSTR and is valid only while the VARIANT that owns
// it lives.
std::u16string_view BstrText(BSTR s) { return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view(); }

// A VT_BSTR of the text (the empty text too is a BSTR), for SetValue.
VARIANT MakeTextVariant(std::u16string_view text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // An empty view may have a null data pointer, so the literal stands in for it. The allocated
    // string belongs to the returned VARIANT, which the setters pass to SetValue to be freed.
    v.bstrVal = SysAllocStringLen(text.empty() ? u"" : text.data(), static_cast<UINT>(text.size()));
    if (!v.bstrVal) ATL::AtlThrow(E_OUTOFMEMORY);
    return v;
}

// Calls f with each element of a one-dimensional array, from the lower to the
// upper bound; T is the element's storage type. A null array has none.
template <class T, class F>
void ForEachElement(SAFEARRAY* array, F&& f) {
    if (!array) return;
    LONG lower = 0;
    LONG upper = -1;
    HRESULT hr = SafeArrayGetLBound(array, 1, &lower);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(array, 1, &upper);
    void* data = nullptr;
    if (SUCCEEDED(hr)) hr = SafeArrayAccessData(array, &data);
    if (FAILED(hr)) ATL::AtlThrow(hr);
    try {
        const T* elements = static_cast<const T*>(data);
        // The data pointer addresses the first element whatever the lower bound is, so the index
        // runs from 0: bounds 1 to 3 give elements 0, 1 and 2. An empty array has an upper bound
        // one below the lower, and the loop does not run.
        for (LONG i = 0; i <= upper - lower; ++i) f(elements[i]);
    } catch (...) {
        // The lock has to be given back before the exception leaves, because a locked array cannot
        // be destroyed when its VARIANT is cleared.
        SafeArrayUnaccessData(array);
        throw;
    }
    SafeArrayUnaccessData(array);
}

}  // namespace

// Must not return: the getters with a switch call it as their default case and have no return
// statement after it.
void ThrowUnexpectedType(VARTYPE type, const std::u16string& name, const char* expected) {
    throw exc::runtime_exc_t("Unexpected type '" + util::ToString(type) + "' of the property '" +
                             util::WideToUtf8(name) + "'. Expected: '" + expected + "'.");
}

boost::shared_ptr<CManagmentObject> CManagmentObject::Create(ATL::CComPtr<IWbemClassObject> object,
                                                             logging::ILogSection& section) {
    return boost::shared_ptr<CManagmentObject>(new CManagmentObject(std::move(object), section));
}

ATL::CComVariant CManagmentObject::GetValue(const std::u16string& name) const {
    try {
        ATL::CComVariant value;
        // An object-less wrapper has no properties: refused like a call on a null object.
        const HRESULT hr = object_ ? object_->Get(name.c_str(), 0, &value, nullptr, nullptr) : E_POINTER;
        if (FAILED(hr)) throw exc::com_exc_t(hr, "Failed to get property '%1' value.", util::WideToUtf8(name));
        return value;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to get '%1' property value.", util::WideToUtf8(name), e);
    }
}

// Takes over the caller's value: it is cleared on success as well as on failure, so the setters
// must not free or use it afterwards. valueText serves only the error message.
void CManagmentObject::SetValue(const std::u16string& name, VARIANT& value, const std::string& valueText) {
    // Saved first because clearing the VARIANT resets its vt, and the error message below still
    // needs the original type.
    const VARTYPE type = value.vt;
    try {
        ATL::CComVariant copy;
        if (const HRESULT hr = copy.Copy(&value); FAILED(hr)) {
            // AtlThrow raises a CAtlException, which does not derive from std::exception, so the
            // handler below does not see it and the value has to be freed here.
            ClearVariant(value);
            ATL::AtlThrow(hr);
        }
        const HRESULT hr = object_ ? object_->Put(name.c_str(), 0, &copy, 0) : E_POINTER;
        if (FAILED(hr)) throw exc::com_exc_t(hr, "Failed to set update property '%1'.", util::WideToUtf8(name));
        const HRESULT clearedCopy = copy.Clear();
        const HRESULT clearedValue = VariantClear(&value);
        if (FAILED(clearedCopy)) ATL::AtlThrow(clearedCopy);
        if (FAILED(clearedValue)) ATL::AtlThrow(clearedValue);
    } catch (const std::exception& e) {
        ClearVariant(value);
        exc::rethrow_with_message("Failed to set '%1' property to a new value. Value: '%2'. Type: '%3'.",
                                  util::WideToUtf8(name), valueText, util::ToString(type), e);
    }
}

std::u16string CManagmentObject::GetString(const std::u16string& name) const {
    const ATL::CComVariant value = GetValue(name);
    // A null property reads as empty text, so callers cannot tell the two apart. GetPath and
    // GetRelPath inherit this.
    if (value.vt == VT_NULL) return {};
    if (value.vt != VT_BSTR) ThrowUnexpectedType(value.vt, name, "VT_BSTR");
    return std::u16string(BstrText(value.bstrVal));
}

std::uint32_t CManagmentObject::GetUInt32(const std::u16string& name) const {
    const ATL::CComVariant value = GetValue(name);
    switch (value.vt) {
        // WMI delivers an unsigned 32-bit property as VT_I4, and the cast restores its value: an
        // lVal of -1 becomes 4294967295.
        case VT_I4: return static_cast<std::uint32_t>(value.lVal);
        case VT_UI4: return value.ulVal;
        case VT_BSTR: return util::ParseUInt32(util::WideToUtf8(BstrText(value.bstrVal)));
        default: ThrowUnexpectedType(value.vt, name, "VT_UI4");
    }
}

// The strict variant: only VT_I4 is accepted, while GetInt also takes VT_UI4 and numbers held as
// text.
std::int32_t CManagmentObject::GetInt32(const std::u16string& name) const {
    const ATL::CComVariant value = GetValue(name);
    if (value.vt != VT_I4) ThrowUnexpectedType(value.vt, name, "VT_I4");
    return value.lVal;
}

std::int32_t CManagmentObject::GetInt(const std::u16string& name) const {
    const ATL::CComVariant value = GetValue(name);
    switch (value.vt) {
        case VT_I4: return value.lVal;
        // Values above 2147483647 turn negative: 4294967295 is returned as -1.
        case VT_UI4: return static_cast<std::int32_t>(value.ulVal);
        case VT_BSTR: return util::ParseInt32(util::WideToUtf8(BstrText(value.bstrVal)));
        default: ThrowUnexpectedType(value.vt, name, "VT_I4");
    }
}

std::uint16_t CManagmentObject::GetUInt16(const std::u16string& name) const {
    const ATL::CComVariant value = GetValue(name);
    switch (value.vt) {
        case VT_I2: return static_cast<std::uint16_t>(value.iVal);
        case VT_UI2: return value.uiVal;
        // WMI delivers an unsigned 16-bit property as VT_I4. The cast keeps the low 16 bits
        // without a range check, so 65537 would come back as 1; the VT_UI4 and text cases below
        // cut in the same way.
        case VT_I4: return static_cast<std::uint16_t>(value.lVal);
        case VT_UI4: return static_cast<std::uint16_t>(value.ulVal);
        case VT_BSTR: return static_cast<std::uint16_t>(util::ParseUInt32(util::WideToUtf8(BstrText(value.bstrVal))));
        default: ThrowUnexpectedType(value.vt, name, "VT_UI2");
    }
}

std::uint64_t CManagmentObject::GetUInt64(const std::u16string& name) const {
    const ATL::CComVariant value = GetValue(name);
    switch (value.vt) {
        case VT_UI8: return value.ullVal;
        // WMI delivers 64-bit integers as decimal text, which makes this the usual case. Narrower
        // numeric types such as VT_I4 are refused, not widened.
        case VT_BSTR: return util::StreamToUInt64(util::WideToUtf8(BstrText(value.bstrVal)));
        default: ThrowUnexpectedType(value.vt, name, "VT_UI8");
    }
}

bool CManagmentObject::GetBool(const std::u16string& name) const {
    const ATL::CComVariant value = GetValue(name);
    switch (value.vt) {
        case VT_BOOL: return value.boolVal != VARIANT_FALSE;
        // An unset flag counts as false, whereas the numeric getters refuse a null property.
        case VT_NULL: return false;
        default: ThrowUnexpectedType(value.vt, name, "VT_BOOL");
    }
}

std::vector<std::u16string> CManagmentObject::GetStringArray(const std::u16string& name) const {
    const ATL::CComVariant value = GetValue(name);
    // A null property gives an empty list. GetUInt16Array below has no such case and throws for
    // null.
    if (value.vt == VT_NULL) return {};
    if (value.vt != (VT_ARRAY | VT_BSTR)) ThrowUnexpectedType(value.vt, name, "VT_ARRAY");
    std::vector<std::u16string> result;
    ForEachElement<BSTR>(value.parray, [&](BSTR element) { result.emplace_back(BstrText(element)); });
    return result;
}

std::vector<std::uint16_t> CManagmentObject::GetUInt16Array(const std::u16string& name) const {
    const ATL::CComVariant value = GetValue(name);
    if (value.vt != (VT_ARRAY | VT_I4)) ThrowUnexpectedType(value.vt, name, "VT_ARRAY");
    std::vector<std::uint16_t> result;
    // The elements are stored as 32-bit LONG values, so the array has to be walked with that size
    // and each one narrowed afterwards. Reading it as 16-bit elements would split every value in
    // two.
    ForEachElement<LONG>(value.parray, [&](LONG element) { result.push_back(static_cast<std::uint16_t>(element)); });
    return result;
}

boost::shared_ptr<CManagmentObject> CManagmentObject::GetObject(const std::u16string& name) const {
    const ATL::CComVariant value = GetValue(name);
    if (value.vt != VT_UNKNOWN) ThrowUnexpectedType(value.vt, name, "VT_UNKNOWN");
    ATL::CComPtr<IWbemClassObject> embedded;
    const HRESULT hr = value.punkVal
                           ? value.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&embedded))
                           : E_POINTER;
    // QueryInterface gave embedded a reference of its own, so the nested object outlives the
    // VARIANT it came from. The check also covers a success status that brings no pointer,
    // reported as E_NOINTERFACE.
    if (FAILED(hr) || !embedded)
        throw exc::com_exc_t(FAILED(hr) ? hr : E_NOINTERFACE, "The property '%1' holds no WMI object.",
                             util::WideToUtf8(name));
    return Create(std::move(embedded), *section_);
}

std::u16string CManagmentObject::GetPath() const { return GetString(u"__PATH"); }

std::u16string CManagmentObject::GetRelPath() const { return GetString(u"__RELPATH"); }

bool CManagmentObject::HasProperty(const std::u16string& name) const {
    // Only VT_EMPTY counts as absent, so a value of type VT_NULL still makes the result true.
    return WbemTryGetValue(object_, name).vt != VT_EMPTY;
}

void CManagmentObject::SetString(const std::u16string& name, const std::u16string& value) {
    VARIANT v = MakeTextVariant(value);
    SetValue(name, v, util::WideToUtf8(value));
}

void CManagmentObject::SetUInt64(const std::u16string& name, std::uint64_t value) {
    const std::string text = util::ToString(value);
    // WMI takes 64-bit integers as text. The string holds only decimal digits, so widening it
    // character by character is enough.
    VARIANT v = MakeTextVariant(std::u16string(text.begin(), text.end()));
    SetValue(name, v, text);
}

void CManagmentObject::SetBool(const std::u16string& name, bool value) {
    // The value travels as the text true or false, and the message of a failed store shows the
    // word bool instead of the value.
    VARIANT v = MakeTextVariant(value ? u"true" : u"false");
    SetValue(name, v, "bool");
}

void CManagmentObject::SetStringArray(const std::u16string& name, const std::u16string* values, std::size_t count) {
    VARIANT v;
    VariantInit(&v);
    // A count of 0 gives an array without elements, and values is then not read.
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(count));
    if (!array) ATL::AtlThrow(E_OUTOFMEMORY);
    v.vt = static_cast<VARTYPE>(VT_ARRAY | VT_BSTR);
    v.parray = array;  // released with v from here on
    for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
        const std::u16string& text = values[i];
        BSTR element = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        const HRESULT hr = element ? SafeArrayPutElement(array, &i, element) : E_OUTOFMEMORY;
        // SafeArrayPutElement stores its own copy of the BSTR, so this one is freed whether or not
        // the call worked. SysFreeString accepts the null left by a failed allocation.
        SysFreeString(element);
        if (FAILED(hr)) {
            // Clearing v destroys the array together with the elements stored so far. SetValue has
            // not been reached yet, so nothing else would free them.
            ClearVariant(v);
            ATL::AtlThrow(hr);
        }
    }
    SetValue(name, v, "wstr*");
}

void CManagmentObject::SetUInt16Array(const std::u16string& name, const std::uint16_t* values, std::size_t count) {
    VARIANT v;
    // v is filled by the helper instead of VariantInit, and from then on SetValue frees it as with
    // the other setters.
    if (const HRESULT hr = MakeUInt16TextArray(values, count, &v); FAILED(hr)) ATL::AtlThrow(hr);
    SetValue(name, v, "uint16_t*");
}

void CManagmentObject::SetObject(const std::u16string& name, const boost::shared_ptr<CManagmentObject>& value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = value ? value->Object().p : nullptr;
    // SetValue clears v, which releases the pointer. Without this extra reference, that release
    // would take away the one held by the caller's wrapper. A null wrapper is sent as VT_UNKNOWN
    // with a null pointer.
    if (v.punkVal) v.punkVal->AddRef();
    SetValue(name, v, "ManagementObject");
}

boost::shared_ptr<CManagmentObject> CManagmentObject::GetMethodInParameters(const std::u16string& method) const {
    try {
        if (!object_)
            throw exc::com_exc_t(E_POINTER, "Failed to get input parameters for wmi method '%1'.",
                                 util::WideToUtf8(method));
        ATL::CComPtr<IWbemClassObject> signature = WbemGetMethodInParams(object_, method);
        ATL::CComPtr<IWbemClassObject> instance;
        // The signature is a class definition, and parameter values are set on an instance spawned
        // from it. Without a signature the result is a wrapper with no object, which
        // CWmiInvoker::ExecMethod accepts as no in-parameters, while setting a property on it
        // fails.
        if (signature) instance = WbemSpawnInstance(signature, method);
        auto result = Create(instance, *section_);
        result->SetLogFlag(logFlag_);
        return result;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to get in parameters to the method '%1'.", util::WideToUtf8(method), e);
    }
}

}  // namespace impl::wmi
