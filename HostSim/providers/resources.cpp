// Adding device settings to a virtual machine's configuration and removing
// them: AddResourceSettings and RemoveResourceSettings of the virtual system
// management service.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/path.h"
#include "HostSim/providers/links.h"
#include "HostSim/providers/placement.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::Value;

constexpr char16_t kComponentClass[] = u"Msvm_VirtualSystemSettingDataComponent";

// "Microsoft:<machine id>" of a configuration's InstanceID; the machine's own
// part of the settings identifiers made for it.
std::u16string MachinePrefix(const cim::Object& configuration) {
    const Value* id = configuration.Find(u"InstanceID");
    std::u16string text = id && !id->IsNull() ? id->AsText() : std::u16string();
    const std::size_t slash = text.find(u'\\');
    return slash == std::u16string::npos ? text : text.substr(0, slash);
}

cim::MutableObjectPtr Make(const cim::Namespace& ns, const char16_t* cls) {
    cim::ClassDefPtr def = ns.FindClass(cls);
    return def ? std::make_shared<cim::Object>(def, cim::Genus::Instance) : nullptr;
}

void Link(cim::Namespace& ns, const char16_t* cls, const char16_t* a, const std::u16string& pathA, const char16_t* b,
          const std::u16string& pathB) {
    if (auto link = Make(ns, cls)) {
        link->Put(a, Value::Text(pathA, CimType::Reference));
        link->Put(b, Value::Text(pathB, CimType::Reference));
        ns.PutInstance(*link, cim::PutMode::CreateOrUpdate);
    }
}

std::u16string TextOf(const cim::Object& object, std::u16string_view name) {
    const Value* v = object.Find(name);
    return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string();
}

// A device or end point of a system, stored; its path, or empty when the
// class is not known.
std::u16string PutPart(cim::Namespace& ns, const char16_t* cls, const char16_t* systemClass,
                       const std::u16string& systemName, const char16_t* keyName, const std::u16string& key,
                       const std::vector<std::pair<const char16_t*, Value>>& more) {
    auto part = Make(ns, cls);
    if (!part) return {};
    part->Put(u"SystemCreationClassName", Value::Text(systemClass));
    part->Put(u"SystemName", Value::Text(systemName));
    part->Put(u"CreationClassName", Value::Text(cls));
    part->Put(keyName, Value::Text(key));
    part->Put(u"ElementName", Value::Text(key));
    for (const auto& [name, value] : more) part->Put(name, value);
    cim::ObjectPtr stored;
    if (Failed(ns.PutInstance(*part, cim::PutMode::CreateOrUpdate, &stored)) || !stored) return {};
    return stored->Path();
}

