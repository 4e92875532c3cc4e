/*
 * Turns the difference between two states of a namespace into instance events. Baseline stores the
 * namespace's revision and its numbered instances; Poll compares the current list with that one,
 * passes the differences to Offer, and then makes the current list the new baseline. Offer drops
 * what the query does not select and queues the rest in pending_. Record updates the baseline
 * between polls, so that a change already reported elsewhere is not found again. The comparison
 * relies on both lists being sorted by instance number.
 */
#include "HostSim/host/events.h"

#include <algorithm>
#include <unordered_map>

#include "HostSim/cim/text.h"
#include "HostSim/wql/execute.h"

namespace hostsim {

namespace {

cim::PropertyDef Property(std::u16string name, cim::CimType type, bool array = false) {
    cim::PropertyDef p;
    p.name = std::move(name);
    p.type = type;
    p.array = array;
    // An embedded object also carries the CIMTYPE qualifier, by which WMI describes the type of
    // such a property.
    if (type == cim::CimType::Object) p.qualifiers.push_back({u"CIMTYPE", cim::Value::Text(u"object")});
    return p;
}

// The superclass definition must already exist, because Flatten works from it; it is null only for
// the root class.
cim::ClassDefPtr Define(std::u16string name, std::u16string super, std::vector<cim::PropertyDef> properties,
                        const cim::ClassDef* superDef, std::u16string_view nameSpace, std::u16string_view server) {
    cim::ClassDecl decl;
    decl.name = std::move(name);
    decl.superclass = std::move(super);
    decl.properties = std::move(properties);
    cim::ClassDefPtr out;
    cim::Flatten(decl, superDef, nameSpace, server, out);
    return out;
}

}  // namespace

EventClasses MakeEventClasses(std::u16string_view nameSpace, std::u16string_view server) {
    using cim::CimType;
    auto related = Define(u"__IndicationRelated", u"", {}, nullptr, nameSpace, server);
    auto event = Define(
        u"__Event", u"__IndicationRelated",
        {Property(u"SECURITY_DESCRIPTOR", CimType::UInt8, true), Property(u"TIME_CREATED", CimType::UInt64)},
        related.get(), nameSpace, server);
    EventClasses c;
    // Declared on the common base, so the creation, deletion and modification classes inherit it.
    // PreviousInstance belongs to modification alone.
    c.operation = Define(u"__InstanceOperationEvent", u"__Event", {Property(u"TargetInstance", CimType::Object)},
                         event.get(), nameSpace, server);
    c.creation = Define(u"__InstanceCreationEvent", u"__InstanceOperationEvent", {}, c.operation.get(), nameSpace,
                        server);
    c.deletion = Define(u"__InstanceDeletionEvent", u"__InstanceOperationEvent", {}, c.operation.get(), nameSpace,
                        server);
    c.modification = Define(u"__InstanceModificationEvent", u"__InstanceOperationEvent",
                            {Property(u"PreviousInstance", CimType::Object)}, c.operation.get(), nameSpace, server);
    return c;
}

bool IsInstanceEventClass(std::u16string_view className) {
    for (auto name : {u"__InstanceOperationEvent", u"__InstanceCreationEvent", u"__InstanceDeletionEvent",
                      u"__InstanceModificationEvent"})
        if (cim::EqualsNoCase(className, name)) return true;
    return false;
}

void Subscription::Baseline(const cim::Namespace& ns) {
    // Revision and list are taken together; if the namespace does not change afterwards, the next
    // Poll returns at once.
    revision_ = ns.Revision();
    last_ = ns.NumberedInstances();
}

void Subscription::Record(std::uint64_t number, const cim::ObjectPtr& now) {
    auto it = std::lower_bound(last_.begin(), last_.end(), number,
                               [](const auto& entry, std::uint64_t n) { return entry.first < n; });
    // A number that is not in the baseline is ignored. The revision stays as it was, so the next
    // Poll still compares, but meets the same object and makes no event.
    if (it != last_.end() && it->first == number) it->second = now;
}

void Subscription::Offer(Kind kind, const cim::ObjectPtr& target, const cim::ObjectPtr& previous,
                         std::uint64_t timeCreated) {
    const cim::ClassDefPtr& def = kind == Kind::Creation   ? classes_.creation
                                  : kind == Kind::Deletion ? classes_.deletion
                                                           : classes_.modification;
    // A query on __InstanceOperationEvent takes all three kinds, one on __InstanceCreationEvent
    // only creations. Testing this first saves building an event that nobody asked for.
    if (!def->IsA(query_.className)) return;
    auto event = std::make_shared<cim::Object>(def, cim::Genus::Instance);
    event->Put(u"TargetInstance", cim::Value::Embedded(target));
    if (previous) event->Put(u"PreviousInstance", cim::Value::Embedded(previous));
    event->Put(u"TIME_CREATED", cim::Value::Unsigned(cim::CimType::UInt64, timeCreated));
    // Comes after the properties are set, since the condition may read them. A query without a
    // condition takes the event as it is.
    if (query_.where && !wql::Matches(*query_.where, *event)) return;
    pending_.push_back(std::move(event));
}

void Subscription::Poll(const cim::Namespace& ns, std::uint64_t timeCreated) {
    // An unchanged namespace has no events to give; comparing its instances
    // again would only cost the time of a large host.
    if (ns.Revision() == revision_) return;
    revision_ = ns.Revision();
    auto now = ns.NumberedInstances();
    // What each instance was at the last poll: the one of the same number
    // (both lists run in creation order), else, for one made since, one of the
    // same key that went since (deleted and made again within one interval
    // is a modification). Keys are read only for those.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> before(now.size(), kNone);
    std::vector<bool> kept(last_.size(), false);
    std::vector<std::size_t> made;
    // Both lists are walked once. With 1, 2, 4 before and 1, 4, 5 now, 1 and 4 find their
    // partners, 5 goes to made, and 2 stays unkept.
    for (std::size_t i = 0, j = 0; i < now.size(); ++i) {
        while (j < last_.size() && last_[j].first < now[i].first) ++j;
        if (j < last_.size() && last_[j].first == now[i].first) {
            before[i] = j;
            kept[j++] = true;
        } else {
            made.push_back(i);
        }
    }
    if (!made.empty()) {
        std::unordered_map<std::u16string, std::size_t> gone;
        std::u16string key;
        // Maps the key of a vanished instance to its place in last_. Instances without a readable
        // key cannot be paired and stay deletions.
        for (std::size_t j = 0; j < last_.size(); ++j)
            if (!kept[j] && ns.KeyOf(*last_[j].second, key)) gone.emplace(key, j);
        for (std::size_t i : made) {
            if (gone.empty()) break;
            if (!ns.KeyOf(*now[i].second, key)) continue;
            auto it = gone.find(key);
            if (it == gone.end()) continue;
            // If 5 has the key of the vanished 2, it is compared with it, and marking 2 as kept
            // suppresses the deletion. The entry is erased so that it pairs only once.
            before[i] = it->second;
            kept[it->second] = true;
            gone.erase(it);
        }
    }
    for (std::size_t i = 0; i < now.size(); ++i) {
        const cim::ObjectPtr& obj = now[i].second;
        if (before[i] == kNone) {
            Offer(Kind::Creation, obj, nullptr, timeCreated);
            continue;
        }
        const cim::ObjectPtr& was = last_[before[i]].second;
        // The same object counts as unchanged without a look inside, so a change must replace the
        // stored object to be seen. A replacement with equal contents makes no event.
        if (was != obj && !was->Equals(*obj)) Offer(Kind::Modification, obj, was, timeCreated);
    }
    for (std::size_t j = 0; j < last_.size(); ++j)
        if (!kept[j]) Offer(Kind::Deletion, last_[j].second, nullptr, timeCreated);
    // Must come last: before and kept hold positions in the old list.
    last_ = std::move(now);
}

}  // namespace hostsim
