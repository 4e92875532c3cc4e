#pragma once
// New instances of a namespace's classes and the associations between them,
// as the providers that make machines and their settings need them.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "HostSim/cim/repository.h"

namespace hostsim {

// A new instance of the class, or null when the namespace has no such class.
inline cim::MutableObjectPtr MakeInstance(const cim::Namespace& ns, const char16_t* cls) {
    cim::ClassDefPtr def = ns.FindClass(cls);
    return def ? std::make_shared<cim::Object>(def, cim::Genus::Instance) : nullptr;
}

// Stores an association of the class between the two paths, by its two roles.
inline void LinkInstances(cim::Namespace& ns, const char16_t* cls, const char16_t* roleA, const std::u16string& pathA,
                          const char16_t* roleB, const std::u16string& pathB) {
    if (auto link = MakeInstance(ns, cls)) {
        link->Put(roleA, cim::Value::Text(pathA, cim::CimType::Reference));
        link->Put(roleB, cim::Value::Text(pathB, cim::CimType::Reference));
        ns.PutInstance(*link, cim::PutMode::CreateOrUpdate);
    }
}

// Ties a connection (Msvm_EthernetPortAllocationSettingData) to the adapter
// settings its "Parent" names, so that the adapter's associators of the
// connection class find it. A connection whose parent is no adapter is left
// alone.
inline void LinkConnectionToAdapter(cim::Namespace& ns, const cim::Object& connection) {
    if (!connection.Def()->IsA(u"Msvm_EthernetPortAllocationSettingData")) return;
    const cim::Value* parent = connection.Find(u"Parent");
    if (!parent || parent->IsNull() || parent->IsArray()) return;
    const cim::ObjectPtr adapter = ns.Resolve(parent->AsText());
    if (!adapter || !(adapter->Def()->IsA(u"Msvm_SyntheticEthernetPortSettingData") ||
                      adapter->Def()->IsA(u"Msvm_EmulatedEthernetPortSettingData")))
        return;
    LinkInstances(ns, u"Msvm_EthernetPortSettingDataComponent", u"GroupComponent", adapter->Path(), u"PartComponent",
                  connection.Path());
}

// Removes the objects and every association that refers to one of them. One
// walk over the namespace, each reference resolved once, however many objects
// go: a machine takes tens of objects with it on a host of thousands.
inline void RemoveWithLinks(cim::Namespace& ns, const std::vector<cim::ObjectPtr>& doomed) {
    std::unordered_set<const cim::Object*> gone;
    for (const auto& d : doomed) gone.insert(d.get());
    for (const auto& other : ns.AllInstances()) {
        if (other->Def()->IsA(u"CIM_ManagedElement")) continue;
        for (std::size_t i = 0; i < other->PropertyCount(); ++i) {
            const cim::Value& v = other->ValueAt(i);
            if (other->PropertyAt(i).type != cim::CimType::Reference || v.IsNull() || v.IsArray()) continue;
            const cim::ObjectPtr target = ns.Resolve(v.AsText());
            if (target && gone.count(target.get())) {
                ns.DeleteInstance(other->KeyPath());
                break;
            }
        }
    }
    for (const auto& d : doomed) ns.DeleteInstance(d->KeyPath());
}

}  // namespace hostsim
