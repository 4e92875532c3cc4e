#pragma once
// The forwarded commands: every procedure that the service host hands to a
// WMI proxy process, every command that the proxy runs, and how the two meet.
// One row per name, in the order the service registers its procedures (the
// two commands that no procedure reaches stand beside their neighbours in the
// proxy's table):
//
//   procedure  the name the service registers, as the backup server calls it;
//              null for a command that no procedure reaches
//   command    the name the service sends and the proxy runs; null for a
//              procedure the service answers itself. It equals the procedure
//              but once: "HviCluGetClusterResourceGrouNames" is sent as
//              "HviCluGetClusterResourceGroupNames"
//   family     the proxy's handler class that answers the command
//   position   the command's place in the full proxy's table, from 0; -1 where
//              the proxy has no command of the name
//   cached     the cached proxy (the service's shared instance) knows it too
//
// Names are written exactly as both programs spell them, misspellings
// included ("HviGetMainOpeartionalStatus", "HviDeleteRefencePoint").
//
//   for (const wmiproxy::SForwardedCommand& row : wmiproxy::ForwardedCommands())
//       if (row.procedure && row.command) ...;   // a procedure that forwards
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace wmiproxy {

// The proxy's handler classes (namespace wmiproxy::methods), and the two kinds
// of procedure that reach none.
enum class EProxyFamily : std::uint8_t {
    ServiceSide,           // answered by the service, never sent
    None,                  // sent, but the proxy has no command of the name
    VmMethods,             // CHvWmiVmMethods: virtual machines
    MfsStorageWmiMethods,  // CMfsStorageWmiMethods: the integrity bit of files
    DiskMethods,           // CHvWmiDiskMethods: virtual disks
    NetworkMethods,        // CHvWmiNetworkMethods: virtual networks
    PlannedVmMethods,      // CHvWmiPlannedVmMethods: planned virtual machines
    SnapshotMethods,       // CHvWmiSnapshotMethods: snapshots
    HvWmiMethods,          // CHvWmiMethods: guests, host key-value items, host facts
    Methods2015,           // CHvWmiMethods2015: reference points and collections
    HostWmiMethods,        // CHostWmiMethods: the host's computer, volumes and shares
    ClusterMethods,        // CHvWmiClusterMethods: failover clusters
    V1Methods,             // CHvWmiV1Methods: the legacy namespace
};

// The class name ("CHvWmiVmMethods" ...); empty for ServiceSide and None.
const char* FamilyClassName(EProxyFamily family);

struct SForwardedCommand {
    const char16_t* procedure;
    const char16_t* command;
    EProxyFamily family;
    std::int16_t position;
    bool cached;
};

// The names that code compares with, besides the table.
inline constexpr const char16_t* kHviDebugProduceException = u"HviDebugProduceException";
inline constexpr const char16_t* kHviSearchRequestResult = u"HviSearchRequestResult";

namespace forwarded {

using F = EProxyFamily;

// A procedure sent under its own name.
constexpr SForwardedCommand Forwarded(const char16_t* name, EProxyFamily family, std::int16_t position) {
    return {name, name, family, position, false};
}
// A procedure sent under another name.
constexpr SForwardedCommand Renamed(const char16_t* procedure, const char16_t* command, EProxyFamily family,
                                    std::int16_t position) {
    return {procedure, command, family, position, false};
}
// A procedure the service answers itself.
constexpr SForwardedCommand Answered(const char16_t* procedure) {
    return {procedure, nullptr, F::ServiceSide, -1, false};
}
// A procedure sent under its own name, which no proxy command has.
constexpr SForwardedCommand Unreached(const char16_t* procedure) { return {procedure, procedure, F::None, -1, false}; }
// A proxy command that no procedure sends.
constexpr SForwardedCommand Unsent(const char16_t* command, EProxyFamily family, std::int16_t position) {
    return {nullptr, command, family, position, false};
}
// A row whose command the cached proxy knows too.
constexpr SForwardedCommand Cached(SForwardedCommand row) {
    row.cached = true;
    return row;
}

inline constexpr SForwardedCommand kRows[] = {
    Cached(Forwarded(kHviDebugProduceException, F::VmMethods, 0)),
    Answered(u"HviCanUseWmiMethods"),
    Answered(u"HviCanUseClusterWmiMethods"),
    Answered(u"HviNotifyProcessClose"),
    Answered(kHviSearchRequestResult),
    Answered(u"HviImpersonate"),
    Forwarded(u"HviCreateVm", F::VmMethods, 1),
    Forwarded(u"HviChangeVmMemoryLimit", F::VmMethods, 2),
    Forwarded(u"HviChangeVmProcessorLimit", F::VmMethods, 3),
    Forwarded(u"HviChangeVmProcessorLimitUsingFreq", F::VmMethods, 4),
    Forwarded(u"HviConfigureSecureBoot", F::VmMethods, 5),
    Forwarded(u"HviDestroyVm", F::VmMethods, 6),
    Forwarded(u"HviDeleteClusterInvariantForVm", F::VmMethods, 7),
    Forwarded(u"HviDisableVmAutoStartAndTurnOffOnHostShutDown", F::VmMethods, 8),
    Forwarded(u"HviEnumVms", F::VmMethods, 9),
    Forwarded(u"HviFixFirmwareBootSettings", F::VmMethods, 10),
    Forwarded(u"HviFindVm", F::VmMethods, 11),
    Forwarded(u"HviFindVmByName", F::VmMethods, 12),
    Forwarded(u"HviFindVmByBiosUuid", F::VmMethods, 13),
    Forwarded(u"HviGetVmInfo", F::VmMethods, 14),
    Forwarded(u"HviGetVmConfigPath", F::VmMethods, 15),
    Forwarded(u"HviGetVmHealthState", F::VmMethods, 16),
    Forwarded(u"HviGetFirmwareBootSettings", F::VmMethods, 17),
    Forwarded(u"HviGetVmMemoryMb", F::VmMethods, 18),
    Forwarded(u"HviGetVmProcessorCount", F::VmMethods, 19),
    Forwarded(u"HviGetVmProcessorLimit", F::VmMethods, 20),
    Forwarded(u"HviGetVmStorePath", F::VmMethods, 21),
    Forwarded(u"HviGetVmSnapshotsFolder", F::VmMethods, 22),
    Forwarded(u"HviInitiateVmShutdown", F::VmMethods, 23),
    Forwarded(u"HviIsVmBusy", F::VmMethods, 24),
    Forwarded(u"HviGetMainOpeartionalStatus", F::VmMethods, 25),
    Forwarded(u"HviGetAdditionOperationalStatus", F::VmMethods, 26),
    Forwarded(u"HviIsVmExists", F::VmMethods, 27),
    Forwarded(u"HviIsVmPoweredOn", F::VmMethods, 28),
    Cached(Forwarded(u"HviListVms", F::VmMethods, 29)),
    Forwarded(u"HviPowerVmOn", F::VmMethods, 30),
    Forwarded(u"HviRequestHeartbeat", F::VmMethods, 31),
    Forwarded(u"HviRequestVmVssComponentStatus", F::VmMethods, 32),
    Forwarded(u"HviSetBootOrder", F::VmMethods, 33),
    Forwarded(u"HviUpgradeVmConfigVersion", F::VmMethods, 34),
    Forwarded(u"HviUnregVm", F::VmMethods, 35),
    Forwarded(u"HviWaitVmAsyncOperationIteration", F::VmMethods, 36),
    Forwarded(u"HviGetSecuritySettings", F::VmMethods, 37),
    Forwarded(u"HviAddDvdDiskDrive", F::DiskMethods, 40),
    Forwarded(u"HviAddPassThroughDiskToVm", F::DiskMethods, 41),
    Forwarded(u"HviChangeDiskQualitySettings", F::DiskMethods, 42),
    Forwarded(u"HviIsAnyScsiController", F::DiskMethods, 43),
    Forwarded(u"HviAttachFloppyDiskToVm", F::DiskMethods, 44),
    Forwarded(u"HviAttachISODiskToVm", F::DiskMethods, 45),
    Forwarded(u"HviAttachVhd", F::DiskMethods, 46),
    Forwarded(u"HviDetachFloppyDiskFromVm", F::DiskMethods, 47),
    Forwarded(u"HviDetachISODiskFromVm", F::DiskMethods, 48),
    Forwarded(u"HviCreateDisk", F::DiskMethods, 49),
    Forwarded(u"HviCreateVirtualHardDisk", F::DiskMethods, 50),
    Forwarded(u"HviCollectAllSharedDisks", F::DiskMethods, 51),
    Forwarded(u"HviCollectVmDisks", F::DiskMethods, 52),
    Forwarded(u"HviCollectVmPathThroughDisks", F::DiskMethods, 53),
    Forwarded(u"HviGetVirtualDiskChanges", F::DiskMethods, 54),
    Forwarded(u"HviGetVhdInfo", F::DiskMethods, 55),
    Forwarded(u"HviGetVhdChain", F::DiskMethods, 56),
    Forwarded(u"HviGetVmUpperVhds", F::DiskMethods, 57),
    Forwarded(u"HviPopulateVmUpperVhdExtentsSafe", F::DiskMethods, 58),
    Forwarded(u"HviRemoveDisk", F::DiskMethods, 59),
    Forwarded(u"HviCreateVirtualFloppyDisk", F::DiskMethods, 60),
    Forwarded(u"HviAddSyntNetworkAdapterToVm", F::NetworkMethods, 61),
    Forwarded(u"HviAddEmulatedNetworkAdapterToVm", F::NetworkMethods, 62),
    Forwarded(u"HviCollectVmEthernetPorts", F::NetworkMethods, 63),
    Forwarded(u"HviCollectVmNetworks", F::NetworkMethods, 64),
    Forwarded(u"HviCollectVmSwitchPorts", F::NetworkMethods, 65),
    Forwarded(u"HviConnectVmToVirtualSwitch", F::NetworkMethods, 66),
    Forwarded(u"HviConnectVmToVirtualSwitchByEmulatedAdapter", F::NetworkMethods, 67),
    Forwarded(u"HviConnectVmToDisabledVirtualSwitch", F::NetworkMethods, 68),
    Forwarded(u"HviConnectVmToDisabledVirtualSwitchByEmulatedAdapter", F::NetworkMethods, 69),
    Forwarded(u"HviCreateVirtualSwitch", F::NetworkMethods, 70),
    Forwarded(u"HviDeleteAllEmulatedEthernetPortsForVm", F::NetworkMethods, 71),
    Forwarded(u"HviDeleteSyntNetworkAdapterFromVm", F::NetworkMethods, 72),
    Forwarded(u"HviDeleteVirtualSwitch", F::NetworkMethods, 73),
    Forwarded(u"HviEnumVmEthernetPorts", F::NetworkMethods, 74),
    Forwarded(u"HviEnumHostEthernetPorts", F::NetworkMethods, 75),
    Forwarded(u"HviFindSwitchPortObjectPath", F::NetworkMethods, 76),
    Forwarded(u"HviFindSwitchPortByNIC", F::NetworkMethods, 77),
    Forwarded(u"HviFindVirtualSwitchByNIC", F::NetworkMethods, 78),
    Forwarded(u"HviGetVirtualSwitches", F::NetworkMethods, 79),
    Forwarded(u"HviGetExternalVirtualSwitches", F::NetworkMethods, 80),
    Forwarded(u"HviGetVmLanEndPoints", F::NetworkMethods, 81),
    Forwarded(u"HviRemoveSwitchPortByRef", F::NetworkMethods, 82),
    Forwarded(u"HviRemoveSwitchPortFeature", F::NetworkMethods, 83),
    Forwarded(u"HviResetNicVLanSettings", F::NetworkMethods, 84),
    Forwarded(u"HviRestoreNicBandwidthSettings", F::NetworkMethods, 85),
    Forwarded(u"HviRestoreNicOffloadSettings", F::NetworkMethods, 86),
    Forwarded(u"HviRestoreNicSecuritySettings", F::NetworkMethods, 87),
    Forwarded(u"HviRestoreNicVLanSettings", F::NetworkMethods, 88),
    Forwarded(u"HviRestoreProtectedNetworkSettings", F::NetworkMethods, 89),
    Forwarded(u"HviSuggestIpSettingsForSwitch", F::NetworkMethods, 90),
    Forwarded(u"HviAddSyntNetworkAdapterToPlannedVm", F::PlannedVmMethods, 93),
    Forwarded(u"HviAddEmulatedNetworkAdapterToPlannedVm", F::PlannedVmMethods, 94),
    Forwarded(u"HviAttachVhdToPlannedVm", F::PlannedVmMethods, 91),
    Forwarded(u"HviChangePlannedVmDiskQualitySettings", F::PlannedVmMethods, 92),
    Forwarded(u"HviChangePlannedVmMemoryLimit", F::PlannedVmMethods, 95),
    Forwarded(u"HviChangePlannedVmProcessorLimit", F::PlannedVmMethods, 96),
    Forwarded(u"HviClearPlannedVmSavedState", F::PlannedVmMethods, 97),
    Forwarded(u"HviCollectPlannedVmSwitchPorts", F::PlannedVmMethods, 98),
    Forwarded(u"HviCollectPlannedVmSwitchPortsNames", F::PlannedVmMethods, 99),
    Forwarded(u"HviCollectPlannedVmPathThroughDisks", F::PlannedVmMethods, 100),
    Forwarded(u"HviCollectPlannedVmDisksPortInfo", F::PlannedVmMethods, 101),
    Forwarded(u"HviConnectPlannedVmToVirtualSwitch", F::PlannedVmMethods, 102),
    Forwarded(u"HviConnectPlannedVmToVirtualSwitchByEmulatedAdapter", F::PlannedVmMethods, 103),
    Forwarded(u"HviConnectPlannedVmToDisabledVirtualSwitch", F::PlannedVmMethods, 104),
    Forwarded(u"HviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter", F::PlannedVmMethods, 105),
    Forwarded(u"HviCreatePlannedVm", F::PlannedVmMethods, 106),
    Forwarded(u"HviValidatePlannedVm", F::PlannedVmMethods, 107),
    Forwarded(u"HviRealizePlannedVm", F::PlannedVmMethods, 108),
    Forwarded(u"HviDestroyPlannedVm", F::PlannedVmMethods, 109),
    Forwarded(u"HviIsPlannedVmBusy", F::PlannedVmMethods, 110),
    Forwarded(u"HviIsPlannedVmExists", F::PlannedVmMethods, 111),
    Forwarded(u"HviDeleteAllEmulatedEthernetPortsForPlannedVm", F::PlannedVmMethods, 112),
    Forwarded(u"HviDeleteClusterInvariant", F::PlannedVmMethods, 113),
    Forwarded(u"HviDeleteSyntNetworkAdapterFromPlannedVm", F::PlannedVmMethods, 114),
    Forwarded(u"HviDisableNetworkForPlannedVm", F::PlannedVmMethods, 115),
    Forwarded(u"HviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown", F::PlannedVmMethods, 116),
    Forwarded(u"HviEnumPlannedVmSnapshots", F::PlannedVmMethods, 117),
    Forwarded(u"HviGetPlannedVmProcessorCount", F::PlannedVmMethods, 118),
    Forwarded(u"HviEnumPlannedVmSyntEthernetPorts", F::PlannedVmMethods, 119),
    Forwarded(u"HviGetPlannedMemoryMb", F::PlannedVmMethods, 120),
    Forwarded(u"HviGetPlannedVmState", F::PlannedVmMethods, 121),
    Forwarded(u"HviGetPlannedVmObjectWmiPath", F::PlannedVmMethods, 122),
    Forwarded(u"HviPreserveMacAddressForPlannedVm", F::PlannedVmMethods, 123),
    Forwarded(u"HviRemoveFibreChannelFromPlannedVm", F::PlannedVmMethods, 124),
    Forwarded(u"HviRenameVhdForPlannedVm", F::PlannedVmMethods, 125),
    Forwarded(u"HviRemoveDiskFromPlannedVm", F::PlannedVmMethods, 126),
    Forwarded(u"HviSetPlannedVmName", F::PlannedVmMethods, 127),
    Forwarded(u"HviSetVmFoldersForPlannedVm", F::PlannedVmMethods, 128),
    Forwarded(u"HviSetUserSnapshotModeForPlannedVm", F::PlannedVmMethods, 129),
    Forwarded(u"HviUnmountAllIsoFromPlannedVm", F::PlannedVmMethods, 130),
    Forwarded(u"HviConvertSnapshotToReferencePoint", F::SnapshotMethods, 131),
    Forwarded(u"HviCreateVmRecoverySnapshot", F::SnapshotMethods, 132),
    Forwarded(u"HviCreateVmSnapshot", F::SnapshotMethods, 133),
    Forwarded(u"HviDeleteSnapshot", F::SnapshotMethods, 134),
    Unreached(u"HviEnumSnapshotDisks"),
    Unreached(u"HviEnumSnapshotDisksEx"),
    Forwarded(u"HviEnumVmSnapshots", F::SnapshotMethods, 135),
    Forwarded(u"HviEnumVmSnapshotDisks", F::SnapshotMethods, 136),
    Forwarded(u"HviEnumVmSnapshotDisksEx", F::SnapshotMethods, 137),
    Forwarded(u"HviGetAllSnapshots", F::SnapshotMethods, 138),
    Forwarded(u"HviRenameSnapshot", F::SnapshotMethods, 139),
    Forwarded(u"HviRevertSnapshot", F::SnapshotMethods, 140),
    Forwarded(u"HviGetSnapshotConfigPath", F::SnapshotMethods, 141),
    Forwarded(u"HviTryGetVmGuestInfo", F::HvWmiMethods, 142),
    Forwarded(u"HviGetGuestInfoForAllVms", F::HvWmiMethods, 143),
    Forwarded(u"HviAddKvpHostItem", F::HvWmiMethods, 144),
    Forwarded(u"HviModifyKvpHostItem", F::HvWmiMethods, 145),
    Forwarded(u"HviDeleteKvpHostItem", F::HvWmiMethods, 146),
    Forwarded(u"HviGetVmHostKvps", F::HvWmiMethods, 147),
    Forwarded(u"HviGetAllVmHostKvps", F::HvWmiMethods, 148),
    Forwarded(u"HviGetForSnapshots", F::HvWmiMethods, 149),
    Forwarded(u"HviGetHostOrNodeInfo", F::HvWmiMethods, 150),
    Forwarded(u"HviGetHvDefaultPaths", F::HvWmiMethods, 151),
    Forwarded(u"HviGetMemoryReservationLimits", F::HvWmiMethods, 152),
    Forwarded(u"HviGetSupportedVmVersions", F::HvWmiMethods, 153),
    Forwarded(u"HviGetSnapshotMode", F::VmMethods, 38),
    Forwarded(u"HviSetSnapshotMode", F::VmMethods, 39),
    Forwarded(u"HviV1CreateVm", F::V1Methods, 154),
    Forwarded(u"HviV1DisableVmAutoStartAndTurnOffOnHostShutDown", F::V1Methods, 155),
    Forwarded(u"HviV1GetVmSnapshotsFolder", F::V1Methods, 156),
    Forwarded(u"HviV1GetVmStorePath", F::V1Methods, 157),
    Forwarded(u"HviV1UnregVm", F::V1Methods, 158),
    Forwarded(u"HviV1CreateVmSnapshot", F::V1Methods, 159),
    Forwarded(u"HviV1EnumVmSnapshots", F::V1Methods, 160),
    Forwarded(u"HviV1DeleteSnapshot", F::V1Methods, 161),
    Forwarded(u"HviV1EnumSnapshotDisks", F::V1Methods, 162),
    Forwarded(u"HviV1EnumVmSnapshotDisksEx", F::V1Methods, 163),
    Forwarded(u"HviV1AddDvdDiskDrive", F::V1Methods, 164),
    Forwarded(u"HviV1AttachFloppyDiskToVm", F::V1Methods, 165),
    Forwarded(u"HviV1AttachISODiskToVm", F::V1Methods, 166),
    Forwarded(u"HviV1AttachVhd", F::V1Methods, 169),
    Forwarded(u"HviV1DetachFloppyDiskFromVm", F::V1Methods, 167),
    Forwarded(u"HviV1DetachISODiskFromVm", F::V1Methods, 168),
    Forwarded(u"HviV1GetVhdInfo", F::V1Methods, 170),
    Forwarded(u"HviV1GetVmUpperVhds", F::V1Methods, 171),
    Forwarded(u"HviV1PopulateVmUpperVhdExtentsSafe", F::V1Methods, 172),
    Forwarded(u"HviV1RemoveDisk", F::V1Methods, 173),
    Forwarded(u"HviV1IsVmBusy", F::V1Methods, 174),
    Forwarded(u"HviV1RenameSnapshot", F::V1Methods, 175),
    Forwarded(u"HviEnumVmReferencePoints", F::Methods2015, 176),
    Forwarded(u"HviDeleteRefencePoint", F::Methods2015, 177),
    Forwarded(u"HviDeleteRefencePointAssociatedData", F::Methods2015, 178),
    Forwarded(u"HviCreateCollection", F::Methods2015, 208),
    Forwarded(u"HviFindVmCollection", F::Methods2015, 209),
    Forwarded(u"HviDestroyCollection", F::Methods2015, 210),
    Forwarded(u"HviAddMemberToCollectionByWmiPath", F::Methods2015, 212),
    Forwarded(u"HviAddMemberToCollectionByVmId", F::Methods2015, 211),
    Forwarded(u"HviRemoveMemberFromCollection", F::Methods2015, 213),
    Forwarded(u"HviRemoveMemberFromCollectionById", F::Methods2015, 214),
    Forwarded(u"HviGetCollectedCollectionsCache", F::Methods2015, 215),
    Forwarded(u"HviGetCollectedVirtualSystemsCache", F::Methods2015, 216),
    Forwarded(u"HviGetManagementCollectionCache", F::Methods2015, 217),
    Forwarded(u"HviGetVirtualSystemCollectionCache", F::Methods2015, 218),
    Forwarded(u"HviCreateCollectionRecoverySnapshot", F::Methods2015, 219),
    Forwarded(u"HviConvertCollectionRecoverySnapshotToReferencePoints", F::Methods2015, 220),
    Forwarded(u"HviGetSnapshotDiskIdForVhds", F::Methods2015, 221),
    Forwarded(u"HviCluEnumScaleOutServers", F::ClusterMethods, 179),
    Forwarded(u"HviCluGetClusterVersionSafe", F::ClusterMethods, 180),
    Forwarded(u"HviCluGetClusterName", F::ClusterMethods, 181),
    Forwarded(u"HviCluGetNodes", F::ClusterMethods, 182),
    Forwarded(u"HviCluGetScaleOutServer", F::ClusterMethods, 183),
    Forwarded(u"HviCluIsConfigured", F::ClusterMethods, 184),
    Forwarded(u"HviCluIsConfiguredSafe", F::ClusterMethods, 185),
    Forwarded(u"HviCluGetClusterResourceNames", F::ClusterMethods, 186),
    Renamed(u"HviCluGetClusterResourceGrouNames", u"HviCluGetClusterResourceGroupNames", F::ClusterMethods, 187),
    Forwarded(u"HviCluEnumAllClusterVms", F::ClusterMethods, 188),
    Forwarded(u"HviCluEnumAllClusteredVMsEx", F::ClusterMethods, 189),
    Forwarded(u"HviCluFindClusterVmName", F::ClusterMethods, 190),
    Forwarded(u"HviCluGetClusterVmResourceNames", F::ClusterMethods, 191),
    Forwarded(u"HviCluGetClusterVmOwnerByName", F::ClusterMethods, 192),
    Forwarded(u"HviCluGetClusterVmOwnerById", F::ClusterMethods, 193),
    Forwarded(u"HviCluIsClusterVmExists", F::ClusterMethods, 194),
    Forwarded(u"HviCluMakeSureClusterVmConfigurationIsOnlime", F::ClusterMethods, 195),
    Forwarded(u"HviCluMoveVmToNewNode", F::ClusterMethods, 196),
    Forwarded(u"HviCluRegisterClusterVm", F::ClusterMethods, 197),
    Forwarded(u"HviCluSafeUnregisterClusterVm", F::ClusterMethods, 198),
    Forwarded(u"HviCluUnregisterClusterVm", F::ClusterMethods, 199),
    Forwarded(u"HviCluGetCsvNames", F::ClusterMethods, 200),
    Forwarded(u"HviCluGetCSVDiskScsiID", F::ClusterMethods, 201),
    Forwarded(u"HviCluEnumAllClusterVolumes", F::ClusterMethods, 202),
    Forwarded(u"HviCluIsVolumeInBackupState", F::ClusterMethods, 203),
    Forwarded(u"HviCluMoveCVSToNewHost", F::ClusterMethods, 204),
    Forwarded(u"HviCluTurnOffRedirectedAccess", F::ClusterMethods, 205),
    Forwarded(u"HviCluTurnOnRedirectedAccess", F::ClusterMethods, 206),
    Forwarded(u"HviCluDeleteSnapshot", F::ClusterMethods, 207),
    Cached(Forwarded(u"HviWmiConfigBuildConfig", F::VmMethods, 222)),
    Unsent(u"HviWmiConfigBuildConfigFast", F::VmMethods, 223),
    Forwarded(u"HviGetConfigStoreRootPathSafe", F::ClusterMethods, 224),
    Forwarded(u"SetFileIntegrityBit", F::MfsStorageWmiMethods, 225),
    Forwarded(u"TryGetFileIntegrityBit", F::MfsStorageWmiMethods, 226),
    Forwarded(u"GetComputerSystemName", F::HostWmiMethods, 227),
    Forwarded(u"GetDiskScsiID", F::HostWmiMethods, 228),
    Forwarded(u"GetLogicalProcessorsCount", F::HostWmiMethods, 229),
    Forwarded(u"GetHostLogicalProcessorsMhz", F::HostWmiMethods, 230),
    Forwarded(u"GetProcessorsFrequencies", F::HostWmiMethods, 231),
    Forwarded(u"GetMemoryCount", F::HostWmiMethods, 232),
    Forwarded(u"GetFreePhysicalMemory", F::HostWmiMethods, 233),
    Forwarded(u"GetCoreCountOnProcessors", F::HostWmiMethods, 234),
    Forwarded(u"EnumVssProviders", F::HostWmiMethods, 235),
    Forwarded(u"GetOsFriendlyName", F::HostWmiMethods, 236),
    Forwarded(u"EnumLocalVolumes", F::HostWmiMethods, 237),
    Forwarded(u"FindLocalVolume", F::HostWmiMethods, 238),
    Forwarded(u"GetDiskDriveByNumber", F::HostWmiMethods, 239),
    Forwarded(u"GetDiskDriveByScsiId", F::HostWmiMethods, 240),
    Forwarded(u"GetDomainName", F::HostWmiMethods, 241),
    Forwarded(u"TryGetOsVersion", F::HostWmiMethods, 242),
    Forwarded(u"GetLocalPathFromSmbPath", F::HostWmiMethods, 243),
    Forwarded(u"FindFileShareInfo", F::HostWmiMethods, 244),
    Forwarded(u"GetLocalFileShares", F::HostWmiMethods, 245),
    Forwarded(u"GetClusteredFileShares", F::HostWmiMethods, 246),
    Unsent(u"ShareGetAll", F::HostWmiMethods, 247),
    Forwarded(u"GetVirtualNetworkAdapterConfigurationsByDeviceIds", F::HostWmiMethods, 248),
    Forwarded(u"GetVirtualNetworkAdapterConfigurations", F::HostWmiMethods, 249),
};

}  // namespace forwarded

// The rows, for code that needs them at compile time; ForwardedCommands() otherwise.
inline constexpr auto& kForwardedCommands = forwarded::kRows;

std::span<const SForwardedCommand> ForwardedCommands();
// The row of a procedure the service registers, or of a command the proxy
// runs; names compared exactly. Null when there is none.
const SForwardedCommand* FindProcedure(std::u16string_view procedure);
const SForwardedCommand* FindCommand(std::u16string_view command);

}  // namespace wmiproxy
