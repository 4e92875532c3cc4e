// Collections of virtual machines and of collections, the checkpoints of a
// collection's machines and their conversion to reference points, and the
// removal of reference points and their data.
//
// A collection is a Msvm_VirtualSystemCollection (members: machines, through
// Msvm_CollectedVirtualSystems) or a Msvm_ManagementCollection (members:
// collections, through Msvm_CollectedCollections). A checkpoint of a
// collection is a Msvm_SnapshotCollection holding one checkpoint settings
// object per machine (Msvm_CollectedSnapshots); the checkpoint of a machine
// copies its current settings and its virtual hard disks (resource type 31),
// each disk with a "SnapshotId" of its own. Converting a recovery checkpoint
// gives one Msvm_VirtualSystemReferencePoint per machine and removes the
// checkpoint. A job of these methods is associated with the snapshot
// collection or the reference points it makes.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/datetime.h"
#include "HostSim/cim/text.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::ObjectPtr;
using cim::Value;

constexpr std::uint16_t kVirtualSystems = 0;
constexpr std::uint16_t kCollections = 1;
constexpr std::uint16_t kStandardSnapshot = 1;
constexpr std::uint16_t kRecoverySnapshot = 2;
constexpr std::uint16_t kVirtualHardDisk = 31;
constexpr char16_t kRecoveryType[] = u"Microsoft:Hyper-V:Snapshot:Recovery";
constexpr char16_t kStandardType[] = u"Microsoft:Hyper-V:Snapshot:Realized";

// What the family keeps for the host's life: the serial of the identifiers it
// gives, and the consistency level each snapshot collection was made with
// (its reference points get it).
struct State {
    std::mutex lock;
    std::uint64_t serial = 0;
    std::map<std::u16string, std::uint16_t> consistency;  // folded namespace "|" CollectionID
};
using state_ptr = std::shared_ptr<State>;

// A new identifier, serial so that runs give the same ones.
std::u16string NewId(State& state) {
    std::lock_guard<std::mutex> lock(state.lock);
    const std::u16string serial = SerialDigits(++state.serial);
    return u"C011EC70-0000-4000-8000-" + serial;
}

std::u16string ConsistencyKey(const cim::Namespace& ns, const std::u16string& collectionId) {
    return cim::FoldCase(ns.Name()) + u"|" + cim::FoldCase(collectionId);
}

void Fail(JobResult& outcome, const char16_t* why) {
    outcome.state = job_state::kException;
    outcome.errorCode = static_cast<std::uint16_t>(method_result::kFailed);
    outcome.errorDescription = why;
}

// The change now, answering 0 (or the failure), or in a job when a job script
// is set for the method; the job is associated with the affected objects.
HRESULT Complete(MethodContext& c, std::u16string caption, std::vector<std::u16string> affected,
                 JobManager::Effect effect) {
    if (c.scripted) return c.StartJob(std::move(caption), std::move(affected), std::move(effect));
    JobResult outcome;
    effect(c.ns, outcome);
    c.SetReturnValue(outcome.state == job_state::kCompleted ? method_result::kCompleted : method_result::kFailed);
    return wbem::kOk;
}

std::u16string TextOf(const cim::Object& object, std::u16string_view name) {
    const Value* v = object.Find(name);
    return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string();
}

// The stored instance an in-parameter names, when it is of the class.
ObjectPtr Named(const MethodContext& c, std::u16string_view parameter, std::u16string_view cls) {
    const Value* path = c.In(parameter);
    ObjectPtr object = path && !path->IsArray() ? c.ns.Resolve(path->AsText()) : nullptr;
    return object && object->Def()->IsA(cls) ? object : nullptr;
}

cim::MutableObjectPtr New(const cim::Namespace& ns, std::u16string_view cls) {
    ObjectPtr classObject = ns.ClassObject(cls);
    return classObject ? classObject->SpawnInstance() : nullptr;
}

// An association of two objects by its two references.
void Associate(cim::Namespace& ns, std::u16string_view cls, std::u16string_view first, const std::u16string& a,
               std::u16string_view second, const std::u16string& b) {
    if (auto link = New(ns, cls)) {
        link->Put(first, Value::Text(a, CimType::Reference));
        link->Put(second, Value::Text(b, CimType::Reference));
        ns.PutInstance(*link, cim::PutMode::CreateOrUpdate);
    }
}

