// Machines made and destroyed by the management service (DefineSystem,
// DestroySystem, UpgradeSystemVersion) and the guest shutdown of a running
// machine (Msvm_ShutdownComponent.InitiateShutdown).
#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/path.h"
#include "HostSim/cim/text.h"
#include "HostSim/providers/links.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::Value;

// The configuration version machines are upgraded to.
constexpr char16_t kLatestVersion[] = u"12.0";
// Goes into both EnabledState and RequestedState, when a machine is defined and when its guest has
// shut it down.
constexpr std::uint16_t kOff = 3;

// A machine identifier no machine of the namespace has: serial, so that runs
// give the same names.
std::u16string NewMachineId(const cim::Namespace& ns) {
    // Tries 1, 2, 3 and so on until no machine carries the resulting name. With 1 and 3 taken it
    // gives 2, so the number of a destroyed machine comes into use again.
    for (unsigned n = 1;; ++n) {
        const std::u16string serial = SerialDigits(n);
        const std::u16string id = u"7E57AB1E-0000-4000-8000-" + serial;
        bool used = false;
        for (const auto& vm : ns.Instances(u"Msvm_ComputerSystem")) {
            // A machine with a missing or null Name cannot clash with an id and is passed over.
            const Value* name = vm->Find(u"Name");
            used = used || (name && !name->IsNull() && name->AsText() == id);
        }
        if (!used) return id;
    }
}

// Gives null when the namespace lacks the class, so callers test the result. The object is only
// built here; it belongs to the namespace once PutInstance has stored it.
cim::MutableObjectPtr Make(const cim::Namespace& ns, const char16_t* cls) {
    cim::ClassDefPtr def = ns.FindClass(cls);
    return def ? std::make_shared<cim::Object>(def, cim::Genus::Instance) : nullptr;
}

// Without the association class in the namespace this does nothing and the caller is not told.
// CreateOrUpdate lets the same link be stored twice.
void Link(cim::Namespace& ns, const char16_t* cls, const char16_t* a, const std::u16string& pathA, const char16_t* b,
          const std::u16string& pathB) {
    if (auto link = Make(ns, cls)) {
        // The type matters as much as the text: RemoveWithLinks looks only at properties of type
        // Reference, so a path stored as plain text would leave the association behind when its
        // machine goes.
        link->Put(a, Value::Text(pathA, CimType::Reference));
        link->Put(b, Value::Text(pathB, CimType::Reference));
        ns.PutInstance(*link, cim::PutMode::CreateOrUpdate);
    }
}

