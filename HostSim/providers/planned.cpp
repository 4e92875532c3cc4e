// Planned virtual machines: a machine's configuration imported from its file
// as a Msvm_PlannedComputerSystem with its settings, resources and snapshots
// (ImportSystemDefinition), checked against the host's images
// (ValidatePlannedSystem) and made a machine (RealizePlannedSystem), and the
// saved state of a planned machine discarded (RequestStateChange 3).
//
// The configuration file is a CIM-XML document of instances: one current
// Msvm_VirtualSystemSettingData (its VirtualSystemIdentifier is the machine's
// id), its resource settings and the settings of its snapshots (a
// VirtualSystemType of "Microsoft:Hyper-V:Snapshot:..."). A resource belongs to
// the settings whose InstanceID its own begins with (followed by '\'), else to
// the current settings.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/path.h"
#include "HostSim/cim/text.h"
#include "HostSim/providers/host_files.h"
#include "HostSim/providers/links.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

namespace fs = std::filesystem;
using cim::CimType;
using cim::Value;

constexpr char16_t kPlannedClass[] = u"Msvm_PlannedComputerSystem";
constexpr char16_t kSystemClass[] = u"Msvm_ComputerSystem";
constexpr char16_t kPlannedType[] = u"Microsoft:Hyper-V:System:Planned";
constexpr char16_t kRealizedType[] = u"Microsoft:Hyper-V:System:Realized";
constexpr std::uint16_t kOff = 3;
constexpr std::uint16_t kSaved = 6;
constexpr std::uint16_t kVirtualDisk = 31;
// A configuration file larger than this is no configuration.
constexpr std::uintmax_t kMaxDefinitionBytes = 16u << 20;

std::u16string TextOf(const Value* v) { return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string(); }

// Every occurrence of what (in any case) replaced by with.
std::u16string ReplaceNoCase(const std::u16string& text, const std::u16string& what, const std::u16string& with) {
    if (what.empty()) return text;
    const std::u16string folded = cim::FoldCase(text);
    const std::u16string wanted = cim::FoldCase(what);
    std::u16string result;
    std::size_t from = 0;
    for (std::size_t at; (at = folded.find(wanted, from)) != std::u16string::npos; from = at + what.size())
        result += text.substr(from, at - from) + with;
    return result + text.substr(from);
}

bool IsSnapshot(const cim::Object& settings) {
    return cim::StartsWithNoCase(TextOf(settings.Find(u"VirtualSystemType")), u"Microsoft:Hyper-V:Snapshot");
}

// A machine's configuration as read from its file.
struct Definition {
    std::u16string id;
    cim::MutableObjectPtr current;
    std::vector<cim::MutableObjectPtr> snapshots;
    std::vector<cim::MutableObjectPtr> resources;

    std::vector<cim::MutableObjectPtr> All() const {
        std::vector<cim::MutableObjectPtr> all{current};
        all.insert(all.end(), snapshots.begin(), snapshots.end());
        all.insert(all.end(), resources.begin(), resources.end());
        return all;
    }
};

