// Machines and snapshots of the legacy Hyper-V namespace (root\virtualization):
// the legacy management service defines, changes and destroys machines, adds
// and removes their resources and makes and removes their snapshots, each in
// a job; the legacy switch service
// deletes switch ports at once. In-parameter names are the legacy ones
// ("SystemsettingData", "ComputerSystem", "SourceSystem", ...).
//
// A legacy machine's objects: its Msvm_ComputerSystem, its current
// Msvm_VirtualSystemSettingData ("Microsoft:<id>", SettingType 3, linked by
// Msvm_SettingsDefineState), its Msvm_VirtualSystemGlobalSettingData (linked
// by Msvm_ElementSettingData), its snapshots (SettingType 5, linked by
// Msvm_PreviousSettingData) and the resources of each settings object (linked
// by Msvm_VirtualSystemSettingDataComponent). Every settings object names the
// machine in SystemName. A machine the service defines has the two IDE
// controllers of the host's machines, and its files go to the host's default
// data root unless the caller names folders of its own.
#include <memory>
#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/datetime.h"
#include "HostSim/cim/text.h"
#include "HostSim/providers/image_store.h"
#include "HostSim/providers/links.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::Value;

constexpr char16_t kLegacy[] = u"root\\virtualization";
constexpr char16_t kService[] = u"Msvm_VirtualSystemManagementService";
constexpr std::uint16_t kOff = 3;
constexpr std::uint16_t kCurrentSettings = 3;
constexpr std::uint16_t kSnapshotSettings = 5;
constexpr std::uint16_t kIdeController = 5;
constexpr std::uint16_t kImage = 21;
// Where a host keeps machines when its management service's settings name no folder.
constexpr char16_t kHostDataRoot[] = u"C:\\ProgramData\\Microsoft\\Windows\\Hyper-V";

std::u16string TextOf(const Value* v) { return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string(); }

// The machine an in-parameter names, or null.
cim::ObjectPtr MachineOf(const MethodContext& c, const char16_t* parameter) {
    const Value* target = c.In(parameter);
    cim::ObjectPtr vm = target && !target->IsArray() ? c.ns.Resolve(target->AsText()) : nullptr;
    return vm && vm->Def()->IsA(u"Msvm_ComputerSystem") ? vm : nullptr;
}

// A serial id of the stem that no instance of the class has as "Microsoft:<id>"
// (settings) or as its Name (machines), so that runs give the same names.
std::u16string NewId(const cim::Namespace& ns, const char16_t* stem) {
    for (unsigned n = 1;; ++n) {
        const std::u16string serial = SerialDigits(n);
        const std::u16string id = stem + serial;
        bool used = false;
        for (const auto& object : ns.AllInstances()) {
            const std::u16string name = TextOf(object->Find(u"Name"));
            const std::u16string instanceId = TextOf(object->Find(u"InstanceID"));
            used = used || cim::EqualsNoCase(name, id) || cim::EqualsNoCase(instanceId, u"Microsoft:" + id);
        }
        if (!used) return id;
    }
}

// A new resource InstanceID of the machine, "Microsoft:<id>\\<serial>", that no
// instance has.
std::u16string NewResourceId(const cim::Namespace& ns, const std::u16string& vmId) {
    for (unsigned n = 1;; ++n) {
        const std::u16string serial = SerialDigits(n);
        const std::u16string id = u"Microsoft:" + vmId + u"\\7E57AB1E-0000-4000-D000-" + serial;
        bool used = false;
        for (const auto& object : ns.AllInstances())
            used = used || cim::EqualsNoCase(TextOf(object->Find(u"InstanceID")), id);
        if (!used) return id;
    }
}

