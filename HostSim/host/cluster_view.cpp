#include "HostSim/host/cluster_view.h"

#include <algorithm>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/object.h"
#include "HostSim/cim/text.h"

namespace hostsim {
namespace {

using cim::CimType;
using cim::Value;

constexpr char16_t kLevel[] = u"ClusterFunctionalLevel";
constexpr char16_t kClusterWmi[] = u"Virtual Machine Cluster WMI";

#define KEY_QUALIFIER R"(<QUALIFIER NAME="Key" TYPE="boolean" OVERRIDABLE="false"><VALUE>true</VALUE></QUALIFIER>)"
#define IN_QUALIFIER R"(<QUALIFIER NAME="In" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER>)"
#define OUT_QUALIFIER R"(<QUALIFIER NAME="Out" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER>)"
#define STATIC R"(<QUALIFIER NAME="Static" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER>)"
#define ASSOCIATION \
    R"(<QUALIFIER NAME="Association" TYPE="boolean" OVERRIDABLE="false"><VALUE>true</VALUE></QUALIFIER>)"

// The classes of the namespace, as the failover cluster's provider declares
// the members the commands use.
constexpr char kSchema[] = R"(<?xml version="1.0" encoding="utf-8"?>
<CIM CIMVERSION="2.0" DTDVERSION="2.0"><DECLARATION><DECLGROUP>
 <VALUE.OBJECT><CLASS NAME="MSCluster_Cluster">
  <PROPERTY NAME="Name" TYPE="string">)" KEY_QUALIFIER R"(</PROPERTY>
  <PROPERTY NAME="ClusterFunctionalLevel" TYPE="uint32"></PROPERTY>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_Node">
  <PROPERTY NAME="Name" TYPE="string">)" KEY_QUALIFIER R"(</PROPERTY>
  <PROPERTY NAME="Id" TYPE="string"></PROPERTY>
  <PROPERTY NAME="State" TYPE="sint32"></PROPERTY>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_ResourceGroup">
  <PROPERTY NAME="Name" TYPE="string">)" KEY_QUALIFIER R"(</PROPERTY>
  <PROPERTY NAME="OwnerNode" TYPE="string"></PROPERTY>
  <PROPERTY NAME="GroupType" TYPE="uint32"></PROPERTY>
  <PROPERTY NAME="State" TYPE="sint32"></PROPERTY>
  <PROPERTY NAME="DefaultOwner" TYPE="uint32"></PROPERTY>
  <METHOD NAME="GetGroupType" TYPE="uint32"></METHOD>
  <METHOD NAME="CreateGroup" TYPE="uint32">)" STATIC R"(
   <PARAMETER NAME="GroupName" TYPE="string">)" IN_QUALIFIER R"(</PARAMETER>
   <PARAMETER NAME="GroupType" TYPE="uint32">)" IN_QUALIFIER R"(</PARAMETER>
  </METHOD>
  <METHOD NAME="MoveToNewNode" TYPE="uint32">
   <PARAMETER NAME="NodeName" TYPE="string">)" IN_QUALIFIER R"(</PARAMETER>
   <PARAMETER NAME="TimeOut" TYPE="uint32">)" IN_QUALIFIER R"(</PARAMETER>
  </METHOD>
  <METHOD NAME="BringOnline" TYPE="uint32">
   <PARAMETER NAME="Timeout" TYPE="uint32">)" IN_QUALIFIER R"(</PARAMETER>
  </METHOD>
  <METHOD NAME="TakeOffline" TYPE="uint32">
   <PARAMETER NAME="Timeout" TYPE="uint32">)" IN_QUALIFIER R"(</PARAMETER>
  </METHOD>
  <METHOD NAME="DeleteGroup" TYPE="uint32"></METHOD>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_Property">
  <PROPERTY NAME="VmID" TYPE="string"></PROPERTY>
  <PROPERTY NAME="VmStoreRootPath" TYPE="string"></PROPERTY>
  <PROPERTY.ARRAY NAME="DependsOnSharedVolumes" TYPE="string"></PROPERTY.ARRAY>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_VirtualMachineClusterWmiProperty">
  <PROPERTY NAME="ConfigStoreRootPath" TYPE="string"></PROPERTY>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_Resource">
  <PROPERTY NAME="Name" TYPE="string">)" KEY_QUALIFIER R"(</PROPERTY>
  <PROPERTY NAME="Id" TYPE="string"></PROPERTY>
  <PROPERTY NAME="Type" TYPE="string"></PROPERTY>
  <PROPERTY NAME="State" TYPE="sint32"></PROPERTY>
  <PROPERTY NAME="OwnerGroup" TYPE="string"></PROPERTY>
  <PROPERTY NAME="PrivateProperties" TYPE="string" EmbeddedObject="object"></PROPERTY>
  <METHOD NAME="BringOnline" TYPE="uint32">
   <PARAMETER NAME="Timeout" TYPE="uint32">)" IN_QUALIFIER R"(</PARAMETER>
  </METHOD>
  <METHOD NAME="TakeOffline" TYPE="uint32">
   <PARAMETER NAME="Timeout" TYPE="uint32">)" IN_QUALIFIER R"(</PARAMETER>
  </METHOD>
  <METHOD NAME="DeleteResource" TYPE="uint32"></METHOD>
  <METHOD NAME="CreateResource" TYPE="uint32">)" STATIC R"(
   <PARAMETER NAME="Group" TYPE="string">)" IN_QUALIFIER R"(</PARAMETER>
   <PARAMETER NAME="ResourceName" TYPE="string">)" IN_QUALIFIER R"(</PARAMETER>
   <PARAMETER NAME="ResourceType" TYPE="string">)" IN_QUALIFIER R"(</PARAMETER>
   <PARAMETER NAME="SeparateMonitor" TYPE="boolean">)" IN_QUALIFIER R"(</PARAMETER>
  </METHOD>
  <METHOD NAME="GetDependencies" TYPE="uint32">
   <PARAMETER NAME="AsResourceIds" TYPE="boolean">)" IN_QUALIFIER R"(</PARAMETER>
   <PARAMETER NAME="Expression" TYPE="string">)" OUT_QUALIFIER R"(</PARAMETER>
  </METHOD>
  <METHOD NAME="AddDependency" TYPE="uint32">
   <PARAMETER NAME="Resource" TYPE="string">)" IN_QUALIFIER R"(</PARAMETER>
  </METHOD>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_Disk">
  <PROPERTY NAME="ID" TYPE="string">)" KEY_QUALIFIER R"(</PROPERTY>
  <PROPERTY NAME="ScsiBus" TYPE="uint32"></PROPERTY>
  <PROPERTY NAME="ScsiLUN" TYPE="uint32"></PROPERTY>
  <PROPERTY NAME="ScsiPort" TYPE="uint32"></PROPERTY>
  <PROPERTY NAME="ScsiTargetID" TYPE="uint32"></PROPERTY>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_DiskPartition">
  <PROPERTY NAME="Path" TYPE="string">)" KEY_QUALIFIER R"(</PROPERTY>
  <PROPERTY NAME="VolumeGuid" TYPE="string"></PROPERTY>
  <PROPERTY NAME="FileSystem" TYPE="string"></PROPERTY>
  <PROPERTY NAME="TotalSize" TYPE="uint32"></PROPERTY>
  <PROPERTY NAME="FreeSpace" TYPE="uint32"></PROPERTY>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_ClusterSharedVolume">
  <PROPERTY NAME="Name" TYPE="string">)" KEY_QUALIFIER R"(</PROPERTY>
  <PROPERTY NAME="VolumeName" TYPE="string"></PROPERTY>
  <PROPERTY NAME="VolumeOffset" TYPE="uint64"></PROPERTY>
  <PROPERTY NAME="BackupState" TYPE="uint32"></PROPERTY>
  <PROPERTY NAME="RedirectedAccess" TYPE="boolean"></PROPERTY>
  <PROPERTY NAME="OwnerNode" TYPE="string"></PROPERTY>
  <METHOD NAME="MoveToNewHost" TYPE="uint32">
   <PARAMETER NAME="HostName" TYPE="string">)" IN_QUALIFIER R"(</PARAMETER>
  </METHOD>
  <METHOD NAME="TurnOnRedirectedAccess" TYPE="uint32"></METHOD>
  <METHOD NAME="TurnOffRedirectedAccess" TYPE="uint32"></METHOD>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_NodeToActiveGroup">)" ASSOCIATION R"(
  <PROPERTY.REFERENCE NAME="GroupComponent" REFERENCECLASS="MSCluster_Node">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
  <PROPERTY.REFERENCE NAME="PartComponent" REFERENCECLASS="MSCluster_ResourceGroup">)" KEY_QUALIFIER
                           R"(</PROPERTY.REFERENCE>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_ResourceGroupToResource">)" ASSOCIATION R"(
  <PROPERTY.REFERENCE NAME="GroupComponent" REFERENCECLASS="MSCluster_ResourceGroup">)" KEY_QUALIFIER
                           R"(</PROPERTY.REFERENCE>
  <PROPERTY.REFERENCE NAME="PartComponent" REFERENCECLASS="MSCluster_Resource">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_ResourceToDependentResource">)" ASSOCIATION R"(
  <PROPERTY.REFERENCE NAME="Antecedent" REFERENCECLASS="MSCluster_Resource">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
  <PROPERTY.REFERENCE NAME="Dependent" REFERENCECLASS="MSCluster_Resource">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_ResourceToDisk">)" ASSOCIATION R"(
  <PROPERTY.REFERENCE NAME="GroupComponent" REFERENCECLASS="MSCluster_Resource">)" KEY_QUALIFIER
                           R"(</PROPERTY.REFERENCE>
  <PROPERTY.REFERENCE NAME="PartComponent" REFERENCECLASS="MSCluster_Disk">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_DiskToDiskPartition">)" ASSOCIATION R"(
  <PROPERTY.REFERENCE NAME="GroupComponent" REFERENCECLASS="MSCluster_Disk">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
  <PROPERTY.REFERENCE NAME="PartComponent" REFERENCECLASS="MSCluster_DiskPartition">)" KEY_QUALIFIER
                           R"(</PROPERTY.REFERENCE>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_ClusterSharedVolumeToPartition">)" ASSOCIATION R"(
  <PROPERTY.REFERENCE NAME="GroupComponent" REFERENCECLASS="MSCluster_ClusterSharedVolume">)" KEY_QUALIFIER
                           R"(</PROPERTY.REFERENCE>
  <PROPERTY.REFERENCE NAME="PartComponent" REFERENCECLASS="MSCluster_DiskPartition">)" KEY_QUALIFIER
                           R"(</PROPERTY.REFERENCE>
 </CLASS></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>
)";

