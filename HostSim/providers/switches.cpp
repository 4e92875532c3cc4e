// Virtual switches made and destroyed by the switch management service
// (Msvm_VirtualEthernetSwitchManagementService.DefineSystem and
// DestroySystem).
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/path.h"
#include "HostSim/providers/links.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::Value;

constexpr char16_t kSwitchClass[] = u"Msvm_VirtualEthernetSwitch";

// The names handed out by DefineSystem: a name is taken from the call on,
// before its job has stored the switch, so that two calls whose jobs have
// not run yet get two names.
struct SwitchNames {
    std::mutex mu;
    std::set<std::u16string> given;
};

std::u16string TextOf(const cim::Object& object, std::u16string_view name) {
    const Value* v = object.Find(name);
    return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string();
}

// A switch name that no switch of the namespace has and no call was given:
// serial, so that runs give the same names.
std::u16string NewSwitchName(const cim::Namespace& ns, SwitchNames& names) {
    std::lock_guard<std::mutex> lock(names.mu);
    for (unsigned n = 1;; ++n) {
        const std::u16string serial = SerialDigits(n);
        const std::u16string name = u"5C17C400-0000-4000-8000-" + serial;
        bool used = names.given.count(name) != 0;
        for (const auto& s : ns.Instances(kSwitchClass)) used = used || TextOf(*s, u"Name") == name;
        if (!used) {
            names.given.insert(name);
            return name;
        }
    }
}

cim::MutableObjectPtr Make(const cim::Namespace& ns, const char16_t* cls) {
    cim::ClassDefPtr def = ns.FindClass(cls);
    return def ? std::make_shared<cim::Object>(def, cim::Genus::Instance) : nullptr;
}

// SystemSettings: the new switch's settings as CIM-XML, of which the host
// takes the ElementName. The switch's path is answered at once; the switch,
// its settings and their tie exist when the job has completed.
HRESULT DefineSystem(MethodContext& c, SwitchNames& names) {
    const Value* text = c.In(u"SystemSettings");
    cim::InstanceText parsed;
    std::string error;
    cim::MutableObjectPtr given;
    auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
    if (!text || text->IsArray() || !cim::ReadInstanceText(text->AsText(), parsed, error) ||
        Failed(cim::BuildInstance(parsed, resolve, given)) ||
        !given->Def()->IsA(u"Msvm_VirtualEthernetSwitchSettingData"))
        return c.Refuse();
    auto ethernetSwitch = Make(c.ns, kSwitchClass);
    if (!ethernetSwitch) return c.Refuse();
    const std::u16string name = NewSwitchName(c.ns, names);
    const Value* elementName = given->Find(u"ElementName");
    const Value shown = elementName && !elementName->IsNull() ? *elementName : Value::Text(u"New Virtual Switch");
    ethernetSwitch->Put(u"CreationClassName", Value::Text(kSwitchClass));
    ethernetSwitch->Put(u"Name", Value::Text(name));
    ethernetSwitch->Put(u"ElementName", shown);
    ethernetSwitch->Put(u"Caption", Value::Text(u"Virtual Switch"));
    ethernetSwitch->Put(u"EnabledState", Value::Unsigned(CimType::UInt16, 2));
    ethernetSwitch->Put(u"HealthState", Value::Unsigned(CimType::UInt16, 5));
    ethernetSwitch->Put(u"OperationalStatus", Value::Array(CimType::UInt16, {cim::Scalar(std::uint64_t{2})}));
    if (HRESULT hr = c.SetOut(u"ResultingSystem", Value::Text(ethernetSwitch->Path(), CimType::Reference)); Failed(hr))
        return hr;
    auto settings = given->Clone();
    settings->Put(u"InstanceID", Value::Text(u"Microsoft:" + name));
    settings->Put(u"VirtualSystemIdentifier", Value::Text(name));
    settings->Put(u"VirtualSystemType", Value::Text(u"DMTF:Virtual Ethernet Switch"));
    settings->Put(u"ElementName", shown);
    cim::ObjectPtr made = ethernetSwitch;
    cim::ObjectPtr madeSettings = settings;
    return c.StartJob(u"Creating virtual switch", {}, [made, madeSettings](cim::Namespace& ns, JobResult& outcome) {
        if (Failed(ns.PutInstance(*made, cim::PutMode::CreateOnly)) ||
            Failed(ns.PutInstance(*madeSettings, cim::PutMode::CreateOrUpdate)))
            return FailJob(outcome, u"The virtual switch could not be created.");
        if (auto link = Make(ns, u"Msvm_SettingsDefineState")) {
            link->Put(u"ManagedElement", Value::Text(made->Path(), CimType::Reference));
            link->Put(u"SettingData", Value::Text(madeSettings->Path(), CimType::Reference));
            ns.PutInstance(*link, cim::PutMode::CreateOrUpdate);
        }
    });
}

// AffectedSystem: the switch goes with its settings, its ports and its end
// points, each with the associations that refer to it; the connections of
// machines that named it stay, naming a switch that is gone.
HRESULT DestroySystem(MethodContext& c) {
    const Value* target = c.In(u"AffectedSystem");
    cim::ObjectPtr ethernetSwitch = target && !target->IsArray() ? c.ns.Resolve(target->AsText()) : nullptr;
    if (!ethernetSwitch || !ethernetSwitch->Def()->IsA(kSwitchClass)) return c.Refuse();
    const std::u16string path = ethernetSwitch->Path();
    return c.StartJob(u"Deleting virtual switch", {path}, [path](cim::Namespace& ns, JobResult& outcome) {
        cim::ObjectPtr doomedSwitch = ns.Resolve(path);
        if (!doomedSwitch) return FailJob(outcome, u"The virtual switch no longer exists.");
        const std::u16string name = TextOf(*doomedSwitch, u"Name");
        std::vector<cim::ObjectPtr> doomed;
        for (const auto& object : ns.AllInstances()) {
            const bool part = (object->Def()->IsA(u"CIM_LogicalDevice") || object->Def()->IsA(u"CIM_LANEndpoint")) &&
                              TextOf(*object, u"SystemCreationClassName") == kSwitchClass &&
                              TextOf(*object, u"SystemName") == name;
            const bool settings = object->Def()->IsA(u"CIM_VirtualEthernetSwitchSettingData") &&
                                  TextOf(*object, u"InstanceID") == u"Microsoft:" + name;
            if (part || settings) doomed.push_back(object);
        }
        doomed.push_back(doomedSwitch);
        RemoveWithLinks(ns, doomed);
    });
}

}  // namespace

void RegisterSwitchMethods(ProviderRegistry& registry) {
    auto names = std::make_shared<SwitchNames>();
    registry.Register(u"", u"Msvm_VirtualEthernetSwitchManagementService", u"DefineSystem",
                      [names](MethodContext& c) { return DefineSystem(c, *names); });
    registry.Register(u"", u"Msvm_VirtualEthernetSwitchManagementService", u"DestroySystem", DestroySystem);
}

}  // namespace hostsim