// The resources of a settings object.
std::vector<cim::ObjectPtr> ResourcesOf(const cim::Namespace& ns, const cim::ObjectPtr& settings) {
    std::vector<cim::ObjectPtr> resources;
    for (const auto& link : ns.Instances(u"Msvm_VirtualSystemSettingDataComponent"))
        if (ns.Resolve(TextOf(link->Find(u"GroupComponent"))) == settings)
            if (cim::ObjectPtr part = ns.Resolve(TextOf(link->Find(u"PartComponent")))) resources.push_back(part);
    return resources;
}

// The folder the host puts a new machine's files in: the management
// service's DefaultExternalDataRoot.
std::u16string DefaultDataRoot(const cim::Namespace& ns) {
    for (const auto& settings : ns.Instances(u"Msvm_VirtualSystemManagementServiceSettingData"))
        if (std::u16string root = TextOf(settings->Find(u"DefaultExternalDataRoot")); !root.empty()) return root;
    return kHostDataRoot;
}

// The IDE controllers every machine of the host has, at channels 0 and 1.
std::vector<cim::MutableObjectPtr> IdeControllers(const cim::Namespace& ns, const std::u16string& vmId) {
    std::vector<cim::MutableObjectPtr> controllers;
    for (const char16_t* channel : {u"0", u"1"}) {
        auto controller = MakeInstance(ns, u"Msvm_ResourceAllocationSettingData");
        if (!controller) return {};
        controller->Put(u"InstanceID", Value::Text(u"Microsoft:" + vmId + u"\\IDE" + channel));
        controller->Put(u"ElementName", Value::Text(std::u16string(u"IDE Controller ") + channel));
        controller->Put(u"ResourceType", Value::Unsigned(CimType::UInt16, kIdeController));
        controller->Put(u"ResourceSubType", Value::Text(u"Microsoft Emulated IDE Controller"));
        controller->Put(u"Address", Value::Text(channel));
        controllers.push_back(controller);
    }
    return controllers;
}