#undef KEY_QUALIFIER
#undef IN_QUALIFIER
#undef ASSOCIATION
#undef OUT_QUALIFIER
#undef STATIC

// The classes, the cluster's level in MSCluster_Cluster only when it has one.
std::vector<cim::ClassDecl> Classes(bool withLevel) {
    std::vector<cim::Declaration> decls;
    std::string error;
    std::vector<cim::ClassDecl> classes;
    if (!cim::ReadDeclarations(kSchema, decls, error)) return classes;
    for (auto& d : decls) {
        auto* c = std::get_if<cim::ClassDecl>(&d.item);
        if (!c) continue;
        if (!withLevel && cim::EqualsNoCase(c->name, u"MSCluster_Cluster"))
            std::erase_if(c->properties, [](const cim::PropertyDef& p) { return cim::EqualsNoCase(p.name, kLevel); });
        classes.push_back(std::move(*c));
    }
    return classes;
}

cim::MutableObjectPtr Spawn(const cim::Namespace& ns, const char16_t* className) {
    return ns.ClassObject(className)->SpawnInstance();
}

Value Reference(std::u16string_view className, std::u16string_view value, std::u16string_view key = u"Name") {
    return Value::Text(KeyReference(className, key, value), CimType::Reference);
}

bool Same(std::u16string_view a, std::u16string_view b) { return cim::EqualsNoCase(a, b); }

