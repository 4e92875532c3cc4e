#include "HostSim/host/events.h"

#include <unordered_set>

#include "HostSim/cim/text.h"
#include "HostSim/wql/execute.h"

namespace hostsim {

namespace {

cim::PropertyDef Property(std::u16string name, cim::CimType type, bool array = false) {
    cim::PropertyDef p;
    p.name = std::move(name);
    p.type = type;
    p.array = array;
    if (type == cim::CimType::Object) p.qualifiers.push_back({u"CIMTYPE", cim::Value::Text(u"object")});
    return p;
}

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
    revision_ = ns.Revision();
    last_ = ns.KeyedInstances();
    lastIndex_.clear();
    for (std::size_t i = 0; i < last_.size(); ++i) lastIndex_.emplace(last_[i].first, i);
}

void Subscription::Record(const std::u16string& key, const cim::ObjectPtr& now) {
    auto it = lastIndex_.find(key);
    if (it != lastIndex_.end()) last_[it->second].second = now;
}

void Subscription::Offer(Kind kind, const cim::ObjectPtr& target, const cim::ObjectPtr& previous,
                         std::uint64_t timeCreated) {
    const cim::ClassDefPtr& def = kind == Kind::Creation   ? classes_.creation
                                  : kind == Kind::Deletion ? classes_.deletion
                                                           : classes_.modification;
    if (!def->IsA(query_.className)) return;
    auto event = std::make_shared<cim::Object>(def, cim::Genus::Instance);
    event->Put(u"TargetInstance", cim::Value::Embedded(target));
    if (previous) event->Put(u"PreviousInstance", cim::Value::Embedded(previous));
    event->Put(u"TIME_CREATED", cim::Value::Unsigned(cim::CimType::UInt64, timeCreated));
    if (query_.where && !wql::Matches(*query_.where, *event)) return;
    pending_.push_back(std::move(event));
}

void Subscription::Poll(const cim::Namespace& ns, std::uint64_t timeCreated) {
    // An unchanged namespace has no events to give; comparing its instances
    // again would only cost the time of a large host.
    if (ns.Revision() == revision_) return;
    revision_ = ns.Revision();
    auto now = ns.KeyedInstances();
    std::unordered_set<std::u16string> seen;
    seen.reserve(now.size());
    for (const auto& [key, obj] : now) {
        seen.insert(key);
        auto it = lastIndex_.find(key);
        if (it == lastIndex_.end()) {
            Offer(Kind::Creation, obj, nullptr, timeCreated);
            continue;
        }
        const cim::ObjectPtr& before = last_[it->second].second;
        if (before != obj && !before->Equals(*obj)) Offer(Kind::Modification, obj, before, timeCreated);
    }
    for (const auto& [key, obj] : last_)
        if (!seen.count(key)) Offer(Kind::Deletion, obj, nullptr, timeCreated);
    last_ = std::move(now);
    lastIndex_.clear();
    for (std::size_t i = 0; i < last_.size(); ++i) lastIndex_.emplace(last_[i].first, i);
}

}  // namespace hostsim
