#include "Basekit/win/wmi/wmi_object.h"

#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_com.h"

namespace impl::wmi {
namespace {

std::u16string_view BstrText(BSTR s) { return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view(); }

}  // namespace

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

void CManagmentObject::SetValue(const std::u16string& name, VARIANT& value, const std::string& valueText) {
    const VARTYPE type = value.vt;
    try {
        ATL::CComVariant copy;
        if (const HRESULT hr = copy.Copy(&value); FAILED(hr)) {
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
    if (value.vt == VT_NULL) return {};
    if (value.vt != VT_BSTR) ThrowUnexpectedType(value.vt, name, "VT_BSTR");
    return std::u16string(BstrText(value.bstrVal));
}

std::uint32_t CManagmentObject::GetUInt32(const std::u16string& name) const {
    const ATL::CComVariant value = GetValue(name);
    switch (value.vt) {
        case VT_I4: return static_cast<std::uint32_t>(value.lVal);
        case VT_UI4: return value.ulVal;
        case VT_BSTR: return util::ParseUInt32(util::WideToUtf8(BstrText(value.bstrVal)));
        default: ThrowUnexpectedType(value.vt, name, "VT_UI4");
    }
}

void CManagmentObject::SetString(const std::u16string& name, const std::u16string& value) {
    ATL::CComBSTR text(static_cast<int>(value.size()), value.data());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text.Detach();
    if (!v.bstrVal) v.bstrVal = SysAllocStringLen(u"", 0);  // the empty text is a BSTR too
    if (!v.bstrVal) ATL::AtlThrow(E_OUTOFMEMORY);
    SetValue(name, v, util::WideToUtf8(value));
}

void CManagmentObject::SetUInt64(const std::u16string& name, std::uint64_t value) {
    const std::string text = util::ToString(value);
    const std::u16string wide(text.begin(), text.end());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (!v.bstrVal) ATL::AtlThrow(E_OUTOFMEMORY);
    SetValue(name, v, text);
}

boost::shared_ptr<CManagmentObject> CManagmentObject::GetMethodInParameters(const std::u16string& method) const {
    try {
        if (!object_) throw exc::com_exc_t(E_POINTER, "Failed to get input parameters for wmi method '%1'.",
                                           util::WideToUtf8(method));
        ATL::CComPtr<IWbemClassObject> signature = WbemGetMethodInParams(object_, method);
        ATL::CComPtr<IWbemClassObject> instance;
        if (signature) instance = WbemSpawnInstance(signature, method);
        auto result = Create(instance, *section_);
        result->SetLogFlag(logFlag_);
        return result;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to get in parameters to the method '%1'.", util::WideToUtf8(method), e);
    }
}

}  // namespace impl::wmi
