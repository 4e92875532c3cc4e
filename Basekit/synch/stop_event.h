#pragma once
// Stop events: a one-way stop condition with a reason. Stopping fails every
// subscribed completion object with the reason and sets a manual-reset event
// for waiters on handles. The process-wide one stands for application
// shutdown.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <windows.h>

#include "Basekit/synch/completion.h"
#include "Basekit/synch/win_handle.h"

namespace synch {

class CStopEvt {
public:
    explicit CStopEvt(const std::string& reason);
    CStopEvt(const CStopEvt&) = delete;
    CStopEvt& operator=(const CStopEvt&) = delete;

    // Adds (or replaces) the object; fails it at once with the reason when stopped.
    void Subscribe(const std::shared_ptr<i_completion_port>& port);
    void Unsubscribe(const i_completion_port* port);
    // Sets the reason and the event and fails every subscriber, lowest address first.
    void Stop(const std::string& reason);
    std::string GetReason();
    // The stopped state as a handle (signalled by Stop).
    std::shared_ptr<win::IWinWaitableObject> GetEvent() const { return event_; }

private:
    std::mutex mutex_;
    std::atomic<bool> stopped_{false};
    std::string reason_;
    std::shared_ptr<win::CWinWaitableManualEvent> event_;
    std::map<const i_completion_port*, std::shared_ptr<i_completion_port>> subscribers_;
};

// The process-wide stop event, reason "Application is shutting down.".
std::shared_ptr<CStopEvt> GetAppShutdownEvent();

// Ties a completion object's subscription to a scope. Throws the object's
// failure at once when the event is already stopped (or the object failed).
class CStopEvtSubscription {
public:
    CStopEvtSubscription(std::shared_ptr<i_completion_port> port, std::shared_ptr<CStopEvt> stop);
    ~CStopEvtSubscription();
    CStopEvtSubscription(const CStopEvtSubscription&) = delete;
    CStopEvtSubscription& operator=(const CStopEvtSubscription&) = delete;

private:
    std::shared_ptr<i_completion_port> port_;
    std::shared_ptr<CStopEvt> stop_;
};

// Per-thread stop events: a thread started through the common thread class
// shares its parent thread's entry.
class CStopEvtCollection {
public:
    static std::shared_ptr<CStopEvtCollection> Get();

    // The entry of a thread; empty when it has none.
    std::shared_ptr<CStopEvt> Find(DWORD threadId);
    // Gives a thread an entry; only tests do.
    void SetForTest(DWORD threadId, std::shared_ptr<CStopEvt> stop);

private:
    friend class CStopEvtThreadRegistration;
    std::mutex mutex_;
    std::map<DWORD, std::shared_ptr<CStopEvt>> entries_;
};

// Scope object of a thread body: inherits the parent's entry for the thread's life.
class CStopEvtThreadRegistration {
public:
    explicit CStopEvtThreadRegistration(DWORD parentThreadId);
    ~CStopEvtThreadRegistration();
    CStopEvtThreadRegistration(const CStopEvtThreadRegistration&) = delete;
    CStopEvtThreadRegistration& operator=(const CStopEvtThreadRegistration&) = delete;

private:
    std::shared_ptr<CStopEvtCollection> registry_;
};

}  // namespace synch
