// The checkpoints of one virtual machine (Msvm_VirtualSystemSnapshotService):
// creating, destroying (one or a whole tree), applying, clearing a saved state
// and converting a recovery checkpoint into a reference point.
//
// A checkpoint is a Msvm_VirtualSystemSettingData of the snapshot kind tied to
// its machine by Msvm_SnapshotOfVirtualSystem. It copies the machine's current
// settings and every resource of them (Msvm_VirtualSystemSettingDataComponent),
// the copies' "Parent" paths naming the copies; the machine's settings then
// name it as their "Parent", and each of the machine's virtual hard disks goes
// on a new differencing image ("<base>_<checkpoint id>.avhdx") while the
// checkpoint's copy keeps the image it had. The differencing image is a file
// beside its parent, which the image service knows as a differencing image
// over it. Every method runs a job (the host's job scripts and clock apply);
// the job is associated with the checkpoint it makes or the reference point it
// makes.
//
// When settings no longer name an image that a checkpoint made, the host
// merges or removes it: a named image merges into its parent once no settings
// name the parent and nothing else descends from it (a machine whose last
// checkpoint goes is back on its image), and an image that nothing names and
// nothing descends from goes. Applying a checkpoint puts the machine on a new
// differencing image over the checkpoint's.
//
// Converting a recovery checkpoint removes it (its disks merge back into the
// images it kept) and gives the reference point one change-tracking id and one
// disk id per virtual hard disk; the family records each id with its disk.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/datetime.h"
#include "HostSim/cim/text.h"
#include "HostSim/providers/image_store.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::ObjectPtr;
using cim::Value;

constexpr std::uint64_t kFullSnapshot = 2;
constexpr std::uint64_t kRecoverySnapshot = 32768;
constexpr std::uint64_t kVirtualHardDisk = 31;
constexpr std::uint64_t kOff = 3;
constexpr char16_t kSnapshotTypePrefix[] = u"Microsoft:Hyper-V:Snapshot";
constexpr char16_t kRecoveryType[] = u"Microsoft:Hyper-V:Snapshot:Recovery";
constexpr char16_t kRealizedType[] = u"Microsoft:Hyper-V:Snapshot:Realized";
constexpr char16_t kHardDiskSubType[] = u"Microsoft:Hyper-V:Virtual Hard Disk";

// What the family keeps for the host's life: the serial of its identifiers,
// and the consistency level each checkpoint was made with (its reference
// point gets it); the change-tracking ids it gives go to the host's tracking.
struct State {
    std::mutex lock;
    std::uint64_t serial = 0;
    std::map<std::u16string, std::uint16_t> consistency;  // folded namespace "|" checkpoint InstanceID
    std::shared_ptr<ChangeTracking> tracking;
    std::shared_ptr<ImageStore> images;
};
using state_ptr = std::shared_ptr<State>;

// A new identifier, serial so that runs give the same ones.
std::u16string NewId(State& state) {
    std::lock_guard<std::mutex> lock(state.lock);
    const std::u16string serial = SerialDigits(++state.serial);
    return u"5A95B0C7-0000-4000-8000-" + serial;
}

std::u16string Key(const cim::Namespace& ns, const std::u16string& instanceId) {
    return cim::FoldCase(ns.Name()) + u"|" + cim::FoldCase(instanceId);
}

std::u16string TextOf(const cim::Object& object, std::u16string_view name) {
    const Value* v = object.Find(name);
    return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string();
}

std::uint64_t NumberOf(const cim::Object& object, std::u16string_view name) {
    const Value* v = object.Find(name);
    return v && !v->IsNull() && !v->IsArray() ? v->AsUnsigned() : 0;
}

std::vector<std::u16string> TextsOf(const cim::Object& object, std::u16string_view name) {
    std::vector<std::u16string> texts;
    const Value* v = object.Find(name);
    if (!v || v->IsNull() || !v->IsArray()) return texts;
    for (const auto& e : v->Elements())
        if (const auto* t = std::get_if<std::u16string>(&e)) texts.push_back(*t);
    return texts;
}

