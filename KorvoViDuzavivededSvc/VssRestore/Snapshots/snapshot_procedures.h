#pragma once
// The snapshot procedures of the invoke dispatcher and the process-wide
// registry of live snapshot operations, keyed by operation id.
//
//   wrap::CInvokeOutputArgsBuilder out;
//   impl::snapshots::BeginSnapshotCreationEx(in, out);   // "Response", "OperationId"
//   impl::snapshots::HvTerminateSnapshot(byId, out);      // kills the helper, drops the entry
//
// A found client is used outside the registry's lock; every caller that
// removes an entry holds its own reference until after the removal, so the
// end of the helper runs on the caller's thread, not under the registry lock.
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <windows.h>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/invoke/locker_job.h"
#include "KorvoViDuzavivededSvc/KeyedRegistry/keyed_registry.h"
#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_creator.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

namespace impl::snapshots {

using SnapshotOperationRegistry = util::CKeyedRegistry<CSnapshotCreator>;

// The operation id of the registered client with the snapshot id; none fails
// with "Snapshot with id '%1' was not found.". Entries removed during the walk are skipped.
GUID FindOperationIdBySnapshotId(const GUID& snapshotId);
bool IsKnownSnapshot(const GUID& snapshotId);

// An operation whose helper could not say whether it holds a lock, and why.
struct OperationLockFailure {
    GUID operationId{};
    GUID snapshotId{};
    std::string error;
};

// The jobs that hold the locks of operations not completed yet; operations
// removed meanwhile, and those whose helper has ended, are skipped. An
// operation whose helper fails (an error reply, no answer in time) is listed
// in `failed` and the others are still asked.
void CollectOperationLocks(wrap::locks::CLockerJobSet& jobs, std::vector<OperationLockFailure>& failed);

void BeginSnapshotCreationEx(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvGetAsyncOpStatus(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void BeginSnapshotImportEx(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvSnapshotImported(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvBeginCloseSnapshot(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvIsSnapshotClosed(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvTerminateSnapshot(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvGetSnapshotIDByOperationID(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvGetSnapshotInfo(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvGetVMFilesList(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvSetVmBackupStatus(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvConvertOffhostPaths(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

}  // namespace impl::snapshots

namespace hvprocs {

// The family's rows, all of the snapshot creator group.
std::span<const SLocalProcedure> SnapshotProcedures();

}  // namespace hvprocs
