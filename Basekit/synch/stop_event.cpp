/*
 * Broadcasts a one-way stop to completion objects and to waiters on a handle. Stop records the
 * reason, sets the flag and the handle, then fails a copy of the subscriber map; Subscribe tests
 * the flag under the same mutex, so an object added around a stop is failed by one side or the
 * other. The subscription class ties a map entry to a scope and rethrows a failure the object
 * already has. The collection maps thread ids to stop events, and a registration shares the
 * parent's event with the current thread while it lives.
 */
#include "Basekit/synch/stop_event.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"

namespace synch {

CStopEvt::CStopEvt(const std::string& reason)
    : reason_(reason), event_(std::make_shared<win::CWinWaitableManualEvent>()) {}

void CStopEvt::Subscribe(const std::shared_ptr<i_completion_port>& port) {
    std::lock_guard<std::mutex> g(mutex_);
    // The address is the key, so two subscriptions of one object share one entry and the first
    // Unsubscribe removes it for both.
    subscribers_[port.get()] = port;
    if (stopped_.load()) {
        exc::runtime_exc_t e(reason_);
        port->Fail(e);
    }
}

void CStopEvt::Unsubscribe(const i_completion_port* port) {
    std::lock_guard<std::mutex> g(mutex_);
    subscribers_.erase(port);
}

void CStopEvt::Stop(const std::string& reason) {
    std::map<const i_completion_port*, std::shared_ptr<i_completion_port>> copy;
    {
        std::lock_guard<std::mutex> g(mutex_);
        reason_ = reason;
        stopped_.exchange(true);
        // The copy shares ownership, so a subscriber stays alive through its Fail call even if it
        // is unsubscribed meanwhile. It also means Fail can still arrive after Unsubscribe has
        // returned.
        copy = subscribers_;
        event_->event().set();
    }
    exc::runtime_exc_t e(reason);
    e.add_event(exc::trace_event_stopped);
    for (auto& [address, port] : copy) port->Fail(e);
}

std::string CStopEvt::GetReason() {
    std::lock_guard<std::mutex> g(mutex_);
    return reason_;
}

std::shared_ptr<CStopEvt> GetAppShutdownEvent() {
    static const std::shared_ptr<CStopEvt> shutdown = std::make_shared<CStopEvt>("Application is shutting down.");
    return shutdown;
}

CStopEvtSubscription::CStopEvtSubscription(std::shared_ptr<i_completion_port> port, std::shared_ptr<CStopEvt> stop)
    : port_(std::move(port)), stop_(std::move(stop)) {
    if (stop_) stop_->Subscribe(port_);
    try {
        port_->RethrowIfFailed();
    } catch (...) {
        // No destructor runs for a constructor that throws: let go of the subscription here.
        if (stop_) stop_->Unsubscribe(port_.get());
        throw;
    }
}

CStopEvtSubscription::~CStopEvtSubscription() {
    try {
        if (stop_) stop_->Unsubscribe(port_.get());
    } catch (const std::exception& e) {
        logging::default_section().error("At ~CStopEvtSubscription.", e);
    }
}

std::shared_ptr<CStopEvtCollection> CStopEvtCollection::Get() {
    static std::mutex creation;
    static std::shared_ptr<CStopEvtCollection> instance;
    std::lock_guard<std::mutex> g(creation);
    if (!instance) instance = std::make_shared<CStopEvtCollection>();
    return instance;
}

std::shared_ptr<CStopEvt> CStopEvtCollection::Find(DWORD threadId) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(threadId);
    return it == entries_.end() ? nullptr : it->second;
}

void CStopEvtCollection::SetForTest(DWORD threadId, std::shared_ptr<CStopEvt> stop) {
    std::lock_guard<std::mutex> g(mutex_);
    entries_[threadId] = std::move(stop);
}

CStopEvtThreadRegistration::CStopEvtThreadRegistration(DWORD parentThreadId) : registry_(CStopEvtCollection::Get()) {
    std::lock_guard<std::mutex> g(registry_->mutex_);
    auto it = registry_->entries_.find(parentThreadId);
    // The parent's entry is read once, here: giving the parent another event later does not reach
    // this thread.
    if (it != registry_->entries_.end()) registry_->entries_[GetCurrentThreadId()] = it->second;
}

CStopEvtThreadRegistration::~CStopEvtThreadRegistration() {
    try {
        std::lock_guard<std::mutex> g(registry_->mutex_);
        // The key is the calling thread's id, so the object must end on the thread that created
        // it. Windows reuses thread ids, and a leftover entry would pass to an unrelated thread.
        registry_->entries_.erase(GetCurrentThreadId());
    } catch (const std::exception& e) {
        logging::default_section().error("At ~CStopEvtThreadRegistration.", e);
    }
}

}  // namespace synch
