#pragma once
// The provider framework of the simulated host: C++ handlers for the methods of
// classes, looked up by class (a handler of a class serves its subclasses too),
// with the context a handler needs to read its in-parameters, answer its
// out-parameters and start Hyper-V jobs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "HostSim/cim/object.h"
#include "HostSim/cim/repository.h"
#include "HostSim/cluster/cluster.h"
#include "HostSim/protocol/script.h"
#include "HostSim/providers/change_tracking.h"
#include "HostSim/providers/clock.h"
#include "HostSim/providers/image_store.h"
#include "HostSim/providers/jobs.h"

namespace hostsim {

// Return values of Hyper-V methods.
namespace method_result {
constexpr std::uint32_t kCompleted = 0;
constexpr std::uint32_t kJobStarted = 4096;
constexpr std::uint32_t kFailed = 32768;
constexpr std::uint32_t kAccessDenied = 32769;
constexpr std::uint32_t kNotSupported = 32770;
constexpr std::uint32_t kInvalidParameter = 32773;
constexpr std::uint32_t kInUse = 32774;
constexpr std::uint32_t kInvalidState = 32775;
constexpr std::uint32_t kFileNotFound = 32779;
}  // namespace method_result

// n as twelve decimal digits with leading zeros (its last twelve when longer):
// the serial part of the identifiers the providers make.
inline std::u16string SerialDigits(std::uint64_t n) {
    std::u16string serial(12, u'0');
    for (std::size_t i = 12; n != 0 && i > 0; n /= 10) serial[--i] = static_cast<char16_t>(u'0' + n % 10);
    return serial;
}

struct MethodContext {
    cim::Namespace& ns;
    cim::ObjectPtr target;  // the instance the method runs on; null for a static call
    const cim::ClassDef& targetClass;
    const cim::MethodDef& method;
    cim::ObjectPtr in;          // in-parameters; null when the caller gave none
    cim::MutableObjectPtr out;  // out-parameters (ReturnValue included); null when the method has none
    JobManager& jobs;
    const Clock& clock;
    JobScript jobScript;    // the script of a job this call starts
    bool scripted = false;  // whether a job script of the host chose jobScript (not the default)