Value Texts(const std::vector<std::u16string>& texts) {
    std::vector<cim::Scalar> elements(texts.begin(), texts.end());
    return Value::Array(CimType::String, std::move(elements));
}

cim::MutableObjectPtr New(const cim::Namespace& ns, std::u16string_view cls) {
    ObjectPtr classObject = ns.ClassObject(cls);
    return classObject ? classObject->SpawnInstance() : nullptr;
}

void Associate(cim::Namespace& ns, std::u16string_view cls, std::u16string_view first, const std::u16string& a,
               std::u16string_view second, const std::u16string& b) {
    if (auto link = New(ns, cls)) {
        link->Put(first, Value::Text(a, CimType::Reference));
        link->Put(second, Value::Text(b, CimType::Reference));
        ns.PutInstance(*link, cim::PutMode::CreateOrUpdate);
    }
}

// Deletes the object and every association that names it.
void Remove(cim::Namespace& ns, const ObjectPtr& object) {
    for (const auto& other : ns.AllInstances()) {
        for (std::size_t i = 0; i < other->PropertyCount(); ++i) {
            const Value& v = other->ValueAt(i);
            if (other->PropertyAt(i).type == CimType::Reference && !v.IsNull() && !v.IsArray() &&
                ns.Resolve(v.AsText()) == object) {
                ns.DeleteInstance(other->KeyPath());
                break;
            }
        }
    }
    ns.DeleteInstance(object->KeyPath());
}

bool IsCheckpoint(const ObjectPtr& settings) {
    return settings && settings->Def()->IsA(u"Msvm_VirtualSystemSettingData") &&
           cim::StartsWithNoCase(TextOf(*settings, u"VirtualSystemType"), kSnapshotTypePrefix);
}

// The checkpoint an in-parameter names, or null.
ObjectPtr NamedCheckpoint(const MethodContext& c, std::u16string_view parameter) {
    const Value* path = c.In(parameter);
    ObjectPtr object = path && !path->IsNull() && !path->IsArray() ? c.ns.Resolve(path->AsText()) : nullptr;
    return IsCheckpoint(object) ? object : nullptr;
}

ObjectPtr CurrentSettings(const cim::Namespace& ns, const std::u16string& vmId) {
    cim::ObjectPath path;
    path.className = u"Msvm_VirtualSystemSettingData";
    path.keys.push_back({u"InstanceID", Value::Text(u"Microsoft:" + vmId)});
    return ns.FindInstance(path);
}

ObjectPtr Machine(const cim::Namespace& ns, const std::u16string& vmId) {
    for (const auto& vm : ns.Instances(u"Msvm_ComputerSystem"))
        if (cim::EqualsNoCase(TextOf(*vm, u"Name"), vmId)) return vm;
    return nullptr;
}

// The resources of a settings object, in creation order.
std::vector<ObjectPtr> Parts(const cim::Namespace& ns, const ObjectPtr& settings) {
    std::vector<ObjectPtr> parts;
    for (const auto& link : ns.Instances(u"Msvm_VirtualSystemSettingDataComponent"))
        if (ns.Resolve(TextOf(*link, u"GroupComponent")) == settings)
            if (ObjectPtr part = ns.Resolve(TextOf(*link, u"PartComponent"))) parts.push_back(part);
    return parts;
}

bool IsHardDisk(const cim::Object& part) {
    return part.Def()->IsA(u"CIM_StorageAllocationSettingData") &&
           NumberOf(part, u"ResourceType") == kVirtualHardDisk &&
           cim::EqualsNoCase(TextOf(part, u"ResourceSubType"), kHardDiskSubType);
}

// Every occurrence of `from` (in any case) replaced by `to`.
std::u16string ReplaceNoCase(const std::u16string& text, const std::u16string& from, const std::u16string& to) {
    const std::u16string folded = cim::FoldCase(text), wanted = cim::FoldCase(from);
    std::u16string result;
    std::size_t at = 0;
    for (std::size_t hit; (hit = folded.find(wanted, at)) != std::u16string::npos; at = hit + from.size())
        result += text.substr(at, hit - at) + to;
    return result + text.substr(at);
}