// The definition in the file, or false with the reason.
bool ReadDefinition(const cim::Namespace& ns, const std::string& file, Definition& out, std::u16string& why) {
    std::error_code ec;
    if (file.empty() || !fs::is_regular_file(file, ec)) {
        why = u"The configuration file was not found.";
        return false;
    }
    if (fs::file_size(file, ec) > kMaxDefinitionBytes || ec) {
        why = u"The configuration file is too large.";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<cim::Declaration> declarations;
    std::string error;
    why = u"The configuration file is not a valid virtual machine configuration.";
    if (!in || !cim::ReadDeclarations(text, declarations, error)) return false;
    auto resolve = [&ns](std::u16string_view n) { return ns.FindClass(n); };
    for (const auto& declaration : declarations) {
        const auto* instance = std::get_if<cim::InstanceText>(&declaration.item);
        if (!instance) continue;
        cim::MutableObjectPtr object;
        if (Failed(cim::BuildInstance(*instance, resolve, object)) || !object->KeysComplete()) return false;
        if (object->Def()->IsA(u"CIM_VirtualSystemSettingData")) {
            if (IsSnapshot(*object)) {
                out.snapshots.push_back(object);
            } else if (out.current) {
                return false;  // one machine per file
            } else {
                out.current = object;
            }
        } else if (object->Def()->IsA(u"CIM_ResourceAllocationSettingData")) {
            out.resources.push_back(object);
        } else {
            return false;
        }
    }
    if (!out.current) return false;
    out.id = TextOf(out.current->Find(u"VirtualSystemIdentifier"));
    return !out.id.empty();
}

// Replaces an id in every identifier and parent link of the definition's objects.
void ReplaceId(const Definition& definition, const std::u16string& from, const std::u16string& to) {
    for (const auto& object : definition.All())
        for (const char16_t* name : {u"InstanceID", u"VirtualSystemIdentifier", u"ConfigurationID", u"Parent"}) {
            const Value* v = object->Find(name);
            if (v && !v->IsNull() && !v->IsArray())
                object->Put(name, Value::Text(ReplaceNoCase(v->AsText(), from, to), v->Type()));
        }
}

bool MachineExists(const cim::Namespace& ns, const std::u16string& id) {
    for (const char16_t* cls : {kSystemClass, kPlannedClass})
        for (const auto& vm : ns.Instances(cls))
            if (cim::EqualsNoCase(TextOf(vm->Find(u"Name")), id)) return true;
    return false;
}

// An id of the stem that used refuses not: serial, so that runs give
// the same names.
template <class Used>
std::u16string NewId(const char16_t* stem, Used&& used) {
    for (unsigned n = 1;; ++n) {
        const std::u16string serial = SerialDigits(n);
        const std::u16string id = stem + serial;
        if (!used(id)) return id;
    }
}

// The definition as a copy with ids of its own: the machine gets an id no
// machine has, planned or not, and each snapshot one that no settings of the
// namespace (or of the copy) have.
void Renew(const cim::Namespace& ns, Definition& definition) {
    const std::u16string id = NewId(u"7E57AB1E-0000-4000-9000-",
                                    [&ns](const std::u16string& candidate) { return MachineExists(ns, candidate); });
    ReplaceId(definition, definition.id, id);
    definition.id = id;
    std::vector<std::u16string> taken;
    for (const auto& snapshot : definition.snapshots) {
        const std::u16string old = TextOf(snapshot->Find(u"InstanceID"));
        if (!cim::StartsWithNoCase(old, u"Microsoft:") || old.size() <= 10) continue;
        const std::u16string fresh = NewId(u"7E57AB1E-0000-4000-A000-", [&](const std::u16string& candidate) {
            cim::ObjectPath path;
            path.className = u"Msvm_VirtualSystemSettingData";
            path.keys.push_back({u"InstanceID", Value::Text(u"Microsoft:" + candidate)});
            for (const auto& t : taken)
                if (t == candidate) return true;
            return ns.FindInstance(path) != nullptr;
        });
        taken.push_back(fresh);
        ReplaceId(definition, old.substr(10), fresh);
    }
}

// The owner of a resource: the settings whose InstanceID, followed by '\',
// begins the resource's; the current settings when none does.
const cim::MutableObjectPtr& OwnerOf(const Definition& definition, const cim::Object& resource) {
    const std::u16string id = TextOf(resource.Find(u"InstanceID"));
    for (const auto& snapshot : definition.snapshots)
        if (cim::StartsWithNoCase(id, TextOf(snapshot->Find(u"InstanceID")) + u"\\")) return snapshot;
    return definition.current;
}

// The objects an association links to the object by its reference roles.
std::vector<cim::ObjectPtr> Linked(const cim::Namespace& ns, const char16_t* association, const char16_t* from,
                                   const char16_t* to, const cim::ObjectPtr& object) {
    std::vector<cim::ObjectPtr> linked;
    for (const auto& link : ns.Instances(association)) {
        if (ns.Resolve(TextOf(link->Find(from))) != object) continue;
        if (cim::ObjectPtr other = ns.Resolve(TextOf(link->Find(to)))) linked.push_back(other);
    }
    return linked;
}

// The planned machine's current settings, or null.
cim::ObjectPtr CurrentSettingsOf(const cim::Namespace& ns, const cim::ObjectPtr& planned) {
    for (const auto& settings : Linked(ns, u"Msvm_SettingsDefineState", u"ManagedElement", u"SettingData", planned))
        if (settings->Def()->IsA(u"CIM_VirtualSystemSettingData") && !IsSnapshot(*settings)) return settings;
    return nullptr;
}

cim::ObjectPtr PlannedOf(const MethodContext& c) {
    const Value* target = c.In(u"PlannedSystem");
    cim::ObjectPtr planned = target && !target->IsArray() ? c.ns.Resolve(target->AsText()) : nullptr;
    return planned && planned->Def()->IsA(kPlannedClass) ? planned : nullptr;
}

// SystemDefinitionFile: a drive path of the host; GenerateNewSystemIdentifier:
// the machine and its settings get a new id instead of the file's. A file that
// does not read as a configuration, or a machine id that is planned or
// registered already, fails the job.
HRESULT ImportSystemDefinition(MethodContext& c, const std::string& hostRoot) {
    const std::u16string file = TextOf(c.In(u"SystemDefinitionFile"));
    const Value* renew = c.In(u"GenerateNewSystemIdentifier");
    if (file.empty() || (renew && renew->IsArray())) return c.Refuse();
    auto definition = std::make_shared<Definition>();
    std::u16string why;
    if (!ReadDefinition(c.ns, HostFileOf(hostRoot, file), *definition, why))
        return c.StartJob(u"Importing virtual machine", {},
                          [why](cim::Namespace&, JobResult& outcome) { FailJob(outcome, why.c_str()); });
    if (renew && renew->AsBool()) Renew(c.ns, *definition);
    auto planned = MakeInstance(c.ns, kPlannedClass);
    if (!planned) return c.Refuse();
    const Value* isSaved = definition->current->Find(u"IsSaved");
    const std::uint16_t state = isSaved && !isSaved->IsNull() && isSaved->AsBool() ? kSaved : kOff;
    planned->Put(u"CreationClassName", Value::Text(kPlannedClass));
    planned->Put(u"Name", Value::Text(definition->id));
    planned->Put(u"ElementName", Value::Text(TextOf(definition->current->Find(u"ElementName"))));
    planned->Put(u"Caption", Value::Text(u"Planned Virtual Machine"));
    planned->Put(u"EnabledState", Value::Unsigned(CimType::UInt16, state));
    planned->Put(u"RequestedState", Value::Unsigned(CimType::UInt16, state));
    planned->Put(u"HealthState", Value::Unsigned(CimType::UInt16, 5));
    planned->Put(u"OperationalStatus", Value::Array(CimType::UInt16, {cim::Scalar(std::uint64_t{2})}));
    definition->current->Put(u"VirtualSystemType", Value::Text(kPlannedType));
    if (HRESULT hr = c.SetOut(u"ImportedSystem", Value::Text(planned->Path(), CimType::Reference)); Failed(hr))
        return hr;
    return c.StartJob(u"Importing virtual machine", {}, [planned, definition](cim::Namespace& ns, JobResult& outcome) {
        if (MachineExists(ns, definition->id))
            return FailJob(outcome, u"A virtual machine with the identifier of the configuration exists already.");
        for (const auto& object : definition->All())
            if (ns.FindInstance(object->KeyPath()))
                return FailJob(outcome, u"The settings of the configuration exist on the host already.");
        if (Failed(ns.PutInstance(*planned, cim::PutMode::CreateOnly)))
            return FailJob(outcome, u"The planned virtual machine could not be created.");
        for (const auto& object : definition->All()) ns.PutInstance(*object, cim::PutMode::CreateOnly);
        const std::u16string plannedPath = planned->Path();
        LinkInstances(ns, u"Msvm_SettingsDefineState", u"ManagedElement", plannedPath, u"SettingData",
                      definition->current->Path());
        for (const auto& snapshot : definition->snapshots)
            LinkInstances(ns, u"Msvm_SnapshotOfVirtualSystem", u"Antecedent", plannedPath, u"Dependent",
                          snapshot->Path());
        for (const auto& resource : definition->resources)
            LinkInstances(ns, u"Msvm_VirtualSystemSettingDataComponent", u"GroupComponent",
                          OwnerOf(*definition, *resource)->Path(), u"PartComponent", resource->Path());
        for (const auto& resource : definition->resources) LinkConnectionToAdapter(ns, *resource);
    });
}

// PlannedSystem: every virtual hard disk of its current settings must be an
// image of the host (a file at its path).
HRESULT ValidatePlannedSystem(MethodContext& c, const std::string& hostRoot) {
    cim::ObjectPtr target = PlannedOf(c);
    if (!target) return c.Refuse();
    const std::u16string path = target->Path();
    return c.StartJob(
        u"Validating planned virtual machine", {path}, [path, hostRoot](cim::Namespace& ns, JobResult& outcome) {
            cim::ObjectPtr planned = ns.Resolve(path);
            if (!planned) return FailJob(outcome, u"The planned virtual machine no longer exists.");
            cim::ObjectPtr settings = CurrentSettingsOf(ns, planned);
            if (!settings) return FailJob(outcome, u"The planned virtual machine has no settings.");
            for (const auto& resource :
                 Linked(ns, u"Msvm_VirtualSystemSettingDataComponent", u"GroupComponent", u"PartComponent", settings)) {
                const Value* type = resource->Find(u"ResourceType");
                const Value* images = resource->Find(u"HostResource");
                if (!type || type->IsNull() || type->AsUnsigned() != kVirtualDisk || !images) continue;
                for (const auto& image : images->Elements()) {
                    const std::u16string& imagePath = std::get<std::u16string>(image);
                    const std::string imageFile = HostFileOf(hostRoot, imagePath);
                    std::error_code ec;
                    if (imageFile.empty() || !fs::is_regular_file(imageFile, ec)) {
                        const std::u16string why = u"The virtual hard disk '" + imagePath + u"' was not found.";
                        return FailJob(outcome, why.c_str());
                    }
                }
            }
        });
}

// PlannedSystem: a machine of the same Name takes its place, with its
// settings, resources and snapshots.
HRESULT RealizePlannedSystem(MethodContext& c) {
    cim::ObjectPtr target = PlannedOf(c);
    if (!target) return c.Refuse();
    auto vm = MakeInstance(c.ns, kSystemClass);
    if (!vm) return c.Refuse();
    for (const char16_t* name : {u"Name", u"ElementName", u"EnabledState", u"RequestedState", u"HealthState",
                                 u"OperationalStatus", u"StatusDescriptions"})
        if (const Value* v = target->Find(name)) vm->Put(name, *v);
    vm->Put(u"CreationClassName", Value::Text(kSystemClass));
    vm->Put(u"Caption", Value::Text(u"Virtual Machine"));
    if (HRESULT hr = c.SetOut(u"ResultingSystem", Value::Text(vm->Path(), CimType::Reference)); Failed(hr)) return hr;
    const std::u16string path = target->Path();
    return c.StartJob(u"Realizing planned virtual machine", {path}, [path, vm](cim::Namespace& ns, JobResult& outcome) {
        cim::ObjectPtr planned = ns.Resolve(path);
        if (!planned) return FailJob(outcome, u"The planned virtual machine no longer exists.");
        if (ns.FindInstance(vm->KeyPath()))
            return FailJob(outcome, u"A virtual machine with the identifier of the planned one exists already.");
        auto machine = vm->Clone();
        if (cim::ObjectPtr settings = CurrentSettingsOf(ns, planned)) {
            auto realized = settings->Clone();
            realized->Put(u"VirtualSystemType", Value::Text(kRealizedType));
            ns.PutInstance(*realized, cim::PutMode::UpdateOnly);
            // The machine's name is its settings' (renamed since the import, maybe).
            if (const Value* name = settings->Find(u"ElementName")) machine->Put(u"ElementName", *name);
        }
        if (Failed(ns.PutInstance(*machine, cim::PutMode::CreateOnly)))
            return FailJob(outcome, u"The virtual machine could not be created.");
        // The associations of the planned machine refer to the machine now.
        const std::u16string vmPath = vm->Path();
        for (const auto& object : ns.AllInstances()) {
            auto moved = object->Clone();
            bool refers = false;
            for (std::size_t i = 0; i < object->PropertyCount(); ++i) {
                const Value& v = object->ValueAt(i);
                if (object->PropertyAt(i).type != CimType::Reference || v.IsNull() || v.IsArray() ||
                    ns.Resolve(v.AsText()) != planned)
                    continue;
                moved->Put(object->PropertyAt(i).name, Value::Text(vmPath, CimType::Reference));
                refers = true;
            }
            if (!refers) continue;
            ns.DeleteInstance(object->KeyPath());
            ns.PutInstance(*moved, cim::PutMode::CreateOrUpdate);
        }
        ns.DeleteInstance(planned->KeyPath());
    });
}

// RequestedState 3 (off) is the one change a planned machine takes: it
// discards the saved state.
HRESULT RequestPlannedStateChange(MethodContext& c) {
    if (!c.target) return wbem::kInvalidParameter;
    const Value* requested = c.In(u"RequestedState");
    if (!requested || requested->IsArray() || requested->AsUnsigned() != kOff) {
        c.SetReturnValue(method_result::kInvalidParameter);
        return wbem::kOk;
    }
    const std::u16string path = c.target->Path();
    return c.StartJob(u"Discarding saved state", {path}, [path](cim::Namespace& ns, JobResult& outcome) {
        cim::ObjectPtr planned = ns.Resolve(path);
        if (!planned) return FailJob(outcome, u"The planned virtual machine no longer exists.");
        auto off = planned->Clone();
        off->Put(u"EnabledState", Value::Unsigned(CimType::UInt16, kOff));
        off->Put(u"RequestedState", Value::Unsigned(CimType::UInt16, kOff));
        ns.PutInstance(*off, cim::PutMode::UpdateOnly);
        if (cim::ObjectPtr settings = CurrentSettingsOf(ns, planned)) {
            auto cleared = settings->Clone();
            cleared->Put(u"IsSaved", Value::Boolean(false));
            ns.PutInstance(*cleared, cim::PutMode::UpdateOnly);
        }
    });
}

}  // namespace

void RegisterPlannedSystemMethods(ProviderRegistry& registry, const std::string& hostRoot) {
    constexpr char16_t kService[] = u"Msvm_VirtualSystemManagementService";
    registry.Register(u"", kService, u"ImportSystemDefinition",
                      [hostRoot](MethodContext& c) { return ImportSystemDefinition(c, hostRoot); });
    registry.Register(u"", kService, u"ValidatePlannedSystem",
                      [hostRoot](MethodContext& c) { return ValidatePlannedSystem(c, hostRoot); });
    registry.Register(u"", kService, u"RealizePlannedSystem", RealizePlannedSystem);
    registry.Register(u"", kPlannedClass, u"RequestStateChange", RequestPlannedStateChange);
}

}  // namespace hostsim