// SystemsettingData: the new machine's global settings as CIM-XML; the machine
// is off, with current and global settings of its new id and its IDE
// controllers. The data roots the text leaves empty are the host's default.
HRESULT DefineVirtualSystem(MethodContext& c) {
    const Value* text = c.In(u"SystemsettingData");
    cim::InstanceText parsed;
    std::string error;
    cim::MutableObjectPtr given;
    auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
    if (!text || text->IsArray() || !cim::ReadInstanceText(text->AsText(), parsed, error) ||
        Failed(cim::BuildInstance(parsed, resolve, given)) || !given->Def()->IsA(u"CIM_SettingData"))
        return c.Refuse();
    const std::u16string id = NewId(c.ns, u"7E57AB1E-0000-4000-B000-");
    const std::u16string name = TextOf(given->Find(u"ElementName")).empty() ? std::u16string(u"New Virtual Machine")
                                                                            : TextOf(given->Find(u"ElementName"));
    auto vm = MakeInstance(c.ns, u"Msvm_ComputerSystem");
    auto settings = MakeInstance(c.ns, u"Msvm_VirtualSystemSettingData");
    auto global = MakeInstance(c.ns, u"Msvm_VirtualSystemGlobalSettingData");
    if (!vm || !settings || !global) return c.Refuse();
    vm->Put(u"CreationClassName", Value::Text(u"Msvm_ComputerSystem"));
    vm->Put(u"Name", Value::Text(id));
    vm->Put(u"ElementName", Value::Text(name));
    vm->Put(u"EnabledState", Value::Unsigned(CimType::UInt16, kOff));
    vm->Put(u"HealthState", Value::Unsigned(CimType::UInt16, 5));
    vm->Put(u"OperationalStatus", Value::Array(CimType::UInt16, {cim::Scalar(std::uint64_t{2})}));
    settings->Put(u"InstanceID", Value::Text(u"Microsoft:" + id));
    settings->Put(u"ElementName", Value::Text(name));
    settings->Put(u"SystemName", Value::Text(id));
    settings->Put(u"SettingType", Value::Unsigned(CimType::UInt16, kCurrentSettings));
    for (std::size_t i = 0; i < given->PropertyCount(); ++i)
        if (!given->ValueAt(i).IsNull()) global->Put(given->PropertyAt(i).name, given->ValueAt(i));
    global->Put(u"InstanceID", Value::Text(u"Microsoft:" + id));
    global->Put(u"SystemName", Value::Text(id));
    global->Put(u"ElementName", Value::Text(name));
    if (TextOf(global->Find(u"ExternalDataRoot")).empty())
        global->Put(u"ExternalDataRoot", Value::Text(DefaultDataRoot(c.ns)));
    if (TextOf(global->Find(u"SnapshotDataRoot")).empty())
        global->Put(u"SnapshotDataRoot", Value::Text(TextOf(global->Find(u"ExternalDataRoot"))));
    const std::vector<cim::MutableObjectPtr> controllers = IdeControllers(c.ns, id);
    if (controllers.empty()) return c.Refuse();
    if (HRESULT hr = c.SetOut(u"DefinedSystem", Value::Text(vm->Path(), CimType::Reference)); Failed(hr)) return hr;
    return c.StartJob(u"Defining virtual machine", {},
                      [vm, settings, global, controllers](cim::Namespace& ns, JobResult& outcome) {
                          if (Failed(ns.PutInstance(*vm, cim::PutMode::CreateOnly)) ||
                              Failed(ns.PutInstance(*settings, cim::PutMode::CreateOnly)) ||
                              Failed(ns.PutInstance(*global, cim::PutMode::CreateOnly)))
                              return FailJob(outcome, u"The virtual machine could not be defined.");
                          LinkInstances(ns, u"Msvm_SettingsDefineState", u"ManagedElement", vm->Path(), u"SettingData",
                                        settings->Path());
                          LinkInstances(ns, u"Msvm_ElementSettingData", u"ManagedElement", vm->Path(), u"SettingData",
                                        global->Path());
                          for (const auto& controller : controllers) {
                              if (Failed(ns.PutInstance(*controller, cim::PutMode::CreateOnly)))
                                  return FailJob(outcome, u"The virtual machine's controllers could not be added.");
                              LinkInstances(ns, u"Msvm_VirtualSystemSettingDataComponent", u"GroupComponent",
                                            settings->Path(), u"PartComponent", controller->Path());
                          }
                      });
}

// ComputerSystem and SystemsettingData: the properties the text names go to
// the stored settings object of its key.
HRESULT ModifyVirtualSystem(MethodContext& c) {
    cim::ObjectPtr vm = MachineOf(c, u"ComputerSystem");
    const Value* text = c.In(u"SystemsettingData");
    cim::InstanceText parsed;
    std::string error;
    cim::MutableObjectPtr given;
    auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
    if (!vm || !text || text->IsArray() || !cim::ReadInstanceText(text->AsText(), parsed, error) ||
        Failed(cim::BuildInstance(parsed, resolve, given)) || !given->Def()->IsA(u"CIM_SettingData") ||
        !given->KeysComplete() || !c.ns.FindInstance(given->KeyPath()))
        return c.Refuse();
    std::vector<std::u16string> names;
    for (const auto& p : parsed.properties)
        if (!cim::Object::IsSystemProperty(p.name) && given->Def()->FindProperty(p.name) >= 0) names.push_back(p.name);
    const cim::ObjectPath key = given->KeyPath();
    return c.StartJob(u"Modifying virtual machine", {vm->Path()},
                      [key, given, names](cim::Namespace& ns, JobResult& outcome) {
                          cim::ObjectPtr stored = ns.FindInstance(key);
                          if (!stored) return FailJob(outcome, u"The settings to change no longer exist.");
                          auto merged = stored->Clone();
                          for (const auto& name : names)
                              if (const Value* v = given->Find(name)) merged->Put(name, *v);
                          ns.PutInstance(*merged, cim::PutMode::UpdateOnly);
                      });
}

