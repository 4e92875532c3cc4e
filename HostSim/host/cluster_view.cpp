#include "HostSim/host/cluster_view.h"

#include <algorithm>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/object.h"
#include "HostSim/cim/text.h"

namespace hostsim {
namespace {

using cim::CimType;
using cim::Value;

constexpr char16_t kVirtualMachine[] = u"Virtual Machine";
constexpr char16_t kVirtualMachineConfiguration[] = u"Virtual Machine Configuration";
constexpr char16_t kLevel[] = u"ClusterFunctionalLevel";

#define KEY_QUALIFIER R"(<QUALIFIER NAME="Key" TYPE="boolean" OVERRIDABLE="false"><VALUE>true</VALUE></QUALIFIER>)"
#define IN_QUALIFIER R"(<QUALIFIER NAME="In" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER>)"
#define ASSOCIATION R"(<QUALIFIER NAME="Association" TYPE="boolean" OVERRIDABLE="false"><VALUE>true</VALUE></QUALIFIER>)"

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
  <METHOD NAME="GetGroupType" TYPE="uint32"></METHOD>
  <METHOD NAME="MoveToNewNode" TYPE="uint32">
   <PARAMETER NAME="NodeName" TYPE="string">)" IN_QUALIFIER R"(</PARAMETER>
   <PARAMETER NAME="TimeOut" TYPE="uint32">)" IN_QUALIFIER R"(</PARAMETER>
  </METHOD>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_Property">
  <PROPERTY NAME="VmID" TYPE="string"></PROPERTY>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_Resource">
  <PROPERTY NAME="Name" TYPE="string">)" KEY_QUALIFIER R"(</PROPERTY>
  <PROPERTY NAME="Id" TYPE="string"></PROPERTY>
  <PROPERTY NAME="Type" TYPE="string"></PROPERTY>
  <PROPERTY NAME="State" TYPE="sint32"></PROPERTY>
  <PROPERTY NAME="OwnerGroup" TYPE="string"></PROPERTY>
  <PROPERTY NAME="PrivateProperties" TYPE="string" EmbeddedObject="object"></PROPERTY>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_NodeToActiveGroup">)" ASSOCIATION R"(
  <PROPERTY.REFERENCE NAME="GroupComponent" REFERENCECLASS="MSCluster_Node">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
  <PROPERTY.REFERENCE NAME="PartComponent" REFERENCECLASS="MSCluster_ResourceGroup">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_ResourceGroupToResource">)" ASSOCIATION R"(
  <PROPERTY.REFERENCE NAME="GroupComponent" REFERENCECLASS="MSCluster_ResourceGroup">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
  <PROPERTY.REFERENCE NAME="PartComponent" REFERENCECLASS="MSCluster_Resource">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
 </CLASS></VALUE.OBJECT>
 <VALUE.OBJECT><CLASS NAME="MSCluster_ResourceToDependentResource">)" ASSOCIATION R"(
  <PROPERTY.REFERENCE NAME="Antecedent" REFERENCECLASS="MSCluster_Resource">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
  <PROPERTY.REFERENCE NAME="Dependent" REFERENCECLASS="MSCluster_Resource">)" KEY_QUALIFIER R"(</PROPERTY.REFERENCE>
 </CLASS></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>
)";

#undef KEY_QUALIFIER
#undef IN_QUALIFIER
#undef ASSOCIATION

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

Value Reference(std::u16string_view className, std::u16string_view value) {
    return Value::Text(KeyReference(className, u"Name", value), CimType::Reference);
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
    auto properties = Spawn(ns, u"MSCluster_Property");
    if (const cluster::DbValue* id = parameters->FindValue(u"VmID"))
        properties->Put(u"VmID", Value::Text(cluster::TextOfValue(*id)));
    return Value::Embedded(properties);
}

}  // namespace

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

void ClusterView::Queried(std::u16string_view nameSpace, std::u16string_view className) {
    if (!Serves(nameSpace) || !Same(className, u"MSCluster_Resource")) return;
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
            o->Put(u"State", Value::Signed(CimType::SInt32, node.state));
            put(*o);
        }
        for (const auto& group : state->groups) {
            auto o = Spawn(ns, u"MSCluster_ResourceGroup");
            o->Put(u"Name", text(group.name));
            if (!group.owner.empty()) o->Put(u"OwnerNode", text(group.owner));
            o->Put(u"GroupType", Value::Unsigned(CimType::UInt32, group.type));
            o->Put(u"State", Value::Signed(CimType::SInt32, group.state));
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
        // A virtual machine resource depends on the configuration resource of its role.
        for (const auto& vm : state->resources) {
            if (IsHidden(vm.name) || !Same(TypeOf(*state, vm), kVirtualMachine)) continue;
            for (const auto& configuration : state->resources) {
                if (IsHidden(configuration.name) || !Same(configuration.group, vm.group) ||
                    !Same(TypeOf(*state, configuration), kVirtualMachineConfiguration))
                    continue;
                auto dependency = Spawn(ns, u"MSCluster_ResourceToDependentResource");
                dependency->Put(u"Antecedent", Reference(u"MSCluster_Resource", configuration.name));
                dependency->Put(u"Dependent", Reference(u"MSCluster_Resource", vm.name));
                put(*dependency);
            }
        }
    });
}

}  // namespace hostsim
