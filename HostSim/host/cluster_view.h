#pragma once
// The failover cluster's WMI namespace, root\mscluster, as a view of the
// host's one cluster state (HostSim/cluster/cluster.h): what the cluster API
// stand-in answers and what WMI shows agree. The namespace is made when the
// host first has a cluster (a host that is no cluster node has none); its
// instances are made again whenever the cluster changed since the last look:
//
//   MSCluster_Cluster                  Name, ClusterFunctionalLevel (a property of the
//                                      class only when the cluster has a level)
//   MSCluster_Node                     Name, Id (the node id in decimal), State
//   MSCluster_ResourceGroup            Name, OwnerNode (null without one), GroupType, State;
//                                      GetGroupType and MoveToNewNode (HostSim/providers)
//   MSCluster_Resource                 Name, Id, Type (the database's "Type" of the resource),
//                                      State, OwnerGroup, PrivateProperties: an embedded
//                                      MSCluster_Property with the "VmID" of the resource's
//                                      Parameters key, null when the key is missing
//   MSCluster_NodeToActiveGroup        node -> each group it owns
//   MSCluster_ResourceGroupToResource  group -> each of its resources
//   MSCluster_ResourceToDependentResource
//                                      a group's "Virtual Machine Configuration" resources
//                                      (Antecedent) -> its "Virtual Machine" resources
//
// References are the relative path texts "Class.Key=\"value\"", the value
// with the escapes of object paths (a backslash before '\' and '"').
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostSim/cim/repository.h"
#include "HostSim/cluster/cluster.h"

namespace hostsim {

class ClusterView {
public:
    static constexpr char16_t kNamespace[] = u"root\\mscluster";

    // Whether a namespace (path) is the cluster's.
    static bool Serves(std::u16string_view nameSpace);
    // Brings root\mscluster up to date with the cluster (under the host's lock).
    void Sync(cim::Repository& repo, cluster::Cluster& cluster);
    // Leaves the resource of that name out of the namespace until `queries`
    // queries on MSCluster_Resource ran (a resource that appears meanwhile).
    void HideResource(std::u16string name, std::uint32_t queries);
    // Stores a group or resource that a client changed into the cluster: a
    // group's DefaultOwner and GroupType, a resource's private properties (in
    // its Parameters key, texts and arrays of texts); other properties are the
    // cluster's own and stay. Nothing for another class (the namespace stores it).
    std::optional<HRESULT> Put(const cim::Object& instance, cluster::Cluster& cluster);
    // Shows the group in the state for `reads` queries on
    // MSCluster_ResourceGroup (0: for ever), then in its own: a group that
    // becomes ready late, or never. It replaces an earlier hold of the group.
    void HoldGroupState(std::u16string group, std::int32_t state, std::uint32_t reads);
    // Counts a query that ran in a namespace on a class.
    void Queried(std::u16string_view nameSpace, std::u16string_view className);

private:
    struct Hidden {
        std::u16string name;
        std::uint32_t queries = 0;
    };
    struct Held {
        std::u16string group;
        std::int32_t state = 0;
        std::uint32_t reads = 0;
        bool forever = false;
    };
    bool IsHidden(std::u16string_view resource) const;
    const Held* HeldState(std::u16string_view group) const;

    bool synced_ = false;
    bool stale_ = false;
    std::uint64_t generation_ = 0;
    std::vector<cim::ObjectPath> made_;
    std::vector<Hidden> hidden_;
    std::vector<Held> held_;
};

// A reference to the instance of a class with one key of text: the relative
// path "Class.Key=\"value\"", the value escaped as object paths escape it.
std::u16string KeyReference(std::u16string_view className, std::u16string_view key, std::u16string_view value);

}  // namespace hostsim
