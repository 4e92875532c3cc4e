#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_events_listener.h"

#include <atlbase.h>
#include <objbase.h>

#include <cstdio>
#include <system_error>
#include <tuple>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_call_deadline.h"
#include "Basekit/win/wmi/wmi_wait.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

namespace {

constexpr char16_t kNamespace[] = u"root\\virtualization\\v2";

std::string HexWithoutZeros(HRESULT hr) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(hr));
    return digits;
}

// Waits on the record's wake-up until `until` or its stop; true when stopped.
bool WaitOrStop(CHvWmiEventsListener::SEventsThreadInfo& record, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(record.wakeLock);
    return record.wake.wait_for(lock, wait, [&] { return record.stop.load(); });
}

}  // namespace

CHvWmiEventsListener::ComApartment::ComApartment() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot initialize COM runtime");
}

CHvWmiEventsListener::ComApartment::~ComApartment() { CoUninitialize(); }

CHvWmiEventsListener::SEventsThreadInfo::SEventsThreadInfo()
    : queue(boost::make_shared<synch::CSyncQueue<SWmiEventData>>()) {}

CHvWmiEventsListener::SEventsThreadInfo::~SEventsThreadInfo() {
    if (stub) stub->Release();
    if (sink) sink->Release();
}

boost::shared_ptr<CHvWmiEventsListener> CHvWmiEventsListener::Create() { return Create(Settings{}); }

boost::shared_ptr<CHvWmiEventsListener> CHvWmiEventsListener::Create(const Settings& settings) {
    try {
        return boost::shared_ptr<CHvWmiEventsListener>(new CHvWmiEventsListener(settings));
    } catch (const exc::com_exc_t&) {
        throw;
    } catch (...) {
        TARN_RETHROW();
    }
}

CHvWmiEventsListener::CHvWmiEventsListener(const Settings& settings)
    : settings_(settings), invoker_(impl::wmi::CWmiInvoker::Connect(kNamespace, hwp_section())) {}

CHvWmiEventsListener::~CHvWmiEventsListener() {
    try {
        Stop();
    } catch (const std::exception& e) {
        hwp_section().error("[WmiCache] The events listener did not stop.", e);
    }
    records_.clear();
    observers_.clear();
    invoker_.reset();
}

