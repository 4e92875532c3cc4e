#include "Pal/wmi/services.h"

#include "HostSim/cim/text.h"
#include "Pal/com/apartment.h"
#include "Pal/wmi/objects.h"

namespace pal::wmi {
namespace {

// What ExecQuery accepts besides the two flags of semi-synchronous forward-only reading.
constexpr LONG kQueryFlags = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_ENSURE_LOCATABLE |
                             WBEM_FLAG_DIRECT_READ | WBEM_FLAG_USE_AMENDED_QUALIFIERS;

HRESULT Wrap(const hostsim::cim::ObjectPtr& object, IWbemClassObject** out) {
    *out = object ? ClassObject::Create(object->Clone()) : nullptr;
    return WBEM_S_NO_ERROR;
}

}  // namespace

Services* Services::Create(std::shared_ptr<hostsim::client::Connection> connection, std::u16string nameSpace) {
    return new Services(std::move(connection), std::move(nameSpace));
}

HRESULT Services::CancelAsyncCall(IWbemObjectSink* pSink) {
    if (!pSink) return WBEM_E_INVALID_PARAMETER;
    // The simulated host serves no event queries yet, so no call can be running.
    return WBEM_E_NOT_SUPPORTED;
}

HRESULT Services::GetObject(const BSTR strObjectPath, LONG, IWbemContext*, IWbemClassObject** ppObject,
                            IWbemCallResult** ppCallResult) {
    if (ppObject) *ppObject = nullptr;
    if (ppCallResult) *ppCallResult = nullptr;
    if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
    const std::u16string_view path = WideView(strObjectPath);
    // An empty path asks for a blank class to define a new one: not offered.
    if (path.empty()) return WBEM_E_NOT_SUPPORTED;
    hostsim::cim::ObjectPtr object;
    if (HRESULT hr = connection_->GetObject(nameSpace_, path, object); FAILED(hr)) return hr;
    if (ppObject) Wrap(object, ppObject);
    return WBEM_S_NO_ERROR;
}

HRESULT Services::PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext*, IWbemCallResult** ppCallResult) {
    if (ppCallResult) *ppCallResult = nullptr;
    if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
    ClassObject* object = ClassObject::From(pInst);
    if (!object) return WBEM_E_INVALID_PARAMETER;
    const LONG mode = lFlags & (WBEM_FLAG_UPDATE_ONLY | WBEM_FLAG_CREATE_ONLY);
    if (mode == (WBEM_FLAG_UPDATE_ONLY | WBEM_FLAG_CREATE_ONLY) ||
        (lFlags & ~(mode | WBEM_FLAG_USE_AMENDED_QUALIFIERS)))
        return WBEM_E_INVALID_PARAMETER;
    return connection_->PutInstance(nameSpace_, object->Snapshot(), static_cast<hostsim::cim::PutMode>(mode));
}

HRESULT Services::ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext*,
                            IEnumWbemClassObject** ppEnum) {
    if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    if (!strQueryLanguage || !strQuery || (lFlags & ~kQueryFlags)) return WBEM_E_INVALID_PARAMETER;
    if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
    if (!hostsim::cim::EqualsNoCase(WideView(strQueryLanguage), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    std::shared_ptr<hostsim::client::Enumerator> results;
    if (HRESULT hr = connection_->ExecQuery(nameSpace_, WideView(strQuery), results); FAILED(hr)) return hr;
    *ppEnum = Enumerator::Create(std::move(results));
    return WBEM_S_NO_ERROR;
}

HRESULT Services::ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG, IWbemContext*,
                                             IWbemObjectSink* pResponseHandler) {
    if (!strQueryLanguage || !strQuery || !pResponseHandler) return WBEM_E_INVALID_PARAMETER;
    // The simulated host does not deliver events yet.
    return WBEM_E_NOT_SUPPORTED;
}

HRESULT Services::ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags, IWbemContext*,
                             IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
                             IWbemCallResult** ppCallResult) {
    if (ppOutParams) *ppOutParams = nullptr;
    if (ppCallResult) *ppCallResult = nullptr;
    if (!strObjectPath || !strMethodName || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
    hostsim::cim::ObjectPtr in;
    if (pInParams) {
        ClassObject* object = ClassObject::From(pInParams);
        if (!object) return WBEM_E_INVALID_PARAMETER;
        in = object->Snapshot();
    }
    hostsim::cim::ObjectPtr out;
    if (HRESULT hr = connection_->ExecMethod(nameSpace_, WideView(strObjectPath), WideView(strMethodName), in, out);
        FAILED(hr))
        return hr;
    if (ppOutParams) Wrap(out, ppOutParams);
    return WBEM_S_NO_ERROR;
}

HRESULT Services::QueryBlanket(IUnknown*, DWORD* authnSvc, DWORD* authzSvc, OLECHAR_PTR* serverPrincName,
                               DWORD* authnLevel, DWORD* impLevel, void** authInfo, DWORD* capabilities) {
    std::lock_guard<std::mutex> guard(blanketLock_);
    if (authnSvc) *authnSvc = authnSvc_;
    if (authzSvc) *authzSvc = authzSvc_;
    if (serverPrincName) *serverPrincName = nullptr;
    if (authnLevel) *authnLevel = authnLevel_;
    if (impLevel) *impLevel = impLevel_;
    if (authInfo) *authInfo = nullptr;
    if (capabilities) *capabilities = capabilities_;
    return S_OK;
}

HRESULT Services::SetBlanket(IUnknown*, DWORD authnSvc, DWORD authzSvc, OLECHAR_PTR, DWORD authnLevel, DWORD impLevel,
                             void*, DWORD capabilities) {
    std::lock_guard<std::mutex> guard(blanketLock_);
    if (authnSvc != RPC_C_AUTHN_DEFAULT) authnSvc_ = authnSvc;
    if (authzSvc != RPC_C_AUTHZ_DEFAULT) authzSvc_ = authzSvc;
    if (authnLevel != RPC_C_AUTHN_LEVEL_DEFAULT) authnLevel_ = authnLevel;
    if (impLevel != RPC_C_IMP_LEVEL_DEFAULT) impLevel_ = impLevel;
    capabilities_ = capabilities;
    return S_OK;
}

Enumerator* Enumerator::Create(std::shared_ptr<hostsim::client::Enumerator> results) {
    return new Enumerator(std::move(results));
}

HRESULT Enumerator::Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) {
    if (!apObjects || !puReturned) return WBEM_E_INVALID_PARAMETER;
    *puReturned = 0;
    if (lTimeout < 0 && lTimeout != WBEM_INFINITE) return WBEM_E_INVALID_PARAMETER;
    if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
    if (uCount == 0) return WBEM_S_NO_ERROR;
    std::vector<hostsim::cim::ObjectPtr> objects;
    HRESULT hr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        hr = results_->Next(uCount, static_cast<std::uint32_t>(lTimeout), objects);
    }
    if (FAILED(hr)) return hr;
    ULONG n = 0;
    for (const auto& object : objects) {
        if (n == uCount) break;
        Wrap(object, &apObjects[n++]);
    }
    *puReturned = n;
    return hr;
}

}  // namespace pal::wmi
