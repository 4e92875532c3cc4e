#pragma once
// The WMI event subscriptions of cached mode. Every registered observer gets
// its event query subscribed asynchronously on "root\virtualization\v2", a
// sink and a queue of its own, and a dispatch thread that hands it what was
// queued, in batches, in order of arrival.
//
//   auto listener = wmiproxy::CHvWmiEventsListener::Create();
//   listener->AddObserver(configObserver);   // throws when its query is rejected
//   listener->AddObserver(listVmsObserver);
//   ...
//   listener.reset();                         // cancels and joins everything
//
// A subscription that WMI ends by itself (the WMI service restarted, say) is
// made again after the retry interval; the events of the gap are lost, so the
// resubscribed hook then runs, on that observer's dispatch thread.
#include <wbemidl.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/win/wmi/wmi_invoker.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/wmi_event_sink.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/wmi_events_queue.h"

namespace wmiproxy {

class IWmiEventsObserver {
public:
    // The WQL event query of the observer.
    virtual std::string GetQuery() const = 0;
    // One batch of events, in order of arrival; on the observer's dispatch thread.
    virtual void HandleEvents(const std::vector<SWmiEventData>& events) = 0;
    // A pass of the dispatch thread that found no events, before its idle
    // sleep: where an observer retries what an earlier batch left undone.
    virtual void OnIdle() {}
    virtual ~IWmiEventsObserver() = default;
};

using events_observer_ptr = boost::shared_ptr<IWmiEventsObserver>;

class CHvWmiEventsListener {
public:
    struct Settings {
        // How long an idle dispatch thread sleeps before it looks at its queue again.
        std::chrono::milliseconds idlePoll{200};
        // How long after its end by itself a subscription is made again.
        std::chrono::milliseconds retryInterval{15000};
    };

    // One observer's subscription and dispatch thread.
    struct SEventsThreadInfo {
        SEventsThreadInfo();
        // Releases the stub, then the sink, then the queue.
        ~SEventsThreadInfo();
        SEventsThreadInfo(const SEventsThreadInfo&) = delete;
        SEventsThreadInfo& operator=(const SEventsThreadInfo&) = delete;

        std::thread thread;
        std::atomic<bool> stop{false};
        boost::shared_ptr<synch::CSyncQueue<SWmiEventData>> queue;
        CWmiEventSink* sink = nullptr;  // one reference
        // Guards the stub, which a resubscription replaces while Stop may cancel it.
        std::mutex stubLock;
        IWbemObjectSink* stub = nullptr;  // one reference; null until subscribed
        // WMI ended the subscription (set by the sink's end of call).
        std::atomic<bool> ended{false};
        std::string query;
        // Wakes the dispatch thread from its idle sleep and the retry wait.
        std::mutex wakeLock;
        std::condition_variable wake;
    };

    // Enters the multithreaded apartment on the calling thread and connects to
    // "root\virtualization\v2"; their errors propagate.
    static boost::shared_ptr<CHvWmiEventsListener> Create();
    static boost::shared_ptr<CHvWmiEventsListener> Create(const Settings& settings);
    // Stop, then the records, the observers, the connection; leaves the apartment.
    ~CHvWmiEventsListener();
    CHvWmiEventsListener(const CHvWmiEventsListener&) = delete;
    CHvWmiEventsListener& operator=(const CHvWmiEventsListener&) = delete;

    // Starts the observer's dispatch thread, then subscribes its query. A
    // rejected query throws "ExecNotificationQueryAsync failed. Error code =
    // 0x<code>: <WMI text>"; the observer is then not registered, and its
    // record and idle thread stay until Stop. An observer that already has a
    // record is refused.
    void AddObserver(const events_observer_ptr& observer);
    // Cancels every subscription and joins every dispatch thread; a running
    // HandleEvents is finished first. From a dispatch thread it throws
    // std::system_error (resource deadlock would occur).
    void Stop();
    // Runs after a subscription that ended by itself was made again. Set it
    // before the first AddObserver.
    void SetResubscribedHook(std::function<void()> hook) { resubscribed_ = std::move(hook); }
    // Runs when WMI ended a subscription by itself (or a cancellation ended
    // it), on the thread that delivered its end: it must not block. Set it
    // before the first AddObserver.
    void SetEndedHook(std::function<void()> hook) { ended_ = std::move(hook); }

    // The registered observers, in registration order.
    const std::vector<events_observer_ptr>& Observers() const { return observers_; }

private:
    struct ComApartment {
        ComApartment();
        ~ComApartment();
    };

    explicit CHvWmiEventsListener(const Settings& settings);

    void WmiEventsListenerThread(SEventsThreadInfo& record, events_observer_ptr observer);
    // Under the record's stub lock.
    void InitWmiNotifier(const std::string& query, SEventsThreadInfo& record);
    // Makes a subscription that ended by itself again and runs the hook; false when it failed.
    bool Resubscribe(SEventsThreadInfo& record);

    ComApartment com_;
    Settings settings_;
    impl::wmi::wmi_invoker_ptr invoker_;
    std::vector<events_observer_ptr> observers_;
    std::map<events_observer_ptr, SEventsThreadInfo> records_;
    std::function<void()> resubscribed_;
    std::function<void()> ended_;
};

}  // namespace wmiproxy