// The database key of a resource, or null.
const cluster::DbKey* KeyOf(const cluster::State& state, const cluster::Resource& resource) {
    return state.database.Find(u"Resources\\" + resource.id);
}

std::u16string TypeOf(const cluster::State& state, const cluster::Resource& resource) {
    const cluster::DbKey* key = KeyOf(state, resource);
    const cluster::DbValue* type = key ? key->FindValue(u"Type") : nullptr;
    return type ? cluster::TextOfValue(*type) : std::u16string();
}

Value PrivatePropertiesOf(const cim::Namespace& ns, const cluster::State& state, const cluster::Resource& resource) {
    const cluster::DbKey* key = KeyOf(state, resource);
    const cluster::DbKey* parameters = key ? key->Find(u"Parameters") : nullptr;
    if (!parameters) return Value::Null(CimType::Object);
    // The cluster's Hyper-V WMI resource has properties of its own.
    if (Same(TypeOf(state, resource), kClusterWmi)) {
        auto properties = Spawn(ns, u"MSCluster_VirtualMachineClusterWmiProperty");
        if (const cluster::DbValue* root = parameters->FindValue(u"ConfigStoreRootPath"))
            properties->Put(u"ConfigStoreRootPath", Value::Text(cluster::TextOfValue(*root)));
        return Value::Embedded(properties);
    }
    auto properties = Spawn(ns, u"MSCluster_Property");
    for (const char16_t* name : {u"VmID", u"VmStoreRootPath"})
        if (const cluster::DbValue* value = parameters->FindValue(name))
            properties->Put(name, Value::Text(cluster::TextOfValue(*value)));
    if (const cluster::DbValue* volumes = parameters->FindValue(u"DependsOnSharedVolumes")) {
        std::vector<cim::Scalar> items;
        for (auto& item : cluster::TextsOfValue(*volumes)) items.emplace_back(std::move(item));
        properties->Put(u"DependsOnSharedVolumes", Value::Array(CimType::String, std::move(items)));
    }
    return Value::Embedded(properties);
}

