/*
 * Wraps the WMI COM interfaces in free functions that throw on failure and hold references in
 * smart pointers. A caller creates the locator, connects it to a namespace, and uses the resulting
 * services pointer for queries, objects and method calls. To call a method with inputs, it fetches
 * the class object, takes the in-signature from it, spawns an instance of that signature to fill,
 * and passes the instance to the execution call. Apart from a constant language string, no state
 * is kept between calls.
 */
#include "Basekit/win/wmi/wmi_com.h"

#include <objbase.h>

#include <string>

#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/unicode.h"

namespace impl::wmi {
namespace {

// Texts reach COM as BSTRs made from the wide strings unchanged.
ATL::CComBSTR ToBstr(const std::u16string& text) {
    // The sized constructor would turn length 0 into a null BSTR; the literal gives an allocated,
    // zero-length one.
    if (text.empty()) return ATL::CComBSTR(u"");
    return ATL::CComBSTR(static_cast<int>(text.size()), text.data());
}

// Zero must be mapped too: passed on as it is, it would make Next poll and return at once instead
// of waiting. So 1500 stays 1500, while 0 and -5 both wait without limit.
LONG WbemTimeout(std::int32_t timeoutMs) { return timeoutMs > 0 ? timeoutMs : WBEM_INFINITE; }

void ThrowNextFailure(HRESULT hr) {
    // WBEM_S_TIMEDOUT is a success code that FAILED() lets through, which is why both readers test
    // for it separately before coming here.
    if (hr == WBEM_S_TIMEDOUT)
        throw exc::com_exc_t(hr, "Cannot query class instance from enumerator object. Timeout expired.");
    throw exc::com_exc_t(hr, "Cannot query class instance from enumerator object");
}

}  // namespace

ATL::CComPtr<IWbemLocator> CreateWbemLocator() {
    ATL::CComPtr<IWbemLocator> locator;
    const HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_ALL, IID_IWbemLocator,
                                        reinterpret_cast<void**>(&locator));
    if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot create WMI locator object");
    return locator;
}

ATL::CComPtr<IWbemServices> ConnectWbemServer(ATL::CComPtr<IWbemLocator> locator, const std::u16string& nameSpace) {
    ATL::CComPtr<IWbemServices> services;
    HRESULT hr = locator->ConnectServer(ToBstr(nameSpace), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    if (FAILED(hr))
        throw exc::com_exc_t(hr, "Cannot connect to the local WMI server. Namespace: '%1'.",
                             util::WideToUtf8(nameSpace));
    // The blanket belongs to this proxy, so it is set before the pointer is handed out;
    // impersonation lets WMI act with the caller's identity.
    hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot initialize proxy security");
    return services;
}

ATL::CComPtr<IEnumWbemClassObject> WbemExecQuery(ATL::CComPtr<IWbemServices> services, const std::u16string& query) {
    static const ATL::CComBSTR kLanguage(u"WQL");
    ATL::CComPtr<IEnumWbemClassObject> enumerator;
    // Returning immediately means the query may still be running, so an error in it can surface
    // only later, from Next.
    const HRESULT hr = services->ExecQuery(kLanguage, ToBstr(query),
                                           WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, &enumerator);
    if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot execute query WMI '%1'.", util::WideToUtf8(query));
    return enumerator;
}

ATL::CComPtr<IWbemClassObject> WbemNextObject(ATL::CComPtr<IEnumWbemClassObject> enumerator, std::int32_t timeoutMs) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    const HRESULT hr = enumerator->Next(WbemTimeout(timeoutMs), 1, &object, &returned);
    ATL::CComPtr<IWbemClassObject> result;
    // Attach takes over the reference Next handed out without adding another. It comes before the
    // check below so that a throw still releases the object.
    if (returned != 0) result.Attach(object);
    if (FAILED(hr) || hr == WBEM_S_TIMEDOUT) ThrowNextFailure(hr);
    return result;
}

std::uint32_t WbemNextObjects(ATL::CComPtr<IEnumWbemClassObject> enumerator, std::int32_t timeoutMs,
                              wbem_object_list_t& batch) {
    IWbemClassObject* objects[kWbemBatchSize] = {};
    ULONG returned = 0;
    // Next may deliver fewer than asked at the end of the result, with a status that is not a
    // failure. A result of 60 objects, read without a time-out, comes as 25, 25, 10 and then 0.
    const HRESULT hr = enumerator->Next(WbemTimeout(timeoutMs), kWbemBatchSize, objects, &returned);
    std::uint32_t count = 0;
    for (; count < returned && count < kWbemBatchSize; ++count) {
        batch.emplace_back();
        batch.back().Attach(objects[count]);
    }
    // Checked only after the loop, so objects that came with an expired wait are already owned by
    // batch.
    if (FAILED(hr) || hr == WBEM_S_TIMEDOUT) ThrowNextFailure(hr);
    return count;
}