// The part of a resource's InstanceID after its settings' "Microsoft:<id>".
std::u16string InstanceTail(const cim::Object& part, const std::u16string& settingsId) {
    const std::u16string instance = TextOf(part, u"InstanceID");
    return cim::StartsWithNoCase(instance, settingsId) ? instance.substr(settingsId.size()) : instance;
}

// "C:\VMs\Alpha\Alpha.vhdx" (or an earlier "Alpha_<id>.avhdx") -> "C:\VMs\Alpha\Alpha_<id>.avhdx".
std::u16string DifferencingPath(const std::u16string& image, const std::u16string& checkpointId) {
    const std::size_t slash = image.find_last_of(u"\\/");
    const std::size_t nameAt = slash == std::u16string::npos ? 0 : slash + 1;
    std::u16string stem = image.substr(nameAt);
    const std::size_t dot = stem.rfind(u'.');
    const bool differencing = dot != std::u16string::npos && cim::EqualsNoCase(stem.substr(dot), u".avhdx");
    if (dot != std::u16string::npos) stem.resize(dot);
    if (const std::size_t mark = stem.rfind(u'_'); differencing && mark != std::u16string::npos) stem.resize(mark);
    return image.substr(0, nameAt) + stem + u"_" + checkpointId + u".avhdx";
}

// "Alpha - (01/05/2024 - 08:00:00)" from a CIM date-time.
std::u16string CheckpointName(const std::u16string& machine, const std::u16string& when) {
    auto part = [&when](std::size_t at, std::size_t n) { return when.substr(at, n); };
    return machine + u" - (" + part(4, 2) + u"/" + part(6, 2) + u"/" + part(0, 4) + u" - " + part(8, 2) + u":" +
           part(10, 2) + u":" + part(12, 2) + u")";
}

Value ParentValue(const ObjectPtr& checkpoint) {
    const Value* parent = checkpoint->Find(u"Parent");
    return parent ? *parent : Value::Null(CimType::String);
}

// The settings (checkpoints and the machine's current ones) whose "Parent" is the checkpoint.
std::vector<ObjectPtr> Children(const cim::Namespace& ns, const ObjectPtr& checkpoint) {
    std::vector<ObjectPtr> children;
    for (const auto& settings : ns.Instances(u"Msvm_VirtualSystemSettingData")) {
        const std::u16string parent = TextOf(*settings, u"Parent");
        if (!parent.empty() && ns.Resolve(parent) == checkpoint) children.push_back(settings);
    }
    return children;
}

void SetParent(cim::Namespace& ns, const ObjectPtr& settings, const Value& parent) {
    auto changed = settings->Clone();
    changed->Put(u"Parent", parent);
    ns.PutInstance(*changed, cim::PutMode::UpdateOnly);
}

// Every virtual hard disk of any settings of the namespace with its first image.
std::vector<std::pair<ObjectPtr, std::u16string>> NamedImages(const cim::Namespace& ns) {
    std::vector<std::pair<ObjectPtr, std::u16string>> named;
    for (const auto& part : ns.Instances(u"CIM_StorageAllocationSettingData")) {
        const std::vector<std::u16string> images = TextsOf(*part, u"HostResource");
        if (IsHardDisk(*part) && !images.empty()) named.emplace_back(part, images.front());
    }
    return named;
}

void PutImage(cim::Namespace& ns, const ObjectPtr& disk, const std::u16string& image) {
    std::vector<std::u16string> images = TextsOf(*disk, u"HostResource");
    if (images.empty()) images.emplace_back();
    images.front() = image;
    auto moved = disk->Clone();
    moved->Put(u"HostResource", Texts(images));
    ns.PutInstance(*moved, cim::PutMode::UpdateOnly);
}

