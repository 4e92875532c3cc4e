// The methods of the failover cluster's resource groups in root\mscluster,
// served from the host's one cluster state, so that what WMI changes the
// cluster API stand-in sees as well.
#include <cstdio>
#include <cstring>
#include <string>

#include "HostSim/cim/text.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

constexpr char16_t kNamespace[] = u"root\\mscluster";
constexpr char16_t kGroupClass[] = u"MSCluster_ResourceGroup";

// The cluster's answers as WMI's cluster provider hands them on: HRESULTs of
// the Win32 codes ERROR_GROUP_NOT_FOUND and ERROR_CLUSTER_NODE_NOT_FOUND.
constexpr HRESULT kGroupNotFound = static_cast<HRESULT>(0x80071395);
constexpr HRESULT kNodeNotFound = static_cast<HRESULT>(0x80071392);
constexpr HRESULT kResourceNotFound = static_cast<HRESULT>(0x8007138F);  // ERROR_RESOURCE_NOT_FOUND
constexpr HRESULT kResourceOnline = static_cast<HRESULT>(0x8007139B);    // ERROR_RESOURCE_ONLINE
constexpr HRESULT kCsvNotFound = static_cast<HRESULT>(0x80070002);       // ERROR_FILE_NOT_FOUND

constexpr char16_t kResourceClass[] = u"MSCluster_Resource";
constexpr HRESULT kObjectExists = static_cast<HRESULT>(0x800700B7);      // ERROR_ALREADY_EXISTS
constexpr HRESULT kDependencyExists = static_cast<HRESULT>(0x8007139C);  // ERROR_DEPENDENCY_ALREADY_EXISTS
constexpr char16_t kCsvClass[] = u"MSCluster_ClusterSharedVolume";
constexpr char16_t kAvailableStorage[] = u"Available Storage";

constexpr std::int32_t kOnline = 2;
constexpr std::int32_t kOffline = 3;
constexpr std::int32_t kGroupOnline = 0;
constexpr std::int32_t kGroupOffline = 1;

std::u16string TextOf(const cim::Value* v) {
    return v && !v->IsNull() && !v->IsArray() && cim::IsTextType(v->Type()) ? v->AsText() : std::u16string();
}

std::u16string GroupName(const MethodContext& ctx) {
    if (!ctx.target) return {};
    return TextOf(ctx.target->Find(u"Name"));
}

// A resource or a group brought online or taken offline, with its resources.
HRESULT SetOnline(cluster::Cluster& cluster, MethodContext& ctx, bool isGroup, bool online) {
    const std::u16string name = GroupName(ctx);
    return cluster.With([&](cluster::State* state) -> HRESULT {
        if (!state) return kGroupNotFound;
        if (isGroup) {
            cluster::Group* group = state->FindGroup(name);
            if (!group) return kGroupNotFound;
            group->state = online ? kGroupOnline : kGroupOffline;
            for (auto& resource : state->resources)
                if (cim::EqualsNoCase(resource.group, group->name)) resource.state = online ? kOnline : kOffline;
        } else {
            cluster::Resource* resource = state->FindResource(name);
            if (!resource) return kResourceNotFound;
            resource->state = online ? kOnline : kOffline;
        }
        ctx.SetReturnValue(0);
        return wbem::kOk;
    });
}

// An id no resource of the cluster has.
std::u16string NewResourceId(const cluster::State& state) {
    for (unsigned n = 1;; ++n) {
        char text[40];
        std::snprintf(text, sizeof text, "{6b2e1f4d-0000-4000-8000-%012x}", n);
        std::u16string id(text, text + std::strlen(text));
        bool used = false;
        for (const auto& r : state.resources) used = used || cim::EqualsNoCase(r.id, id);
        if (!used) return id;
    }
}

// The shared volume a method runs on, by its mount point.
cluster::SharedVolume* FindCsv(cluster::State& state, const std::u16string& mount) {
    for (auto& shared : state.sharedVolumes) {
        std::u16string path = shared.MountPath();
        if (!path.empty() && path.back() == u'\\') path.pop_back();
        if (cim::EqualsNoCase(path, mount)) return &shared;
    }
    return nullptr;
}

}  // namespace