// A value of an integer property as a client sent it: a number, or its text.
std::optional<std::uint64_t> UnsignedOf(const Value* v) {
    if (!v || v->IsNull() || v->IsArray()) return std::nullopt;
    if (cim::IsIntegerType(v->Type())) return v->AsUnsigned();
    cim::Scalar s;
    if (cim::IsTextType(v->Type()) && cim::ParseScalar(v->AsText(), CimType::UInt64, s))
        return std::get<std::uint64_t>(s);
    return std::nullopt;
}

std::u16string NameOf(const cim::Object& instance) {
    const Value* v = instance.Find(u"Name");
    return v && !v->IsNull() && !v->IsArray() && cim::IsTextType(v->Type()) ? v->AsText() : std::u16string();
}

}  // namespace

std::optional<HRESULT> ClusterView::Put(const cim::Object& instance, cluster::Cluster& cluster) {
    const bool group = instance.Def()->IsA(u"MSCluster_ResourceGroup");
    if (!group && !instance.Def()->IsA(u"MSCluster_Resource")) return std::nullopt;
    const std::u16string name = NameOf(instance);
    return cluster.With([&](cluster::State* state) -> HRESULT {
        if (!state) return wbem::kNotFound;
        if (group) {
            cluster::Group* g = state->FindGroup(name);
            if (!g) return wbem::kNotFound;
            if (auto owner = UnsignedOf(instance.Find(u"DefaultOwner")))
                g->defaultOwner = static_cast<std::uint32_t>(*owner);
            if (auto type = UnsignedOf(instance.Find(u"GroupType"))) g->type = static_cast<std::uint32_t>(*type);
            return wbem::kOk;
        }
        cluster::Resource* r = state->FindResource(name);
        if (!r) return wbem::kNotFound;
        const Value* properties = instance.Find(u"PrivateProperties");
        if (!properties || properties->IsNull() || properties->IsArray() || properties->Type() != CimType::Object ||
            !properties->AsObject())
            return wbem::kOk;
        const cim::Object& given = *properties->AsObject();
        cluster::DbKey& parameters = state->database.Ensure(u"Resources\\" + r->id + u"\\Parameters");
        for (std::size_t i = 0; i < given.PropertyCount(); ++i) {
            const std::u16string& property = given.PropertyAt(i).name;
            const Value& v = given.ValueAt(i);
            if (v.IsNull() || cim::Object::IsSystemProperty(property)) continue;
            if (v.IsArray()) {
                std::vector<std::u16string> texts;
                for (const auto& e : v.Elements())
                    if (const auto* t = std::get_if<std::u16string>(&e)) texts.push_back(*t);
                parameters.SetValue(cluster::TextsValue(property, texts));
            } else if (cim::IsTextType(v.Type())) {
                parameters.SetValue(cluster::TextValue(property, v.AsText()));
            }
        }
        return wbem::kOk;
    });
}

std::u16string KeyReference(std::u16string_view className, std::u16string_view key, std::u16string_view value) {
    std::u16string text(className);
    text += u'.';
    text += key;
    text += u"=\"";
    for (char16_t c : value) {
        if (c == u'\\' || c == u'"') text += u'\\';
        text += c;
    }
    text += u'"';
    return text;
}

bool ClusterView::Serves(std::u16string_view nameSpace) {
    return cim::EqualsNoCase(cim::NamespaceOfPath(nameSpace), kNamespace);
}

