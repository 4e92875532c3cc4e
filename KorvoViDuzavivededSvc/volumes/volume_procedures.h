#pragma once
// The procedures of the local volume manager, offered while the service's
// local-volume role flag is set:
//
//   "LocalVolumeManager.Enumerate"         seven parallel lists, item k of each for volume k:
//                                          "DevicePath__ARRAY", "MountPoint__ARRAY", "FileSystemType__ARRAY",
//                                          "DriveType__ARRAY", "FreeSpace__ARRAY", "Size__ARRAY",
//                                          "IsBootVolume__ARRAY"
//   "LocalVolumeManager.FindByDevicePath"  "DevicePath" in (compared exactly); the seven values of the
//                                          volume without "__ARRAY", or "NotFound" "true"
//   "LocalVolumeManager.GetLogicalDrives"  "Mask": the drives, bit 0 for A:, in decimal
//
// and those of the cluster volume manager, while the cluster-volume role flag is set:
//
//   "ClusterVolumeManager.IsClusterRolePresent"  "Result": "true" when the local cluster opens
//   "ClusterVolumeManager.Enumerate"             the same seven lists, "Owner__ARRAY" last in
//                                                place of "IsBootVolume__ARRAY"
//   "ClusterVolumeManager.FindByDevicePath"      as the local one, "Owner" last
// The cluster API's loader failures fail all three.
#include <span>

#include "Basekit/invoke/invoke_args.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

namespace hvprocs {

struct LocalVolumeManager {
    static void Enumerate(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
    static void FindByDevicePath(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
    // Fails with exc::win_sys_exc_t "Failed to get logical drives" and the error.
    static void GetLogicalDrives(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
};

struct ClusterVolumeManager {
    static void IsClusterRolePresent(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
    static void Enumerate(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
    static void FindByDevicePath(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
};

// The family's rows, of the local volume manager group.
std::span<const SLocalProcedure> VolumeProcedures();
// The family's rows, of the cluster volume manager group.
std::span<const SLocalProcedure> ClusterVolumeProcedures();

}  // namespace hvprocs
