#include "KorvoViDuzavivededSvc/dispatch/procedures.h"

#include "KorvoViDuzavivededSvc/ChangeTracking/Procedures/ctp_procedures.h"
#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_procedures.h"
#include "KorvoViDuzavivededSvc/hostprocs/hostprocs.h"
#include "KorvoViDuzavivededSvc/VssRestore/Restore/restore_procs.h"
#include "KorvoViDuzavivededSvc/shareprocs/shareprocs.h"
#include "KorvoViDuzavivededSvc/vssprocs/vssprocs.h"

const char16_t kWriterDocumentProcedure[] = u"HvCollectHvWriterDoc";

namespace {

using G = EProcedureGroup;

// A procedure gets its handler here when the handler is built into the program.
const SLocalProcedure kLocalProcedures[] = {
    {u"EnumLocks", G::Common, &hvprocs::EnumLocks},
    {u"GetLogFolder", G::Common, &hvprocs::GetLogFolder},
    {u"TestCompatible", G::Common, &hvprocs::TestCompatible},
    {u"HvEvtSyncQuery", G::Common, &hvprocs::HvEvtSyncQuery},
    {u"HvGetCurrentTimeUtc", G::Common, &hvprocs::HvGetCurrentTimeUtc},
    {u"HvGetVolumesByPaths", G::Common, nullptr},
    {u"HvIsAutoMountEnabled", G::Common, &hvprocs::HvIsAutoMountEnabled},
    {u"HvEnableAutoMount", G::Common, &hvprocs::HvEnableAutoMount},
    {u"HvCheckPolicySrvLogon", G::Common, &hvprocs::HvCheckPolicySrvLogon},
    {u"HvGetClusterCommonResources", G::Common, &hvprocs::HvGetClusterCommonResources},
    {u"DiskLatency.GetVolumeList", G::LatencyCollector, nullptr},
    {u"DiskLatency.GetVolumeLatency", G::LatencyCollector, nullptr},
    {u"DiskLatency.GetDiskList", G::LatencyCollector, nullptr},
    {u"DiskLatency.GetDiskLatency", G::LatencyCollector, nullptr},
    {u"LocalVolumeManager.Enumerate", G::LocalVolumeManager, nullptr},
    {u"LocalVolumeManager.FindByDevicePath", G::LocalVolumeManager, nullptr},
    {u"LocalVolumeManager.GetLogicalDrives", G::LocalVolumeManager, nullptr},
    {u"ClusterVolumeManager.IsClusterRolePresent", G::ClusterVolumeManager, nullptr},
    {u"ClusterVolumeManager.Enumerate", G::ClusterVolumeManager, nullptr},
    {u"ClusterVolumeManager.FindByDevicePath", G::ClusterVolumeManager, nullptr},
    {u"BeginSnapshotCreationEx", G::SnapshotCreator, &impl::snapshots::BeginSnapshotCreationEx},
    {u"HvGetAsyncOpStatus", G::SnapshotCreator, &impl::snapshots::HvGetAsyncOpStatus},
    {u"BeginSnapshotImportEx", G::SnapshotCreator, &impl::snapshots::BeginSnapshotImportEx},
    {u"HvSnapshotImported", G::SnapshotCreator, &impl::snapshots::HvSnapshotImported},
    {u"HvBeginCloseSnapshot", G::SnapshotCreator, &impl::snapshots::HvBeginCloseSnapshot},
    {u"HvIsSnapshotClosed", G::SnapshotCreator, &impl::snapshots::HvIsSnapshotClosed},
    {u"HvTerminateSnapshot", G::SnapshotCreator, &impl::snapshots::HvTerminateSnapshot},
    {u"HvGetSnapshotIDByOperationID", G::SnapshotCreator, &impl::snapshots::HvGetSnapshotIDByOperationID},
    {u"HvGetSnapshotInfo", G::SnapshotCreator, &impl::snapshots::HvGetSnapshotInfo},
    {u"HvGetVMFilesList", G::SnapshotCreator, &impl::snapshots::HvGetVMFilesList},
    {u"HvSetVmBackupStatus", G::SnapshotCreator, &impl::snapshots::HvSetVmBackupStatus},
    {u"HvConvertOffhostPaths", G::SnapshotCreator, &impl::snapshots::HvConvertOffhostPaths},
    {u"HvEnumSupportedVolumeProviders", G::SnapshotCreator, &hvprocs::HvEnumSupportedVolumeProviders},
    {u"HvVssGetNormalizedRootPath", G::SnapshotCreator, &hvprocs::HvVssGetNormalizedRootPath},
    {u"HvIsSmbV3CompatibleShare", G::SnapshotCreator, &hvprocs::HvIsSmbV3CompatibleShare},
    {u"HvCtpGetDriverVersion", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpGetDriverVersion")},
    {u"HvCtpGetCTStorePath", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpGetCTStorePath")},
    {u"HvCtpSetCTStorePath", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpSetCTStorePath")},
    {u"HvCtpAddFile", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpAddFile")},
    {u"HvCtpGetFileID", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpGetFileID")},
    {u"HvCtpRemoveFile", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpRemoveFile")},
    {u"HvCtpGetFileName", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpGetFileName")},
    {u"HvCtpGetFileIndex", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpGetFileIndex")},
    {u"HvCtpFindFileTrackingInfo", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpFindFileTrackingInfo")},
    {u"HvCtpSetFileIndex", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpSetFileIndex")},
    {u"HvCtpSetVmNotes", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpSetVmNotes")},
    {u"HvCtpClearVmNotes", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpClearVmNotes")},
    {u"HvCtpRemoveVmFolder", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpRemoveVmFolder")},
    {u"HvCtpGetFileStandardInfo", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpGetFileStandardInfo")},
    {u"HvCtpFlushChanges", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpFlushChanges")},
    {u"HvCtpGetFileCache", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpGetFileCache")},
    {u"HvCtpSetFileCache", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpSetFileCache")},
    {u"HvCtpEnumTrackedVms", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpEnumTrackedVms")},
    {u"HvCtpDriverEnable", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpDriverEnable")},
    {u"HvCtpDriverDisable", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpDriverDisable")},
    {u"HvCtpPrepareForJob", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpPrepareForJob")},
    {u"HvCtpGetCtpDriverState", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpGetCtpDriverState")},
    {u"HvCtpStartCleanup", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpStartCleanup")},
    {u"HvCtpGetCleanupState", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpGetCleanupState")},
    {u"HvCtpUpdateFileOffset", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpUpdateFileOffset")},
    {u"HvCtpRemoveFileEx", G::ChangeTracking, hv::ctp::FindProcedure(u"HvCtpRemoveFileEx")},
    {u"UpdateVhdCtkMatrixLoadBegin", G::ChangeTracking, hv::ctp::FindProcedure(u"UpdateVhdCtkMatrixLoadBegin")},
    {u"UpdateVhdCtkMatrixLoadPage", G::ChangeTracking, hv::ctp::FindProcedure(u"UpdateVhdCtkMatrixLoadPage")},
    {u"UpdateVhdCtkMatrixLoadEnd", G::ChangeTracking, hv::ctp::FindProcedure(u"UpdateVhdCtkMatrixLoadEnd")},
    {u"HvRestoreCreateSession", G::RestoreSession, &hvprocs::HvRestoreCreateSession},
    {u"HvRestoreImportConfig", G::RestoreSession, &hvprocs::HvRestoreImportConfig},
    {u"HvRestorePreRestoreEx", G::RestoreSession, &hvprocs::HvRestorePreRestoreEx},
    {u"HvRestoreSetRestoreStatus", G::RestoreSession, &hvprocs::HvRestoreSetRestoreStatus},
    {u"HvRestorePostRestore", G::RestoreSession, &hvprocs::HvRestorePostRestore},
    {u"HvRestoreCloseSession", G::RestoreSession, &hvprocs::HvRestoreCloseSession},
    {u"HvIsVSPBalanceIOEnabled", G::RestoreSession, &hvprocs::HvIsVSPBalanceIOEnabled},
    {u"HvWmiCreateDynamicDisk", G::WmiProxy, nullptr},
    {u"HvWmiCreateFixedDisk", G::WmiProxy, nullptr},
    {u"HvWmiGetVirtualHardDiskInfo", G::WmiProxy, nullptr},
    {u"HvWmiV2GetVirtualHardSettingData", G::WmiProxy, nullptr},
    {u"HvWmiV2GetVirtualHardDiskState", G::WmiProxy, nullptr},
};

}  // namespace

std::span<const SLocalProcedure> LocalProcedures() { return kLocalProcedures; }

HvBinaryHandler WriterDocumentHandler() { return &hvprocs::HvCollectHvWriterDoc; }