// What the host builds for a connection of an adapter to a switch: the
// switch's port (named by the adapter's NIC, as the host names it), the
// machine's LAN end point joined to the switch's end point of the
// connection, that end point joined to the port, and, while the machine
// runs, the adapter's device between its end point and its settings. A
// switched-off connection, or one that names no switch, builds nothing.
void BuildSwitchConnection(cim::Namespace& ns, const cim::Object& allocation, const std::u16string& machineId) {
    const Value* state = allocation.Find(u"EnabledState");
    if (state && !state->IsNull() && !state->IsArray() && state->AsUnsigned() == 3) return;
    const Value* hosts = allocation.Find(u"HostResource");
    if (!hosts || !hosts->IsArray() || hosts->Elements().empty()) return;
    const auto* first = std::get_if<std::u16string>(&hosts->Elements().front());
    cim::ObjectPtr ethernetSwitch = first && !first->empty() ? ns.Resolve(*first) : nullptr;
    if (!ethernetSwitch || !ethernetSwitch->Def()->IsA(u"Msvm_VirtualEthernetSwitch")) return;
    cim::ObjectPtr adapter = ns.Resolve(TextOf(allocation, u"Parent"));
    if (!adapter) return;
    const std::u16string switchName = TextOf(*ethernetSwitch, u"Name");
    const std::u16string adapterId = TextOf(*adapter, u"InstanceID");
    const std::size_t slash = adapterId.find(u'\\');
    std::u16string nic = slash == std::u16string::npos ? adapterId : adapterId.substr(slash + 1);
    nic = nic.substr(0, nic.find(u' '));
    const Value mac = Value::Text(TextOf(*adapter, u"Address"));
    const Value on = Value::Unsigned(CimType::UInt16, 2);

    const std::u16string port = PutPart(ns, u"Msvm_EthernetSwitchPort", u"Msvm_VirtualEthernetSwitch", switchName,
                                        u"DeviceID", u"Microsoft:" + nic,
                                        {{u"Name", Value::Text(nic)}, {u"EnabledState", on}});
    if (port.empty()) return;
    Link(ns, u"Msvm_SystemDevice", u"GroupComponent", ethernetSwitch->Path(), u"PartComponent", port);
    Link(ns, u"Msvm_ElementSettingData", u"ManagedElement", port, u"SettingData", allocation.Path());
    const std::u16string switchEnd = PutPart(
        ns, u"Msvm_LANEndpoint", u"Msvm_VirtualEthernetSwitch", switchName, u"Name", u"Microsoft:" + nic + u"\\S",
        {{u"MACAddress", mac}, {u"Connected", Value::Boolean(true)}, {u"EnabledState", on}});
    const std::u16string machineEnd = PutPart(
        ns, u"Msvm_LANEndpoint", u"Msvm_ComputerSystem", machineId, u"Name", u"Microsoft:" + nic,
        {{u"MACAddress", mac}, {u"Connected", Value::Boolean(true)}, {u"EnabledState", on}});
    if (switchEnd.empty() || machineEnd.empty()) return;
    Link(ns, u"Msvm_ActiveConnection", u"Antecedent", machineEnd, u"Dependent", switchEnd);
    Link(ns, u"Msvm_EthernetDeviceSAPImplementation", u"Antecedent", port, u"Dependent", switchEnd);

    cim::ObjectPath vmPath;
    vmPath.className = u"Msvm_ComputerSystem";
    vmPath.keys.push_back({u"CreationClassName", Value::Text(u"Msvm_ComputerSystem")});
    vmPath.keys.push_back({u"Name", Value::Text(machineId)});
    cim::ObjectPtr vm = ns.FindInstance(vmPath);
    const Value* vmState = vm ? vm->Find(u"EnabledState") : nullptr;
    if (!vmState || vmState->IsNull() || vmState->IsArray() || vmState->AsUnsigned() != 2) return;
    const char16_t* deviceClass = adapter->Def()->IsA(u"Msvm_SyntheticEthernetPortSettingData")
                                      ? u"Msvm_SyntheticEthernetPort"
                                      : u"Msvm_EmulatedEthernetPort";
    const std::u16string device = PutPart(ns, deviceClass, u"Msvm_ComputerSystem", machineId, u"DeviceID",
                                          u"Microsoft:" + nic, {{u"EnabledState", on}});
    if (device.empty()) return;
    Link(ns, u"Msvm_EthernetDeviceSAPImplementation", u"Antecedent", device, u"Dependent", machineEnd);
    Link(ns, u"Msvm_ElementSettingData", u"ManagedElement", device, u"SettingData", adapter->Path());
}

// The objects a connection built (see BuildSwitchConnection), found from
// its settings through the associations.
std::vector<std::u16string> SwitchConnectionParts(const cim::Namespace& ns, const cim::ObjectPtr& allocation) {
    std::vector<std::u16string> parts;
    auto linked = [&ns](const char16_t* cls, const char16_t* from, const cim::ObjectPtr& object, const char16_t* to) {
        std::vector<cim::ObjectPtr> found;
        for (const auto& link : ns.Instances(cls)) {
            const std::u16string here = TextOf(*link, from);
            if (!here.empty() && ns.Resolve(here) == object)
                if (cim::ObjectPtr other = ns.Resolve(TextOf(*link, to))) found.push_back(other);
        }
        return found;
    };
    for (const auto& port : linked(u"Msvm_ElementSettingData", u"SettingData", allocation, u"ManagedElement")) {
        if (!port->Def()->IsA(u"Msvm_EthernetSwitchPort")) continue;
        parts.push_back(port->Path());
        for (const auto& switchEnd :
             linked(u"Msvm_EthernetDeviceSAPImplementation", u"Antecedent", port, u"Dependent")) {
            parts.push_back(switchEnd->Path());
            for (const auto& machineEnd : linked(u"Msvm_ActiveConnection", u"Dependent", switchEnd, u"Antecedent")) {
                parts.push_back(machineEnd->Path());
                for (const auto& device :
                     linked(u"Msvm_EthernetDeviceSAPImplementation", u"Dependent", machineEnd, u"Antecedent"))
                    parts.push_back(device->Path());
            }
        }
    }
    return parts;
}

