#pragma once
// Instance event subscriptions of the simulated host. A notification query
//   SELECT * FROM __InstanceOperationEvent WITHIN n WHERE (TargetInstance ISA 'X') OR ...
// is served as WMI serves it for classes without an event provider: by
// polling. Each interval the subscription compares the instances of its
// namespace with those of its last poll and makes a creation, deletion or
// modification event for each difference that its query selects, with the
// instance as "TargetInstance" and, for a modification, the one of the last
// poll as "PreviousInstance". A change undone within one interval is not seen.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HostSim/cim/classdef.h"
#include "HostSim/cim/object.h"
#include "HostSim/cim/repository.h"
#include "HostSim/cim/status.h"
#include "HostSim/wql/query.h"

namespace hostsim {

// The instance event classes of one namespace.
struct EventClasses {
    cim::ClassDefPtr operation;  // __InstanceOperationEvent
    cim::ClassDefPtr creation;
    cim::ClassDefPtr deletion;
    cim::ClassDefPtr modification;
};
EventClasses MakeEventClasses(std::u16string_view nameSpace, std::u16string_view server);

// Whether a class name is one of the four instance event classes (any case).
bool IsInstanceEventClass(std::u16string_view className);

class Subscription {
public:
    const std::u16string& NameSpace() const { return ns_; }
    std::uint32_t IntervalMs() const { return intervalMs_; }

private:
    friend class Host;
    enum class Kind { Creation, Deletion, Modification };

    // Compares the namespace's instances with the last poll and queues the selected events.
    void Poll(const cim::Namespace& ns, std::uint64_t timeCreated);
    // Makes the baseline the namespace's instances as they are now.
    void Baseline(const cim::Namespace& ns);
    // Queues the event of one change when the query selects it.
    void Offer(Kind kind, const cim::ObjectPtr& target, const cim::ObjectPtr& previous, std::uint64_t timeCreated);
    // Takes a change made outside the polls into the baseline (a burst's own
    // events), by the instance's number in its namespace.
    void Record(std::uint64_t number, const cim::ObjectPtr& now);

    std::u16string ns_;
    wql::SelectQuery query_;
    EventClasses classes_;
    std::uint32_t intervalMs_ = 0;
    std::chrono::steady_clock::time_point nextPoll_;
    std::vector<std::pair<std::uint64_t, cim::ObjectPtr>> last_;  // by number, in creation order
    std::uint64_t revision_ = 0;                                  // the namespace's at the last poll or baseline
    std::deque<cim::ObjectPtr> pending_;
    std::optional<std::chrono::steady_clock::time_point> readyAt_;
    bool ended_ = false;
    HRESULT end_ = wbem::kOk;
};

}  // namespace hostsim
