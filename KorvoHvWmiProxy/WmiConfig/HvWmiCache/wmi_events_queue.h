#pragma once
// WMI instance events on their way from the COM threads that deliver them to
// the thread that hands them to an observer: the kind of an event, the record
// of one event, and the queue between the two sides.
//
//   auto queue = boost::make_shared<synch::CSyncQueue<wmiproxy::SWmiEventData>>();
//   queue->Push(wmiproxy::SWmiEventData(type, object));   // a delivery thread
//   std::vector<wmiproxy::SWmiEventData> batch;
//   queue->PopAll(batch);                                  // the dispatch thread
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Basekit/win/wmi/wmi_object.h"

namespace wmiproxy {

// The kind of an event, by the exact class of the delivered event object.
enum class EventType : std::int32_t {
    InstanceCreation = 0,      // "__InstanceCreationEvent"
    InstanceDeletion = 1,      // "__InstanceDeletionEvent"
    InstanceModification = 2,  // "__InstanceModificationEvent"
    Unknown = 3,               // any other class, and the names above in another case
};

EventType GetEventType(const std::u16string& eventClass);
// "InstanceCreation", "InstanceDeletion", "InstanceModification"; "UNKNOWN"
// for any other value.
std::string EventTypeToStr(EventType type);

// One received event. The object is the event itself: the changed instance is
// its embedded "TargetInstance" (and, for a modification, the earlier state
// "PreviousInstance").
struct SWmiEventData {
    SWmiEventData(EventType type, impl::wmi::managment_object_ptr object) : type(type), object(std::move(object)) {}

    // A creation, deletion or modification.
    bool IsKnownType() const { return static_cast<std::int32_t>(type) < 3; }

    EventType type;
    impl::wmi::managment_object_ptr object;
};

// The tests with which a batch of events is thinned out before the cache
// hears of them. A modification is useful only when the instance's "Status"
// changed and now reads "OK" (a property null on either side never counts);
// the instances are compared by their exact "__RELPATH". Each fails when an
// embedded instance or a property of it cannot be read.
bool IsUsefulModifyEvent(const impl::wmi::managment_object_ptr& target,
                         const impl::wmi::managment_object_ptr& previous);
// A modification that is not useful; other kinds never are.
bool IsUselessEvent(const SWmiEventData& event);
// The same kind of event of the same instance.
bool IsEventsEqual(const SWmiEventData& a, const SWmiEventData& b);
// Events of the same instance.
bool IsEventsPathEqual(const SWmiEventData& a, const SWmiEventData& b);

}  // namespace wmiproxy

namespace synch {

// A first-in first-out queue without bound between producers and a consumer;
// every operation holds its recursive lock.
template <class T>
class CSyncQueue {
public:
    // Appends a copy, then wakes every thread that waits on the condition.
    void Push(const T& element) {
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            items_.push_back(element);
        }
        pushed_.notify_all();
    }

    // Appends copies of every element in their order at once: a consumer sees
    // all of them or none.
    void PushAll(const std::vector<T>& elements) {
        if (elements.empty()) return;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            items_.insert(items_.end(), elements.begin(), elements.end());
        }
        pushed_.notify_all();
    }

    std::size_t Size() const {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return items_.size();
    }

    // Moves every queued element, oldest first, to the end of `out`.
    void PopAll(std::vector<T>& out) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        out.reserve(out.size() + items_.size());
        for (T& item : items_) out.push_back(std::move(item));
        items_.clear();
    }

private:
    std::deque<T> items_;
    mutable std::recursive_mutex lock_;
    // Signalled after each Push, for a consumer that waits instead of polling.
    std::condition_variable_any pushed_;
};

}  // namespace synch