// Deletes the object and every association that refers to it.
void DeleteWithReferences(cim::Namespace& ns, const cim::ObjectPtr& device) {
    for (const auto& other : ns.AllInstances()) {
        bool refers = false;
        for (std::size_t i = 0; i < other->PropertyCount() && !refers; ++i) {
            const Value& v = other->ValueAt(i);
            if (other->PropertyAt(i).type == CimType::Reference && !v.IsNull() && !v.IsArray())
                refers = ns.Resolve(v.AsText()) == device;
        }
        if (refers) ns.DeleteInstance(other->KeyPath());
    }
    ns.DeleteInstance(device->KeyPath());
}

// What the family keeps for the host's life: the identifiers it gave, so
// that two calls whose jobs have not yet stored their settings get two.
struct ResourceState {
    std::mutex lock;
    std::set<std::u16string> given;
    std::shared_ptr<ImageStore> images;
};

// Identifiers of new settings: the machine's prefix and a serial GUID that no
// instance of the namespace uses and no earlier call was given, so that runs
// give the same names.
std::u16string NewInstanceId(const cim::Namespace& ns, const std::u16string& prefix, std::u16string_view className,
                             ResourceState& state) {
    std::lock_guard<std::mutex> guard(state.lock);
    for (unsigned n = 1;; ++n) {
        const std::u16string serial = SerialDigits(n);
        std::u16string id = prefix + u"\\5E7A1D00-0000-4000-8000-" + serial;
        cim::ObjectPath path;
        path.className = std::u16string(className);
        path.keys.push_back({u"InstanceID", Value::Text(id)});
        if (ns.FindInstance(path) == nullptr && state.given.insert(cim::FoldCase(id)).second) return id;
    }
}

