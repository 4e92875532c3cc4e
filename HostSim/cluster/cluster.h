#pragma once
// The failover cluster of a simulated host, part of the host's one state in
// the HostSim process: its nodes (one of them this host), groups and
// resources, the cluster database and the cluster-shared volumes. The cluster
// API module ("clusapi.dll", HostSim/clusapi) of every process of the host
// root asks it over the HostSim protocol (HostSim/protocol/cluster_messages.h);
// tests script it the same way. A host without a cluster is no cluster node.
//
// A cluster comes from a fixture folder (HostSim/fixtures/variants/cluster):
//
//   cluster.xml   what the cluster is and how it runs:
//                   <cluster name="HV-CLUSTER" localNode="HV-HOST01" functionalLevel="10">
//                     <node name="HV-HOST01" id="1" state="0"/>
//                     <group name="Available Storage" owner="HV-HOST01" type="2" state="0"/>
//                     <resource name="Cluster Disk 1" id="{...}" group="Available Storage" state="online"/>
//                     <sharedVolume guid="{...}" folder="Volume1" resource="Cluster Disk 1"
//                                   offset="1048576" backupState="0" volumeName="\\?\Volume{...}\">
//                       <access node="HV-HOST01" device="3"/>
//                       <access node="HV-HOST02" device="3" redirected="true"/>
//                     </sharedVolume>
//                     <dependency resource="VM Alpha Machine" on="VM Alpha Configuration"/>
//                     <disk resource="Cluster Disk 1" scsiBus="0" scsiPort="2" scsiTargetId="0" scsiLun="1">
//                       <partition path="C:\ClusterStorage\Volume1" volumeGuid="{...}" fileSystem="CSVFS"
//                                  totalMiB="100" freeMiB="40"/>
//                     </disk>
//                   </cluster>
//                 A resource's owner is its group's unless it names one ("owner"); its state is
//                 one of the names of kResourceStates or a number; "device" is the disk number
//                 the node reaches the volume by ("none": the node has no local device). The
//                 functional level is optional (a cluster of an older system has none); a
//                 node's and a group's state is a signed number, 0 (up, online) when not
//                 given; a group without an owner runs on no node.
//   cluster.reg   the cluster database, in the registry's text form (Pal/regformat), every key
//                 below HKEY_LOCAL_MACHINE\Cluster (its root): a resource's key is
//                 "Resources\<id>" (made when the file has none), the resource type names are
//                 under "ResourceTypes".
//   volumes.txt   (optional) the volumes of the clustered disks this node reaches, put into the
//                 host's volume table as HostSim/volumes does.
//
// A dependency names two resources of the cluster ("resource" depends on
// "on"); it goes when either of them is deleted. A disk is the clustered disk
// behind a resource, with its partitions (sizes in MiB; "freeMiB" absent: a
// free space that cannot be read).
//
// Each shared volume is put into the host's volume table as well: its GUID,
// the mount folder "C:\ClusterStorage\<folder>\" (made under the host root),
// the file system "CSVFS", "csvdevice=<n>" with the disk number this node
// reaches it by (4294967295 when none) and, unless this node's access is
// redirected, that disk as its extent.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostSim/protocol/cluster_messages.h"

namespace hostsim::cluster {

// One value of the database: its name, registry type and bytes.
struct DbValue {
    std::u16string name;
    std::uint32_t type = 0;
    std::string data;
};

// A key of the database, with its values and subkeys in the order made.
struct DbKey {
    std::u16string name;
    std::vector<DbValue> values;
    std::vector<DbKey> subkeys;

    // The key at a path of subkey names below this one, separated by '\' (empty:
    // this key), names compared without regard to case; null when missing.
    const DbKey* Find(std::u16string_view path) const;
    DbKey* Find(std::u16string_view path);
    // The key at the path, made with the keys on the way when missing.
    DbKey& Ensure(std::u16string_view path);
    const DbValue* FindValue(std::u16string_view name) const;
    // Replaces the value of the same name in its place, or appends it.
    void SetValue(DbValue value);
    bool RemoveValue(std::u16string_view name);
};

struct Node {
    std::u16string name;
    std::uint32_t id = 0;
    // CLUSTER_NODE_STATE: 0 up, 1 down, 2 paused, 3 joining, -1 unknown; none:
    // a state that cannot be read (WMI's State is null).
    std::optional<std::int32_t> state = 0;
};

struct Group {
    std::u16string name;
    std::u16string owner;  // a node's name; empty: none
    std::uint32_t type = 0;
    std::int32_t state = 0;          // CLUSTER_GROUP_STATE: 0 online, 1 offline, 2 failed, ...
    std::uint32_t defaultOwner = 0;  // the id of the node it prefers; 0: none
};

// The resource states of the cluster API (CLUSTER_RESOURCE_STATE).
struct ResourceStateName {
    const char* name;
    std::int32_t state;
};
inline constexpr ResourceStateName kResourceStates[] = {
    {"inherited", 0}, {"initializing", 1}, {"online", 2},          {"offline", 3},
    {"failed", 4},    {"pending", 128},    {"onlinePending", 129}, {"offlinePending", 130},
};

struct Resource {
    std::u16string name;
    std::u16string id;  // "{...}": its key is "Resources\<id>"
    std::u16string group;
    std::u16string owner;  // a node's name
    std::int32_t state = 2;
    // The reloads of its configuration that it was asked for (a virtual
    // machine resource: one whose database key has "Type" "Virtual Machine").
    std::uint32_t refreshes = 0;
};

// How one node reaches a shared volume.
struct NodeAccess {
    std::u16string node;
    std::uint32_t device = kNoDevice;  // the disk number, kNoDevice for none
    bool redirected = false;