// Merges or removes the images of checkpoints that settings no longer need
// (see the top of the file), until none is left to.
void Collapse(cim::Namespace& ns, ImageStore& store) {
    for (bool changed = true; changed;) {
        changed = false;
        const auto named = NamedImages(ns);
        std::set<std::u16string> keys;
        for (const auto& [disk, image] : named) keys.insert(ImageStore::KeyOf(image));
        for (const auto& image : store.CheckpointImages()) {
            const std::u16string key = ImageStore::KeyOf(image.path);
            if (!keys.count(key)) {
                if (!store.Children(image.path).empty()) continue;
                store.Remove(image.path);
            } else {
                if (keys.count(ImageStore::KeyOf(image.parentPath)) || store.Children(image.parentPath).size() != 1)
                    continue;
                for (const auto& [disk, path] : named)
                    if (ImageStore::KeyOf(path) == key) PutImage(ns, disk, image.parentPath);
                store.MergeIntoParent(image.path);
            }
            changed = true;
            break;
        }
    }
}

// Removes the checkpoint with its resources.
void RemoveCheckpoint(cim::Namespace& ns, const ObjectPtr& checkpoint) {
    for (const auto& part : Parts(ns, checkpoint)) Remove(ns, part);
    Remove(ns, checkpoint);
}

// Runs the change in a job on the checkpoint that the in-parameter names
// (refused without one), once it still exists.
HRESULT OnCheckpoint(MethodContext& c, std::u16string_view parameter, std::u16string caption,
                     std::function<void(cim::Namespace&, const ObjectPtr&, JobResult&)> change) {
    ObjectPtr checkpoint = NamedCheckpoint(c, parameter);
    if (!checkpoint) return c.Refuse();
    const std::u16string path = checkpoint->Path();
    return c.StartJob(std::move(caption), {path}, [path, change](cim::Namespace& ns, JobResult& outcome) {
        ObjectPtr found = ns.Resolve(path);
        if (!found) return FailJob(outcome, u"The checkpoint no longer exists.");
        change(ns, found, outcome);
    });
}