// AffectedConfiguration: a virtual system's settings; ResourceSettings: the
// new devices as CIM-XML, each stored under a new InstanceID and tied to the
// configuration. Their paths are answered at once; they exist when the job
// has completed.
HRESULT AddResourceSettings(MethodContext& c, const std::shared_ptr<ResourceState>& state) {
    const Value* target = c.In(u"AffectedConfiguration");
    const Value* texts = c.In(u"ResourceSettings");
    if (!target || target->IsArray() || !texts || !texts->IsArray() || texts->Elements().empty()) return c.Refuse();
    cim::ObjectPtr configuration = c.ns.Resolve(target->AsText());
    if (!configuration || !configuration->Def()->IsA(u"CIM_VirtualSystemSettingData")) return c.Refuse();
    const std::u16string prefix = MachinePrefix(*configuration);
    auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
    std::vector<cim::ObjectPtr> created;
    std::vector<cim::Scalar> paths;
    for (const auto& element : texts->Elements()) {
        const auto* text = std::get_if<std::u16string>(&element);
        cim::InstanceText parsed;
        std::string error;
        cim::MutableObjectPtr given;
        if (!text || !cim::ReadInstanceText(*text, parsed, error) ||
            Failed(cim::BuildInstance(parsed, resolve, given)) ||
            !given->Def()->IsA(u"CIM_ResourceAllocationSettingData"))
            return c.Refuse();
        given->Put(u"InstanceID", Value::Text(NewInstanceId(c.ns, prefix, given->ClassName(), *state)));
        // The provider keeps "Parent" as the parent's full path, whether the
        // caller named it by __PATH or by __RELPATH.
        if (const Value* parent = given->Find(u"Parent"); parent && !parent->IsNull() && !parent->IsArray()) {
            if (cim::ObjectPtr above = c.ns.Resolve(parent->AsText()))
                given->Put(u"Parent", Value::Text(above->Path()));
        }
        paths.emplace_back(given->Path());
        created.push_back(given);
    }
    for (const auto& device : created)
        if (const std::uint32_t refused = PlacementRefusal(c.ns, *device, created, *state->images))
            return c.Refuse(refused);
    if (c.out && c.out->Def()->FindProperty(u"ResultingResourceSettings") >= 0) {
        if (HRESULT hr = c.SetOut(u"ResultingResourceSettings", Value::Array(CimType::Reference, paths)); Failed(hr))
            return hr;
    }
    const std::u16string configurationPath = configuration->Path();
    const std::u16string machineId = prefix.rfind(u"Microsoft:", 0) == 0 ? prefix.substr(10) : prefix;
    return c.StartJob(
        u"Adding resource settings", {configurationPath},
        [created, configurationPath, machineId, state](cim::Namespace& ns, JobResult& outcome) {
            // What another call added while the job ran may stand in the way now.
            for (const auto& device : created)
                if (const std::uint32_t refused = PlacementRefusal(ns, *device, created, *state->images)) {
                    FailJob(outcome, RefusalText(refused));
                    outcome.errorCode = static_cast<std::uint16_t>(refused);
                    return;
                }
            const cim::ClassDefPtr component = ns.FindClass(kComponentClass);
            for (const auto& device : created) {
                if (Failed(ns.PutInstance(*device, cim::PutMode::CreateOnly)) || !component) {
                    outcome.state = job_state::kException;
                    outcome.errorCode = static_cast<std::uint16_t>(method_result::kFailed);
                    outcome.errorDescription = u"The resource could not be added.";
                    return;
                }
                cim::Object link(component, cim::Genus::Instance);
                link.Put(u"GroupComponent", Value::Text(configurationPath, CimType::Reference));
                link.Put(u"PartComponent", Value::Text(device->Path(), CimType::Reference));
                ns.PutInstance(link, cim::PutMode::CreateOrUpdate);
            }
            for (const auto& device : created)
                if (device->Def()->IsA(u"Msvm_EthernetPortAllocationSettingData")) {
                    LinkConnectionToAdapter(ns, *device);
                    BuildSwitchConnection(ns, *device, machineId);
                }
        });
}

// ResourceSettings: references of device settings or switch ports; each goes
// with every association that refers to it.
HRESULT RemoveResourceSettings(MethodContext& c) {
    const Value* refs = c.In(u"ResourceSettings");
    if (!refs || !refs->IsArray() || refs->Elements().empty()) return c.Refuse();
    std::vector<std::u16string> paths;
    for (const auto& element : refs->Elements()) {
        const auto* text = std::get_if<std::u16string>(&element);
        cim::ObjectPtr device = text ? c.ns.Resolve(*text) : nullptr;
        if (!device ||
            (!device->Def()->IsA(u"CIM_ResourceAllocationSettingData") && !device->Def()->IsA(u"CIM_EthernetPort")))
            return c.Refuse();
        paths.push_back(device->Path());
    }
    return c.StartJob(u"Removing resource settings", paths, [paths](cim::Namespace& ns, JobResult& outcome) {
        for (const auto& path : paths) {
            cim::ObjectPtr device = ns.Resolve(path);
            if (!device) {
                outcome.state = job_state::kException;
                outcome.errorCode = static_cast<std::uint16_t>(method_result::kFailed);
                outcome.errorDescription = u"The resource no longer exists.";
                return;
            }
            for (const auto& part : SwitchConnectionParts(ns, device))
                if (cim::ObjectPtr built = ns.Resolve(part)) DeleteWithReferences(ns, built);
            DeleteWithReferences(ns, device);
        }
    });
}

}  // namespace

void RegisterResourceMethods(ProviderRegistry& registry, std::shared_ptr<ImageStore> images) {
    auto state = std::make_shared<ResourceState>();
    state->images = std::move(images);
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"AddResourceSettings",
                      [state](MethodContext& c) { return AddResourceSettings(c, state); });
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"RemoveResourceSettings", RemoveResourceSettings);
}

}  // namespace hostsim