// The association objects of a class whose reference `role` names the object.
std::vector<ObjectPtr> LinksOf(const cim::Namespace& ns, std::u16string_view cls, std::u16string_view role,
                               const ObjectPtr& object) {
    std::vector<ObjectPtr> links;
    for (const auto& link : ns.Instances(cls))
        if (ns.Resolve(TextOf(*link, role)) == object) links.push_back(link);
    return links;
}

// The objects at the other end (`far`) of those associations.
std::vector<ObjectPtr> Ends(const cim::Namespace& ns, std::u16string_view cls, std::u16string_view role,
                            const ObjectPtr& object, std::u16string_view far) {
    std::vector<ObjectPtr> ends;
    for (const auto& link : LinksOf(ns, cls, role, object))
        if (ObjectPtr end = ns.Resolve(TextOf(*link, far))) ends.push_back(end);
    return ends;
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

// Changes the instance of the class that an in-parameter names (refused
// without one), once it still exists.
HRESULT ChangeNamed(MethodContext& c, std::u16string_view parameter, std::u16string_view cls, std::u16string caption,
                    const char16_t* gone, std::function<void(cim::Namespace&, const ObjectPtr&)> change) {
    ObjectPtr object = Named(c, parameter, cls);
    if (!object) return c.Refuse();
    const std::u16string path = object->Path();
    return Complete(c, std::move(caption), {path}, [path, gone, change](cim::Namespace& ns, JobResult& outcome) {
        ObjectPtr found = ns.Resolve(path);
        if (!found) return Fail(outcome, gone);
        change(ns, found);
    });
}

// --- Msvm_CollectionManagementService ---

// Type 0 (machines, the default) or 1 (collections); Id and Name optional.
HRESULT DefineCollection(MethodContext& c, State& state) {
    const Value* type = c.In(u"Type");
    const std::uint64_t kind = type ? type->AsUnsigned() : kVirtualSystems;
    if (kind != kVirtualSystems && kind != kCollections) return c.Refuse();
    auto collection = New(c.ns,
                          kind == kVirtualSystems ? u"Msvm_VirtualSystemCollection" : u"Msvm_ManagementCollection");
    if (!collection) return c.Refuse(method_result::kNotSupported);
    const Value* id = c.In(u"Id");
    const std::u16string collectionId = id && !id->AsText().empty() ? id->AsText() : NewId(state);
    for (const auto& other : c.ns.Instances(u"CIM_CollectionOfMSEs"))
        if (cim::EqualsNoCase(TextOf(*other, u"CollectionID"), collectionId)) return c.Refuse();
    const Value* name = c.In(u"Name");
    collection->Put(u"CollectionID", Value::Text(collectionId));
    collection->Put(u"ElementName", Value::Text(name ? name->AsText() : u"New Collection"));
    if (HRESULT hr = c.SetOut(u"DefinedCollection", Value::Text(collection->Path(), CimType::Reference)); Failed(hr))
        return hr;
    return Complete(c, u"Defining collection", {}, [collection](cim::Namespace& ns, JobResult& outcome) {
        if (Failed(ns.PutInstance(*collection, cim::PutMode::CreateOnly)))
            Fail(outcome, u"The collection could not be defined.");
    });
}

// The collection goes with every membership that names it.
HRESULT DestroyCollection(MethodContext& c) {
    return ChangeNamed(c, u"Collection", u"CIM_CollectionOfMSEs", u"Destroying collection",
                       u"The collection no longer exists.", Remove);
}

// A machine joins a collection of machines, a collection a collection of collections.
HRESULT AddMember(MethodContext& c) {
    ObjectPtr collection = Named(c, u"Collection", u"CIM_CollectionOfMSEs");
    ObjectPtr member = Named(c, u"Member", u"CIM_ManagedElement");
    if (!collection || !member || member == collection) return c.Refuse();
    const bool ofMachines = collection->Def()->IsA(u"Msvm_VirtualSystemCollection");
    if (!member->Def()->IsA(ofMachines ? u"Msvm_ComputerSystem" : u"CIM_CollectionOfMSEs")) return c.Refuse();
    const std::u16string cls = ofMachines ? u"Msvm_CollectedVirtualSystems" : u"Msvm_CollectedCollections";
    const std::u16string collectionPath = collection->Path(), memberPath = member->Path();
    return Complete(c, u"Adding collection member", {collectionPath},
                    [cls, collectionPath, memberPath](cim::Namespace& ns, JobResult& outcome) {
                        if (!ns.Resolve(collectionPath) || !ns.Resolve(memberPath))
                            return Fail(outcome, u"The collection or the member no longer exists.");
                        Associate(ns, cls, u"Collection", collectionPath, u"Member", memberPath);
                    });
}

// Removes the membership of the member in the collection; the member itself stays.
HRESULT Leave(MethodContext& c, const ObjectPtr& collection) {
    ObjectPtr member = Named(c, u"Member", u"CIM_ManagedElement");
    ObjectPtr membership;
    for (const auto& link : LinksOf(c.ns, u"CIM_CollectedMSEs", u"Collection", collection))
        if (member && c.ns.Resolve(TextOf(*link, u"Member")) == member) membership = link;
    if (!membership) return c.Refuse();
    const std::u16string path = membership->Path();
    return Complete(c, u"Removing collection member", {collection->Path()},
                    [path](cim::Namespace& ns, JobResult& outcome) {
                        ObjectPtr gone = ns.Resolve(path);
                        if (!gone) return Fail(outcome, u"The member is no longer in the collection.");
                        ns.DeleteInstance(gone->KeyPath());
                    });
}

HRESULT RemoveMember(MethodContext& c) {
    ObjectPtr collection = Named(c, u"Collection", u"CIM_CollectionOfMSEs");
    if (!collection) return c.Refuse();
    return Leave(c, collection);
}

// Succeeds without a change when no collection has the identifier.
HRESULT RemoveMemberById(MethodContext& c) {
    const Value* id = c.In(u"CollectionId");
    if (!id) return c.Refuse();
    for (const auto& collection : c.ns.Instances(u"CIM_CollectionOfMSEs"))
        if (cim::EqualsNoCase(TextOf(*collection, u"CollectionID"), id->AsText())) return Leave(c, collection);
    c.SetReturnValue(method_result::kCompleted);
    return wbem::kOk;
}

// --- Msvm_CollectionSnapshotService ---

// The current settings of a machine.
ObjectPtr CurrentSettings(const cim::Namespace& ns, const std::u16string& vmId) {
    cim::ObjectPath path;
    path.className = u"Msvm_VirtualSystemSettingData";
    path.keys.push_back({u"InstanceID", Value::Text(u"Microsoft:" + vmId)});
    return ns.FindInstance(path);
}

// "Alpha - (01/05/2024 - 08:00:00)" from a CIM date-time.
std::u16string CheckpointName(const std::u16string& machine, const std::u16string& when) {
    auto part = [&when](std::size_t at, std::size_t n) { return when.substr(at, n); };
    return machine + u" - (" + part(4, 2) + u"/" + part(6, 2) + u"/" + part(0, 4) + u" - " + part(8, 2) + u":" +
           part(10, 2) + u":" + part(12, 2) + u")";
}

struct Checkpoint {
    ObjectPtr vm;
    std::u16string id;
};

// The checkpoint of one machine: its current settings copied, and each virtual
// hard disk with a snapshot identifier; the machine's settings then descend
// from it.
void MakeCheckpoint(cim::Namespace& ns, State& state, const Checkpoint& checkpoint, const std::u16string& type,
                    const std::u16string& when, const std::u16string& snapshotCollection) {
    const std::u16string vmId = TextOf(*checkpoint.vm, u"Name");
    ObjectPtr current = CurrentSettings(ns, vmId);
    const std::vector<ObjectPtr> parts = Ends(ns, u"Msvm_VirtualSystemSettingDataComponent", u"GroupComponent", current,
                                              u"PartComponent");
    auto settings = current->Clone();
    settings->Put(u"InstanceID", Value::Text(u"Microsoft:" + checkpoint.id));
    settings->Put(u"ConfigurationID", Value::Text(checkpoint.id));
    settings->Put(u"VirtualSystemType", Value::Text(type));
    settings->Put(u"ElementName", Value::Text(CheckpointName(TextOf(*checkpoint.vm, u"ElementName"), when)));
    settings->Put(u"CreationTime", Value::Text(when, CimType::DateTime));
    ObjectPtr stored;
    ns.PutInstance(*settings, cim::PutMode::CreateOnly, &stored);
    Associate(ns, u"Msvm_SnapshotOfVirtualSystem", u"Antecedent", checkpoint.vm->Path(), u"Dependent", stored->Path());
    Associate(ns, u"Msvm_CollectedSnapshots", u"Collection", snapshotCollection, u"Member", stored->Path());

    const std::u16string from = u"Microsoft:" + vmId;
    for (const auto& part : parts) {
        const Value* resourceType = part->Find(u"ResourceType");
        if (!part->Def()->IsA(u"CIM_StorageAllocationSettingData") || !resourceType || resourceType->IsNull() ||
            resourceType->AsUnsigned() != kVirtualHardDisk)
            continue;
        auto disk = part->Clone();
        const std::u16string instance = TextOf(*part, u"InstanceID");
        disk->Put(u"InstanceID", Value::Text(u"Microsoft:" + checkpoint.id + instance.substr(from.size())));
        disk->Put(u"SnapshotId", Value::Text(NewId(state)));
        ObjectPtr copy;
        if (Succeeded(ns.PutInstance(*disk, cim::PutMode::CreateOnly, &copy)))
            Associate(ns, u"Msvm_VirtualSystemSettingDataComponent", u"GroupComponent", stored->Path(),
                      u"PartComponent", copy->Path());
    }
    // The machine's settings descend from the checkpoint from now on.
    auto descendant = current->Clone();
    descendant->Put(u"Parent", Value::Text(stored->Path()));
    ns.PutInstance(*descendant, cim::PutMode::UpdateOnly);
}

// Collection: a collection of machines, each with its current settings;
// SnapshotSettings: a Msvm_VirtualSystemSnapshotSettingData as CIM-XML;
// SnapshotType: 2 (recovery) or 1 (standard). At once the snapshot collection
// is named in ResultingSnapshotCollection, in a job by the job.
HRESULT CreateSnapshot(MethodContext& c, const state_ptr& state) {
    ObjectPtr collection = Named(c, u"Collection", u"Msvm_VirtualSystemCollection");
    const Value* text = c.In(u"SnapshotSettings");
    const Value* snapshotType = c.In(u"SnapshotType");
    cim::InstanceText parsed;
    std::string error;
    cim::MutableObjectPtr settings;
    auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
    if (!collection || !text || text->IsArray() || !cim::ReadInstanceText(text->AsText(), parsed, error) ||
        Failed(cim::BuildInstance(parsed, resolve, settings)) ||
        !settings->Def()->IsA(u"Msvm_VirtualSystemSnapshotSettingData") || !snapshotType ||
        (snapshotType->AsUnsigned() != kRecoverySnapshot && snapshotType->AsUnsigned() != kStandardSnapshot))
        return c.Refuse();
    std::vector<Checkpoint> checkpoints;
    for (const auto& vm : Ends(c.ns, u"Msvm_CollectedVirtualSystems", u"Collection", collection, u"Member")) {
        if (!CurrentSettings(c.ns, TextOf(*vm, u"Name"))) return c.Refuse(method_result::kInvalidState);
        checkpoints.push_back({vm, NewId(*state)});
    }
    const Value* level = settings->Find(u"ConsistencyLevel");
    auto snapshots = New(c.ns, u"Msvm_SnapshotCollection");
    if (!snapshots) return c.Refuse(method_result::kNotSupported);
    const std::u16string snapshotsId = NewId(*state);
    snapshots->Put(u"CollectionID", Value::Text(snapshotsId));
    snapshots->Put(u"ElementName", Value::Text(TextOf(*collection, u"ElementName")));
    const std::u16string path = snapshots->Path();
    const std::u16string type = snapshotType->AsUnsigned() == kRecoverySnapshot ? kRecoveryType : kStandardType;
    const std::uint16_t consistency = level && !level->IsNull() ? static_cast<std::uint16_t>(level->AsUnsigned()) : 0;
    const std::u16string when = cim::CimDateTime(c.clock.WallNow());
    auto effect = [state, snapshots, checkpoints, type, when, consistency, path](cim::Namespace& ns,
                                                                                 JobResult& outcome) {
        for (const auto& checkpoint : checkpoints)
            if (!ns.Resolve(checkpoint.vm->Path()) || !CurrentSettings(ns, TextOf(*checkpoint.vm, u"Name")))
                return Fail(outcome, u"A virtual machine of the collection no longer exists.");
        ns.PutInstance(*snapshots, cim::PutMode::CreateOnly);
        for (const auto& checkpoint : checkpoints) MakeCheckpoint(ns, *state, checkpoint, type, when, path);
        std::lock_guard<std::mutex> lock(state->lock);
        state->consistency[ConsistencyKey(ns, TextOf(*snapshots, u"CollectionID"))] = consistency;
    };
    if (c.scripted) return c.StartJob(u"Creating collection checkpoint", {path}, effect);
    if (HRESULT hr = c.SetOut(u"ResultingSnapshotCollection", Value::Text(path, CimType::Reference)); Failed(hr))
        return hr;
    return Complete(c, {}, {}, effect);
}

// The identifier of a disk: the part of its InstanceID after the settings'.
std::u16string DiskIdentifier(const cim::Object& disk) {
    const std::u16string instance = TextOf(disk, u"InstanceID");
    const std::size_t from = instance.find(u'\\');
    const std::size_t to = from == std::u16string::npos ? from : instance.find(u'\\', from + 1);
    return u"{" + cim::FoldCase(from == std::u16string::npos ? instance : instance.substr(from + 1, to - from - 1)) +
           u"}";
}

// AffectedSnapshotCollection: a snapshot collection of recovery checkpoints.
// Each becomes a reference point of its machine, with the change tracking
// identifier and the identifier of each of its disks; the checkpoints and the
// snapshot collection go. The new points are members of a reference point
// collection, named at once in ResultingReferencePointCollection; a job is
// associated with the points themselves.
HRESULT ConvertToReferencePoint(MethodContext& c, const state_ptr& state,
                                const std::shared_ptr<ChangeTracking>& tracking) {
    ObjectPtr snapshots = Named(c, u"AffectedSnapshotCollection", u"Msvm_SnapshotCollection");
    if (!snapshots) return c.Refuse();
    std::vector<std::pair<std::u16string, std::u16string>> points;  // checkpoint path, reference point InstanceID
    std::vector<std::u16string> affected;
    for (const auto& checkpoint : Ends(c.ns, u"Msvm_CollectedSnapshots", u"Collection", snapshots, u"Member")) {
        if (TextOf(*checkpoint, u"VirtualSystemType") != kRecoveryType) return c.Refuse(method_result::kInvalidState);
        auto point = New(c.ns, u"Msvm_VirtualSystemReferencePoint");
        if (!point) return c.Refuse(method_result::kNotSupported);
        points.emplace_back(checkpoint->Path(), u"Microsoft:" + NewId(*state));
        point->Put(u"InstanceID", Value::Text(points.back().second));
        affected.push_back(point->Path());
    }
    const std::u16string path = snapshots->Path();
    auto resulting = New(c.ns, u"Msvm_ReferencePointCollection");
    if (!resulting) return c.Refuse(method_result::kNotSupported);
    resulting->Put(u"CollectionID", Value::Text(NewId(*state)));
    resulting->Put(u"ElementName", Value::Text(TextOf(*snapshots, u"ElementName")));
    if (!c.scripted)
        if (HRESULT hr = c.SetOut(u"ResultingReferencePointCollection",
                                  Value::Text(resulting->Path(), CimType::Reference));
            Failed(hr))
            return hr;
    return Complete(
        c, u"Converting collection checkpoint", affected,
        [state, tracking, points, path, resulting](cim::Namespace& ns, JobResult& outcome) {
            ObjectPtr collection = ns.Resolve(path);
            if (!collection) return Fail(outcome, u"The snapshot collection no longer exists.");
            ns.PutInstance(*resulting, cim::PutMode::CreateOnly);
            std::uint16_t consistency = 0;
            {
                std::lock_guard<std::mutex> lock(state->lock);
                consistency = state->consistency[ConsistencyKey(ns, TextOf(*collection, u"CollectionID"))];
            }
            for (const auto& [checkpointPath, pointId] : points) {
                ObjectPtr checkpoint = ns.Resolve(checkpointPath);
                if (!checkpoint) return Fail(outcome, u"A checkpoint no longer exists.");
                auto point = New(ns, u"Msvm_VirtualSystemReferencePoint");
                point->Put(u"InstanceID", Value::Text(pointId));
                point->Put(u"ElementName", Value::Text(TextOf(*checkpoint, u"ElementName")));
                point->Put(u"VirtualSystemIdentifier", Value::Text(TextOf(*checkpoint, u"VirtualSystemIdentifier")));
                std::vector<cim::Scalar> rct, disks;
                for (const auto& part : Ends(ns, u"Msvm_VirtualSystemSettingDataComponent", u"GroupComponent",
                                             checkpoint, u"PartComponent")) {
                    const std::u16string snapshotId = TextOf(*part, u"SnapshotId");
                    if (snapshotId.empty()) continue;
                    const std::u16string rctId = u"rctX:" + cim::FoldCase(snapshotId) + u":0";
                    rct.emplace_back(rctId);
                    if (const Value* images = part->Find(u"HostResource");
                        images && images->IsArray() && !images->Elements().empty())
                        if (const auto* image = std::get_if<std::u16string>(&images->Elements().front()))
                            tracking->AddId(*image, rctId);
                    disks.emplace_back(DiskIdentifier(*part));
                    Remove(ns, part);
                }
                point->Put(u"ResilientChangeTrackingIdentifiers", Value::Array(CimType::String, rct));
                point->Put(u"VirtualDiskIdentifiers", Value::Array(CimType::String, disks));
                point->Put(u"ReferencePointType", Value::Unsigned(CimType::UInt16, 1));
                point->Put(u"ConsistencyLevel", Value::Unsigned(CimType::UInt16, consistency));
                if (const Value* when = checkpoint->Find(u"CreationTime")) point->Put(u"CreationTime", *when);
                ns.PutInstance(*point, cim::PutMode::CreateOnly);
                Associate(ns, u"Msvm_CollectedReferencePoints", u"Collection", resulting->Path(), u"Member",
                          point->Path());
                // The machine's settings descend from the checkpoint's parent again.
                const Value* parent = checkpoint->Find(u"Parent");
                if (ObjectPtr current = CurrentSettings(ns, TextOf(*checkpoint, u"VirtualSystemIdentifier"))) {
                    auto settings = current->Clone();
                    settings->Put(u"Parent", parent ? *parent : Value::Null(CimType::String));
                    ns.PutInstance(*settings, cim::PutMode::UpdateOnly);
                }
                Remove(ns, checkpoint);
            }
            Remove(ns, collection);
        });
}

// --- Msvm_VirtualSystemReferencePointService ---

HRESULT DestroyReferencePoint(MethodContext& c) {
    return ChangeNamed(c, u"AffectedReferencePoint", u"Msvm_VirtualSystemReferencePoint", u"Destroying reference point",
                       u"The reference point no longer exists.", Remove);
}

// The change tracking data goes; the reference point stays without it.
HRESULT RemoveAssociatedData(MethodContext& c) {
    return ChangeNamed(c, u"AffectedReferencePoint", u"Msvm_VirtualSystemReferencePoint",
                       u"Removing reference point data", u"The reference point no longer exists.",
                       [](cim::Namespace& ns, const ObjectPtr& found) {
                           auto point = found->Clone();
                           point->Put(u"ResilientChangeTrackingIdentifiers", Value::Array(CimType::String, {}));
                           ns.PutInstance(*point, cim::PutMode::UpdateOnly);
                       });
}

}  // namespace