// AffectedSystem: the machine; SnapshotType: 2 (standard) or 32768 (recovery);
// SnapshotSettings (optional): a Msvm_VirtualSystemSnapshotSettingData as
// CIM-XML, whose consistency level the checkpoint keeps.
HRESULT CreateSnapshot(MethodContext& c, const state_ptr& state) {
    const Value* system = c.In(u"AffectedSystem");
    ObjectPtr vm = system && !system->IsArray() ? c.ns.Resolve(system->AsText()) : nullptr;
    const Value* type = c.In(u"SnapshotType");
    if (!vm || !vm->Def()->IsA(u"Msvm_ComputerSystem") || !type || type->IsArray() ||
        (type->AsUnsigned() != kFullSnapshot && type->AsUnsigned() != kRecoverySnapshot))
        return c.Refuse();
    std::uint16_t consistency = 0;
    if (const Value* text = c.In(u"SnapshotSettings")) {
        cim::InstanceText parsed;
        std::string error;
        cim::MutableObjectPtr settings;
        auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
        if (text->IsArray() || !cim::ReadInstanceText(text->AsText(), parsed, error) ||
            Failed(cim::BuildInstance(parsed, resolve, settings)) ||
            !settings->Def()->IsA(u"Msvm_VirtualSystemSnapshotSettingData"))
            return c.Refuse();
        consistency = static_cast<std::uint16_t>(NumberOf(*settings, u"ConsistencyLevel"));
    }
    const std::u16string vmId = TextOf(*vm, u"Name");
    if (!CurrentSettings(c.ns, vmId)) return c.Refuse(method_result::kInvalidState);
    const std::u16string id = NewId(*state);
    const std::u16string settingsId = u"Microsoft:" + id;
    auto named = New(c.ns, u"Msvm_VirtualSystemSettingData");
    if (!named) return c.Refuse(method_result::kNotSupported);
    named->Put(u"InstanceID", Value::Text(settingsId));
    const std::u16string path = named->Path();
    const std::u16string kind = type->AsUnsigned() == kRecoverySnapshot ? kRecoveryType : kRealizedType;
    const std::u16string when = cim::CimDateTime(c.clock.WallNow());
    const std::u16string vmPath = vm->Path();
    auto effect = [state, vmId, vmPath, id, settingsId, kind, when, consistency](cim::Namespace& ns,
                                                                                 JobResult& outcome) {
        ObjectPtr machine = ns.Resolve(vmPath);
        ObjectPtr current = CurrentSettings(ns, vmId);
        if (!machine || !current) return FailJob(outcome, u"The virtual machine no longer exists.");
        // The machine writes on a new differencing image of each disk from now on.
        std::map<std::u16string, std::u16string> moved;  // disk path -> its new image
        for (const auto& part : Parts(ns, current)) {
            const std::vector<std::u16string> images = TextsOf(*part, u"HostResource");
            if (!IsHardDisk(*part) || images.empty()) continue;
            const std::u16string image = DifferencingPath(images.front(), id);
            std::u16string why;
            if (!state->images->MakeDifferencing(image, images.front(), why)) {
                for (const auto& [disk, made] : moved) state->images->Remove(made);
                return FailJob(outcome, why.c_str());
            }
            moved[part->Path()] = image;
        }
        auto settings = current->Clone();
        settings->Put(u"InstanceID", Value::Text(settingsId));
        settings->Put(u"ConfigurationID", Value::Text(id));
        settings->Put(u"VirtualSystemType", Value::Text(kind));
        settings->Put(u"ElementName", Value::Text(CheckpointName(TextOf(*machine, u"ElementName"), when)));
        settings->Put(u"CreationTime", Value::Text(when, CimType::DateTime));
        settings->Put(u"IsSaved", Value::Boolean(NumberOf(*machine, u"EnabledState") != kOff));
        ObjectPtr stored;
        if (Failed(ns.PutInstance(*settings, cim::PutMode::CreateOnly, &stored)))
            return FailJob(outcome, u"The checkpoint could not be stored.");
        Associate(ns, u"Msvm_SnapshotOfVirtualSystem", u"Antecedent", machine->Path(), u"Dependent", stored->Path());
        const std::u16string from = u"Microsoft:" + vmId;
        for (const auto& part : Parts(ns, current)) {
            auto copy = part->Clone();
            copy->Put(u"InstanceID", Value::Text(settingsId + InstanceTail(*part, from)));
            if (const std::u16string parent = TextOf(*part, u"Parent"); !parent.empty())
                copy->Put(u"Parent", Value::Text(ReplaceNoCase(parent, from, settingsId)));
            ObjectPtr copied;
            if (Succeeded(ns.PutInstance(*copy, cim::PutMode::CreateOnly, &copied)))
                Associate(ns, u"Msvm_VirtualSystemSettingDataComponent", u"GroupComponent", stored->Path(),
                          u"PartComponent", copied->Path());
            if (auto it = moved.find(part->Path()); it != moved.end()) PutImage(ns, part, it->second);
        }
        SetParent(ns, current, Value::Text(stored->Path()));
        std::lock_guard<std::mutex> lock(state->lock);
        state->consistency[Key(ns, settingsId)] = consistency;
    };
    return c.StartJob(u"Creating checkpoint", {path}, effect);
}

// AffectedSnapshot: the checkpoint goes; what descended from it descends from its parent.
HRESULT DestroySnapshot(MethodContext& c, const state_ptr& state) {
    return OnCheckpoint(c, u"AffectedSnapshot", u"Destroying checkpoint",
                        [state](cim::Namespace& ns, const ObjectPtr& checkpoint, JobResult&) {
                            const Value parent = ParentValue(checkpoint);
                            for (const auto& child : Children(ns, checkpoint)) SetParent(ns, child, parent);
                            RemoveCheckpoint(ns, checkpoint);
                            Collapse(ns, *state->images);
                        });
}