// SystemSettings: the new machine's settings as CIM-XML. The machine is off,
// with 1 GiB of static memory and one virtual processor.
HRESULT DefineSystem(MethodContext& c) {
    const Value* text = c.In(u"SystemSettings");
    cim::InstanceText parsed;
    std::string error;
    cim::MutableObjectPtr given;
    // Captures the context by reference, which is fine only because the resolver is used within
    // this call; the job below must not take it along.
    auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
    // The order counts: text is parsed only when it is present and no array, the instance is built
    // only from parsed text, and its class is looked at only once it was built. Each failure
    // refuses the call before a job exists.
    if (!text || text->IsArray() || !cim::ReadInstanceText(text->AsText(), parsed, error) ||
        Failed(cim::BuildInstance(parsed, resolve, given)) || !given->Def()->IsA(u"CIM_VirtualSystemSettingData"))
        return c.Refuse();
    const std::u16string id = NewMachineId(c.ns);
    // Held in memory only until the job stores it, so a failure on the way to StartJob leaves the
    // namespace as it was.
    auto vm = Make(c.ns, u"Msvm_ComputerSystem");
    if (!vm) return c.Refuse();
    vm->Put(u"CreationClassName", Value::Text(u"Msvm_ComputerSystem"));
    vm->Put(u"Name", Value::Text(id));
    const Value* name = given->Find(u"ElementName");
    vm->Put(u"ElementName", name && !name->IsNull() ? *name : Value::Text(u"New Virtual Machine"));
    vm->Put(u"EnabledState", Value::Unsigned(CimType::UInt16, kOff));
    vm->Put(u"RequestedState", Value::Unsigned(CimType::UInt16, kOff));
    vm->Put(u"HealthState", Value::Unsigned(CimType::UInt16, 5));
    vm->Put(u"OperationalStatus", Value::Array(CimType::UInt16, {cim::Scalar(std::uint64_t{2})}));
    // Taken after CreationClassName and Name are put, as these are the keys that make up the path.
    const std::u16string vmPath = vm->Path();
    if (HRESULT hr = c.SetOut(u"ResultingSystem", Value::Text(vmPath, CimType::Reference)); Failed(hr)) return hr;
    cim::ObjectPtr settings = given;
    // The list of affected objects is empty, unlike in the other methods, because the machine is
    // not stored yet. The captures are by value, so the job keeps the machine and the settings
    // alive after this call has returned.
    return c.StartJob(u"Defining virtual machine", {}, [vm, settings, id](cim::Namespace& ns, JobResult& outcome) {
        auto vssd = settings->Clone();
        // Replaces whatever id the caller sent. The rest of the file relies on this form:
        // UpgradeSystemVersion looks it up exactly, and DestroySystem finds settings by it as a
        // prefix.
        vssd->Put(u"InstanceID", Value::Text(u"Microsoft:" + id));
        vssd->Put(u"VirtualSystemIdentifier", Value::Text(id));
        vssd->Put(u"VirtualSystemType", Value::Text(u"Microsoft:Hyper-V:System:Realized"));
        // What the caller left unset gets the host's defaults.
        auto fill = [&vssd](const char16_t* name, const Value& value) {
            // A property that is missing and one that is null are treated alike; any other value
            // of the caller stays.
            const Value* given = vssd->Find(name);
            if (!given || given->IsNull()) vssd->Put(name, value);
        };
        fill(u"Version", Value::Text(u"10.0"));
        fill(u"ConfigurationDataRoot", Value::Text(u"C:\\ProgramData\\Microsoft\\Windows\\Hyper-V"));
        // Read after its own default is filled in, so that the other two folders follow it. A
        // caller who gives only D:\VMs as ConfigurationDataRoot gets D:\VMs for all three.
        const Value* root = vssd->Find(u"ConfigurationDataRoot");
        fill(u"SnapshotDataRoot", *root);
        fill(u"SwapFileDataRoot", *root);
        fill(u"UserSnapshotType", Value::Unsigned(CimType::UInt16, 3));
        fill(u"AutomaticStartupAction", Value::Unsigned(CimType::UInt16, 3));
        fill(u"AutomaticShutdownAction", Value::Unsigned(CimType::UInt16, 3));
        fill(u"AutomaticRecoveryAction", Value::Unsigned(CimType::UInt16, 3));
        // Both are made before anything is stored: if either class is missing, the condition below
        // fails the job ahead of its first PutInstance.
        auto memory = Make(ns, u"Msvm_MemorySettingData");
        auto processor = Make(ns, u"Msvm_ProcessorSettingData");
        if (!memory || !processor || Failed(ns.PutInstance(*vm, cim::PutMode::CreateOnly)) ||
            Failed(ns.PutInstance(*vssd, cim::PutMode::CreateOnly)))
            return FailJob(outcome, u"The virtual machine could not be defined.");
        // The machine's settings id plus a suffix, so the prefix test in DestroySystem takes the
        // memory and processor settings along with the machine.
        memory->Put(u"InstanceID", Value::Text(u"Microsoft:" + id + u"\\4764334D-E001-4176-82EE-5594EC9B530E"));
        memory->Put(u"ResourceType", Value::Unsigned(CimType::UInt16, 4));
        memory->Put(u"ResourceSubType", Value::Text(u"Microsoft:Hyper-V:Memory"));
        // Counted in MiB: 1024 is the 1 GiB a new machine gets. Reservation and Limit repeat the
        // figure because the memory is static.
        memory->Put(u"VirtualQuantity", Value::Unsigned(CimType::UInt64, 1024));
        memory->Put(u"Reservation", Value::Unsigned(CimType::UInt64, 1024));
        memory->Put(u"Limit", Value::Unsigned(CimType::UInt64, 1024));
        memory->Put(u"Weight", Value::Unsigned(CimType::UInt32, 5000));
        memory->Put(u"DynamicMemoryEnabled", Value::Boolean(false));
        processor->Put(u"InstanceID", Value::Text(u"Microsoft:" + id + u"\\B637F346-6A0E-4DEC-AF52-BD70CB80A21D\\0"));
        processor->Put(u"ResourceType", Value::Unsigned(CimType::UInt16, 3));
        processor->Put(u"ResourceSubType", Value::Text(u"Microsoft:Hyper-V:Processor"));
        processor->Put(u"VirtualQuantity", Value::Unsigned(CimType::UInt64, 1));
        processor->Put(u"Reservation", Value::Unsigned(CimType::UInt64, 0));
        processor->Put(u"Limit", Value::Unsigned(CimType::UInt64, 100000));
        ns.PutInstance(*memory, cim::PutMode::CreateOnly);
        ns.PutInstance(*processor, cim::PutMode::CreateOnly);
        // The links come last since they hold paths, and the paths need the ids put above. They
        // lead from the machine to its settings and from there to memory and processor.
        Link(ns, u"Msvm_SettingsDefineState", u"ManagedElement", vm->Path(), u"SettingData", vssd->Path());
        Link(ns, u"Msvm_VirtualSystemSettingDataComponent", u"GroupComponent", vssd->Path(), u"PartComponent",
             memory->Path());
        Link(ns, u"Msvm_VirtualSystemSettingDataComponent", u"GroupComponent", vssd->Path(), u"PartComponent",
             processor->Path());
    });
}

