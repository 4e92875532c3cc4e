#include "KorvoViDuzavivededSvc/wmiproxy/proxy_procedures.h"

#include <iterator>

#include "Basekit/runtime/exceptions.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"

namespace wmiproxy {

namespace {

// The forwarded command names.
constexpr char16_t kHviCreateVm[] = u"HviCreateVm";
constexpr char16_t kHviChangeVmMemoryLimit[] = u"HviChangeVmMemoryLimit";
constexpr char16_t kHviChangeVmProcessorLimit[] = u"HviChangeVmProcessorLimit";
constexpr char16_t kHviChangeVmProcessorLimitUsingFreq[] = u"HviChangeVmProcessorLimitUsingFreq";
constexpr char16_t kHviConfigureSecureBoot[] = u"HviConfigureSecureBoot";
constexpr char16_t kHviDestroyVm[] = u"HviDestroyVm";
constexpr char16_t kHviDeleteClusterInvariantForVm[] = u"HviDeleteClusterInvariantForVm";
constexpr char16_t kHviDisableVmAutoStartAndTurnOffOnHostShutDown[] = u"HviDisableVmAutoStartAndTurnOffOnHostShutDown";
constexpr char16_t kHviEnumVms[] = u"HviEnumVms";
constexpr char16_t kHviFixFirmwareBootSettings[] = u"HviFixFirmwareBootSettings";
constexpr char16_t kHviFindVm[] = u"HviFindVm";
constexpr char16_t kHviFindVmByName[] = u"HviFindVmByName";
constexpr char16_t kHviFindVmByBiosUuid[] = u"HviFindVmByBiosUuid";
constexpr char16_t kHviGetVmInfo[] = u"HviGetVmInfo";
constexpr char16_t kHviGetVmConfigPath[] = u"HviGetVmConfigPath";
constexpr char16_t kHviGetVmHealthState[] = u"HviGetVmHealthState";
constexpr char16_t kHviGetFirmwareBootSettings[] = u"HviGetFirmwareBootSettings";
constexpr char16_t kHviGetVmMemoryMb[] = u"HviGetVmMemoryMb";
constexpr char16_t kHviGetVmProcessorCount[] = u"HviGetVmProcessorCount";
constexpr char16_t kHviGetVmProcessorLimit[] = u"HviGetVmProcessorLimit";
constexpr char16_t kHviGetVmStorePath[] = u"HviGetVmStorePath";
constexpr char16_t kHviGetVmSnapshotsFolder[] = u"HviGetVmSnapshotsFolder";
constexpr char16_t kHviInitiateVmShutdown[] = u"HviInitiateVmShutdown";
constexpr char16_t kHviIsVmBusy[] = u"HviIsVmBusy";
constexpr char16_t kHviGetMainOpeartionalStatus[] = u"HviGetMainOpeartionalStatus";
constexpr char16_t kHviGetAdditionOperationalStatus[] = u"HviGetAdditionOperationalStatus";
constexpr char16_t kHviIsVmExists[] = u"HviIsVmExists";
constexpr char16_t kHviIsVmPoweredOn[] = u"HviIsVmPoweredOn";
constexpr char16_t kHviListVms[] = u"HviListVms";
constexpr char16_t kHviPowerVmOn[] = u"HviPowerVmOn";
constexpr char16_t kHviRequestHeartbeat[] = u"HviRequestHeartbeat";
constexpr char16_t kHviRequestVmVssComponentStatus[] = u"HviRequestVmVssComponentStatus";
constexpr char16_t kHviSetBootOrder[] = u"HviSetBootOrder";
constexpr char16_t kHviUpgradeVmConfigVersion[] = u"HviUpgradeVmConfigVersion";
constexpr char16_t kHviUnregVm[] = u"HviUnregVm";
constexpr char16_t kHviWaitVmAsyncOperationIteration[] = u"HviWaitVmAsyncOperationIteration";
constexpr char16_t kHviGetSecuritySettings[] = u"HviGetSecuritySettings";
constexpr char16_t kHviAddDvdDiskDrive[] = u"HviAddDvdDiskDrive";
constexpr char16_t kHviAddPassThroughDiskToVm[] = u"HviAddPassThroughDiskToVm";
constexpr char16_t kHviChangeDiskQualitySettings[] = u"HviChangeDiskQualitySettings";
constexpr char16_t kHviIsAnyScsiController[] = u"HviIsAnyScsiController";
constexpr char16_t kHviAttachFloppyDiskToVm[] = u"HviAttachFloppyDiskToVm";
constexpr char16_t kHviAttachISODiskToVm[] = u"HviAttachISODiskToVm";
constexpr char16_t kHviAttachVhd[] = u"HviAttachVhd";
constexpr char16_t kHviDetachFloppyDiskFromVm[] = u"HviDetachFloppyDiskFromVm";
constexpr char16_t kHviDetachISODiskFromVm[] = u"HviDetachISODiskFromVm";
constexpr char16_t kHviCreateDisk[] = u"HviCreateDisk";
constexpr char16_t kHviCreateVirtualHardDisk[] = u"HviCreateVirtualHardDisk";
constexpr char16_t kHviCollectAllSharedDisks[] = u"HviCollectAllSharedDisks";
constexpr char16_t kHviCollectVmDisks[] = u"HviCollectVmDisks";
constexpr char16_t kHviCollectVmPathThroughDisks[] = u"HviCollectVmPathThroughDisks";
constexpr char16_t kHviGetVirtualDiskChanges[] = u"HviGetVirtualDiskChanges";
constexpr char16_t kHviGetVhdInfo[] = u"HviGetVhdInfo";
constexpr char16_t kHviGetVhdChain[] = u"HviGetVhdChain";
constexpr char16_t kHviGetVmUpperVhds[] = u"HviGetVmUpperVhds";
constexpr char16_t kHviPopulateVmUpperVhdExtentsSafe[] = u"HviPopulateVmUpperVhdExtentsSafe";
constexpr char16_t kHviRemoveDisk[] = u"HviRemoveDisk";
constexpr char16_t kHviCreateVirtualFloppyDisk[] = u"HviCreateVirtualFloppyDisk";
constexpr char16_t kHviAddSyntNetworkAdapterToVm[] = u"HviAddSyntNetworkAdapterToVm";
constexpr char16_t kHviAddEmulatedNetworkAdapterToVm[] = u"HviAddEmulatedNetworkAdapterToVm";
constexpr char16_t kHviCollectVmEthernetPorts[] = u"HviCollectVmEthernetPorts";
constexpr char16_t kHviCollectVmNetworks[] = u"HviCollectVmNetworks";
constexpr char16_t kHviCollectVmSwitchPorts[] = u"HviCollectVmSwitchPorts";
constexpr char16_t kHviConnectVmToVirtualSwitch[] = u"HviConnectVmToVirtualSwitch";
constexpr char16_t kHviConnectVmToVirtualSwitchByEmulatedAdapter[] = u"HviConnectVmToVirtualSwitchByEmulatedAdapter";
constexpr char16_t kHviConnectVmToDisabledVirtualSwitch[] = u"HviConnectVmToDisabledVirtualSwitch";
constexpr char16_t kHviConnectVmToDisabledVirtualSwitchByEmulatedAdapter[] =
    u"HviConnectVmToDisabledVirtualSwitchByEmulatedAdapter";
constexpr char16_t kHviCreateVirtualSwitch[] = u"HviCreateVirtualSwitch";
constexpr char16_t kHviDeleteAllEmulatedEthernetPortsForVm[] = u"HviDeleteAllEmulatedEthernetPortsForVm";
constexpr char16_t kHviDeleteSyntNetworkAdapterFromVm[] = u"HviDeleteSyntNetworkAdapterFromVm";
constexpr char16_t kHviDeleteVirtualSwitch[] = u"HviDeleteVirtualSwitch";
constexpr char16_t kHviEnumVmEthernetPorts[] = u"HviEnumVmEthernetPorts";
constexpr char16_t kHviEnumHostEthernetPorts[] = u"HviEnumHostEthernetPorts";
constexpr char16_t kHviFindSwitchPortObjectPath[] = u"HviFindSwitchPortObjectPath";
constexpr char16_t kHviFindSwitchPortByNIC[] = u"HviFindSwitchPortByNIC";
constexpr char16_t kHviFindVirtualSwitchByNIC[] = u"HviFindVirtualSwitchByNIC";
constexpr char16_t kHviGetVirtualSwitches[] = u"HviGetVirtualSwitches";
constexpr char16_t kHviGetExternalVirtualSwitches[] = u"HviGetExternalVirtualSwitches";
constexpr char16_t kHviGetVmLanEndPoints[] = u"HviGetVmLanEndPoints";
constexpr char16_t kHviRemoveSwitchPortByRef[] = u"HviRemoveSwitchPortByRef";
constexpr char16_t kHviRemoveSwitchPortFeature[] = u"HviRemoveSwitchPortFeature";
constexpr char16_t kHviResetNicVLanSettings[] = u"HviResetNicVLanSettings";
constexpr char16_t kHviRestoreNicBandwidthSettings[] = u"HviRestoreNicBandwidthSettings";
constexpr char16_t kHviRestoreNicOffloadSettings[] = u"HviRestoreNicOffloadSettings";
constexpr char16_t kHviRestoreNicSecuritySettings[] = u"HviRestoreNicSecuritySettings";
constexpr char16_t kHviRestoreNicVLanSettings[] = u"HviRestoreNicVLanSettings";
constexpr char16_t kHviRestoreProtectedNetworkSettings[] = u"HviRestoreProtectedNetworkSettings";
constexpr char16_t kHviSuggestIpSettingsForSwitch[] = u"HviSuggestIpSettingsForSwitch";
constexpr char16_t kHviAddSyntNetworkAdapterToPlannedVm[] = u"HviAddSyntNetworkAdapterToPlannedVm";
constexpr char16_t kHviAddEmulatedNetworkAdapterToPlannedVm[] = u"HviAddEmulatedNetworkAdapterToPlannedVm";
constexpr char16_t kHviAttachVhdToPlannedVm[] = u"HviAttachVhdToPlannedVm";
constexpr char16_t kHviChangePlannedVmDiskQualitySettings[] = u"HviChangePlannedVmDiskQualitySettings";
constexpr char16_t kHviChangePlannedVmMemoryLimit[] = u"HviChangePlannedVmMemoryLimit";
constexpr char16_t kHviChangePlannedVmProcessorLimit[] = u"HviChangePlannedVmProcessorLimit";
constexpr char16_t kHviClearPlannedVmSavedState[] = u"HviClearPlannedVmSavedState";
constexpr char16_t kHviCollectPlannedVmSwitchPorts[] = u"HviCollectPlannedVmSwitchPorts";
constexpr char16_t kHviCollectPlannedVmSwitchPortsNames[] = u"HviCollectPlannedVmSwitchPortsNames";
constexpr char16_t kHviCollectPlannedVmPathThroughDisks[] = u"HviCollectPlannedVmPathThroughDisks";
constexpr char16_t kHviCollectPlannedVmDisksPortInfo[] = u"HviCollectPlannedVmDisksPortInfo";
constexpr char16_t kHviConnectPlannedVmToVirtualSwitch[] = u"HviConnectPlannedVmToVirtualSwitch";
constexpr char16_t kHviConnectPlannedVmToVirtualSwitchByEmulatedAdapter[] =
    u"HviConnectPlannedVmToVirtualSwitchByEmulatedAdapter";
constexpr char16_t kHviConnectPlannedVmToDisabledVirtualSwitch[] = u"HviConnectPlannedVmToDisabledVirtualSwitch";
constexpr char16_t kHviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter[] =
    u"HviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter";
constexpr char16_t kHviCreatePlannedVm[] = u"HviCreatePlannedVm";
constexpr char16_t kHviValidatePlannedVm[] = u"HviValidatePlannedVm";
constexpr char16_t kHviRealizePlannedVm[] = u"HviRealizePlannedVm";
constexpr char16_t kHviDestroyPlannedVm[] = u"HviDestroyPlannedVm";
constexpr char16_t kHviIsPlannedVmBusy[] = u"HviIsPlannedVmBusy";
constexpr char16_t kHviIsPlannedVmExists[] = u"HviIsPlannedVmExists";
constexpr char16_t kHviDeleteAllEmulatedEthernetPortsForPlannedVm[] = u"HviDeleteAllEmulatedEthernetPortsForPlannedVm";
constexpr char16_t kHviDeleteClusterInvariant[] = u"HviDeleteClusterInvariant";
constexpr char16_t kHviDeleteSyntNetworkAdapterFromPlannedVm[] = u"HviDeleteSyntNetworkAdapterFromPlannedVm";
constexpr char16_t kHviDisableNetworkForPlannedVm[] = u"HviDisableNetworkForPlannedVm";
constexpr char16_t kHviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown[] =
    u"HviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown";
constexpr char16_t kHviEnumPlannedVmSnapshots[] = u"HviEnumPlannedVmSnapshots";
constexpr char16_t kHviGetPlannedVmProcessorCount[] = u"HviGetPlannedVmProcessorCount";
constexpr char16_t kHviEnumPlannedVmSyntEthernetPorts[] = u"HviEnumPlannedVmSyntEthernetPorts";
constexpr char16_t kHviGetPlannedMemoryMb[] = u"HviGetPlannedMemoryMb";
constexpr char16_t kHviGetPlannedVmState[] = u"HviGetPlannedVmState";
constexpr char16_t kHviGetPlannedVmObjectWmiPath[] = u"HviGetPlannedVmObjectWmiPath";
constexpr char16_t kHviPreserveMacAddressForPlannedVm[] = u"HviPreserveMacAddressForPlannedVm";
constexpr char16_t kHviRemoveFibreChannelFromPlannedVm[] = u"HviRemoveFibreChannelFromPlannedVm";
constexpr char16_t kHviRenameVhdForPlannedVm[] = u"HviRenameVhdForPlannedVm";
constexpr char16_t kHviRemoveDiskFromPlannedVm[] = u"HviRemoveDiskFromPlannedVm";
constexpr char16_t kHviSetPlannedVmName[] = u"HviSetPlannedVmName";
constexpr char16_t kHviSetVmFoldersForPlannedVm[] = u"HviSetVmFoldersForPlannedVm";
constexpr char16_t kHviSetUserSnapshotModeForPlannedVm[] = u"HviSetUserSnapshotModeForPlannedVm";
constexpr char16_t kHviUnmountAllIsoFromPlannedVm[] = u"HviUnmountAllIsoFromPlannedVm";
constexpr char16_t kHviConvertSnapshotToReferencePoint[] = u"HviConvertSnapshotToReferencePoint";
constexpr char16_t kHviCreateVmRecoverySnapshot[] = u"HviCreateVmRecoverySnapshot";
constexpr char16_t kHviCreateVmSnapshot[] = u"HviCreateVmSnapshot";
constexpr char16_t kHviDeleteSnapshot[] = u"HviDeleteSnapshot";
constexpr char16_t kHviEnumSnapshotDisks[] = u"HviEnumSnapshotDisks";
constexpr char16_t kHviEnumSnapshotDisksEx[] = u"HviEnumSnapshotDisksEx";
constexpr char16_t kHviEnumVmSnapshots[] = u"HviEnumVmSnapshots";
constexpr char16_t kHviEnumVmSnapshotDisks[] = u"HviEnumVmSnapshotDisks";
constexpr char16_t kHviEnumVmSnapshotDisksEx[] = u"HviEnumVmSnapshotDisksEx";
constexpr char16_t kHviGetAllSnapshots[] = u"HviGetAllSnapshots";
constexpr char16_t kHviRenameSnapshot[] = u"HviRenameSnapshot";
constexpr char16_t kHviRevertSnapshot[] = u"HviRevertSnapshot";
constexpr char16_t kHviGetSnapshotConfigPath[] = u"HviGetSnapshotConfigPath";
constexpr char16_t kHviTryGetVmGuestInfo[] = u"HviTryGetVmGuestInfo";
constexpr char16_t kHviGetGuestInfoForAllVms[] = u"HviGetGuestInfoForAllVms";
constexpr char16_t kHviAddKvpHostItem[] = u"HviAddKvpHostItem";
constexpr char16_t kHviModifyKvpHostItem[] = u"HviModifyKvpHostItem";
constexpr char16_t kHviDeleteKvpHostItem[] = u"HviDeleteKvpHostItem";
constexpr char16_t kHviGetVmHostKvps[] = u"HviGetVmHostKvps";
constexpr char16_t kHviGetAllVmHostKvps[] = u"HviGetAllVmHostKvps";
constexpr char16_t kHviGetForSnapshots[] = u"HviGetForSnapshots";
constexpr char16_t kHviGetHostOrNodeInfo[] = u"HviGetHostOrNodeInfo";
constexpr char16_t kHviGetHvDefaultPaths[] = u"HviGetHvDefaultPaths";
constexpr char16_t kHviGetMemoryReservationLimits[] = u"HviGetMemoryReservationLimits";
constexpr char16_t kHviGetSupportedVmVersions[] = u"HviGetSupportedVmVersions";
constexpr char16_t kHviGetSnapshotMode[] = u"HviGetSnapshotMode";
constexpr char16_t kHviSetSnapshotMode[] = u"HviSetSnapshotMode";
constexpr char16_t kHviV1CreateVm[] = u"HviV1CreateVm";
constexpr char16_t kHviV1DisableVmAutoStartAndTurnOffOnHostShutDown[] =
    u"HviV1DisableVmAutoStartAndTurnOffOnHostShutDown";
constexpr char16_t kHviV1GetVmSnapshotsFolder[] = u"HviV1GetVmSnapshotsFolder";
constexpr char16_t kHviV1GetVmStorePath[] = u"HviV1GetVmStorePath";
constexpr char16_t kHviV1UnregVm[] = u"HviV1UnregVm";
constexpr char16_t kHviV1CreateVmSnapshot[] = u"HviV1CreateVmSnapshot";
constexpr char16_t kHviV1EnumVmSnapshots[] = u"HviV1EnumVmSnapshots";
constexpr char16_t kHviV1DeleteSnapshot[] = u"HviV1DeleteSnapshot";
constexpr char16_t kHviV1EnumSnapshotDisks[] = u"HviV1EnumSnapshotDisks";
constexpr char16_t kHviV1EnumVmSnapshotDisksEx[] = u"HviV1EnumVmSnapshotDisksEx";
constexpr char16_t kHviV1AddDvdDiskDrive[] = u"HviV1AddDvdDiskDrive";
constexpr char16_t kHviV1AttachFloppyDiskToVm[] = u"HviV1AttachFloppyDiskToVm";
constexpr char16_t kHviV1AttachISODiskToVm[] = u"HviV1AttachISODiskToVm";
constexpr char16_t kHviV1AttachVhd[] = u"HviV1AttachVhd";
constexpr char16_t kHviV1DetachFloppyDiskFromVm[] = u"HviV1DetachFloppyDiskFromVm";
constexpr char16_t kHviV1DetachISODiskFromVm[] = u"HviV1DetachISODiskFromVm";
constexpr char16_t kHviV1GetVhdInfo[] = u"HviV1GetVhdInfo";
constexpr char16_t kHviV1GetVmUpperVhds[] = u"HviV1GetVmUpperVhds";
constexpr char16_t kHviV1PopulateVmUpperVhdExtentsSafe[] = u"HviV1PopulateVmUpperVhdExtentsSafe";
constexpr char16_t kHviV1RemoveDisk[] = u"HviV1RemoveDisk";
constexpr char16_t kHviV1IsVmBusy[] = u"HviV1IsVmBusy";
constexpr char16_t kHviV1RenameSnapshot[] = u"HviV1RenameSnapshot";
constexpr char16_t kHviEnumVmReferencePoints[] = u"HviEnumVmReferencePoints";
constexpr char16_t kHviDeleteRefencePoint[] = u"HviDeleteRefencePoint";
constexpr char16_t kHviDeleteRefencePointAssociatedData[] = u"HviDeleteRefencePointAssociatedData";
constexpr char16_t kHviCreateCollection[] = u"HviCreateCollection";
constexpr char16_t kHviFindVmCollection[] = u"HviFindVmCollection";
constexpr char16_t kHviDestroyCollection[] = u"HviDestroyCollection";
constexpr char16_t kHviAddMemberToCollectionByWmiPath[] = u"HviAddMemberToCollectionByWmiPath";
constexpr char16_t kHviAddMemberToCollectionByVmId[] = u"HviAddMemberToCollectionByVmId";
constexpr char16_t kHviRemoveMemberFromCollection[] = u"HviRemoveMemberFromCollection";
constexpr char16_t kHviRemoveMemberFromCollectionById[] = u"HviRemoveMemberFromCollectionById";
constexpr char16_t kHviGetCollectedCollectionsCache[] = u"HviGetCollectedCollectionsCache";
constexpr char16_t kHviGetCollectedVirtualSystemsCache[] = u"HviGetCollectedVirtualSystemsCache";
constexpr char16_t kHviGetManagementCollectionCache[] = u"HviGetManagementCollectionCache";
constexpr char16_t kHviGetVirtualSystemCollectionCache[] = u"HviGetVirtualSystemCollectionCache";
constexpr char16_t kHviCreateCollectionRecoverySnapshot[] = u"HviCreateCollectionRecoverySnapshot";
constexpr char16_t kHviConvertCollectionRecoverySnapshotToReferencePoints[] =
    u"HviConvertCollectionRecoverySnapshotToReferencePoints";
constexpr char16_t kHviGetSnapshotDiskIdForVhds[] = u"HviGetSnapshotDiskIdForVhds";
constexpr char16_t kHviCluEnumScaleOutServers[] = u"HviCluEnumScaleOutServers";
constexpr char16_t kHviCluGetClusterVersionSafe[] = u"HviCluGetClusterVersionSafe";
constexpr char16_t kHviCluGetClusterName[] = u"HviCluGetClusterName";
constexpr char16_t kHviCluGetNodes[] = u"HviCluGetNodes";
constexpr char16_t kHviCluGetScaleOutServer[] = u"HviCluGetScaleOutServer";
constexpr char16_t kHviCluIsConfigured[] = u"HviCluIsConfigured";
constexpr char16_t kHviCluIsConfiguredSafe[] = u"HviCluIsConfiguredSafe";
constexpr char16_t kHviCluGetClusterResourceNames[] = u"HviCluGetClusterResourceNames";
constexpr char16_t kHviCluGetClusterResourceGroupNames[] = u"HviCluGetClusterResourceGroupNames";
constexpr char16_t kHviCluEnumAllClusterVms[] = u"HviCluEnumAllClusterVms";
constexpr char16_t kHviCluEnumAllClusteredVMsEx[] = u"HviCluEnumAllClusteredVMsEx";
constexpr char16_t kHviCluFindClusterVmName[] = u"HviCluFindClusterVmName";
constexpr char16_t kHviCluGetClusterVmResourceNames[] = u"HviCluGetClusterVmResourceNames";
constexpr char16_t kHviCluGetClusterVmOwnerByName[] = u"HviCluGetClusterVmOwnerByName";
constexpr char16_t kHviCluGetClusterVmOwnerById[] = u"HviCluGetClusterVmOwnerById";
constexpr char16_t kHviCluIsClusterVmExists[] = u"HviCluIsClusterVmExists";
constexpr char16_t kHviCluMakeSureClusterVmConfigurationIsOnlime[] = u"HviCluMakeSureClusterVmConfigurationIsOnlime";
constexpr char16_t kHviCluMoveVmToNewNode[] = u"HviCluMoveVmToNewNode";
constexpr char16_t kHviCluRegisterClusterVm[] = u"HviCluRegisterClusterVm";
constexpr char16_t kHviCluSafeUnregisterClusterVm[] = u"HviCluSafeUnregisterClusterVm";
constexpr char16_t kHviCluUnregisterClusterVm[] = u"HviCluUnregisterClusterVm";
constexpr char16_t kHviCluGetCsvNames[] = u"HviCluGetCsvNames";
constexpr char16_t kHviCluGetCSVDiskScsiID[] = u"HviCluGetCSVDiskScsiID";
constexpr char16_t kHviCluEnumAllClusterVolumes[] = u"HviCluEnumAllClusterVolumes";
constexpr char16_t kHviCluIsVolumeInBackupState[] = u"HviCluIsVolumeInBackupState";
constexpr char16_t kHviCluMoveCVSToNewHost[] = u"HviCluMoveCVSToNewHost";
constexpr char16_t kHviCluTurnOffRedirectedAccess[] = u"HviCluTurnOffRedirectedAccess";
constexpr char16_t kHviCluTurnOnRedirectedAccess[] = u"HviCluTurnOnRedirectedAccess";
constexpr char16_t kHviCluDeleteSnapshot[] = u"HviCluDeleteSnapshot";
constexpr char16_t kHviWmiConfigBuildConfig[] = u"HviWmiConfigBuildConfig";
constexpr char16_t kHviGetConfigStoreRootPathSafe[] = u"HviGetConfigStoreRootPathSafe";
constexpr char16_t kSetFileIntegrityBit[] = u"SetFileIntegrityBit";
constexpr char16_t kTryGetFileIntegrityBit[] = u"TryGetFileIntegrityBit";
constexpr char16_t kGetComputerSystemName[] = u"GetComputerSystemName";
constexpr char16_t kGetDiskScsiID[] = u"GetDiskScsiID";
constexpr char16_t kGetLogicalProcessorsCount[] = u"GetLogicalProcessorsCount";
constexpr char16_t kGetHostLogicalProcessorsMhz[] = u"GetHostLogicalProcessorsMhz";
constexpr char16_t kGetProcessorsFrequencies[] = u"GetProcessorsFrequencies";
constexpr char16_t kGetMemoryCount[] = u"GetMemoryCount";
constexpr char16_t kGetFreePhysicalMemory[] = u"GetFreePhysicalMemory";
constexpr char16_t kGetCoreCountOnProcessors[] = u"GetCoreCountOnProcessors";
constexpr char16_t kEnumVssProviders[] = u"EnumVssProviders";
constexpr char16_t kGetOsFriendlyName[] = u"GetOsFriendlyName";
constexpr char16_t kEnumLocalVolumes[] = u"EnumLocalVolumes";
constexpr char16_t kFindLocalVolume[] = u"FindLocalVolume";
constexpr char16_t kGetDiskDriveByNumber[] = u"GetDiskDriveByNumber";
constexpr char16_t kGetDiskDriveByScsiId[] = u"GetDiskDriveByScsiId";
constexpr char16_t kGetDomainName[] = u"GetDomainName";
constexpr char16_t kTryGetOsVersion[] = u"TryGetOsVersion";
constexpr char16_t kGetLocalPathFromSmbPath[] = u"GetLocalPathFromSmbPath";
constexpr char16_t kFindFileShareInfo[] = u"FindFileShareInfo";
constexpr char16_t kGetLocalFileShares[] = u"GetLocalFileShares";
constexpr char16_t kGetClusteredFileShares[] = u"GetClusteredFileShares";
constexpr char16_t kGetVirtualNetworkAdapterConfigurationsByDeviceIds[] =
    u"GetVirtualNetworkAdapterConfigurationsByDeviceIds";
constexpr char16_t kGetVirtualNetworkAdapterConfigurations[] = u"GetVirtualNetworkAdapterConfigurations";

// Forwards the call under the command name `Name`, holding the instance that
// serves it until the answer is there.
template <const char16_t* Name>
void Forward(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const proxy_instance_ptr instance = GetProxyInstanceForCall(input);
    instance->ForwardAndWait(Name, input, output);
}

void HviDebugProduceException(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    if (input.GetInt("Point") == 2) throw exc::runtime_exc_t("Debug.Exception: Exception generated at <point: 2>");
    const proxy_instance_ptr instance = GetProxyInstanceForCall(input);
    instance->ForwardAndWait(u"HviDebugProduceException", input, output);
}

void HviCanUseWmiMethods(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    output.AddWString(kHviState, kStateSucceeded);
}

void HviNotifyProcessClose(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    NotifyProcessClose(input);
    output.AddWString(kHviState, kStateSucceeded);
}

void HviSearchRequestResult(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const proxy_instance_ptr instance = GetProxyInstanceForCall(input);
    instance->SearchRequestResult(input, output);
}

// No proxy applies credentials to its commands: the call is refused rather
// than answered as if it had an effect, and the credentials go nowhere.
void HviImpersonate(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    (void)input.GetWString("Domain");
    (void)input.GetWString("User");
    (void)input.GetWString("Password");
    output.AddWString(kHviState, kStateFailed);
    output.AddWString(kHviException, u"Impersonation is not supported by the WMI proxy.");
}

using F = EProxyFamily;

const SProxyProcedure kProcedures[] = {
    {u"HviDebugProduceException", u"HviDebugProduceException", F::Vm, &HviDebugProduceException},
    {u"HviCanUseWmiMethods", nullptr, F::ServiceSide, &HviCanUseWmiMethods},
    {u"HviCanUseClusterWmiMethods", nullptr, F::ServiceSide, &HviCanUseWmiMethods},
    {u"HviNotifyProcessClose", nullptr, F::ServiceSide, &HviNotifyProcessClose},
    {u"HviSearchRequestResult", nullptr, F::ServiceSide, &HviSearchRequestResult},
    {u"HviImpersonate", nullptr, F::ServiceSide, &HviImpersonate},
    {u"HviCreateVm", kHviCreateVm, F::Vm, &Forward<kHviCreateVm>},
    {u"HviChangeVmMemoryLimit", kHviChangeVmMemoryLimit, F::Vm, &Forward<kHviChangeVmMemoryLimit>},
    {u"HviChangeVmProcessorLimit", kHviChangeVmProcessorLimit, F::Vm, &Forward<kHviChangeVmProcessorLimit>},
    {u"HviChangeVmProcessorLimitUsingFreq", kHviChangeVmProcessorLimitUsingFreq, F::Vm,
     &Forward<kHviChangeVmProcessorLimitUsingFreq>},
    {u"HviConfigureSecureBoot", kHviConfigureSecureBoot, F::Vm, &Forward<kHviConfigureSecureBoot>},
    {u"HviDestroyVm", kHviDestroyVm, F::Vm, &Forward<kHviDestroyVm>},
    {u"HviDeleteClusterInvariantForVm", kHviDeleteClusterInvariantForVm, F::Vm,
     &Forward<kHviDeleteClusterInvariantForVm>},
    {u"HviDisableVmAutoStartAndTurnOffOnHostShutDown", kHviDisableVmAutoStartAndTurnOffOnHostShutDown, F::Vm,
     &Forward<kHviDisableVmAutoStartAndTurnOffOnHostShutDown>},
    {u"HviEnumVms", kHviEnumVms, F::Vm, &Forward<kHviEnumVms>},
    {u"HviFixFirmwareBootSettings", kHviFixFirmwareBootSettings, F::Vm, &Forward<kHviFixFirmwareBootSettings>},
    {u"HviFindVm", kHviFindVm, F::Vm, &Forward<kHviFindVm>},
    {u"HviFindVmByName", kHviFindVmByName, F::Vm, &Forward<kHviFindVmByName>},
    {u"HviFindVmByBiosUuid", kHviFindVmByBiosUuid, F::Vm, &Forward<kHviFindVmByBiosUuid>},
    {u"HviGetVmInfo", kHviGetVmInfo, F::Vm, &Forward<kHviGetVmInfo>},
    {u"HviGetVmConfigPath", kHviGetVmConfigPath, F::Vm, &Forward<kHviGetVmConfigPath>},
    {u"HviGetVmHealthState", kHviGetVmHealthState, F::Vm, &Forward<kHviGetVmHealthState>},
    {u"HviGetFirmwareBootSettings", kHviGetFirmwareBootSettings, F::Vm, &Forward<kHviGetFirmwareBootSettings>},
    {u"HviGetVmMemoryMb", kHviGetVmMemoryMb, F::Vm, &Forward<kHviGetVmMemoryMb>},
    {u"HviGetVmProcessorCount", kHviGetVmProcessorCount, F::Vm, &Forward<kHviGetVmProcessorCount>},
    {u"HviGetVmProcessorLimit", kHviGetVmProcessorLimit, F::Vm, &Forward<kHviGetVmProcessorLimit>},
    {u"HviGetVmStorePath", kHviGetVmStorePath, F::Vm, &Forward<kHviGetVmStorePath>},
    {u"HviGetVmSnapshotsFolder", kHviGetVmSnapshotsFolder, F::Vm, &Forward<kHviGetVmSnapshotsFolder>},
    {u"HviInitiateVmShutdown", kHviInitiateVmShutdown, F::Vm, &Forward<kHviInitiateVmShutdown>},
    {u"HviIsVmBusy", kHviIsVmBusy, F::Vm, &Forward<kHviIsVmBusy>},
    {u"HviGetMainOpeartionalStatus", kHviGetMainOpeartionalStatus, F::Vm, &Forward<kHviGetMainOpeartionalStatus>},
    {u"HviGetAdditionOperationalStatus", kHviGetAdditionOperationalStatus, F::Vm,
     &Forward<kHviGetAdditionOperationalStatus>},
    {u"HviIsVmExists", kHviIsVmExists, F::Vm, &Forward<kHviIsVmExists>},
    {u"HviIsVmPoweredOn", kHviIsVmPoweredOn, F::Vm, &Forward<kHviIsVmPoweredOn>},
    {u"HviListVms", kHviListVms, F::Vm, &Forward<kHviListVms>},
    {u"HviPowerVmOn", kHviPowerVmOn, F::Vm, &Forward<kHviPowerVmOn>},
    {u"HviRequestHeartbeat", kHviRequestHeartbeat, F::Vm, &Forward<kHviRequestHeartbeat>},
    {u"HviRequestVmVssComponentStatus", kHviRequestVmVssComponentStatus, F::Vm,
     &Forward<kHviRequestVmVssComponentStatus>},
    {u"HviSetBootOrder", kHviSetBootOrder, F::Vm, &Forward<kHviSetBootOrder>},
    {u"HviUpgradeVmConfigVersion", kHviUpgradeVmConfigVersion, F::Vm, &Forward<kHviUpgradeVmConfigVersion>},
    {u"HviUnregVm", kHviUnregVm, F::Vm, &Forward<kHviUnregVm>},
    {u"HviWaitVmAsyncOperationIteration", kHviWaitVmAsyncOperationIteration, F::Vm,
     &Forward<kHviWaitVmAsyncOperationIteration>},
    {u"HviGetSecuritySettings", kHviGetSecuritySettings, F::Vm, &Forward<kHviGetSecuritySettings>},
    {u"HviAddDvdDiskDrive", kHviAddDvdDiskDrive, F::Disk, &Forward<kHviAddDvdDiskDrive>},
    {u"HviAddPassThroughDiskToVm", kHviAddPassThroughDiskToVm, F::Disk, &Forward<kHviAddPassThroughDiskToVm>},
    {u"HviChangeDiskQualitySettings", kHviChangeDiskQualitySettings, F::Disk, &Forward<kHviChangeDiskQualitySettings>},
    {u"HviIsAnyScsiController", kHviIsAnyScsiController, F::Disk, &Forward<kHviIsAnyScsiController>},
    {u"HviAttachFloppyDiskToVm", kHviAttachFloppyDiskToVm, F::Disk, &Forward<kHviAttachFloppyDiskToVm>},
    {u"HviAttachISODiskToVm", kHviAttachISODiskToVm, F::Disk, &Forward<kHviAttachISODiskToVm>},
    {u"HviAttachVhd", kHviAttachVhd, F::Disk, &Forward<kHviAttachVhd>},
    {u"HviDetachFloppyDiskFromVm", kHviDetachFloppyDiskFromVm, F::Disk, &Forward<kHviDetachFloppyDiskFromVm>},
    {u"HviDetachISODiskFromVm", kHviDetachISODiskFromVm, F::Disk, &Forward<kHviDetachISODiskFromVm>},
    {u"HviCreateDisk", kHviCreateDisk, F::Disk, &Forward<kHviCreateDisk>},
    {u"HviCreateVirtualHardDisk", kHviCreateVirtualHardDisk, F::Disk, &Forward<kHviCreateVirtualHardDisk>},
    {u"HviCollectAllSharedDisks", kHviCollectAllSharedDisks, F::Disk, &Forward<kHviCollectAllSharedDisks>},
    {u"HviCollectVmDisks", kHviCollectVmDisks, F::Disk, &Forward<kHviCollectVmDisks>},
    {u"HviCollectVmPathThroughDisks", kHviCollectVmPathThroughDisks, F::Disk, &Forward<kHviCollectVmPathThroughDisks>},
    {u"HviGetVirtualDiskChanges", kHviGetVirtualDiskChanges, F::Disk, &Forward<kHviGetVirtualDiskChanges>},
    {u"HviGetVhdInfo", kHviGetVhdInfo, F::Disk, &Forward<kHviGetVhdInfo>},
    {u"HviGetVhdChain", kHviGetVhdChain, F::Disk, &Forward<kHviGetVhdChain>},
    {u"HviGetVmUpperVhds", kHviGetVmUpperVhds, F::Disk, &Forward<kHviGetVmUpperVhds>},
    {u"HviPopulateVmUpperVhdExtentsSafe", kHviPopulateVmUpperVhdExtentsSafe, F::Disk,
     &Forward<kHviPopulateVmUpperVhdExtentsSafe>},
    {u"HviRemoveDisk", kHviRemoveDisk, F::Disk, &Forward<kHviRemoveDisk>},
    {u"HviCreateVirtualFloppyDisk", kHviCreateVirtualFloppyDisk, F::Disk, &Forward<kHviCreateVirtualFloppyDisk>},
    {u"HviAddSyntNetworkAdapterToVm", kHviAddSyntNetworkAdapterToVm, F::Network,
     &Forward<kHviAddSyntNetworkAdapterToVm>},
    {u"HviAddEmulatedNetworkAdapterToVm", kHviAddEmulatedNetworkAdapterToVm, F::Network,
     &Forward<kHviAddEmulatedNetworkAdapterToVm>},
    {u"HviCollectVmEthernetPorts", kHviCollectVmEthernetPorts, F::Network, &Forward<kHviCollectVmEthernetPorts>},
    {u"HviCollectVmNetworks", kHviCollectVmNetworks, F::Network, &Forward<kHviCollectVmNetworks>},
    {u"HviCollectVmSwitchPorts", kHviCollectVmSwitchPorts, F::Network, &Forward<kHviCollectVmSwitchPorts>},
    {u"HviConnectVmToVirtualSwitch", kHviConnectVmToVirtualSwitch, F::Network, &Forward<kHviConnectVmToVirtualSwitch>},
    {u"HviConnectVmToVirtualSwitchByEmulatedAdapter", kHviConnectVmToVirtualSwitchByEmulatedAdapter, F::Network,
     &Forward<kHviConnectVmToVirtualSwitchByEmulatedAdapter>},
    {u"HviConnectVmToDisabledVirtualSwitch", kHviConnectVmToDisabledVirtualSwitch, F::Network,
     &Forward<kHviConnectVmToDisabledVirtualSwitch>},
    {u"HviConnectVmToDisabledVirtualSwitchByEmulatedAdapter", kHviConnectVmToDisabledVirtualSwitchByEmulatedAdapter,
     F::Network, &Forward<kHviConnectVmToDisabledVirtualSwitchByEmulatedAdapter>},
    {u"HviCreateVirtualSwitch", kHviCreateVirtualSwitch, F::Network, &Forward<kHviCreateVirtualSwitch>},
    {u"HviDeleteAllEmulatedEthernetPortsForVm", kHviDeleteAllEmulatedEthernetPortsForVm, F::Network,
     &Forward<kHviDeleteAllEmulatedEthernetPortsForVm>},
    {u"HviDeleteSyntNetworkAdapterFromVm", kHviDeleteSyntNetworkAdapterFromVm, F::Network,
     &Forward<kHviDeleteSyntNetworkAdapterFromVm>},
    {u"HviDeleteVirtualSwitch", kHviDeleteVirtualSwitch, F::Network, &Forward<kHviDeleteVirtualSwitch>},
    {u"HviEnumVmEthernetPorts", kHviEnumVmEthernetPorts, F::Network, &Forward<kHviEnumVmEthernetPorts>},
    {u"HviEnumHostEthernetPorts", kHviEnumHostEthernetPorts, F::Network, &Forward<kHviEnumHostEthernetPorts>},
    {u"HviFindSwitchPortObjectPath", kHviFindSwitchPortObjectPath, F::Network, &Forward<kHviFindSwitchPortObjectPath>},
    {u"HviFindSwitchPortByNIC", kHviFindSwitchPortByNIC, F::Network, &Forward<kHviFindSwitchPortByNIC>},
    {u"HviFindVirtualSwitchByNIC", kHviFindVirtualSwitchByNIC, F::Network, &Forward<kHviFindVirtualSwitchByNIC>},
    {u"HviGetVirtualSwitches", kHviGetVirtualSwitches, F::Network, &Forward<kHviGetVirtualSwitches>},
    {u"HviGetExternalVirtualSwitches", kHviGetExternalVirtualSwitches, F::Network,
     &Forward<kHviGetExternalVirtualSwitches>},
    {u"HviGetVmLanEndPoints", kHviGetVmLanEndPoints, F::Network, &Forward<kHviGetVmLanEndPoints>},
    {u"HviRemoveSwitchPortByRef", kHviRemoveSwitchPortByRef, F::Network, &Forward<kHviRemoveSwitchPortByRef>},
    {u"HviRemoveSwitchPortFeature", kHviRemoveSwitchPortFeature, F::Network, &Forward<kHviRemoveSwitchPortFeature>},
    {u"HviResetNicVLanSettings", kHviResetNicVLanSettings, F::Network, &Forward<kHviResetNicVLanSettings>},
    {u"HviRestoreNicBandwidthSettings", kHviRestoreNicBandwidthSettings, F::Network,
     &Forward<kHviRestoreNicBandwidthSettings>},
    {u"HviRestoreNicOffloadSettings", kHviRestoreNicOffloadSettings, F::Network,
     &Forward<kHviRestoreNicOffloadSettings>},
    {u"HviRestoreNicSecuritySettings", kHviRestoreNicSecuritySettings, F::Network,
     &Forward<kHviRestoreNicSecuritySettings>},
    {u"HviRestoreNicVLanSettings", kHviRestoreNicVLanSettings, F::Network, &Forward<kHviRestoreNicVLanSettings>},
    {u"HviRestoreProtectedNetworkSettings", kHviRestoreProtectedNetworkSettings, F::Network,
     &Forward<kHviRestoreProtectedNetworkSettings>},
    {u"HviSuggestIpSettingsForSwitch", kHviSuggestIpSettingsForSwitch, F::Network,
     &Forward<kHviSuggestIpSettingsForSwitch>},
    {u"HviAddSyntNetworkAdapterToPlannedVm", kHviAddSyntNetworkAdapterToPlannedVm, F::PlannedSnapshot,
     &Forward<kHviAddSyntNetworkAdapterToPlannedVm>},
    {u"HviAddEmulatedNetworkAdapterToPlannedVm", kHviAddEmulatedNetworkAdapterToPlannedVm, F::PlannedSnapshot,
     &Forward<kHviAddEmulatedNetworkAdapterToPlannedVm>},
    {u"HviAttachVhdToPlannedVm", kHviAttachVhdToPlannedVm, F::PlannedSnapshot, &Forward<kHviAttachVhdToPlannedVm>},
    {u"HviChangePlannedVmDiskQualitySettings", kHviChangePlannedVmDiskQualitySettings, F::PlannedSnapshot,
     &Forward<kHviChangePlannedVmDiskQualitySettings>},
    {u"HviChangePlannedVmMemoryLimit", kHviChangePlannedVmMemoryLimit, F::PlannedSnapshot,
     &Forward<kHviChangePlannedVmMemoryLimit>},
    {u"HviChangePlannedVmProcessorLimit", kHviChangePlannedVmProcessorLimit, F::PlannedSnapshot,
     &Forward<kHviChangePlannedVmProcessorLimit>},
    {u"HviClearPlannedVmSavedState", kHviClearPlannedVmSavedState, F::PlannedSnapshot,
     &Forward<kHviClearPlannedVmSavedState>},
    {u"HviCollectPlannedVmSwitchPorts", kHviCollectPlannedVmSwitchPorts, F::PlannedSnapshot,
     &Forward<kHviCollectPlannedVmSwitchPorts>},
    {u"HviCollectPlannedVmSwitchPortsNames", kHviCollectPlannedVmSwitchPortsNames, F::PlannedSnapshot,
     &Forward<kHviCollectPlannedVmSwitchPortsNames>},
    {u"HviCollectPlannedVmPathThroughDisks", kHviCollectPlannedVmPathThroughDisks, F::PlannedSnapshot,
     &Forward<kHviCollectPlannedVmPathThroughDisks>},
    {u"HviCollectPlannedVmDisksPortInfo", kHviCollectPlannedVmDisksPortInfo, F::PlannedSnapshot,
     &Forward<kHviCollectPlannedVmDisksPortInfo>},
    {u"HviConnectPlannedVmToVirtualSwitch", kHviConnectPlannedVmToVirtualSwitch, F::PlannedSnapshot,
     &Forward<kHviConnectPlannedVmToVirtualSwitch>},
    {u"HviConnectPlannedVmToVirtualSwitchByEmulatedAdapter", kHviConnectPlannedVmToVirtualSwitchByEmulatedAdapter,
     F::PlannedSnapshot, &Forward<kHviConnectPlannedVmToVirtualSwitchByEmulatedAdapter>},
    {u"HviConnectPlannedVmToDisabledVirtualSwitch", kHviConnectPlannedVmToDisabledVirtualSwitch, F::PlannedSnapshot,
     &Forward<kHviConnectPlannedVmToDisabledVirtualSwitch>},
    {u"HviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter",
     kHviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter, F::PlannedSnapshot,
     &Forward<kHviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter>},
    {u"HviCreatePlannedVm", kHviCreatePlannedVm, F::PlannedSnapshot, &Forward<kHviCreatePlannedVm>},
    {u"HviValidatePlannedVm", kHviValidatePlannedVm, F::PlannedSnapshot, &Forward<kHviValidatePlannedVm>},
    {u"HviRealizePlannedVm", kHviRealizePlannedVm, F::PlannedSnapshot, &Forward<kHviRealizePlannedVm>},
    {u"HviDestroyPlannedVm", kHviDestroyPlannedVm, F::PlannedSnapshot, &Forward<kHviDestroyPlannedVm>},
    {u"HviIsPlannedVmBusy", kHviIsPlannedVmBusy, F::PlannedSnapshot, &Forward<kHviIsPlannedVmBusy>},
    {u"HviIsPlannedVmExists", kHviIsPlannedVmExists, F::PlannedSnapshot, &Forward<kHviIsPlannedVmExists>},
    {u"HviDeleteAllEmulatedEthernetPortsForPlannedVm", kHviDeleteAllEmulatedEthernetPortsForPlannedVm,
     F::PlannedSnapshot, &Forward<kHviDeleteAllEmulatedEthernetPortsForPlannedVm>},
    {u"HviDeleteClusterInvariant", kHviDeleteClusterInvariant, F::PlannedSnapshot,
     &Forward<kHviDeleteClusterInvariant>},
    {u"HviDeleteSyntNetworkAdapterFromPlannedVm", kHviDeleteSyntNetworkAdapterFromPlannedVm, F::PlannedSnapshot,
     &Forward<kHviDeleteSyntNetworkAdapterFromPlannedVm>},
    {u"HviDisableNetworkForPlannedVm", kHviDisableNetworkForPlannedVm, F::PlannedSnapshot,
     &Forward<kHviDisableNetworkForPlannedVm>},
    {u"HviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown", kHviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown,
     F::PlannedSnapshot, &Forward<kHviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown>},
    {u"HviEnumPlannedVmSnapshots", kHviEnumPlannedVmSnapshots, F::PlannedSnapshot,
     &Forward<kHviEnumPlannedVmSnapshots>},
    {u"HviGetPlannedVmProcessorCount", kHviGetPlannedVmProcessorCount, F::PlannedSnapshot,
     &Forward<kHviGetPlannedVmProcessorCount>},
    {u"HviEnumPlannedVmSyntEthernetPorts", kHviEnumPlannedVmSyntEthernetPorts, F::PlannedSnapshot,
     &Forward<kHviEnumPlannedVmSyntEthernetPorts>},
    {u"HviGetPlannedMemoryMb", kHviGetPlannedMemoryMb, F::PlannedSnapshot, &Forward<kHviGetPlannedMemoryMb>},
    {u"HviGetPlannedVmState", kHviGetPlannedVmState, F::PlannedSnapshot, &Forward<kHviGetPlannedVmState>},
    {u"HviGetPlannedVmObjectWmiPath", kHviGetPlannedVmObjectWmiPath, F::PlannedSnapshot,
     &Forward<kHviGetPlannedVmObjectWmiPath>},
    {u"HviPreserveMacAddressForPlannedVm", kHviPreserveMacAddressForPlannedVm, F::PlannedSnapshot,
     &Forward<kHviPreserveMacAddressForPlannedVm>},
    {u"HviRemoveFibreChannelFromPlannedVm", kHviRemoveFibreChannelFromPlannedVm, F::PlannedSnapshot,
     &Forward<kHviRemoveFibreChannelFromPlannedVm>},
    {u"HviRenameVhdForPlannedVm", kHviRenameVhdForPlannedVm, F::PlannedSnapshot, &Forward<kHviRenameVhdForPlannedVm>},
    {u"HviRemoveDiskFromPlannedVm", kHviRemoveDiskFromPlannedVm, F::PlannedSnapshot,
     &Forward<kHviRemoveDiskFromPlannedVm>},
    {u"HviSetPlannedVmName", kHviSetPlannedVmName, F::PlannedSnapshot, &Forward<kHviSetPlannedVmName>},
    {u"HviSetVmFoldersForPlannedVm", kHviSetVmFoldersForPlannedVm, F::PlannedSnapshot,
     &Forward<kHviSetVmFoldersForPlannedVm>},
    {u"HviSetUserSnapshotModeForPlannedVm", kHviSetUserSnapshotModeForPlannedVm, F::PlannedSnapshot,
     &Forward<kHviSetUserSnapshotModeForPlannedVm>},
    {u"HviUnmountAllIsoFromPlannedVm", kHviUnmountAllIsoFromPlannedVm, F::PlannedSnapshot,
     &Forward<kHviUnmountAllIsoFromPlannedVm>},
    {u"HviConvertSnapshotToReferencePoint", kHviConvertSnapshotToReferencePoint, F::PlannedSnapshot,
     &Forward<kHviConvertSnapshotToReferencePoint>},
    {u"HviCreateVmRecoverySnapshot", kHviCreateVmRecoverySnapshot, F::PlannedSnapshot,
     &Forward<kHviCreateVmRecoverySnapshot>},
    {u"HviCreateVmSnapshot", kHviCreateVmSnapshot, F::PlannedSnapshot, &Forward<kHviCreateVmSnapshot>},
    {u"HviDeleteSnapshot", kHviDeleteSnapshot, F::PlannedSnapshot, &Forward<kHviDeleteSnapshot>},
    {u"HviEnumSnapshotDisks", kHviEnumSnapshotDisks, F::None, &Forward<kHviEnumSnapshotDisks>},
    {u"HviEnumSnapshotDisksEx", kHviEnumSnapshotDisksEx, F::None, &Forward<kHviEnumSnapshotDisksEx>},
    {u"HviEnumVmSnapshots", kHviEnumVmSnapshots, F::PlannedSnapshot, &Forward<kHviEnumVmSnapshots>},
    {u"HviEnumVmSnapshotDisks", kHviEnumVmSnapshotDisks, F::PlannedSnapshot, &Forward<kHviEnumVmSnapshotDisks>},
    {u"HviEnumVmSnapshotDisksEx", kHviEnumVmSnapshotDisksEx, F::PlannedSnapshot, &Forward<kHviEnumVmSnapshotDisksEx>},
    {u"HviGetAllSnapshots", kHviGetAllSnapshots, F::PlannedSnapshot, &Forward<kHviGetAllSnapshots>},
    {u"HviRenameSnapshot", kHviRenameSnapshot, F::PlannedSnapshot, &Forward<kHviRenameSnapshot>},
    {u"HviRevertSnapshot", kHviRevertSnapshot, F::PlannedSnapshot, &Forward<kHviRevertSnapshot>},
    {u"HviGetSnapshotConfigPath", kHviGetSnapshotConfigPath, F::PlannedSnapshot, &Forward<kHviGetSnapshotConfigPath>},
    {u"HviTryGetVmGuestInfo", kHviTryGetVmGuestInfo, F::HostGuest, &Forward<kHviTryGetVmGuestInfo>},
    {u"HviGetGuestInfoForAllVms", kHviGetGuestInfoForAllVms, F::HostGuest, &Forward<kHviGetGuestInfoForAllVms>},
    {u"HviAddKvpHostItem", kHviAddKvpHostItem, F::HostGuest, &Forward<kHviAddKvpHostItem>},
    {u"HviModifyKvpHostItem", kHviModifyKvpHostItem, F::HostGuest, &Forward<kHviModifyKvpHostItem>},
    {u"HviDeleteKvpHostItem", kHviDeleteKvpHostItem, F::HostGuest, &Forward<kHviDeleteKvpHostItem>},
    {u"HviGetVmHostKvps", kHviGetVmHostKvps, F::HostGuest, &Forward<kHviGetVmHostKvps>},
    {u"HviGetAllVmHostKvps", kHviGetAllVmHostKvps, F::HostGuest, &Forward<kHviGetAllVmHostKvps>},
    {u"HviGetForSnapshots", kHviGetForSnapshots, F::HostGuest, &Forward<kHviGetForSnapshots>},
    {u"HviGetHostOrNodeInfo", kHviGetHostOrNodeInfo, F::HostGuest, &Forward<kHviGetHostOrNodeInfo>},
    {u"HviGetHvDefaultPaths", kHviGetHvDefaultPaths, F::HostGuest, &Forward<kHviGetHvDefaultPaths>},
    {u"HviGetMemoryReservationLimits", kHviGetMemoryReservationLimits, F::HostGuest,
     &Forward<kHviGetMemoryReservationLimits>},
    {u"HviGetSupportedVmVersions", kHviGetSupportedVmVersions, F::HostGuest, &Forward<kHviGetSupportedVmVersions>},
    {u"HviGetSnapshotMode", kHviGetSnapshotMode, F::Vm, &Forward<kHviGetSnapshotMode>},
    {u"HviSetSnapshotMode", kHviSetSnapshotMode, F::Vm, &Forward<kHviSetSnapshotMode>},
    {u"HviV1CreateVm", kHviV1CreateVm, F::Legacy, &Forward<kHviV1CreateVm>},
    {u"HviV1DisableVmAutoStartAndTurnOffOnHostShutDown", kHviV1DisableVmAutoStartAndTurnOffOnHostShutDown, F::Legacy,
     &Forward<kHviV1DisableVmAutoStartAndTurnOffOnHostShutDown>},
    {u"HviV1GetVmSnapshotsFolder", kHviV1GetVmSnapshotsFolder, F::Legacy, &Forward<kHviV1GetVmSnapshotsFolder>},
    {u"HviV1GetVmStorePath", kHviV1GetVmStorePath, F::Legacy, &Forward<kHviV1GetVmStorePath>},
    {u"HviV1UnregVm", kHviV1UnregVm, F::Legacy, &Forward<kHviV1UnregVm>},
    {u"HviV1CreateVmSnapshot", kHviV1CreateVmSnapshot, F::Legacy, &Forward<kHviV1CreateVmSnapshot>},
    {u"HviV1EnumVmSnapshots", kHviV1EnumVmSnapshots, F::Legacy, &Forward<kHviV1EnumVmSnapshots>},
    {u"HviV1DeleteSnapshot", kHviV1DeleteSnapshot, F::Legacy, &Forward<kHviV1DeleteSnapshot>},
    {u"HviV1EnumSnapshotDisks", kHviV1EnumSnapshotDisks, F::Legacy, &Forward<kHviV1EnumSnapshotDisks>},
    {u"HviV1EnumVmSnapshotDisksEx", kHviV1EnumVmSnapshotDisksEx, F::Legacy, &Forward<kHviV1EnumVmSnapshotDisksEx>},
    {u"HviV1AddDvdDiskDrive", kHviV1AddDvdDiskDrive, F::Legacy, &Forward<kHviV1AddDvdDiskDrive>},
    {u"HviV1AttachFloppyDiskToVm", kHviV1AttachFloppyDiskToVm, F::Legacy, &Forward<kHviV1AttachFloppyDiskToVm>},
    {u"HviV1AttachISODiskToVm", kHviV1AttachISODiskToVm, F::Legacy, &Forward<kHviV1AttachISODiskToVm>},
    {u"HviV1AttachVhd", kHviV1AttachVhd, F::Legacy, &Forward<kHviV1AttachVhd>},
    {u"HviV1DetachFloppyDiskFromVm", kHviV1DetachFloppyDiskFromVm, F::Legacy, &Forward<kHviV1DetachFloppyDiskFromVm>},
    {u"HviV1DetachISODiskFromVm", kHviV1DetachISODiskFromVm, F::Legacy, &Forward<kHviV1DetachISODiskFromVm>},
    {u"HviV1GetVhdInfo", kHviV1GetVhdInfo, F::Legacy, &Forward<kHviV1GetVhdInfo>},
    {u"HviV1GetVmUpperVhds", kHviV1GetVmUpperVhds, F::Legacy, &Forward<kHviV1GetVmUpperVhds>},
    {u"HviV1PopulateVmUpperVhdExtentsSafe", kHviV1PopulateVmUpperVhdExtentsSafe, F::Legacy,
     &Forward<kHviV1PopulateVmUpperVhdExtentsSafe>},
    {u"HviV1RemoveDisk", kHviV1RemoveDisk, F::Legacy, &Forward<kHviV1RemoveDisk>},
    {u"HviV1IsVmBusy", kHviV1IsVmBusy, F::Legacy, &Forward<kHviV1IsVmBusy>},
    {u"HviV1RenameSnapshot", kHviV1RenameSnapshot, F::Legacy, &Forward<kHviV1RenameSnapshot>},
    {u"HviEnumVmReferencePoints", kHviEnumVmReferencePoints, F::HostGuest, &Forward<kHviEnumVmReferencePoints>},
    {u"HviDeleteRefencePoint", kHviDeleteRefencePoint, F::HostGuest, &Forward<kHviDeleteRefencePoint>},
    {u"HviDeleteRefencePointAssociatedData", kHviDeleteRefencePointAssociatedData, F::HostGuest,
     &Forward<kHviDeleteRefencePointAssociatedData>},
    {u"HviCreateCollection", kHviCreateCollection, F::HostGuest, &Forward<kHviCreateCollection>},
    {u"HviFindVmCollection", kHviFindVmCollection, F::HostGuest, &Forward<kHviFindVmCollection>},
    {u"HviDestroyCollection", kHviDestroyCollection, F::HostGuest, &Forward<kHviDestroyCollection>},
    {u"HviAddMemberToCollectionByWmiPath", kHviAddMemberToCollectionByWmiPath, F::HostGuest,
     &Forward<kHviAddMemberToCollectionByWmiPath>},
    {u"HviAddMemberToCollectionByVmId", kHviAddMemberToCollectionByVmId, F::HostGuest,
     &Forward<kHviAddMemberToCollectionByVmId>},
    {u"HviRemoveMemberFromCollection", kHviRemoveMemberFromCollection, F::HostGuest,
     &Forward<kHviRemoveMemberFromCollection>},
    {u"HviRemoveMemberFromCollectionById", kHviRemoveMemberFromCollectionById, F::HostGuest,
     &Forward<kHviRemoveMemberFromCollectionById>},
    {u"HviGetCollectedCollectionsCache", kHviGetCollectedCollectionsCache, F::HostGuest,
     &Forward<kHviGetCollectedCollectionsCache>},
    {u"HviGetCollectedVirtualSystemsCache", kHviGetCollectedVirtualSystemsCache, F::HostGuest,
     &Forward<kHviGetCollectedVirtualSystemsCache>},
    {u"HviGetManagementCollectionCache", kHviGetManagementCollectionCache, F::HostGuest,
     &Forward<kHviGetManagementCollectionCache>},
    {u"HviGetVirtualSystemCollectionCache", kHviGetVirtualSystemCollectionCache, F::HostGuest,
     &Forward<kHviGetVirtualSystemCollectionCache>},
    {u"HviCreateCollectionRecoverySnapshot", kHviCreateCollectionRecoverySnapshot, F::HostGuest,
     &Forward<kHviCreateCollectionRecoverySnapshot>},
    {u"HviConvertCollectionRecoverySnapshotToReferencePoints", kHviConvertCollectionRecoverySnapshotToReferencePoints,
     F::HostGuest, &Forward<kHviConvertCollectionRecoverySnapshotToReferencePoints>},
    {u"HviGetSnapshotDiskIdForVhds", kHviGetSnapshotDiskIdForVhds, F::HostGuest,
     &Forward<kHviGetSnapshotDiskIdForVhds>},
    {u"HviCluEnumScaleOutServers", kHviCluEnumScaleOutServers, F::Cluster, &Forward<kHviCluEnumScaleOutServers>},
    {u"HviCluGetClusterVersionSafe", kHviCluGetClusterVersionSafe, F::Cluster, &Forward<kHviCluGetClusterVersionSafe>},
    {u"HviCluGetClusterName", kHviCluGetClusterName, F::Cluster, &Forward<kHviCluGetClusterName>},
    {u"HviCluGetNodes", kHviCluGetNodes, F::Cluster, &Forward<kHviCluGetNodes>},
    {u"HviCluGetScaleOutServer", kHviCluGetScaleOutServer, F::Cluster, &Forward<kHviCluGetScaleOutServer>},
    {u"HviCluIsConfigured", kHviCluIsConfigured, F::Cluster, &Forward<kHviCluIsConfigured>},
    {u"HviCluIsConfiguredSafe", kHviCluIsConfiguredSafe, F::Cluster, &Forward<kHviCluIsConfiguredSafe>},
    {u"HviCluGetClusterResourceNames", kHviCluGetClusterResourceNames, F::Cluster,
     &Forward<kHviCluGetClusterResourceNames>},
    {u"HviCluGetClusterResourceGrouNames", kHviCluGetClusterResourceGroupNames, F::Cluster,
     &Forward<kHviCluGetClusterResourceGroupNames>},
    {u"HviCluEnumAllClusterVms", kHviCluEnumAllClusterVms, F::Cluster, &Forward<kHviCluEnumAllClusterVms>},
    {u"HviCluEnumAllClusteredVMsEx", kHviCluEnumAllClusteredVMsEx, F::Cluster, &Forward<kHviCluEnumAllClusteredVMsEx>},
    {u"HviCluFindClusterVmName", kHviCluFindClusterVmName, F::Cluster, &Forward<kHviCluFindClusterVmName>},
    {u"HviCluGetClusterVmResourceNames", kHviCluGetClusterVmResourceNames, F::Cluster,
     &Forward<kHviCluGetClusterVmResourceNames>},
    {u"HviCluGetClusterVmOwnerByName", kHviCluGetClusterVmOwnerByName, F::Cluster,
     &Forward<kHviCluGetClusterVmOwnerByName>},
    {u"HviCluGetClusterVmOwnerById", kHviCluGetClusterVmOwnerById, F::Cluster, &Forward<kHviCluGetClusterVmOwnerById>},
    {u"HviCluIsClusterVmExists", kHviCluIsClusterVmExists, F::Cluster, &Forward<kHviCluIsClusterVmExists>},
    {u"HviCluMakeSureClusterVmConfigurationIsOnlime", kHviCluMakeSureClusterVmConfigurationIsOnlime, F::Cluster,
     &Forward<kHviCluMakeSureClusterVmConfigurationIsOnlime>},
    {u"HviCluMoveVmToNewNode", kHviCluMoveVmToNewNode, F::Cluster, &Forward<kHviCluMoveVmToNewNode>},
    {u"HviCluRegisterClusterVm", kHviCluRegisterClusterVm, F::Cluster, &Forward<kHviCluRegisterClusterVm>},
    {u"HviCluSafeUnregisterClusterVm", kHviCluSafeUnregisterClusterVm, F::Cluster,
     &Forward<kHviCluSafeUnregisterClusterVm>},
    {u"HviCluUnregisterClusterVm", kHviCluUnregisterClusterVm, F::Cluster, &Forward<kHviCluUnregisterClusterVm>},
    {u"HviCluGetCsvNames", kHviCluGetCsvNames, F::Cluster, &Forward<kHviCluGetCsvNames>},
    {u"HviCluGetCSVDiskScsiID", kHviCluGetCSVDiskScsiID, F::Cluster, &Forward<kHviCluGetCSVDiskScsiID>},
    {u"HviCluEnumAllClusterVolumes", kHviCluEnumAllClusterVolumes, F::Cluster, &Forward<kHviCluEnumAllClusterVolumes>},
    {u"HviCluIsVolumeInBackupState", kHviCluIsVolumeInBackupState, F::Cluster, &Forward<kHviCluIsVolumeInBackupState>},
    {u"HviCluMoveCVSToNewHost", kHviCluMoveCVSToNewHost, F::Cluster, &Forward<kHviCluMoveCVSToNewHost>},
    {u"HviCluTurnOffRedirectedAccess", kHviCluTurnOffRedirectedAccess, F::Cluster,
     &Forward<kHviCluTurnOffRedirectedAccess>},
    {u"HviCluTurnOnRedirectedAccess", kHviCluTurnOnRedirectedAccess, F::Cluster,
     &Forward<kHviCluTurnOnRedirectedAccess>},
    {u"HviCluDeleteSnapshot", kHviCluDeleteSnapshot, F::Cluster, &Forward<kHviCluDeleteSnapshot>},
    {u"HviWmiConfigBuildConfig", kHviWmiConfigBuildConfig, F::Vm, &Forward<kHviWmiConfigBuildConfig>},
    {u"HviGetConfigStoreRootPathSafe", kHviGetConfigStoreRootPathSafe, F::Cluster,
     &Forward<kHviGetConfigStoreRootPathSafe>},
    {u"SetFileIntegrityBit", kSetFileIntegrityBit, F::Vm, &Forward<kSetFileIntegrityBit>},
    {u"TryGetFileIntegrityBit", kTryGetFileIntegrityBit, F::Vm, &Forward<kTryGetFileIntegrityBit>},
    {u"GetComputerSystemName", kGetComputerSystemName, F::HostGuest, &Forward<kGetComputerSystemName>},
    {u"GetDiskScsiID", kGetDiskScsiID, F::HostGuest, &Forward<kGetDiskScsiID>},
    {u"GetLogicalProcessorsCount", kGetLogicalProcessorsCount, F::HostGuest, &Forward<kGetLogicalProcessorsCount>},
    {u"GetHostLogicalProcessorsMhz", kGetHostLogicalProcessorsMhz, F::HostGuest,
     &Forward<kGetHostLogicalProcessorsMhz>},
    {u"GetProcessorsFrequencies", kGetProcessorsFrequencies, F::HostGuest, &Forward<kGetProcessorsFrequencies>},
    {u"GetMemoryCount", kGetMemoryCount, F::HostGuest, &Forward<kGetMemoryCount>},
    {u"GetFreePhysicalMemory", kGetFreePhysicalMemory, F::HostGuest, &Forward<kGetFreePhysicalMemory>},
    {u"GetCoreCountOnProcessors", kGetCoreCountOnProcessors, F::HostGuest, &Forward<kGetCoreCountOnProcessors>},
    {u"EnumVssProviders", kEnumVssProviders, F::HostGuest, &Forward<kEnumVssProviders>},
    {u"GetOsFriendlyName", kGetOsFriendlyName, F::HostGuest, &Forward<kGetOsFriendlyName>},
    {u"EnumLocalVolumes", kEnumLocalVolumes, F::HostGuest, &Forward<kEnumLocalVolumes>},
    {u"FindLocalVolume", kFindLocalVolume, F::HostGuest, &Forward<kFindLocalVolume>},
    {u"GetDiskDriveByNumber", kGetDiskDriveByNumber, F::HostGuest, &Forward<kGetDiskDriveByNumber>},
    {u"GetDiskDriveByScsiId", kGetDiskDriveByScsiId, F::HostGuest, &Forward<kGetDiskDriveByScsiId>},
    {u"GetDomainName", kGetDomainName, F::HostGuest, &Forward<kGetDomainName>},
    {u"TryGetOsVersion", kTryGetOsVersion, F::HostGuest, &Forward<kTryGetOsVersion>},
    {u"GetLocalPathFromSmbPath", kGetLocalPathFromSmbPath, F::HostGuest, &Forward<kGetLocalPathFromSmbPath>},
    {u"FindFileShareInfo", kFindFileShareInfo, F::HostGuest, &Forward<kFindFileShareInfo>},
    {u"GetLocalFileShares", kGetLocalFileShares, F::HostGuest, &Forward<kGetLocalFileShares>},
    {u"GetClusteredFileShares", kGetClusteredFileShares, F::HostGuest, &Forward<kGetClusteredFileShares>},
    {u"GetVirtualNetworkAdapterConfigurationsByDeviceIds", kGetVirtualNetworkAdapterConfigurationsByDeviceIds,
     F::HostGuest, &Forward<kGetVirtualNetworkAdapterConfigurationsByDeviceIds>},
    {u"GetVirtualNetworkAdapterConfigurations", kGetVirtualNetworkAdapterConfigurations, F::HostGuest,
     &Forward<kGetVirtualNetworkAdapterConfigurations>},
};

}  // namespace

std::span<const SProxyProcedure> ProxyProcedures() { return kProcedures; }

void RegisterProxyProcedures(const method_slot_fn& slot) {
    for (const SProxyProcedure& procedure : kProcedures) slot(procedure.name) = procedure.handler;
}

}  // namespace wmiproxy