bool ClusterView::IsHidden(std::u16string_view resource) const {
    return std::any_of(hidden_.begin(), hidden_.end(),
                       [&](const Hidden& h) { return h.queries > 0 && Same(h.name, resource); });
}

void ClusterView::HideResource(std::u16string name, std::uint32_t queries) {
    hidden_.push_back({std::move(name), queries});
    stale_ = true;
}

void ClusterView::HoldGroupState(std::u16string group, std::int32_t state, std::uint32_t reads) {
    std::erase_if(held_, [&](const Held& h) { return Same(h.group, group); });
    held_.push_back({std::move(group), state, reads, reads == 0});
    stale_ = true;
}

const ClusterView::Held* ClusterView::HeldState(std::u16string_view group) const {
    for (const auto& h : held_)
        if (Same(h.group, group)) return &h;
    return nullptr;
}

void ClusterView::Queried(std::u16string_view nameSpace, std::u16string_view className) {
    if (!Serves(nameSpace)) return;
    if (Same(className, u"MSCluster_ResourceGroup")) {
        for (auto& h : held_)
            if (!h.forever && --h.reads == 0) stale_ = true;
        std::erase_if(held_, [](const Held& h) { return !h.forever && h.reads == 0; });
    }
    if (!Same(className, u"MSCluster_Resource")) return;
    for (auto& h : hidden_) {
        if (h.queries == 0) continue;
        if (--h.queries == 0) stale_ = true;
    }
    std::erase_if(hidden_, [](const Hidden& h) { return h.queries == 0; });
}