void RegisterClusterMethods(ProviderRegistry& registry, cluster::Cluster& cluster) {
    registry.Register(kNamespace, kGroupClass, u"GetGroupType", [&cluster](MethodContext& ctx) -> HRESULT {
        const std::u16string name = GroupName(ctx);
        return cluster.With([&](cluster::State* state) -> HRESULT {
            const cluster::Group* group = state ? state->FindGroup(name) : nullptr;
            if (!group) return kGroupNotFound;
            ctx.SetReturnValue(group->type);
            return wbem::kOk;
        });
    });
    registry.Register(kNamespace, kGroupClass, u"MoveToNewNode", [&cluster](MethodContext& ctx) -> HRESULT {
        const std::u16string name = GroupName(ctx);
        const std::u16string node = TextOf(ctx.In(u"NodeName"));
        return cluster.With([&](cluster::State* state) -> HRESULT {
            cluster::Group* group = state ? state->FindGroup(name) : nullptr;
            if (!group) return kGroupNotFound;
            const cluster::Node* target = state->FindNode(node);
            if (!target) return kNodeNotFound;
            group->owner = target->name;
            for (auto& resource : state->resources)
                if (cim::EqualsNoCase(resource.group, group->name)) resource.owner = target->name;
            ctx.SetReturnValue(0);
            return wbem::kOk;
        });
    });
    // A new group runs on this node, offline; a new resource is offline in its group, with a new id.
    registry.Register(kNamespace, kGroupClass, u"CreateGroup", [&cluster](MethodContext& ctx) -> HRESULT {
        const std::u16string name = TextOf(ctx.In(u"GroupName"));
        const cim::Value* type = ctx.In(u"GroupType");
        return cluster.With([&](cluster::State* state) -> HRESULT {
            if (!state || name.empty()) return wbem::kInvalidParameter;
            if (state->FindGroup(name)) return kObjectExists;
            cluster::Group group;
            group.name = name;
            group.owner = state->localNode;
            group.type = type && !type->IsNull() ? static_cast<std::uint32_t>(type->AsUnsigned()) : 0;
            group.state = kGroupOffline;
            state->groups.push_back(std::move(group));
            ctx.SetReturnValue(0);
            return wbem::kOk;
        });
    });
    registry.Register(kNamespace, kResourceClass, u"CreateResource", [&cluster](MethodContext& ctx) -> HRESULT {
        const std::u16string groupName = TextOf(ctx.In(u"Group"));
        const std::u16string name = TextOf(ctx.In(u"ResourceName"));
        const std::u16string type = TextOf(ctx.In(u"ResourceType"));
        return cluster.With([&](cluster::State* state) -> HRESULT {
            const cluster::Group* group = state ? state->FindGroup(groupName) : nullptr;
            if (!group) return kGroupNotFound;
            if (name.empty()) return wbem::kInvalidParameter;
            if (state->FindResource(name)) return kObjectExists;
            cluster::Resource resource;
            resource.name = name;
            resource.id = NewResourceId(*state);
            resource.group = group->name;
            resource.owner = group->owner;
            resource.state = kOffline;
            cluster::DbKey& key = state->database.Ensure(u"Resources\\" + resource.id);
            key.SetValue(cluster::TextValue(u"Name", name));
            key.SetValue(cluster::TextValue(u"Type", type));
            key.Ensure(u"Parameters");  // private properties of its own, none set yet
            state->resources.push_back(std::move(resource));
            ctx.SetReturnValue(0);
            return wbem::kOk;
        });
    });
    // The resources a resource depends on, as the cluster writes its dependency expression.
    registry.Register(kNamespace, kResourceClass, u"GetDependencies", [&cluster](MethodContext& ctx) -> HRESULT {
        const std::u16string name = GroupName(ctx);
        return cluster.With([&](cluster::State* state) -> HRESULT {
            if (!state || !state->FindResource(name)) return kResourceNotFound;
            std::u16string expression;
            for (const auto& d : state->dependencies)
                if (cim::EqualsNoCase(d.resource, name))
                    expression += (expression.empty() ? u"[" : u" and [") + d.on + u"]";
            ctx.SetOut(u"Expression", cim::Value::Text(expression));
            ctx.SetReturnValue(0);
            return wbem::kOk;
        });
    });
    registry.Register(kNamespace, kResourceClass, u"AddDependency", [&cluster](MethodContext& ctx) -> HRESULT {
        const std::u16string name = GroupName(ctx);
        const std::u16string on = TextOf(ctx.In(u"Resource"));
        return cluster.With([&](cluster::State* state) -> HRESULT {
            const cluster::Resource* resource = state ? state->FindResource(name) : nullptr;
            const cluster::Resource* antecedent = state ? state->FindResource(on) : nullptr;
            if (!resource || !antecedent) return kResourceNotFound;
            for (const auto& d : state->dependencies)
                if (cim::EqualsNoCase(d.resource, name) && cim::EqualsNoCase(d.on, on)) return kDependencyExists;
            state->dependencies.push_back({resource->name, antecedent->name});
            ctx.SetReturnValue(0);
            return wbem::kOk;
        });
    });
    for (const char16_t* cls : {kGroupClass, kResourceClass}) {
        const bool isGroup = cls == kGroupClass;
        registry.Register(kNamespace, cls, u"BringOnline",
                          [&cluster, isGroup](MethodContext& ctx) { return SetOnline(cluster, ctx, isGroup, true); });
        registry.Register(kNamespace, cls, u"TakeOffline",
                          [&cluster, isGroup](MethodContext& ctx) { return SetOnline(cluster, ctx, isGroup, false); });
    }
    // A resource is deleted offline only, with its dependencies.
    registry.Register(kNamespace, kResourceClass, u"DeleteResource", [&cluster](MethodContext& ctx) -> HRESULT {
        const std::u16string name = GroupName(ctx);
        return cluster.With([&](cluster::State* state) -> HRESULT {
            cluster::Resource* resource = state ? state->FindResource(name) : nullptr;
            if (!resource) return kResourceNotFound;
            if (resource->state == kOnline) return kResourceOnline;
            state->DeleteResource(name);
            ctx.SetReturnValue(0);
            return wbem::kOk;
        });
    });
    // The resources a deleted group still holds (its disks) go to the available storage.
    registry.Register(kNamespace, kGroupClass, u"DeleteGroup", [&cluster](MethodContext& ctx) -> HRESULT {
        const std::u16string name = GroupName(ctx);
        return cluster.With([&](cluster::State* state) -> HRESULT {
            cluster::Group* group = state ? state->FindGroup(name) : nullptr;
            if (!group) return kGroupNotFound;
            const std::u16string deleted = group->name;
            std::erase_if(state->groups, [&](const cluster::Group& g) { return cim::EqualsNoCase(g.name, deleted); });
            const cluster::Group* storage = state->FindGroup(kAvailableStorage);
            for (auto& resource : state->resources) {
                if (!cim::EqualsNoCase(resource.group, deleted)) continue;
                resource.group = storage ? storage->name : std::u16string();
                resource.owner = storage ? storage->owner : std::u16string();
            }
            ctx.SetReturnValue(0);
            return wbem::kOk;
        });
    });
    registry.Register(kNamespace, kCsvClass, u"MoveToNewHost", [&cluster](MethodContext& ctx) -> HRESULT {
        const std::u16string mount = GroupName(ctx);
        const std::u16string host = TextOf(ctx.In(u"HostName"));
        return cluster.With([&](cluster::State* state) -> HRESULT {
            cluster::SharedVolume* shared = state ? FindCsv(*state, mount) : nullptr;
            if (!shared) return kCsvNotFound;
            const cluster::Node* node = state->FindNode(host);
            if (!node) return kNodeNotFound;
            if (cluster::Resource* resource = state->FindResource(shared->resource)) resource->owner = node->name;
            ctx.SetReturnValue(0);
            return wbem::kOk;
        });
    });
    for (const bool on : {true, false}) {
        registry.Register(kNamespace, kCsvClass, on ? u"TurnOnRedirectedAccess" : u"TurnOffRedirectedAccess",
                          [&cluster, on](MethodContext& ctx) -> HRESULT {
                              const std::u16string mount = GroupName(ctx);
                              return cluster.With([&](cluster::State* state) -> HRESULT {
                                  cluster::SharedVolume* shared = state ? FindCsv(*state, mount) : nullptr;
                                  if (!shared) return kCsvNotFound;
                                  for (auto& access : shared->access)
                                      if (cim::EqualsNoCase(access.node, state->localNode)) access.redirected = on;
                                  ctx.SetReturnValue(0);
                                  return wbem::kOk;
                              });
                          });
    }
}

}  // namespace hostsim
