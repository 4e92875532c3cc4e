// The methods of the failover cluster's resource groups in root\mscluster,
// served from the host's one cluster state, so that what WMI changes the
// cluster API stand-in sees as well.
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

std::u16string TextOf(const cim::Value* v) {
    return v && !v->IsNull() && !v->IsArray() && cim::IsTextType(v->Type()) ? v->AsText() : std::u16string();
}

std::u16string GroupName(const MethodContext& ctx) {
    if (!ctx.target) return {};
    return TextOf(ctx.target->Find(u"Name"));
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
}

}  // namespace hostsim
