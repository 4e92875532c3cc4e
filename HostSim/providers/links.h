#pragma once
// New instances of a namespace's classes and the associations between them,
// as the providers that make machines and their settings need them.
#include <memory>
#include <string>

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

}  // namespace hostsim