    static constexpr std::uint32_t kNoDevice = 0xFFFFFFFF;
};

struct SharedVolume {
    std::u16string guid;    // "{...}", lower case
    std::u16string folder;  // its folder below C:\ClusterStorage
    std::u16string resource;
    std::vector<NodeAccess> access;
    std::uint64_t offset = 0;
    std::uint32_t backupState = 0;
    std::u16string volumeName;  // as WMI names it; empty: "\\?\Volume<guid>\"

    // "C:\ClusterStorage\<folder>\".
    std::u16string MountPath() const;
};

struct Dependency {
    std::u16string resource;  // the dependent
    std::u16string on;        // the resource it depends on
};

struct Partition {
    std::u16string path;
    std::u16string volumeGuid;
    std::u16string fileSystem;
    std::uint32_t totalMiB = 0;
    std::optional<std::uint32_t> freeMiB;
};

struct Disk {
    std::u16string resource;
    std::uint32_t scsiBus = 0;
    std::uint32_t scsiPort = 0;
    std::uint32_t scsiTargetId = 0;
    std::uint32_t scsiLun = 0;
    std::vector<Partition> partitions;
};

struct State {
    std::u16string name;
    std::u16string localNode;
    std::optional<std::uint32_t> functionalLevel;
    std::vector<Node> nodes;
    std::vector<Group> groups;
    std::vector<Resource> resources;
    std::vector<SharedVolume> sharedVolumes;
    std::vector<Dependency> dependencies;
    std::vector<Disk> disks;
    DbKey database;
    // Whether a deleted resource's links to the resources that depend on it
    // stay behind (as a provider that still answers a dependency on a
    // resource already gone); tests set it.
    bool keepLinksToDeleted = false;

    // By name (or id), without regard to case; null when there is none.
    const Node* FindNode(std::u16string_view name) const;
    const Group* FindGroup(std::u16string_view name) const;
    Group* FindGroup(std::u16string_view name);
    Resource* FindResource(std::u16string_view name);
    const Resource* FindResource(std::u16string_view name) const;
    Resource* FindResourceById(std::u16string_view id);
    const Disk* FindDisk(std::u16string_view resource) const;
    // Deletes a resource: its database key, its dependencies either way (only
    // its own when keepLinksToDeleted) and its disk; false when there is none.
    bool DeleteResource(std::u16string_view name);
};

// The text of a REG_SZ value of the database (UTF-16LE, up to its NUL).
std::u16string TextOfValue(const DbValue& value);
// The texts of a REG_MULTI_SZ value; and the values of either kind made of texts.
std::vector<std::u16string> TextsOfValue(const DbValue& value);
DbValue TextValue(std::u16string name, std::u16string_view text);
DbValue TextsValue(std::u16string name, const std::vector<std::u16string>& texts);

// A cluster from the texts of its two fixture files; false with the reason
// (the file's name, and where) when they are no cluster.
bool ParseFixture(std::string_view xml, std::string_view reg, State& out, std::string& error);

// The names of a fixture folder's files.
inline constexpr char kFixtureXml[] = "cluster.xml";
inline constexpr char kFixtureReg[] = "cluster.reg";

// The folder of the bundled cluster variant of the sample host.
std::string ClusterFixtureDir();

class Cluster {
public:
    // Makes the cluster of a fixture folder the host's, puts its volumes and
    // shared volumes into the volume table of `hostRoot` and makes their
    // mount folders. Throws std::runtime_error naming the file and the reason,
    // before anything changes.
    void LoadFixture(const std::string& folder, const std::string& hostRoot);
    // The same for a cluster already read; its shared volumes go into the table.
    void Load(State state, const std::string& hostRoot);

    // One request of a client.
    void Answer(const wire::ClusterRequest& request, wire::ClusterReply& reply);

    // Runs f with the cluster (null on no node) under the cluster's lock; f
    // may change it.
    template <class F>
    auto With(F&& f) {
        std::lock_guard<std::mutex> lock(mu_);
        ++generation_;
        return f(state_ ? &*state_ : static_cast<State*>(nullptr));
    }
    // Runs f with the cluster (null on no node) and its generation, which
    // every load, request and With moves on, under the cluster's lock; f only
    // reads (the views of the cluster follow it this way).
    template <class F>
    auto Read(F&& f) {
        std::lock_guard<std::mutex> lock(mu_);
        return f(state_ ? static_cast<const State*>(&*state_) : nullptr, generation_);
    }

private:
    struct OpenFailure {
        std::u16string resource;
        std::uint32_t times = 0;
        std::uint32_t error = 0;
    };
    struct EnumFailure {
        std::uint32_t index = 0;
        std::uint32_t error = 0;
    };

    void AnswerLocked(State& state, const wire::ClusterRequest& q, wire::ClusterReply& r);
    void Enumerate(const State& state, std::uint32_t types, wire::ClusterReply& r);
    std::vector<OpenFailure>::iterator FindOpenFailure(std::u16string_view resource);
    // A control code on a resource: its identifier (CLUSCTL_RESOURCE_GET_ID),
    // or the reload of a virtual machine's configuration (0x1600004), counted;
    // any other code ERROR_INVALID_FUNCTION.
    void Control(State& state, const wire::ClusterRequest& q, wire::ClusterReply& r);

    std::mutex mu_;
    std::uint64_t generation_ = 0;
    std::optional<State> state_;
    std::vector<OpenFailure> openFailures_;
    std::vector<EnumFailure> enumFailures_;
    std::vector<OpenFailure> controlFailures_;  // the answers scripted for controls of a resource
};

}  // namespace hostsim::cluster
