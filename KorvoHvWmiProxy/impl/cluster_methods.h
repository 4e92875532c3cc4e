#pragma once
// The proxy's commands on the host's failover cluster, in "root\mscluster":
// the cluster's name and functional level, its nodes, resources and groups,
// the scale-out file servers, the clustered virtual machines with their
// groups, resources and owner nodes, and the move of a machine's group to
// another node. Every handler takes the connection from the processor's
// context first; a failure to connect always fails the command, also a
// "Safe" one.
//
// The lookups and text helpers below are shared with the cluster shared
// volume and high-availability commands.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

class CHvWmiClusterMethods {
public:
    // The cluster, its nodes, resources and groups.
    static void HviCluGetClusterName(const input_t& in, output_t& out, context_ptr context);
    static void HviCluGetClusterVersionSafe(const input_t& in, output_t& out, context_ptr context);
    static void HviCluGetNodes(const input_t& in, output_t& out, context_ptr context);
    static void HviCluIsConfigured(const input_t& in, output_t& out, context_ptr context);
    static void HviCluIsConfiguredSafe(const input_t& in, output_t& out, context_ptr context);
    static void HviCluGetClusterResourceNames(const input_t& in, output_t& out, context_ptr context);
    static void HviCluGetClusterResourceGroupNames(const input_t& in, output_t& out, context_ptr context);
    static void HviCluEnumScaleOutServers(const input_t& in, output_t& out, context_ptr context);
    static void HviCluGetScaleOutServer(const input_t& in, output_t& out, context_ptr context);

    // Clustered virtual machines and their owners.
    static void HviCluEnumAllClusterVms(const input_t& in, output_t& out, context_ptr context);
    static void HviCluMakeSureClusterVmConfigurationIsOnlime(const input_t& in, output_t& out, context_ptr context);
    static void HviCluEnumAllClusteredVMsEx(const input_t& in, output_t& out, context_ptr context);
    static void HviCluIsClusterVmExists(const input_t& in, output_t& out, context_ptr context);
    static void HviCluFindClusterVmName(const input_t& in, output_t& out, context_ptr context);
    static void HviCluGetClusterVmResourceNames(const input_t& in, output_t& out, context_ptr context);
    static void HviCluGetClusterVmOwnerByName(const input_t& in, output_t& out, context_ptr context);
    static void HviCluGetClusterVmOwnerById(const input_t& in, output_t& out, context_ptr context);
    static void HviCluMoveVmToNewNode(const input_t& in, output_t& out, context_ptr context);

    // Making a machine highly available, and removing its role.
    static void HviCluRegisterClusterVm(const input_t& in, output_t& out, context_ptr context);
    static void HviCluUnregisterClusterVm(const input_t& in, output_t& out, context_ptr context);
    static void HviCluSafeUnregisterClusterVm(const input_t& in, output_t& out, context_ptr context);

    // Cluster shared volumes, the clustered disk partitions, the cluster's
    // configuration store and its snapshot collections.
    static void HviCluGetCsvNames(const input_t& in, output_t& out, context_ptr context);
    static void HviCluGetCSVDiskScsiID(const input_t& in, output_t& out, context_ptr context);
    static void HviCluEnumAllClusterVolumes(const input_t& in, output_t& out, context_ptr context);
    static void HviCluIsVolumeInBackupState(const input_t& in, output_t& out, context_ptr context);
    static void HviCluMoveCVSToNewHost(const input_t& in, output_t& out, context_ptr context);
    static void HviCluTurnOffRedirectedAccess(const input_t& in, output_t& out, context_ptr context);
    static void HviCluTurnOnRedirectedAccess(const input_t& in, output_t& out, context_ptr context);
    static void HviGetConfigStoreRootPathSafe(const input_t& in, output_t& out, context_ptr context);
    static void HviCluDeleteSnapshot(const input_t& in, output_t& out, context_ptr context);