void CHvWmiEventsListener::AddObserver(const events_observer_ptr& observer) {
    try {
        if (!observer) TARN_THROW("No observer to add.");
        if (records_.count(observer)) TARN_THROW("The observer is already registered.");
        auto [it, added] = records_.emplace(std::piecewise_construct, std::forward_as_tuple(observer), std::tuple<>());
        SEventsThreadInfo& record = it->second;
        record.sink = new CWmiEventSink(record.queue, [this, &record](HRESULT) {
            record.ended = true;
            record.wake.notify_all();
            if (ended_) ended_();
        });
        record.sink->AddRef();
        // A thread that cannot start throws std::system_error (resource unavailable, try again).
        record.thread = std::thread([this, &record, observer] { WmiEventsListenerThread(record, observer); });
        record.query = observer->GetQuery();
        {
            std::lock_guard<std::mutex> guard(record.stubLock);
            InitWmiNotifier(record.query, record);
        }
        observers_.push_back(observer);
    } catch (const std::system_error&) {
        throw;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiEventsListener::InitWmiNotifier(const std::string& query, SEventsThreadInfo& record) {
    try {
        ATL::CComPtr<IUnsecuredApartment> apartment;
        ATL::CComPtr<IUnknown> stubUnknown;
        ATL::CComPtr<IWbemObjectSink> stub;
        HRESULT hr = CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnsecuredApartment,
                                      reinterpret_cast<void**>(&apartment));
        if (SUCCEEDED(hr)) hr = apartment->CreateObjectStub(record.sink, &stubUnknown);
        if (SUCCEEDED(hr)) hr = stubUnknown->QueryInterface(IID_IWbemObjectSink, reinterpret_cast<void**>(&stub));
        if (record.stub) record.stub->Release();
        record.stub = stub.Detach();
        if (SUCCEEDED(hr)) {
            ATL::CComPtr<IWbemServices> services = invoker_->Services();
            // A host that never answers the subscription holds it up to the
            // wait limit, and the proxy's stop ends it at once.
            impl::wmi::CWmiCallDeadline deadline("the subscription '" + query + "'", impl::wmi::DefaultWaitLimitMs());
            hr = services->ExecNotificationQueryAsync(ATL::CComBSTR(u"WQL"),
                                                      ATL::CComBSTR(util::Utf8ToWide(query).c_str()),
                                                      WBEM_FLAG_SEND_STATUS, nullptr, record.stub);
            if (FAILED(hr)) deadline.ThrowIfCancelled();
        }
        if (SUCCEEDED(hr)) return;
        const std::string text = "ExecNotificationQueryAsync failed. Error code = 0x" + HexWithoutZeros(hr) + ": " +
                                 tarn::exception::wmi_error(hr) + "\n";
        hwp_section().error("[WmiCache] " + text);
        TARN_THROW(text);
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CHvWmiEventsListener::Resubscribe(SEventsThreadInfo& record) {
    {
        std::lock_guard<std::mutex> guard(record.stubLock);
        if (record.stop) return true;
        record.ended = false;
        try {
            InitWmiNotifier(record.query, record);
        } catch (const std::exception& e) {
            hwp_section().error("[WmiCache] The subscription was not made again.", e);
            record.ended = true;
            return false;
        }
    }
    hwp_section().info("[WmiCache] Subscription made again: " + record.query);
    if (resubscribed_) {
        try {
            resubscribed_();
        } catch (const std::exception& e) {
            hwp_section().error("[WmiCache] The hook after a new subscription failed.", e);
        } catch (...) {
            hwp_section().error("[WmiCache] The hook after a new subscription failed: unknown exception.");
        }
    }
    return true;
}

void CHvWmiEventsListener::WmiEventsListenerThread(SEventsThreadInfo& record, events_observer_ptr observer) {
    const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(entered)) {
        hwp_section().error(exc::com_exc_t(entered, "Cannot initialize COM runtime"));
        return;
    }
    while (!record.stop) {
        if (record.queue->Size() != 0) {
            std::vector<SWmiEventData> events;
            record.queue->PopAll(events);
            // An error of one batch is the observer's; the next batch goes on.
            try {
                observer->HandleEvents(events);
            } catch (const std::exception& e) {
                hwp_section().error("[WmiCache] Handling of a batch of events failed.", e);
            } catch (...) {
                hwp_section().error("[WmiCache] Handling of a batch of events failed: unknown exception.");
            }
            continue;
        }
        if (record.ended) {
            // WMI ended the subscription by itself: it is made again after the retry interval.
            if (WaitOrStop(record, settings_.retryInterval)) break;
            Resubscribe(record);
            continue;
        }
        try {
            observer->OnIdle();
        } catch (const std::exception& e) {
            hwp_section().error("[WmiCache] Handling of a batch of events failed.", e);
        } catch (...) {
            hwp_section().error("[WmiCache] Handling of a batch of events failed: unknown exception.");
        }
        WaitOrStop(record, settings_.idlePoll);
    }
    CoUninitialize();
    observer.reset();
}

void CHvWmiEventsListener::Stop() {
    ATL::CComPtr<IWbemServices> services = invoker_ ? invoker_->Services() : nullptr;
    for (auto& [observer, record] : records_) {
        {
            std::lock_guard<std::mutex> wake(record.wakeLock);
            record.stop = true;
        }
        record.wake.notify_all();
        {
            std::lock_guard<std::mutex> guard(record.stubLock);
            // For a record whose query was rejected there is nothing to cancel.
            if (services) (void)services->CancelAsyncCall(record.stub);
        }
        if (record.thread.joinable()) {
            if (record.thread.get_id() == std::this_thread::get_id())
                throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
            record.thread.join();
        }
    }
}

}  // namespace wmiproxy