// SnapshotSettingData: the checkpoint and every checkpoint below it go; the
// machine's settings, when below, descend from the checkpoint's parent.
HRESULT DestroySnapshotTree(MethodContext& c, const state_ptr& state) {
    return OnCheckpoint(c, u"SnapshotSettingData", u"Destroying checkpoint tree",
                        [state](cim::Namespace& ns, const ObjectPtr& root, JobResult&) {
                            const Value parent = ParentValue(root);
                            std::vector<ObjectPtr> tree{root};
                            for (std::size_t i = 0; i < tree.size(); ++i) {
                                for (const auto& child : Children(ns, tree[i])) {
                                    if (IsCheckpoint(child)) {
                                        if (std::find(tree.begin(), tree.end(), child) == tree.end())
                                            tree.push_back(child);
                                    } else {
                                        SetParent(ns, child, parent);
                                    }
                                }
                            }
                            for (const auto& checkpoint : tree) RemoveCheckpoint(ns, checkpoint);
                            Collapse(ns, *state->images);
                        });
}

// Snapshot: the machine, which must be off, returns to the checkpoint: its
// disks go on new differencing images over the checkpoint's.
HRESULT ApplySnapshot(MethodContext& c, const state_ptr& state) {
    ObjectPtr checkpoint = NamedCheckpoint(c, u"Snapshot");
    if (!checkpoint) return c.Refuse();
    ObjectPtr vm = Machine(c.ns, TextOf(*checkpoint, u"VirtualSystemIdentifier"));
    if (!vm || NumberOf(*vm, u"EnabledState") != kOff) return c.Refuse(method_result::kInvalidState);
    return OnCheckpoint(c, u"Snapshot", u"Applying checkpoint",
                        [state](cim::Namespace& ns, const ObjectPtr& found, JobResult& outcome) {
                            const std::u16string vmId = TextOf(*found, u"VirtualSystemIdentifier");
                            ObjectPtr current = CurrentSettings(ns, vmId);
                            if (!current) return FailJob(outcome, u"The virtual machine no longer exists.");
                            const std::u16string checkpointId = TextOf(*found, u"InstanceID");
                            std::vector<std::pair<ObjectPtr, std::u16string>> moves;
                            for (const auto& kept : Parts(ns, found)) {
                                const std::vector<std::u16string> images = TextsOf(*kept, u"HostResource");
                                if (!IsHardDisk(*kept) || images.empty()) continue;
                                const std::u16string tail = InstanceTail(*kept, checkpointId);
                                for (const auto& disk : Parts(ns, current)) {
                                    if (!cim::EqualsNoCase(InstanceTail(*disk, u"Microsoft:" + vmId), tail)) continue;
                                    const std::u16string image = DifferencingPath(images.front(), NewId(*state));
                                    std::u16string why;
                                    if (!state->images->MakeDifferencing(image, images.front(), why)) {
                                        for (const auto& [moved, made] : moves) state->images->Remove(made);
                                        return FailJob(outcome, why.c_str());
                                    }
                                    moves.emplace_back(disk, image);
                                }
                            }
                            for (const auto& [disk, image] : moves) PutImage(ns, disk, image);
                            SetParent(ns, current, Value::Text(found->Path()));
                            Collapse(ns, *state->images);
                        });
}

// SnapshotSettingData: the checkpoint keeps no saved state.
HRESULT ClearSnapshotState(MethodContext& c) {
    return OnCheckpoint(c, u"SnapshotSettingData", u"Clearing checkpoint state",
                        [](cim::Namespace& ns, const ObjectPtr& checkpoint, JobResult&) {
                            auto changed = checkpoint->Clone();
                            changed->Put(u"IsSaved", Value::Boolean(false));
                            ns.PutInstance(*changed, cim::PutMode::UpdateOnly);
                        });
}

