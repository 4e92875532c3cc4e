#pragma once
// Inside the WMI client: a namespace connection and query result enumerators
// over one connection to the HostSim process.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "HostSim/client/client.h"
#include "Pal/com/comobject.h"
#include "Pal/com/cosecurity.h"
#include "Pal/wmi/wbemcli.h"

namespace pal::wmi {

// The event subscriptions made through one connection object. Each has a
// HostSim connection of its own and a delivery thread that hands its batches
// to the caller's sink, and at the end calls SetStatus(WBEM_STATUS_COMPLETE)
// once with the reason: WBEM_E_CALL_CANCELLED, the host's failure, or
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) when the host went away.
class Notifications {
public:
    Notifications() = default;
    // Cancels every subscription that is left and joins its thread.
    ~Notifications();
    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;

    HRESULT Start(hostsim::client::Connection& connection, std::u16string_view nameSpace, std::u16string_view query,
                  IWbemObjectSink* sink);
    // WBEM_E_INVALID_PARAMETER for a sink without a subscription here.
    HRESULT Cancel(IWbemObjectSink* sink);

private:
    struct Delivery;
    static void Deliver(Delivery& d);
    // Joins the threads of subscriptions that ended by themselves (under lock_).
    void ReapEnded();

    std::mutex lock_;
    std::vector<std::shared_ptr<Delivery>> deliveries_;
};

class Services final : public pal::ComObject<pal::ComInterface<IWbemServices, IID_IWbemServices>,
                                             pal::ComInterface<IClientSecurity, IID_IClientSecurity>> {
public:
    // A new connection object with one reference.
    static Services* Create(std::shared_ptr<hostsim::client::Connection> connection, std::u16string nameSpace);

    HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* pSink) override;
    HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                        IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) override;
    HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                          IWbemCallResult** ppCallResult) override;
    HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                        IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) override;
    HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                                         IWbemContext* pCtx,
                                                         IWbemObjectSink* pResponseHandler) override;
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                         IWbemContext* pCtx, IWbemClassObject* pInParams,
                                         IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) override;

    HRESULT STDMETHODCALLTYPE QueryBlanket(IUnknown* proxy, DWORD* authnSvc, DWORD* authzSvc,
                                           OLECHAR_PTR* serverPrincName, DWORD* authnLevel, DWORD* impLevel,
                                           void** authInfo, DWORD* capabilities) override;
    HRESULT STDMETHODCALLTYPE SetBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc, OLECHAR_PTR serverPrincName,
                                         DWORD authnLevel, DWORD impLevel, void* authInfo, DWORD capabilities) override;

private:
    Services(std::shared_ptr<hostsim::client::Connection> connection, std::u16string nameSpace)
        : connection_(std::move(connection)), nameSpace_(std::move(nameSpace)) {}
    ~Services() override = default;

    std::shared_ptr<hostsim::client::Connection> connection_;
    std::u16string nameSpace_;
    Notifications notifications_;
    std::mutex blanketLock_;
    DWORD authnSvc_ = RPC_C_AUTHN_WINNT;
    DWORD authzSvc_ = RPC_C_AUTHZ_NONE;
    DWORD authnLevel_ = RPC_C_AUTHN_LEVEL_CONNECT;
    DWORD impLevel_ = RPC_C_IMP_LEVEL_IDENTIFY;
    DWORD capabilities_ = EOAC_NONE;
};

class Enumerator final : public pal::ComObject<pal::ComInterface<IEnumWbemClassObject, IID_IEnumWbemClassObject>> {
public:
    // A new enumerator with one reference.
    static Enumerator* Create(std::shared_ptr<hostsim::client::Enumerator> results);

    HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                   ULONG* puReturned) override;

private:
    explicit Enumerator(std::shared_ptr<hostsim::client::Enumerator> results) : results_(std::move(results)) {}
    // The final release closes the results on the host: an outgoing call that CoCancelCall ends.
    ~Enumerator() override;

    std::mutex lock_;  // one read at a time
    std::shared_ptr<hostsim::client::Enumerator> results_;
};

}  // namespace pal::wmi