void RegisterCollectionMethods(ProviderRegistry& registry, std::shared_ptr<ChangeTracking> tracking) {
    auto state = std::make_shared<State>();
    constexpr char16_t kManagement[] = u"Msvm_CollectionManagementService";
    registry.Register(u"", kManagement, u"DefineCollection",
                      [state](MethodContext& c) { return DefineCollection(c, *state); });
    registry.Register(u"", kManagement, u"DestroyCollection", DestroyCollection);
    registry.Register(u"", kManagement, u"AddMember", AddMember);
    registry.Register(u"", kManagement, u"RemoveMember", RemoveMember);
    registry.Register(u"", kManagement, u"RemoveMemberById", RemoveMemberById);
    constexpr char16_t kSnapshots[] = u"Msvm_CollectionSnapshotService";
    registry.Register(u"", kSnapshots, u"CreateSnapshot",
                      [state](MethodContext& c) { return CreateSnapshot(c, state); });
    registry.Register(u"", kSnapshots, u"ConvertToReferencePoint",
                      [state, tracking](MethodContext& c) { return ConvertToReferencePoint(c, state, tracking); });
    constexpr char16_t kPoints[] = u"Msvm_VirtualSystemReferencePointService";
    // A snapshot collection goes with every membership that names it.
    registry.Register(u"", kSnapshots, u"DestroySnapshot", [](MethodContext& c) {
        return ChangeNamed(c, u"AffectedSnapshotCollection", u"CIM_Collection", u"Destroying snapshot collection",
                           u"The snapshot collection no longer exists.", Remove);
    });
    registry.Register(u"", kPoints, u"DestroyReferencePoint", DestroyReferencePoint);
    registry.Register(u"", kPoints, u"RemoveAssociatedData", RemoveAssociatedData);
}

}  // namespace hostsim