ATL::CComPtr<IWbemClassObject> WbemGetObject(ATL::CComPtr<IWbemServices> services, const std::u16string& path) {
    ATL::CComPtr<IWbemClassObject> object;
    // Flags of 0 make the call wait until the object is there, so a missing one is reported here.
    const HRESULT hr = services->GetObject(ToBstr(path), 0, nullptr, &object, nullptr);
    if (FAILED(hr)) throw exc::com_exc_t(hr, "Failed to get object '%1'.", util::WideToUtf8(path));
    return object;
}

ATL::CComPtr<IWbemClassObject> WbemExecMethod(ATL::CComPtr<IWbemServices> services, const std::u16string& objectPath,
                                              const std::u16string& method, ATL::CComPtr<IWbemClassObject> inParams) {
    ATL::CComPtr<IWbemClassObject> outParams;
    const HRESULT hr = services->ExecMethod(ToBstr(objectPath), ToBstr(method), 0, nullptr, inParams, &outParams,
                                            nullptr);
    if (FAILED(hr))
        throw exc::com_exc_t(hr, "Failed to execute method '%1' for object '%2'.", util::WideToUtf8(method),
                             util::WideToUtf8(objectPath));
    return outParams;
}

ATL::CComPtr<IWbemClassObject> WbemGetMethodInParams(ATL::CComPtr<IWbemClassObject> classObject,
                                                     const std::u16string& method) {
    ATL::CComPtr<IWbemClassObject> inSignature;
    // Method signatures can be read from a class definition only, not from an instance.
    const HRESULT hr = classObject->GetMethod(method.c_str(), 0, &inSignature, nullptr);
    if (FAILED(hr))
        throw exc::com_exc_t(hr, "Failed to get input parameters for wmi method '%1'.", util::WideToUtf8(method));
    return inSignature;
}

ATL::CComPtr<IWbemClassObject> WbemSpawnInstance(ATL::CComPtr<IWbemClassObject> classObject,
                                                 const std::u16string& name) {
    ATL::CComPtr<IWbemClassObject> instance;
    const HRESULT hr = classObject->SpawnInstance(0, &instance);
    if (FAILED(hr)) throw exc::com_exc_t(hr, "Failed to create instance of class '%1'.", util::WideToUtf8(name));
    return instance;
}

ATL::CComVariant WbemTryGetValue(ATL::CComPtr<IWbemClassObject> object, const std::u16string& property) {
    ATL::CComVariant value;
    // A property that exists but has no value comes back as VT_NULL, so VT_EMPTY remains the mark
    // of a failed read.
    if (!object || FAILED(object->Get(property.c_str(), 0, &value, nullptr, nullptr))) value.Clear();
    return value;
}

HRESULT MakeUInt16TextArray(const std::uint16_t* values, std::size_t count, VARIANT* out) {
    if (!out) return E_POINTER;
    // Done before any other check, so that later error returns leave out as VT_EMPTY.
    VariantInit(out);
    // Null values are accepted with a count of 0, which yields an empty array.
    if (count > 0 && !values) return E_POINTER;
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(count));
    if (!array) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
        const std::string digits = std::to_string(values[i]);
        const std::u16string text(digits.begin(), digits.end());
        BSTR element = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        // A null element means the allocation failed; freeing it below does nothing. For values
        // {2, 32768} the stored texts are "2" and "32768".
        const HRESULT hr = element ? SafeArrayPutElement(array, &i, element) : E_OUTOFMEMORY;
        SysFreeString(element);  // the array keeps its own copy
        if (FAILED(hr)) {
            // Destroying the array also frees the strings stored in it so far.
            SafeArrayDestroy(array);
            return hr;
        }
    }
    // Ownership passes to out only once the array is complete; ClearVariant then frees the array
    // together with its strings.
    out->vt = static_cast<VARTYPE>(VT_ARRAY | VT_BSTR);
    out->parray = array;
    return S_OK;
}

void ClearVariant(VARIANT& value) noexcept { VariantClear(&value); }

}  // namespace impl::wmi