void ClusterView::Sync(cim::Repository& repo, cluster::Cluster& cluster) {
    cluster.Read([&](const cluster::State* state, std::uint64_t generation) {
        if (!state) return;
        if (synced_ && !stale_ && generation == generation_) return;
        cim::Namespace& ns = repo.Ensure(kNamespace);
        for (const auto& path : made_) (void)ns.DeleteInstance(path);
        made_.clear();
        for (const auto& c : Classes(state->functionalLevel.has_value())) (void)ns.AddClass(c);
        synced_ = true;
        stale_ = false;
        generation_ = generation;

        auto put = [&](const cim::Object& object) {
            cim::ObjectPtr stored;
            if (ns.PutInstance(object, cim::PutMode::CreateOrUpdate, &stored) == 0 && stored)
                made_.push_back(stored->KeyPath());
        };
        auto text = [](const std::u16string& t) { return Value::Text(t); };

        auto cls = Spawn(ns, u"MSCluster_Cluster");
        cls->Put(u"Name", text(state->name));
        if (state->functionalLevel) cls->Put(kLevel, Value::Unsigned(CimType::UInt32, *state->functionalLevel));
        put(*cls);

        for (const auto& node : state->nodes) {
            auto o = Spawn(ns, u"MSCluster_Node");
            o->Put(u"Name", text(node.name));
            const std::string id = std::to_string(node.id);
            o->Put(u"Id", text(std::u16string(id.begin(), id.end())));
            if (node.state) o->Put(u"State", Value::Signed(CimType::SInt32, *node.state));
            put(*o);
        }
        for (const auto& group : state->groups) {
            auto o = Spawn(ns, u"MSCluster_ResourceGroup");
            o->Put(u"Name", text(group.name));
            if (!group.owner.empty()) o->Put(u"OwnerNode", text(group.owner));
            o->Put(u"GroupType", Value::Unsigned(CimType::UInt32, group.type));
            const Held* held = HeldState(group.name);
            o->Put(u"State", Value::Signed(CimType::SInt32, held ? held->state : group.state));
            o->Put(u"DefaultOwner", Value::Unsigned(CimType::UInt32, group.defaultOwner));
            put(*o);
            if (group.owner.empty()) continue;
            auto active = Spawn(ns, u"MSCluster_NodeToActiveGroup");
            active->Put(u"GroupComponent", Reference(u"MSCluster_Node", group.owner));
            active->Put(u"PartComponent", Reference(u"MSCluster_ResourceGroup", group.name));
            put(*active);
        }
        for (const auto& resource : state->resources) {
            if (IsHidden(resource.name)) continue;
            auto o = Spawn(ns, u"MSCluster_Resource");
            o->Put(u"Name", text(resource.name));
            o->Put(u"Id", text(resource.id));
            o->Put(u"Type", text(TypeOf(*state, resource)));
            o->Put(u"State", Value::Signed(CimType::SInt32, resource.state));
            o->Put(u"OwnerGroup", text(resource.group));
            o->Put(u"PrivateProperties", PrivatePropertiesOf(ns, *state, resource));
            put(*o);
            auto member = Spawn(ns, u"MSCluster_ResourceGroupToResource");
            member->Put(u"GroupComponent", Reference(u"MSCluster_ResourceGroup", resource.group));
            member->Put(u"PartComponent", Reference(u"MSCluster_Resource", resource.name));
            put(*member);
        }
        for (const auto& dependency : state->dependencies) {
            if (IsHidden(dependency.resource)) continue;
            auto o = Spawn(ns, u"MSCluster_ResourceToDependentResource");
            o->Put(u"Antecedent", Reference(u"MSCluster_Resource", dependency.on));
            o->Put(u"Dependent", Reference(u"MSCluster_Resource", dependency.resource));
            put(*o);
        }
        for (const auto& disk : state->disks) {
            const cluster::Resource* resource = state->FindResource(disk.resource);
            if (!resource) continue;
            auto o = Spawn(ns, u"MSCluster_Disk");
            o->Put(u"ID", text(resource->id));
            o->Put(u"ScsiBus", Value::Unsigned(CimType::UInt32, disk.scsiBus));
            o->Put(u"ScsiLUN", Value::Unsigned(CimType::UInt32, disk.scsiLun));
            o->Put(u"ScsiPort", Value::Unsigned(CimType::UInt32, disk.scsiPort));
            o->Put(u"ScsiTargetID", Value::Unsigned(CimType::UInt32, disk.scsiTargetId));
            put(*o);
            auto link = Spawn(ns, u"MSCluster_ResourceToDisk");
            link->Put(u"GroupComponent", Reference(u"MSCluster_Resource", resource->name));
            link->Put(u"PartComponent", Reference(u"MSCluster_Disk", resource->id, u"ID"));
            put(*link);
            for (const auto& partition : disk.partitions) {
                auto p = Spawn(ns, u"MSCluster_DiskPartition");
                p->Put(u"Path", text(partition.path));
                p->Put(u"VolumeGuid", text(partition.volumeGuid));
                p->Put(u"FileSystem", text(partition.fileSystem));
                p->Put(u"TotalSize", Value::Unsigned(CimType::UInt32, partition.totalMiB));
                if (partition.freeMiB) p->Put(u"FreeSpace", Value::Unsigned(CimType::UInt32, *partition.freeMiB));
                put(*p);
                auto part = Spawn(ns, u"MSCluster_DiskToDiskPartition");
                part->Put(u"GroupComponent", Reference(u"MSCluster_Disk", resource->id, u"ID"));
                part->Put(u"PartComponent", Reference(u"MSCluster_DiskPartition", partition.path, u"Path"));
                put(*part);
            }
        }
        // A shared volume is named by its mount point; its partition is the one of its volume.
        for (const auto& shared : state->sharedVolumes) {
            std::u16string mount = shared.MountPath();
            if (!mount.empty() && mount.back() == u'\\') mount.pop_back();
            bool redirected = false;
            for (const auto& access : shared.access)
                if (Same(access.node, state->localNode)) redirected = access.redirected;
            const cluster::Resource* resource = nullptr;
            for (const auto& r : state->resources)
                if (Same(r.name, shared.resource)) resource = &r;
            auto o = Spawn(ns, u"MSCluster_ClusterSharedVolume");
            o->Put(u"Name", text(mount));
            o->Put(u"VolumeName",
                   text(shared.volumeName.empty() ? u"\\\\?\\Volume" + shared.guid + u"\\" : shared.volumeName));
            o->Put(u"VolumeOffset", Value::Unsigned(CimType::UInt64, shared.offset));
            o->Put(u"BackupState", Value::Unsigned(CimType::UInt32, shared.backupState));
            o->Put(u"RedirectedAccess", Value::Boolean(redirected));
            if (resource) o->Put(u"OwnerNode", text(resource->owner));
            put(*o);
            for (const auto& disk : state->disks)
                for (const auto& partition : disk.partitions) {
                    if (!Same(partition.volumeGuid, shared.guid)) continue;
                    auto link = Spawn(ns, u"MSCluster_ClusterSharedVolumeToPartition");
                    link->Put(u"GroupComponent", Reference(u"MSCluster_ClusterSharedVolume", mount));
                    link->Put(u"PartComponent", Reference(u"MSCluster_DiskPartition", partition.path, u"Path"));
                    put(*link);
                }
        }
    });
}

}  // namespace hostsim