// AffectedSystem: the machine (or planned machine) goes with its settings,
// its snapshots' settings, their devices and its components; the ports of its
// adapters on the switches stay.
HRESULT DestroySystem(MethodContext& c) {
    const Value* target = c.In(u"AffectedSystem");
    cim::ObjectPtr vm = target && !target->IsArray() ? c.ns.Resolve(target->AsText()) : nullptr;
    if (!vm || !(vm->Def()->IsA(u"Msvm_ComputerSystem") || vm->Def()->IsA(u"Msvm_PlannedComputerSystem")))
        return c.Refuse();
    const std::u16string path = vm->Path();
    // The job takes the path, not the object, and resolves it again, since the machine may have
    // changed or gone by the time the job runs.
    return c.StartJob(u"Destroying virtual machine", {path}, [path](cim::Namespace& ns, JobResult& outcome) {
        cim::ObjectPtr machine = ns.Resolve(path);
        if (!machine) return FailJob(outcome, u"The virtual machine no longer exists.");
        const Value* name = machine->Find(u"Name");
        const std::u16string id = name && !name->IsNull() ? name->AsText() : std::u16string();
        // The settings of its snapshots have ids of their own.
        std::vector<std::u16string> owners{u"Microsoft:" + id};
        // Gathers the id of each snapshot whose link has this machine as Antecedent. The
        // comparison is between object pointers, so it counts on Resolve giving the same stored
        // object for the same machine.
        for (const auto& link : ns.Instances(u"Msvm_SnapshotOfVirtualSystem")) {
            const Value* antecedent = link->Find(u"Antecedent");
            const Value* dependent = link->Find(u"Dependent");
            if (!antecedent || antecedent->IsNull() || !dependent || dependent->IsNull() ||
                ns.Resolve(antecedent->AsText()) != machine)
                continue;
            if (cim::ObjectPtr snapshot = ns.Resolve(dependent->AsText()))
                if (const Value* snapshotId = snapshot->Find(u"InstanceID"); snapshotId && !snapshotId->IsNull())
                    owners.push_back(snapshotId->AsText());
        }
        std::vector<cim::ObjectPtr> doomed;
        for (const auto& object : ns.AllInstances()) {
            // Must come before the device test: an Ethernet port is also a CIM_LogicalDevice and
            // would go if its SystemName were the machine's id.
            if (object->Def()->IsA(u"CIM_EthernetPort")) continue;
            const Value* instanceId = object->Find(u"InstanceID");
            const Value* system = object->Find(u"SystemName");
            bool ownSetting = false;
            // A prefix test, so one owner covers the settings and what hangs below them:
            // "Microsoft:<id>" matches itself and
            // "Microsoft:<id>\B637F346-6A0E-4DEC-AF52-BD70CB80A21D\0".
            if (instanceId && !instanceId->IsNull() && object->Def()->IsA(u"CIM_SettingData"))
                for (const auto& owner : owners) ownSetting = ownSetting || instanceId->AsText().starts_with(owner);
            const bool ownDevice = system && !system->IsNull() && system->AsText() == id &&
                                   object->Def()->IsA(u"CIM_LogicalDevice");
            if (ownSetting || ownDevice) doomed.push_back(object);
        }
        // The machine is neither a setting nor a logical device, so the walk does not pick it up
        // and it is added by hand.
        doomed.push_back(machine);
        // One call for the whole list, so the namespace is walked once for the associations. They
        // are removed before the objects, while their references still resolve.
        RemoveWithLinks(ns, doomed);
    });
}

