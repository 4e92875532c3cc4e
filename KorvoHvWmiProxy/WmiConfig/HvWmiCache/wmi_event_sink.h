#pragma once
// The COM sink of one WMI event subscription: WMI's delivery threads hand it
// batches of event objects, and it queues each one, classified, for the
// subscription's observer. It never looks into the changed instance.
//
// A COM object on the heap: it is born with no reference, its creator takes
// the first (AddRef), and the last Release deletes it and its share of the
// queue.
//
//   auto* sink = new wmiproxy::CWmiEventSink(queue);
//   sink->AddRef();
//   ... services->ExecNotificationQueryAsync(..., stub of the sink);
//   sink->Release();
#include <wbemidl.h>
#include <windows.h>

#include <atomic>
#include <functional>

#include <boost/shared_ptr.hpp>

#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/wmi_events_queue.h"

namespace wmiproxy {

class CWmiEventSink final : public IWbemObjectSink {
public:
    using queue_ptr = boost::shared_ptr<synch::CSyncQueue<SWmiEventData>>;
    // Told the result when WMI ends the call (WBEM_STATUS_COMPLETE), after it is logged.
    using end_fn = std::function<void(HRESULT)>;

    explicit CWmiEventSink(queue_ptr queue, end_fn onEnd = {}) : queue_(std::move(queue)), onEnd_(std::move(onEnd)) {}
    CWmiEventSink(const CWmiEventSink&) = delete;
    CWmiEventSink& operator=(const CWmiEventSink&) = delete;

    // IUnknown and IWbemObjectSink; E_NOINTERFACE for anything else.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Queues every object of the batch in array order, each with its kind
    // from "__CLASS", all at once so that the batch reaches the observer
    // whole, and logs "[WMIEvent] Event registered: '<kind>'" for each. An
    // object that fails (its "__CLASS" cannot be read) is logged on "hwp" and
    // skipped; the rest of the batch is queued and the answer is still
    // WBEM_S_NO_ERROR, so that delivery goes on.
    HRESULT STDMETHODCALLTYPE Indicate(LONG objectCount, IWbemClassObject** objects) override;
    // Only logs: the end of the call with its result (WBEM_STATUS_COMPLETE)
    // or its progress (WBEM_STATUS_PROGRESS). Always WBEM_S_NO_ERROR.
    HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT result, BSTR param, IWbemClassObject* object) override;

private:
    ~CWmiEventSink() = default;

    // The record to queue for one delivered object.
    static SWmiEventData Queue(IWbemClassObject* object);
    static void LogStatus(LONG flags, HRESULT result);

    std::atomic<LONG> refs_{0};
    queue_ptr queue_;
    end_fn onEnd_;
};

}  // namespace wmiproxy
