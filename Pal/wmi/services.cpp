#include "Pal/wmi/services.h"

#include <sys/socket.h>

#include <atomic>
#include <iterator>
#include <system_error>

#include "HostSim/cim/text.h"
#include "Pal/com/apartment.h"
#include "Pal/com/cocancel.h"
#include "Pal/wmi/objects.h"

namespace pal::wmi {
namespace {

// What ExecQuery accepts besides the two flags of semi-synchronous forward-only reading.
constexpr LONG kQueryFlags = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_ENSURE_LOCATABLE |
                             WBEM_FLAG_DIRECT_READ | WBEM_FLAG_USE_AMENDED_QUALIFIERS;

// A call on the host connection that CoCancelCall on the calling thread can
// end: the connection gives the call up, it fails with RPC_E_CALL_CANCELED, and
// the connection's next call opens a new session with the host.
template <class F>
HRESULT CancellableHostCall(hostsim::client::Connection& connection, F&& call) {
    bool cancelled;
    HRESULT hr;
    {
        pal::CancellableCall outgoing([&connection] { connection.Abort(); });
        hr = call();
        cancelled = outgoing.Cancelled();
    }
    // No cancel reaches the connection any more: it may connect again.
    if (cancelled) connection.AfterAbort();
    return cancelled || hr == hostsim::kCallAbandoned ? RPC_E_CALL_CANCELED : hr;
}

// An object that nothing else holds (one just read off the connection) is
// taken over; one that is shared is copied, so that Put changes only the copy.
HRESULT Wrap(hostsim::cim::ObjectPtr object, IWbemClassObject** out) {
    if (!object) {
        *out = nullptr;
    } else if (object.use_count() == 1) {
        *out = ClassObject::Create(std::const_pointer_cast<hostsim::cim::Object>(std::move(object)));
    } else {
        *out = ClassObject::Create(object->Clone());
    }
    return WBEM_S_NO_ERROR;
}

}  // namespace

Services* Services::Create(std::shared_ptr<hostsim::client::Connection> connection, std::u16string nameSpace) {
    return new Services(std::move(connection), std::move(nameSpace));
}

struct Notifications::Delivery {
    IWbemObjectSink* sink = nullptr;  // a reference of the thread, dropped when it ends
    IWbemObjectSink* key = nullptr;   // the sink as the caller named it, compared only
    std::shared_ptr<hostsim::client::Subscription> subscription;
    std::thread thread;
    std::atomic<bool> ended{false};
};

Notifications::~Notifications() {
    std::vector<std::shared_ptr<Delivery>> left;
    {
        std::lock_guard<std::mutex> guard(lock_);
        left.swap(deliveries_);
    }
    for (auto& d : left) d->subscription->Cancel();
    for (auto& d : left) {
        if (d->thread.get_id() == std::this_thread::get_id())
            d->thread.detach();
        else if (d->thread.joinable())
            d->thread.join();
    }
}

void Notifications::ReapEnded() {
    for (auto it = deliveries_.begin(); it != deliveries_.end();) {
        if ((*it)->ended && (*it)->thread.get_id() != std::this_thread::get_id()) {
            (*it)->thread.join();
            it = deliveries_.erase(it);
        } else {
            ++it;
        }
    }
}

HRESULT Notifications::Start(hostsim::client::Connection& connection, std::u16string_view nameSpace,
                             std::u16string_view query, IWbemObjectSink* sink) {
    auto d = std::make_shared<Delivery>();
    {
        // CoCancelCall on the calling thread gives the subscription up: its
        // own socket is shut down, whether it is connected yet or not.
        std::mutex socketLock;
        int socket = -1;
        bool abandoned = false;
        HRESULT hr;
        bool cancelled;
        {
            pal::CancellableCall outgoing([&] {
                std::lock_guard<std::mutex> guard(socketLock);
                abandoned = true;
                if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
            });
            hr = connection.Subscribe(nameSpace, query, d->subscription, [&](int opened) {
                std::lock_guard<std::mutex> guard(socketLock);
                socket = opened;
                if (abandoned) ::shutdown(opened, SHUT_RDWR);
            });
            cancelled = outgoing.Cancelled();
        }
        if (cancelled) {
            d->subscription.reset();
            return RPC_E_CALL_CANCELED;
        }
        if (FAILED(hr)) return hr;
    }
    d->key = sink;
    d->sink = sink;
    sink->AddRef();
    std::lock_guard<std::mutex> guard(lock_);
    ReapEnded();
    try {
        // The thread keeps its record alive: a cancel from the sink's own Indicate lets it go on alone.
        d->thread = std::thread([d] { Deliver(*d); });
    } catch (const std::system_error&) {
        sink->Release();
        return WBEM_E_OUT_OF_MEMORY;
    }
    deliveries_.push_back(std::move(d));
    return WBEM_S_NO_ERROR;
}

void Notifications::Deliver(Delivery& d) {
    // Delivery threads are in the multithreaded apartment, as WMI's are.
    const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<hostsim::cim::ObjectPtr> batch;
    HRESULT end;
    for (;;) {
        end = d.subscription->Next(batch);
        if (FAILED(end)) break;
        std::vector<IWbemClassObject*> objects;
        objects.reserve(batch.size());
        for (const auto& event : batch) objects.push_back(ClassObject::Create(event->Clone()));
        d.sink->Indicate(static_cast<LONG>(objects.size()), objects.data());
        for (IWbemClassObject* o : objects) o->Release();
    }
    // The host's own codes pass as they are; a host that went away is the RPC server gone.
    d.sink->SetStatus(WBEM_STATUS_COMPLETE, end, nullptr, nullptr);
    d.sink->Release();
    d.sink = nullptr;
    if (SUCCEEDED(entered)) CoUninitialize();
    d.ended = true;
}

HRESULT Notifications::Cancel(IWbemObjectSink* sink) {
    std::shared_ptr<Delivery> found;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The newest call of the sink: an older one of the same address has ended (its sink was freed and
        // the address used again) and only waits to be reaped.
        for (auto it = deliveries_.rbegin(); it != deliveries_.rend(); ++it) {
            if ((*it)->key != sink) continue;
            found = *it;
            deliveries_.erase(std::next(it).base());
            break;
        }
    }
    if (!found) return WBEM_E_INVALID_PARAMETER;
    found->subscription->Cancel();
    // Called from the sink's own Indicate the thread cannot be waited for; it ends after that call.
    if (found->thread.get_id() == std::this_thread::get_id())
        found->thread.detach();
    else
        found->thread.join();
    return WBEM_S_NO_ERROR;
}

HRESULT Services::CancelAsyncCall(IWbemObjectSink* pSink) {
    if (!pSink) return WBEM_E_INVALID_PARAMETER;
    if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
    return notifications_.Cancel(pSink);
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
    if (HRESULT hr = CancellableHostCall(*connection_,
                                         [&] { return connection_->GetObject(nameSpace_, path, object); });
        FAILED(hr))
        return hr;
    if (ppObject) Wrap(std::move(object), ppObject);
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
    return CancellableHostCall(*connection_, [&] {
        return connection_->PutInstance(nameSpace_, object->Snapshot(), static_cast<hostsim::cim::PutMode>(mode));
    });
}

HRESULT Services::ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext*,
                            IEnumWbemClassObject** ppEnum) {
    if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    if (!strQueryLanguage || !strQuery || (lFlags & ~kQueryFlags)) return WBEM_E_INVALID_PARAMETER;
    if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
    if (!hostsim::cim::EqualsNoCase(WideView(strQueryLanguage), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    std::shared_ptr<hostsim::client::Enumerator> results;
    if (HRESULT hr = CancellableHostCall(
            *connection_, [&] { return connection_->ExecQuery(nameSpace_, WideView(strQuery), results); });
        FAILED(hr))
        return hr;
    *ppEnum = Enumerator::Create(std::move(results));
    return WBEM_S_NO_ERROR;
}

HRESULT Services::ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                             IWbemContext*, IWbemObjectSink* pResponseHandler) {
    if (!strQueryLanguage || !strQuery || !pResponseHandler || (lFlags & ~WBEM_FLAG_SEND_STATUS))
        return WBEM_E_INVALID_PARAMETER;
    if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
    if (!hostsim::cim::EqualsNoCase(WideView(strQueryLanguage), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    return notifications_.Start(*connection_, nameSpace_, WideView(strQuery), pResponseHandler);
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
    if (HRESULT hr = CancellableHostCall(*connection_,
                                         [&] {
                                             return connection_->ExecMethod(nameSpace_, WideView(strObjectPath),
                                                                            WideView(strMethodName), in, out);
                                         });
        FAILED(hr))
        return hr;
    if (ppOutParams) Wrap(std::move(out), ppOutParams);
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

Enumerator::~Enumerator() {
    bool cancelled;
    {
        pal::CancellableCall outgoing([this] { results_->Abort(); });
        // Its outcome is nobody's: a release that failed or was given up leaves the results to the host,
        // which frees them with the session.
        (void)results_->Close();
        cancelled = outgoing.Cancelled();
    }
    if (cancelled) results_->AfterAbort();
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
        bool cancelled;
        {
            pal::CancellableCall outgoing([this] { results_->Abort(); });
            hr = results_->Next(uCount, static_cast<std::uint32_t>(lTimeout), objects);
            cancelled = outgoing.Cancelled();
        }
        // The results went with the abandoned session; the connection's next call opens another.
        if (cancelled) results_->AfterAbort();
        if (cancelled || hr == hostsim::kCallAbandoned) hr = RPC_E_CALL_CANCELED;
    }
    if (FAILED(hr)) return hr;
    ULONG n = 0;
    for (auto& object : objects) {
        if (n == uCount) break;
        Wrap(std::move(object), &apObjects[n++]);
    }
    *puReturned = n;
    return hr;
}

}  // namespace pal::wmi