    // A non-null in-parameter, or null.
    const cim::Value* In(std::u16string_view name) const;
    void SetReturnValue(std::uint32_t value);
    HRESULT SetOut(std::u16string_view name, const cim::Value& value);
    // Starts a job with jobScript, sets the out-parameter "Job" and ReturnValue 4096.
    HRESULT StartJob(std::u16string caption, std::vector<std::u16string> affected, JobManager::Effect effect);
    // Refuses the call: ReturnValue `why` (kInvalidParameter: its arguments), and no job.
    HRESULT Refuse(std::uint32_t why = method_result::kInvalidParameter);
};

// What a job's effect reports when it cannot be applied: the job ends in an
// exception, with error code kFailed and the reason as its description.
void FailJob(JobResult& outcome, const char16_t* why);

using MethodHandler = std::function<HRESULT(MethodContext& context)>;

class ProviderRegistry {
public:
    // An empty namespace serves every namespace.
    void Register(std::u16string_view nameSpace, std::u16string_view className, std::u16string_view method,
                  MethodHandler handler);
    // The handler for a method of a class (or its nearest superclass that has one).
    const MethodHandler* Find(std::u16string_view nameSpace, const cim::ClassDef& cls,
                              std::u16string_view method) const;

private:
    std::map<std::u16string, MethodHandler> handlers_;  // key: folded "namespace|class|method"
};

// RequestStateChange of virtual machines, and ModifySystemSettings and
// ModifyResourceSettings of the virtual system management service (changed
// device settings the host refuses, see placement.h, answer its result).
void RegisterGenericMethods(ProviderRegistry& registry, std::shared_ptr<ImageStore> images);
// AddResourceSettings and RemoveResourceSettings of the virtual system
// management service; new device settings the host refuses (placement.h)
// answer its result, at the call or, when a scripted job runs, in the job.
void RegisterResourceMethods(ProviderRegistry& registry, std::shared_ptr<ImageStore> images);
// Get and Set of MSFT_FileIntegrity in the storage namespace.
void RegisterStorageMethods(ProviderRegistry& registry);
// DefineSystem, DestroySystem and UpgradeSystemVersion of the management
// service, and InitiateShutdown of a machine's shutdown component.
void RegisterLifecycleMethods(ProviderRegistry& registry);
// The collections of virtual machines (Msvm_CollectionManagementService), their
// checkpoints, their conversion to reference points and their destruction
// (Msvm_CollectionSnapshotService), and the removal of reference points and
// their data (Msvm_VirtualSystemReferencePointService). Each method answers 0,
// or runs a job when a job script is set for it. A conversion gives each disk
// of a checkpoint a new change-tracking id in `tracking`.
void RegisterCollectionMethods(ProviderRegistry& registry, std::shared_ptr<ChangeTracking> tracking);

// DefineSystem and DestroySystem of the virtual switch management service:
// switches with a serial GUID as Name, destroyed with their ports and end
// points.
void RegisterSwitchMethods(ProviderRegistry& registry);

// AddFeatureSettings, ModifyFeatureSettings and RemoveFeatureSettings of the
// management service: the feature settings of machines' port allocations and
// of switches' ports, each new one under the port's id and its feature GUID.
void RegisterFeatureMethods(ProviderRegistry& registry);

// The checkpoints of a virtual machine (Msvm_VirtualSystemSnapshotService):
// CreateSnapshot, DestroySnapshot, DestroySnapshotTree, ApplySnapshot (the
// machine off), ClearSnapshotState and ConvertToReferencePoint (a recovery
// checkpoint), each in a job associated with what it makes. A conversion
// gives each disk a new change-tracking id in `tracking`. The differencing
// images of checkpoints are made, merged and removed in `images`.
void RegisterSnapshotMethods(ProviderRegistry& registry, std::shared_ptr<ChangeTracking> tracking,
                             std::shared_ptr<ImageStore> images);
// GetVirtualDiskChanges of the image management service in every namespace:
// the ranges `tracking` recorded since an id (unknown id 32773, unknown image
// 32779), by its script.
void RegisterDiskChangeMethods(ProviderRegistry& registry, std::shared_ptr<ChangeTracking> tracking);

// AddKvpItems, ModifyKvpItems and RemoveKvpItems of the management service:
// the host-only key-value items of a machine.
void RegisterKvpMethods(ProviderRegistry& registry);

// The virtual hard disk images of Msvm_ImageManagementService in every
// namespace, kept in `images`: CreateDynamicVirtualHardDisk and
// CreateFixedVirtualHardDisk run a job that makes the file of a drive path
// ("X:\...") under the images' host root, in a folder that exists, where no
// file is; the path
// of no drive, or a size of 0, is refused. CreateVirtualHardDisk makes one
// from the CIM-XML of its Msvm_VirtualHardDiskSettingData (a differencing one,
// type 4, over the image its ParentPath names, which must exist), and
// CreateVirtualFloppyDisk a floppy image, by job too. GetVirtualHardDiskInfo,
// GetVirtualHardDiskSettingData and GetVirtualHardDiskState answer at once
// with the CIM-XML text of Msvm_VirtualHardDiskInfo,
// Msvm_VirtualHardDiskSettingData or Msvm_VirtualHardDiskState ("Info",
// "SettingData", "State") of an image the host made, or of a file found at the
// path (a fixed image of its size); no file is refused.
void RegisterImageMethods(ProviderRegistry& registry, std::shared_ptr<ImageStore> images);

// The legacy namespace's machines and snapshots (root\virtualization only):
// DefineVirtualSystem, ModifyVirtualSystem, DestroyVirtualSystem,
// AddVirtualSystemResources, RemoveVirtualSystemResources,
// CreateVirtualSystemSnapshot, RemoveVirtualSystemSnapshot and
// RemoveVirtualSystemSnapshotTree of its management service, each in a job,
// and DeleteSwitchPort of its switch service. A new machine has the host's
// two IDE controllers and its default data root; an image whose file is not
// in `images` is refused.
void RegisterLegacySystemMethods(ProviderRegistry& registry, std::shared_ptr<ImageStore> images);

// Planned machines of the management service: ImportSystemDefinition of a
// configuration file at a drive path of the host root (empty: the
// process's), ValidatePlannedSystem against the host's image files and
// RealizePlannedSystem; RequestStateChange 3 of a Msvm_PlannedComputerSystem
// discards its saved state.
void RegisterPlannedSystemMethods(ProviderRegistry& registry, const std::string& hostRoot);

// The methods of the failover cluster's objects in root\mscluster, on the
// host's cluster (a node, group, resource or shared volume the cluster does
// not have fails with the cluster's HRESULT):
// - groups: CreateGroup (static) makes an offline group on this node;
//   PutInstance stores DefaultOwner; GetGroupType answers the group's type as its ReturnValue;
//   MoveToNewNode(NodeName, TimeOut) makes the node the owner of the group and
//   of its resources; BringOnline and TakeOffline(Timeout) change the states of
//   the group and its resources; DeleteGroup hands what the group still holds
//   (its disks) to "Available Storage";
// - resources: BringOnline and TakeOffline(Timeout); DeleteResource deletes an
//   offline resource (an online one is refused) with its dependencies either
//   way; CreateResource (static) makes an offline resource with a new id;
//   GetDependencies answers its "Expression" ("[A] and [B]"); AddDependency;
// - shared volumes: MoveToNewHost(HostName) makes the node the owner of the
//   volume's resource; TurnOnRedirectedAccess and TurnOffRedirectedAccess set
//   this node's access to the volume.
void RegisterClusterMethods(ProviderRegistry& registry, cluster::Cluster& cluster);

}  // namespace hostsim