// ComputerSystem: the machine goes with every settings object that names it,
// their resources and its links; its switch ports stay.
HRESULT DestroyVirtualSystem(MethodContext& c) {
    cim::ObjectPtr target = MachineOf(c, u"ComputerSystem");
    if (!target) return c.Refuse();
    const std::u16string path = target->Path();
    return c.StartJob(u"Destroying virtual machine", {path}, [path](cim::Namespace& ns, JobResult& outcome) {
        cim::ObjectPtr vm = ns.Resolve(path);
        if (!vm) return FailJob(outcome, u"The virtual machine no longer exists.");
        const std::u16string id = TextOf(vm->Find(u"Name"));
        std::vector<cim::ObjectPtr> doomed{vm};
        for (const auto& settings : ns.Instances(u"CIM_SettingData")) {
            if (!settings->Def()->IsA(u"Msvm_VirtualSystemSettingData") &&
                !settings->Def()->IsA(u"Msvm_VirtualSystemGlobalSettingData"))
                continue;
            if (!cim::EqualsNoCase(TextOf(settings->Find(u"SystemName")), id)) continue;
            doomed.push_back(settings);
            for (const auto& resource : ResourcesOf(ns, settings)) doomed.push_back(resource);
        }
        RemoveWithLinks(ns, doomed);
    });
}

// SourceSystem: a snapshot of the machine's current settings, the job's
// affected element (and the out-parameter SnapshotSettingData).
HRESULT CreateVirtualSystemSnapshot(MethodContext& c) {
    cim::ObjectPtr vm = MachineOf(c, u"SourceSystem");
    if (!vm) return c.Refuse();
    const std::u16string id = TextOf(vm->Find(u"Name"));
    auto snapshot = MakeInstance(c.ns, u"Msvm_VirtualSystemSettingData");
    if (!snapshot) return c.Refuse();
    snapshot->Put(u"InstanceID", Value::Text(u"Microsoft:" + NewId(c.ns, u"7E57AB1E-0000-4000-C000-")));
    snapshot->Put(u"ElementName",
                  Value::Text(TextOf(vm->Find(u"ElementName")) + u" - (" + cim::CimDateTime(c.clock.WallNow()) + u")"));
    snapshot->Put(u"SystemName", Value::Text(id));
    snapshot->Put(u"SettingType", Value::Unsigned(CimType::UInt16, kSnapshotSettings));
    snapshot->Put(u"CreationTime", Value::Text(cim::CimDateTime(c.clock.WallNow()), CimType::DateTime));
    const std::u16string snapshotPath = snapshot->Path();
    if (c.out && c.out->Def()->FindProperty(u"SnapshotSettingData") >= 0)
        if (HRESULT hr = c.SetOut(u"SnapshotSettingData", Value::Text(snapshotPath, CimType::Reference)); Failed(hr))
            return hr;
    const std::u16string vmPath = vm->Path();
    return c.StartJob(u"Creating virtual machine snapshot", {snapshotPath},
                      [vmPath, snapshot](cim::Namespace& ns, JobResult& outcome) {
                          if (!ns.Resolve(vmPath)) return FailJob(outcome, u"The virtual machine no longer exists.");
                          if (Failed(ns.PutInstance(*snapshot, cim::PutMode::CreateOnly)))
                              return FailJob(outcome, u"The snapshot could not be created.");
                          LinkInstances(ns, u"Msvm_PreviousSettingData", u"ManagedElement", vmPath, u"SettingData",
                                        snapshot->Path());
                      });
}