// AffectedSnapshot: a recovery checkpoint becomes a reference point of its
// machine; each disk goes back on the image the checkpoint kept.
HRESULT ConvertToReferencePoint(MethodContext& c, const state_ptr& state) {
    ObjectPtr checkpoint = NamedCheckpoint(c, u"AffectedSnapshot");
    if (!checkpoint) return c.Refuse();
    if (!cim::EqualsNoCase(TextOf(*checkpoint, u"VirtualSystemType"), kRecoveryType))
        return c.Refuse(method_result::kInvalidState);
    auto point = New(c.ns, u"Msvm_VirtualSystemReferencePoint");
    if (!point) return c.Refuse(method_result::kNotSupported);
    const std::u16string pointId = u"Microsoft:" + NewId(*state);
    point->Put(u"InstanceID", Value::Text(pointId));
    const std::u16string pointPath = point->Path(), path = checkpoint->Path();
    return c.StartJob(u"Converting checkpoint", {pointPath},
                      [state, path, pointId](cim::Namespace& ns, JobResult& outcome) {
                          ObjectPtr found = ns.Resolve(path);
                          if (!found) return FailJob(outcome, u"The checkpoint no longer exists.");
                          const std::u16string vmId = TextOf(*found, u"VirtualSystemIdentifier");
                          const std::u16string checkpointId = TextOf(*found, u"InstanceID");
                          std::uint16_t consistency = 0;
                          {
                              std::lock_guard<std::mutex> lock(state->lock);
                              consistency = state->consistency[Key(ns, checkpointId)];
                          }
                          std::vector<std::u16string> rctIds, diskIds;
                          for (const auto& part : Parts(ns, found)) {
                              const std::vector<std::u16string> images = TextsOf(*part, u"HostResource");
                              if (!IsHardDisk(*part) || images.empty()) continue;
                              rctIds.push_back(u"rctX:" + cim::FoldCase(NewId(*state)) + u":0");
                              diskIds.push_back(u"{" + cim::FoldCase(NewId(*state)) + u"}");
                              state->tracking->AddId(images.front(), rctIds.back());
                          }
                          auto made = New(ns, u"Msvm_VirtualSystemReferencePoint");
                          made->Put(u"InstanceID", Value::Text(pointId));
                          made->Put(u"ElementName", Value::Text(TextOf(*found, u"ElementName")));
                          made->Put(u"VirtualSystemIdentifier", Value::Text(vmId));
                          made->Put(u"ResilientChangeTrackingIdentifiers", Texts(rctIds));
                          made->Put(u"VirtualDiskIdentifiers", Texts(diskIds));
                          made->Put(u"ReferencePointType", Value::Unsigned(CimType::UInt16, 1));
                          made->Put(u"ConsistencyLevel", Value::Unsigned(CimType::UInt16, consistency));
                          if (const Value* when = found->Find(u"CreationTime")) made->Put(u"CreationTime", *when);
                          if (Failed(ns.PutInstance(*made, cim::PutMode::CreateOnly)))
                              return FailJob(outcome, u"The reference point could not be stored.");
                          const Value parent = ParentValue(found);
                          for (const auto& child : Children(ns, found)) SetParent(ns, child, parent);
                          RemoveCheckpoint(ns, found);
                          Collapse(ns, *state->images);
                      });
}

}  // namespace

void RegisterSnapshotMethods(ProviderRegistry& registry, std::shared_ptr<ChangeTracking> tracking,
                             std::shared_ptr<ImageStore> images) {
    auto state = std::make_shared<State>();
    state->tracking = std::move(tracking);
    state->images = std::move(images);
    constexpr char16_t kService[] = u"Msvm_VirtualSystemSnapshotService";
    registry.Register(u"", kService, u"CreateSnapshot", [state](MethodContext& c) { return CreateSnapshot(c, state); });
    registry.Register(u"", kService, u"DestroySnapshot",
                      [state](MethodContext& c) { return DestroySnapshot(c, state); });
    registry.Register(u"", kService, u"DestroySnapshotTree",
                      [state](MethodContext& c) { return DestroySnapshotTree(c, state); });
    registry.Register(u"", kService, u"ApplySnapshot", [state](MethodContext& c) { return ApplySnapshot(c, state); });
    registry.Register(u"", kService, u"ClearSnapshotState", ClearSnapshotState);
    registry.Register(u"", kService, u"ConvertToReferencePoint",
                      [state](MethodContext& c) { return ConvertToReferencePoint(c, state); });
}

}  // namespace hostsim