    // The group of that name, compared without regard to case; none fails
    // with "Resource group cannot be found.".
    static managment_object_ptr GetResourceGroupByName(const wmi_invoker_ptr& wmi, const std::u16string& name);
    // The "Virtual Machine" resource that carries the VM id, or null.
    static managment_object_ptr FindVmMOR(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
    // The group's first resource of type "Virtual Machine", or null.
    static managment_object_ptr FindVmResourceMOR(const wmi_invoker_ptr& wmi, const managment_object_ptr& group);
    // True with the group's type when GetGroupType answers 111 or 114; a
    // failure is logged as a warning and answers false.
    static bool TryGetResourceGroupTypeByRGroup(const wmi_invoker_ptr& wmi, const managment_object_ptr& group,
                                                std::uint32_t& type);
    // True with the VM id when the group is a machine's (type 111) whose VM
    // resource has a VmID; never fails.
    static bool TryGetClusteredVmFromRGroup(const wmi_invoker_ptr& wmi, const managment_object_ptr& group,
                                            std::u16string& vmId);
    // The group that holds the resource.
    static managment_object_ptr GetGroup(const wmi_invoker_ptr& wmi, const managment_object_ptr& resource);
    // Moves the group to the node with a time-out of 60 seconds.
    static void MoveToNewNode(const wmi_invoker_ptr& wmi, const managment_object_ptr& group,
                              const std::u16string& node);

    // A resource or group online or offline, with a time-out of 60 seconds.
    static void BringOnlineOffline(const wmi_invoker_ptr& wmi, const managment_object_ptr& object, bool online);
    static void BringOnline(const wmi_invoker_ptr& wmi, const managment_object_ptr& object);
    static void TakeOffline(const wmi_invoker_ptr& wmi, const managment_object_ptr& object);
    // Runs a method without in-parameters on the object.
    static void DeleteImpl(const wmi_invoker_ptr& wmi, const managment_object_ptr& object,
                           const std::u16string& method);
    static void DeleteGroup(const wmi_invoker_ptr& wmi, const managment_object_ptr& group);
    // Deletes the resource after what it depends on, depth first; every
    // dependency reached goes into `handled` (in the form its reference
    // writes it) and one already there is not looked up again. A cluster disk
    // is never deleted.
    static void DeleteResource(const wmi_invoker_ptr& wmi, const std::u16string& name,
                               const managment_object_ptr& resource, std::vector<std::u16string>& handled);
    // Deletes every resource of the group that no earlier deletion handled, in name order.
    static void DeleteResources(const wmi_invoker_ptr& wmi, const managment_object_ptr& group);
    // Takes the machine's role out of the cluster; a machine without one is no error.
    static void UnregisterClusterVm(const wmi_invoker_ptr& wmi, const std::u16string& vmId);

    // The registration configuration: dotted keys ("Group.Common.Property.Name.GroupType") to texts.
    using config_t = std::map<std::u16string, std::u16string>;
    static config_t CreateConfig(const std::u16string& groupName, const std::u16string& vmResourceName,
                                 const std::u16string& configurationResourceName, const std::u16string& vmId,
                                 const std::u16string& storeRootPath, const std::u16string& versionMarker);
    static void RegisterByConfig(const wmi_invoker_ptr& wmi, const config_t& config, bool bringOnlineNow,
                                 const std::vector<std::u16string>& csvPaths, const std::u16string& ownerNodeName,
                                 bool throwBringOnlineError);
    // The entries whose keys hold the fragment (case-sensitive).
    static void GetNodes(const std::u16string& fragment, const config_t& config, config_t& out);
    // The third part of a key from the end, and its last part.
    static std::u16string GetNodeName(const std::u16string& key);
    static std::u16string GetAttrName(const std::u16string& key);
    // The value of the first entry whose last key part is the name (any case);
    // none fails with "Attribute not found.".
    static std::u16string GetValue(const config_t& entries, const std::u16string& attribute);
    static managment_object_ptr CreateGroup(const wmi_invoker_ptr& wmi, const config_t& entries,
                                            const std::u16string& groupName, const std::u16string& ownerNodeName);
    // Up to five reads of the group's state, a second apart, until it is below 4; never fails.
    static void CheckVmGroupState(const wmi_invoker_ptr& wmi, const std::u16string& groupName);
    static managment_object_ptr FindClusterNode(const wmi_invoker_ptr& wmi, const std::u16string& nodeName);
    static managment_object_ptr CreateResources(const wmi_invoker_ptr& wmi, const std::u16string& groupName,
                                                const config_t& entries, const std::vector<std::u16string>& csvPaths);
    static managment_object_ptr CreateResourceObject(const wmi_invoker_ptr& wmi, const std::u16string& groupName,
                                                     const config_t& entries);
    static void LoadProperties(const wmi_invoker_ptr& wmi, const managment_object_ptr& object, const config_t& entries,
                               const std::vector<std::u16string>& csvPaths);
    static void LoadPrivateProperties(const wmi_invoker_ptr& wmi, const managment_object_ptr& resource,
                                      const config_t& entries, const std::vector<std::u16string>& csvPaths);
    static std::vector<std::u16string> GetSharedVolumesArray(const wmi_invoker_ptr& wmi,
                                                             const std::vector<std::u16string>& csvPaths, bool is2012);
    static bool GetSharedVolumeEntry(const wmi_invoker_ptr& wmi, const std::u16string& csvPath, std::u16string& entry,
                                     bool is2012);
    static std::u16string GetDiskResourceGuidForVolume(const wmi_invoker_ptr& wmi, const std::u16string& partitionPath);
    static void SetDependencies(const wmi_invoker_ptr& wmi, const config_t& entries);
    // The names in brackets of a dependency expression ("[A] and [B]"); a "["
    // without a later "]" fails with "Dependency string corrupted.".
    static void DependencyExpressionSplit(const std::u16string& expression, std::vector<std::u16string>& names);
    // Whether a path names the shared volume: the same parts between "\" and
    // "/" (empty ones dropped), each equal without regard to case.
    static bool SameCsvPath(std::u16string_view path, std::u16string_view volumeName);
    // A partition's path from a reference to it: the text after the first
    // "=", every double quote cut from both ends, each pair of backslashes one.
    static std::u16string PartitionOfReference(std::u16string_view reference);

    // The shared volume whose volume identifier is the name's.
    static managment_object_ptr GetCsvMor(const wmi_invoker_ptr& wmi, const std::u16string& volumeName);
    // The text after the first "Volume" (in any case) of the name less one
    // trailing backslash; false for a name without it.
    static bool TryGetVolumeID(const std::u16string& volumeName, std::u16string& id);
    static managment_object_ptr GetPartitionMORByCsv(const wmi_invoker_ptr& wmi, const managment_object_ptr& csv);
    static managment_object_ptr GetClusterDiskMORByPartition(const wmi_invoker_ptr& wmi,
                                                             const managment_object_ptr& partition);
    // The node that owns the group of the partition's disk resource, and its
    // state (-1 when it cannot be read).
    static void GetClusterVolumeOwnerInfo(const wmi_invoker_ptr& wmi, const managment_object_ptr& partition,
                                          std::u16string& ownerName, std::int32_t& ownerState);
    // True with the data of the shared volume the partition belongs to.
    static bool FindCsvInfo(const wmi_invoker_ptr& wmi, const managment_object_ptr& partition,
                            std::u16string& mountPoint, std::u16string& volumePath, std::uint64_t& offset);
    // The shared volume of the mount point, compared without regard to case.
    static managment_object_ptr GetCSVByMountPoint(const wmi_invoker_ptr& wmi, const std::u16string& mountPoint);

    // The text for a double-quoted WQL literal.
    static std::u16string EscapeForQuery(std::u16string_view text);
    // The text as the double-quoted key value of an object path that stands
    // inside a single-quoted WQL literal.
    static std::u16string EscapeForNestedQuery(std::u16string_view text);
    // The text without one leading and then one trailing double quote.
    static std::u16string TrimOneQuotes(std::u16string_view text);
    // The node's name from an association's reference to it: the text after
    // the first "=" with blanks and then every double quote cut from both
    // ends; empty without an "=".
    static std::u16string OwnerFromReference(std::u16string_view reference);
    // A reference's key value as it stands in the reference: the text after
    // the first "=" (the whole text without one) less one pair of quotes.
    static std::u16string KeyValueOfReference(std::u16string_view reference);
};

// Test seam: the pauses between the attempts of the owner lookup by id and
// between the state reads of a new group (Sleep by default); null restores it.
using cluster_retry_sleep_t = void (*)(DWORD milliseconds);
void SetClusterRetrySleep(cluster_retry_sleep_t sleep) noexcept;
// One such pause.
void ClusterRetryPause(DWORD milliseconds);

void BindClusterMethods(CWmiProxyCommandTable& table);

}  // namespace wmiproxy::methods