// SnapshotSettingData: the snapshot and its resources; with its tree, every
// snapshot whose Parent leads to it too.
MethodHandler RemoveSnapshot(bool tree) {
    return [tree](MethodContext& c) -> HRESULT {
        const Value* target = c.In(u"SnapshotSettingData");
        cim::ObjectPtr snapshot = target && !target->IsArray() ? c.ns.Resolve(target->AsText()) : nullptr;
        if (!snapshot || !snapshot->Def()->IsA(u"Msvm_VirtualSystemSettingData")) return c.Refuse();
        const std::u16string path = snapshot->Path();
        return c.StartJob(tree ? u"Removing virtual machine snapshot tree" : u"Removing virtual machine snapshot", {},
                          [path, tree](cim::Namespace& ns, JobResult& outcome) {
                              cim::ObjectPtr root = ns.Resolve(path);
                              if (!root) return FailJob(outcome, u"The snapshot no longer exists.");
                              std::vector<cim::ObjectPtr> snapshots{root};
                              for (std::size_t i = 0; tree && i < snapshots.size(); ++i)
                                  for (const auto& other : ns.Instances(u"Msvm_VirtualSystemSettingData"))
                                      if (ns.Resolve(TextOf(other->Find(u"Parent"))) == snapshots[i])
                                          snapshots.push_back(other);
                              std::vector<cim::ObjectPtr> doomed;
                              for (const auto& s : snapshots) {
                                  doomed.push_back(s);
                                  for (const auto& resource : ResourcesOf(ns, s)) doomed.push_back(resource);
                              }
                              RemoveWithLinks(ns, doomed);
                          });
    };
}

// Whether the image a resource names (the first of its Connection, a path on
// a drive of the host) is a file that is not there.
bool MissingImage(const cim::Object& resource, const ImageStore& images) {
    const Value* type = resource.Find(u"ResourceType");
    if (!type || type->IsNull() || type->IsArray() || type->AsUnsigned() != kImage) return false;
    const Value* connection = resource.Find(u"Connection");
    if (!connection || connection->IsNull() || !connection->IsArray() || connection->Elements().empty()) return false;
    const auto* path = std::get_if<std::u16string>(&connection->Elements().front());
    return path && !path->empty() && !images.FileOf(*path).empty() && !images.Exists(*path);
}

// TargetSystem and ResourcesettingData: each new resource (CIM-XML text, its
// InstanceID given when no instance has it, else made) joins the machine's
// current settings; their paths in NewResources. An image whose file is not
// there is refused.
HRESULT AddVirtualSystemResources(MethodContext& c, const ImageStore& images) {
    cim::ObjectPtr vm = MachineOf(c, u"TargetSystem");
    const Value* texts = c.In(u"ResourcesettingData");
    if (!vm || !texts || !texts->IsArray() || texts->Elements().empty()) return c.Refuse();
    const std::u16string id = TextOf(vm->Find(u"Name"));
    cim::ObjectPtr current;
    for (const auto& link : c.ns.Instances(u"Msvm_SettingsDefineState"))
        if (c.ns.Resolve(TextOf(link->Find(u"ManagedElement"))) == vm)
            current = c.ns.Resolve(TextOf(link->Find(u"SettingData")));
    if (!current) return c.Refuse();
    auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
    std::vector<cim::MutableObjectPtr> resources;
    std::vector<cim::Scalar> paths;
    for (const auto& element : texts->Elements()) {
        cim::InstanceText parsed;
        std::string error;
        cim::MutableObjectPtr resource;
        if (!cim::ReadInstanceText(std::get<std::u16string>(element), parsed, error) ||
            Failed(cim::BuildInstance(parsed, resolve, resource)) ||
            !resource->Def()->IsA(u"CIM_ResourceAllocationSettingData"))
            return c.Refuse();
        if (MissingImage(*resource, images)) return c.Refuse(method_result::kFileNotFound);
        // The host names every new resource itself: a resource made from a
        // default setting carries the default's InstanceID.
        if (TextOf(resource->Find(u"InstanceID")).empty() || c.ns.FindInstance(resource->KeyPath()))
            resource->Put(u"InstanceID", Value::Text(NewResourceId(c.ns, id)));
        paths.emplace_back(resource->Path());
        resources.push_back(resource);
    }
    if (HRESULT hr = c.SetOut(u"NewResources", Value::Array(CimType::Reference, std::move(paths))); Failed(hr))
        return hr;
    const std::u16string settingsPath = current->Path();
    return c.StartJob(u"Adding resources", {vm->Path()},
                      [resources, settingsPath](cim::Namespace& ns, JobResult& outcome) {
                          for (const auto& resource : resources) {
                              if (Failed(ns.PutInstance(*resource, cim::PutMode::CreateOnly)))
                                  return FailJob(outcome, u"The resource exists already.");
                              LinkInstances(ns, u"Msvm_VirtualSystemSettingDataComponent", u"GroupComponent",
                                            settingsPath, u"PartComponent", resource->Path());
                          }
                      });
}

