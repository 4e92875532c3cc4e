#pragma once
// The managers of the service host's two older RPC interfaces: a fixed
// interface of 42 procedures and a generic one whose first two procedures hand
// a named procedure to the legacy dispatcher. Nothing registers either
// interface or listens for their calls; the managers are plain functions that
// answer as the interfaces define, with the caller of the "current RPC call"
// on the calling thread.
//
//   WCHAR* id = nullptr;
//   const wrap::RpcCallResult r = korvorpc::HvGetClusterResourceId(nullptr, u"Virtual Machine Alpha", &id);
//   if (r.succeeded) { ... std::free(id); } else { ... std::free(r.errorText); }
//
// No manager throws: a failure is the result's error text (the exception's
// what() text), logged first. Texts and records handed out are malloc'd and
// freed by the caller with free(), each text of a record on its own.
#include <authz.h>
#include <windows.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/invoke/invoke_dispatcher.h"

class CHvInvokeDispatcher;

namespace korvorpc {

// The identities of the two interfaces (version 1.0 both).
inline constexpr char kFixedInterfaceId[] = "844d6366-6a97-4eb5-8345-b88e8276c20d";
inline constexpr char kInvokeInterfaceId[] = "d1c2c07a-d989-48cc-a423-b73ecd518d40";
inline constexpr unsigned kInterfaceVersionMajor = 1;
inline constexpr unsigned kInterfaceVersionMinor = 0;

using Result = wrap::RpcCallResult;
using Binding = RPC_BINDING_HANDLE;

// ---- records of the fixed interface ----

struct SRpcAsyncStatus {
    BYTE isCompleted;
    BYTE isSucceeded;
    WCHAR* errorText;
};
struct SRpcSnapshotInfo {
    WCHAR* first;
    WCHAR* second;
    WCHAR* third;
};
struct SRpcPathPair {
    WCHAR* first;
    WCHAR* second;
};
struct SRpcDriverVersion {
    short major;
    short minor;
};
struct SRpcTrackedFileRequest {
    WCHAR* path;
    LONG first;
    LONG second;
};
struct SRpcFileIndex {
    GUID volume;
    short index;
};
struct SRpcFileId {
    LONG id;
    SRpcFileIndex index;
};
struct SRpcFileStandardInfo {
    SRpcFileIndex index;
    LONG first;
    LONG second;
    WCHAR* text;
};
struct SRpcFileCache {
    LONGLONG first;
    LONGLONG second;
};
struct SRpcClusteredVolume {
    WCHAR* name;
    BYTE flag;
};
struct SRpcClusteredVolumeList {
    LONG count;
    SRpcClusteredVolume* volumes;
};
struct SRpcProvider {
    GUID providerId;
    WCHAR* name;
    LONG providerType;
    WCHAR* version;
    GUID versionId;
};
struct SRpcProviderList {
    LONG count;
    SRpcProvider* providers;
};
struct SRpcVolumeProviderRequest {
    WCHAR* mountPoint;
    GUID providerId;
};

// ---- the fixed interface, in procedure order ----

// 0: only the caller check.
Result HvCheckRpcAccess(Binding binding);
// 1 to 10, 19 to 33, 38 to 41 answer, after the caller check,
// "Method <procedure>::Any method is not implemented.".
Result HvGetAsyncOpStatus(Binding binding, GUID operation, SRpcAsyncStatus** status);
Result HvGetSnapshotInfo(Binding binding, GUID snapshot, SRpcSnapshotInfo** info);
Result HvGetVMFilesList(Binding binding, GUID snapshot, const WCHAR* vm, WCHAR** files);
Result HvSetVmBackupStatus(Binding binding, GUID snapshot, const WCHAR* vm, BYTE succeeded);
Result HvBeginSnapshotCreation(Binding binding, const WCHAR* request, GUID* operation);
Result HvGetSnapshotIDByOperationID(Binding binding, GUID operation, GUID* snapshot);
Result HvCloseSnapshot(Binding binding, GUID snapshot);
Result HvBeginSnapshortImport(Binding binding, SRpcPathPair paths, GUID* operation);
Result HvConvertOffhostPaths(Binding binding, GUID snapshot, const WCHAR* paths, WCHAR** converted);
Result HvReleaseOperationID(Binding binding, GUID operation);
// 11 to 18 answer, without a caller check,
// "Method RPC ViDuzaviveded::<procedure> is not implemented.".
Result HvCreateRestoreSession(Binding binding, GUID* session);
Result HvImportConfig(Binding binding, GUID session, const WCHAR* first, const WCHAR* second);
Result HvPreRestore(Binding binding, GUID session, const WCHAR* first, const WCHAR* second, const WCHAR* third);
Result HvPreRestoreEx(Binding binding, GUID session, const WCHAR* restoreXml);
Result HvGetRestorePathsXml(Binding binding, GUID session, WCHAR** paths);
Result HvSetRestoreStatus(Binding binding, GUID session, LONG status);
// 17: the status call without a status; its error names "HvSetRestoreStatus".
Result HvResetRestoreStatus(Binding binding, GUID session);
Result HvCloseRestoreSession(Binding binding, GUID session);
Result HvCtpInit(Binding binding);
Result HvCtpDone(Binding binding);
Result HvCtpGetDriverVersion(Binding binding, SRpcDriverVersion* version);
Result HvCtpGetCTStorePath(Binding binding, WCHAR** path);
Result HvCtpSetCTStorePath(Binding binding, const WCHAR* path);
Result HvCtpAddFile(Binding binding, const SRpcTrackedFileRequest* request, SRpcFileId* id);
Result HvCtpGetFileID(Binding binding, const WCHAR* path, LONG* id);
Result HvCtpRemoveFile(Binding binding, LONG id, LONG flags);
Result HvCtpGetFileName(Binding binding, LONG id, WCHAR** path);
Result HvCtpGetFileIndex(Binding binding, LONG id, SRpcFileIndex* index);
Result HvCtpSetFileIndex(Binding binding, LONG id, const SRpcFileIndex* index);
Result HvCtpGetFileStandardInfoOrFlushChanges(Binding binding, LONG id, SRpcFileStandardInfo** info);
// 31: the flushing form of 30; its error names "HvCtpGetFileStandardInfoOrFlushChanges".
Result HvCtpFlushFileChanges(Binding binding, LONG id, SRpcFileStandardInfo** info);
Result HvCtpGetFileCache(Binding binding, LONG id, SRpcFileCache** cache);
Result HvCtpSetFileCache(Binding binding, LONG id, const SRpcFileCache* cache);
// 34: always fails, "... is not implemented." with the trace entry "Failed to
// enumerate cluster shared volumes."; null `volumes`: "Bad ppRetVal argument".
Result HvEnumClusteredVolumes(Binding binding, SRpcClusteredVolumeList** volumes);
// 35: the identifier of the cluster resource of that name, malloc'd; null
// `id`: "Bad ppClusterResId argument".
Result HvGetClusterResourceId(Binding binding, const WCHAR* resourceName, WCHAR** id);
// 36: makes the virtual machine resource of that name reload its configuration.
Result HvRefreshVmClusterConfiguration(Binding binding, const WCHAR* resourceName);
// 37: the installed VSS providers, malloc'd; null `providers`: "Bad ppRetVal argument".
Result HvEnumVssProviders(Binding binding, SRpcProviderList** providers);
Result HvVssIsVolumesSupported(Binding binding, LONG count, const SRpcVolumeProviderRequest* requests, WCHAR** matrix);
Result HvVssCollectWriterDoc(Binding binding, WCHAR** document);
Result HvBeginSnapshotCreationEx(Binding binding, const WCHAR* first, const WCHAR* second, const WCHAR* third,
                                 GUID* operation);
Result HvBeginSnapshortImportEx(Binding binding, SRpcPathPair paths, const WCHAR* first, const WCHAR* second,
                                GUID* operation);

// Frees a list of HvEnumVssProviders with its texts; null does nothing.
void FreeProviderList(SRpcProviderList* providers) noexcept;

// ---- the generic interface ----

// 0 and 1: wrap::DispatchRpc and wrap::DispatchRpcWithBinary on the legacy
// dispatcher; a failure is logged on "rpc" with "RPC: DoRpc function call
// failed." (or "RPC: DoRpcWithBinary function call failed.").
Result DoRpc(Binding binding, const WCHAR* name, const WCHAR* input, WCHAR** output);
Result DoRpcWithBinary(Binding binding, const WCHAR* name, const WCHAR* input, LONG inputSize, const BYTE* inputData,
                       WCHAR** output, LONG* outputSize, BYTE** outputData);
// 2: success at once; the text is not read, the caller not checked, nothing logged.
Result DoRpcNoOp(Binding binding, const WCHAR* text);

// The dispatcher of the generic interface: one for the process, made on first
// use with the procedures of the role flags at that moment, apart from the
// command server's.
CHvInvokeDispatcher& GetLegacyRpcDispatcher();

}  // namespace korvorpc

// ---- what the real-work managers use ----

// One installed VSS provider as VSS describes it.
struct SKorvoVssProvider {
    GUID providerId{};
    std::u16string name;
    LONG providerType = 0;
    std::u16string version;
    GUID versionId{};
};

// The installed VSS providers.
class CKorvoVssProvidersInfo {
public:
    void Add(SKorvoVssProvider provider) { providers_.push_back(std::move(provider)); }
    const std::vector<SKorvoVssProvider>& Providers() const { return providers_; }
    // The malloc'd list of an RPC reply (FreeProviderList frees it); throws
    // std::bad_alloc when memory runs out, freeing what it made.
    korvorpc::SRpcProviderList* ToRpcStruct() const;

private:
    std::vector<SKorvoVssProvider> providers_;
};

// Asks VSS for the providers of every context, under the scope trace "[RPC]
// Enumerating VSS providers on local host"; failures gain the trace entry
// "Failed to enumerate installed VSS providers.".
boost::shared_ptr<CKorvoVssProvidersInfo> EnumerateVssProviders();

// The clustered volumes of an RPC reply: not built by this program, so its
// construction throws exc::CNotImplExc.
class CKorvoClusterVolumesInfo {
public:
    CKorvoClusterVolumesInfo();
};