// ComputerSystem: the machine whose current settings get the latest version.
HRESULT UpgradeSystemVersion(MethodContext& c) {
    const Value* target = c.In(u"ComputerSystem");
    cim::ObjectPtr vm = target && !target->IsArray() ? c.ns.Resolve(target->AsText()) : nullptr;
    // Planned machines are refused here, although DestroySystem accepts them.
    if (!vm || !vm->Def()->IsA(u"Msvm_ComputerSystem")) return c.Refuse();
    const Value* name = vm->Find(u"Name");
    const std::u16string id = name && !name->IsNull() ? name->AsText() : std::u16string();
    return c.StartJob(u"Upgrading virtual machine configuration", {vm->Path()},
                      [id](cim::Namespace& ns, JobResult& outcome) {
                          // Goes straight to the settings by key instead of following the
                          // association. Snapshots have other ids, so their settings keep their
                          // version.
                          cim::ObjectPath path;
                          path.className = u"Msvm_VirtualSystemSettingData";
                          path.keys.push_back({u"InstanceID", Value::Text(u"Microsoft:" + id)});
                          cim::ObjectPtr settings = ns.FindInstance(path);
                          if (!settings) return FailJob(outcome, u"The virtual machine has no settings.");
                          auto upgraded = settings->Clone();
                          // The present version is not compared: settings at 10.0 and settings
                          // already at 12.0 both end at 12.0.
                          upgraded->Put(u"Version", Value::Text(kLatestVersion));
                          ns.PutInstance(*upgraded, cim::PutMode::UpdateOnly);
                      });
}

// The guest shuts the machine down: the job ends with the machine off.
HRESULT InitiateShutdown(MethodContext& c) {
    // The method works on one component instance; its SystemName is what leads to the machine.
    if (!c.target) return c.Refuse();
    const Value* system = c.target->Find(u"SystemName");
    if (!system || system->IsNull()) return c.Refuse();
    cim::ObjectPtr vm;
    for (const auto& candidate : c.ns.Instances(u"Msvm_ComputerSystem")) {
        const Value* name = candidate->Find(u"Name");
        if (name && !name->IsNull() && name->AsText() == system->AsText()) vm = candidate;
    }
    if (!vm) return c.Refuse();
    const std::u16string path = vm->Path();
    return c.StartJob(u"Initiating Shutdown", {path}, [path](cim::Namespace& ns, JobResult& outcome) {
        cim::ObjectPtr machine = ns.Resolve(path);
        if (!machine) return FailJob(outcome, u"The virtual machine no longer exists.");
        // Cloning the stored machine keeps its other properties; only the two states change.
        auto off = machine->Clone();
        off->Put(u"EnabledState", Value::Unsigned(CimType::UInt16, kOff));
        off->Put(u"RequestedState", Value::Unsigned(CimType::UInt16, kOff));
        ns.PutInstance(*off, cim::PutMode::UpdateOnly);
        // A machine that is off has no shutdown component, so those bearing its name go with their
        // associations, the one the call was made on among them.
        for (const auto& component : ns.Instances(u"Msvm_ShutdownComponent")) {
            const Value* owner = component->Find(u"SystemName");
            if (owner && !owner->IsNull() && off->Find(u"Name") && owner->AsText() == off->Find(u"Name")->AsText())
                RemoveWithLinks(ns, {component});
        }
    });
}

}  // namespace

// The handlers are local to this file, so callers reach them only through these entries.
// InitiateShutdown is registered on the component's class, not on the management service, because
// it needs the component as its target.
void RegisterLifecycleMethods(ProviderRegistry& registry) {
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"DefineSystem", DefineSystem);
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"DestroySystem", DestroySystem);
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"UpgradeSystemVersion", UpgradeSystemVersion);
    registry.Register(u"", u"Msvm_ShutdownComponent", u"InitiateShutdown", InitiateShutdown);
}

}  // namespace hostsim