// TargetSystem and ResourcesettingData: the resources at the paths go.
HRESULT RemoveVirtualSystemResources(MethodContext& c) {
    cim::ObjectPtr vm = MachineOf(c, u"TargetSystem");
    const Value* given = c.In(u"ResourcesettingData");
    if (!vm || !given || !given->IsArray() || given->Elements().empty()) return c.Refuse();
    std::vector<std::u16string> paths;
    for (const auto& element : given->Elements()) {
        cim::ObjectPtr resource = c.ns.Resolve(std::get<std::u16string>(element));
        if (!resource || !resource->Def()->IsA(u"CIM_ResourceAllocationSettingData")) return c.Refuse();
        paths.push_back(resource->Path());
    }
    return c.StartJob(u"Removing resources", {vm->Path()}, [paths](cim::Namespace& ns, JobResult& outcome) {
        std::vector<cim::ObjectPtr> doomed;
        for (const auto& path : paths) {
            cim::ObjectPtr resource = ns.Resolve(path);
            if (!resource) return FailJob(outcome, u"The resource no longer exists.");
            doomed.push_back(resource);
        }
        RemoveWithLinks(ns, doomed);
    });
}

// SwitchPort: the port goes at once.
HRESULT DeleteSwitchPort(MethodContext& c) {
    const Value* target = c.In(u"SwitchPort");
    cim::ObjectPtr port = target && !target->IsArray() ? c.ns.Resolve(target->AsText()) : nullptr;
    if (!port || !port->Def()->IsA(u"Msvm_SwitchPort")) return c.Refuse();
    RemoveWithLinks(c.ns, {port});
    c.SetReturnValue(method_result::kCompleted);
    return wbem::kOk;
}

}  // namespace

void RegisterLegacySystemMethods(ProviderRegistry& registry, std::shared_ptr<ImageStore> images) {
    registry.Register(kLegacy, kService, u"DefineVirtualSystem", DefineVirtualSystem);
    registry.Register(kLegacy, kService, u"ModifyVirtualSystem", ModifyVirtualSystem);
    registry.Register(kLegacy, kService, u"DestroyVirtualSystem", DestroyVirtualSystem);
    registry.Register(kLegacy, kService, u"AddVirtualSystemResources",
                      [images](MethodContext& c) { return AddVirtualSystemResources(c, *images); });
    registry.Register(kLegacy, kService, u"RemoveVirtualSystemResources", RemoveVirtualSystemResources);
    registry.Register(kLegacy, kService, u"CreateVirtualSystemSnapshot", CreateVirtualSystemSnapshot);
    registry.Register(kLegacy, kService, u"RemoveVirtualSystemSnapshot", RemoveSnapshot(false));
    registry.Register(kLegacy, kService, u"RemoveVirtualSystemSnapshotTree", RemoveSnapshot(true));
    registry.Register(kLegacy, u"Msvm_VirtualSwitchManagementService", u"DeleteSwitchPort", DeleteSwitchPort);
}

}  // namespace hostsim
