#include "KorvoViDuzavivededSvc/LegacyRpc/legacy_rpc.h"

#include <vsbackup.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <boost/make_shared.hpp>

#include "Basekit/exc/special_exc.h"
#include "Basekit/invoke/com_scope.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/process/cluster_control.h"
#include "Basekit/win/security/rpc_caller.h"
#include "KorvoViDuzavivededSvc/VssRestore/Vss/vss_utils.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"

namespace {

using korvorpc::Result;

constexpr char kServiceClass[] = "RPC ViDuzaviveded";
constexpr char kAnyMethod[] = "Any method";

Result Success() { return Result{1, nullptr}; }

// Runs a manager's body: its failure becomes the result, logged on "hvl".
template <class F>
Result Guarded(F&& body) noexcept {
    try {
        body();
        return Success();
    } catch (const std::exception& e) {
        logging::hvl_section().error(e);
        return wrap::MakeRpcError(e);
    }
}

// A procedure of the fixed interface that this program does not carry out.
Result AnyMethod(const char* procedure) {
    return Guarded([&] {
        win::rpc::CheckCallerIsAdmin();
        throw exc::CNotImplExc(procedure, kAnyMethod);
    });
}

// A restore procedure of the fixed interface: not carried out, for any caller.
Result RestoreMethod(const char* procedure) {
    return Guarded([&] { throw exc::CNotImplExc(kServiceClass, procedure); });
}

// A malloc'd copy of a text; std::bad_alloc when memory runs out.
WCHAR* MallocText(const std::u16string& text) {
    auto* copy = static_cast<WCHAR*>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return copy;
}

// A resource name of a call; the interface lets a client pass none.
std::u16string ResourceName(const WCHAR* name) {
    if (!name) throw exc::runtime_exc_t("Resource name is not specified.");
    return name;
}

// The failure line of a generic procedure, for a failed result too.
void LogInvokeFailure(const char* line, const Result& result) {
    if (result.succeeded) return;
    const exc::runtime_exc_t e(result.errorText ? util::WideToUtf8NoThrow(result.errorText) : std::string());
    logging::rpc_section().error(line, e);
}

}  // namespace

// ---- the fixed interface ----

namespace korvorpc {

Result HvCheckRpcAccess(Binding) {
    return Guarded([] { win::rpc::CheckCallerIsAdmin(); });
}
Result HvGetAsyncOpStatus(Binding, GUID, SRpcAsyncStatus**) { return AnyMethod("HvGetAsyncOpStatus"); }
Result HvGetSnapshotInfo(Binding, GUID, SRpcSnapshotInfo**) { return AnyMethod("HvGetSnapshotInfo"); }
Result HvGetVMFilesList(Binding, GUID, const WCHAR*, WCHAR**) { return AnyMethod("HvGetVMFilesList"); }
Result HvSetVmBackupStatus(Binding, GUID, const WCHAR*, BYTE) { return AnyMethod("HvSetVmBackupStatus"); }
Result HvBeginSnapshotCreation(Binding, const WCHAR*, GUID*) { return AnyMethod("HvBeginSnapshotCreation"); }
Result HvGetSnapshotIDByOperationID(Binding, GUID, GUID*) { return AnyMethod("HvGetSnapshotIDByOperationID"); }
Result HvCloseSnapshot(Binding, GUID) { return AnyMethod("HvCloseSnapshot"); }
Result HvBeginSnapshortImport(Binding, SRpcPathPair, GUID*) { return AnyMethod("HvBeginSnapshortImport"); }
Result HvConvertOffhostPaths(Binding, GUID, const WCHAR*, WCHAR**) { return AnyMethod("HvConvertOffhostPaths"); }
Result HvReleaseOperationID(Binding, GUID) { return AnyMethod("HvReleaseOperationID"); }
Result HvCreateRestoreSession(Binding, GUID*) { return RestoreMethod("HvCreateRestoreSession"); }
Result HvImportConfig(Binding, GUID, const WCHAR*, const WCHAR*) { return RestoreMethod("HvImportConfig"); }
Result HvPreRestore(Binding, GUID, const WCHAR*, const WCHAR*, const WCHAR*) { return RestoreMethod("HvPreRestore"); }
Result HvPreRestoreEx(Binding, GUID, const WCHAR*) { return RestoreMethod("HvPreRestoreEx"); }
Result HvGetRestorePathsXml(Binding, GUID, WCHAR**) { return RestoreMethod("HvGetRestorePathsXml"); }
Result HvSetRestoreStatus(Binding, GUID, LONG) { return RestoreMethod("HvSetRestoreStatus"); }
Result HvResetRestoreStatus(Binding, GUID) { return RestoreMethod("HvSetRestoreStatus"); }
Result HvCloseRestoreSession(Binding, GUID) { return RestoreMethod("HvCloseRestoreSession"); }
Result HvCtpInit(Binding) { return AnyMethod("HvCtpInit"); }
Result HvCtpDone(Binding) { return AnyMethod("HvCtpDone"); }
Result HvCtpGetDriverVersion(Binding, SRpcDriverVersion*) { return AnyMethod("HvCtpGetDriverVersion"); }
Result HvCtpGetCTStorePath(Binding, WCHAR**) { return AnyMethod("HvCtpGetCTStorePath"); }
Result HvCtpSetCTStorePath(Binding, const WCHAR*) { return AnyMethod("HvCtpSetCTStorePath"); }
Result HvCtpAddFile(Binding, const SRpcTrackedFileRequest*, SRpcFileId*) { return AnyMethod("HvCtpAddFile"); }
Result HvCtpGetFileID(Binding, const WCHAR*, LONG*) { return AnyMethod("HvCtpGetFileID"); }
Result HvCtpRemoveFile(Binding, LONG, LONG) { return AnyMethod("HvCtpRemoveFile"); }
Result HvCtpGetFileName(Binding, LONG, WCHAR**) { return AnyMethod("HvCtpGetFileName"); }
Result HvCtpGetFileIndex(Binding, LONG, SRpcFileIndex*) { return AnyMethod("HvCtpGetFileIndex"); }
Result HvCtpSetFileIndex(Binding, LONG, const SRpcFileIndex*) { return AnyMethod("HvCtpSetFileIndex"); }
Result HvCtpGetFileStandardInfoOrFlushChanges(Binding, LONG, SRpcFileStandardInfo**) {
    return AnyMethod("HvCtpGetFileStandardInfoOrFlushChanges");
}
Result HvCtpFlushFileChanges(Binding, LONG, SRpcFileStandardInfo**) {
    return AnyMethod("HvCtpGetFileStandardInfoOrFlushChanges");
}
Result HvCtpGetFileCache(Binding, LONG, SRpcFileCache**) { return AnyMethod("HvCtpGetFileCache"); }
Result HvCtpSetFileCache(Binding, LONG, const SRpcFileCache*) { return AnyMethod("HvCtpSetFileCache"); }

Result HvEnumClusteredVolumes(Binding, SRpcClusteredVolumeList** volumes) {
    return Guarded([&] {
        win::rpc::CheckCallerIsAdmin();
        if (!volumes) throw exc::runtime_exc_t("Bad ppRetVal argument");
        try {
            auto& log = logging::hvl_section();
            log.info("");
            logging::trace_t trace(log, "Enumerating clustered volumes on local host");
            const CKorvoClusterVolumesInfo list;
            trace.ok();
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to enumerate cluster shared volumes.", e);
        }
    });
}

Result HvGetClusterResourceId(Binding, const WCHAR* resourceName, WCHAR** id) {
    return Guarded([&] {
        win::rpc::CheckCallerIsAdmin();
        if (!id) throw exc::runtime_exc_t("Bad ppClusterResId argument");
        *id = MallocText(win::cluster::GetResourceId(ResourceName(resourceName)));
    });
}

Result HvRefreshVmClusterConfiguration(Binding, const WCHAR* resourceName) {
    return Guarded([&] {
        win::rpc::CheckCallerIsAdmin();
        win::cluster::RefreshVmConfiguration(ResourceName(resourceName));
    });
}

Result HvEnumVssProviders(Binding, SRpcProviderList** providers) {
    return Guarded([&] {
        win::rpc::CheckCallerIsAdmin();
        if (!providers) throw exc::runtime_exc_t("Bad ppRetVal argument");
        *providers = EnumerateVssProviders()->ToRpcStruct();
    });
}

Result HvVssIsVolumesSupported(Binding, LONG, const SRpcVolumeProviderRequest*, WCHAR**) {
    return AnyMethod("HvVssIsVolumesSupported");
}
Result HvVssCollectWriterDoc(Binding, WCHAR**) { return AnyMethod("HvVssCollectWriterDoc"); }
Result HvBeginSnapshotCreationEx(Binding, const WCHAR*, const WCHAR*, const WCHAR*, GUID*) {
    return AnyMethod("HvBeginSnapshotCreationEx");
}
Result HvBeginSnapshortImportEx(Binding, SRpcPathPair, const WCHAR*, const WCHAR*, GUID*) {
    return AnyMethod("HvBeginSnapshortImportEx");
}

void FreeProviderList(SRpcProviderList* providers) noexcept {
    if (!providers) return;
    for (LONG i = 0; providers->providers && i < providers->count; ++i) {
        std::free(providers->providers[i].name);
        std::free(providers->providers[i].version);
    }
    std::free(providers->providers);
    std::free(providers);
}

// ---- the generic interface ----

CHvInvokeDispatcher& GetLegacyRpcDispatcher() {
    static CHvInvokeDispatcher dispatcher;
    return dispatcher;
}

Result DoRpc(Binding, const WCHAR* name, const WCHAR* input, WCHAR** output) {
    constexpr char kFailed[] = "RPC: DoRpc function call failed.";
    try {
        const Result result = wrap::DispatchRpc(GetLegacyRpcDispatcher(), name, input, output);
        LogInvokeFailure(kFailed, result);
        return result;
    } catch (const std::exception& e) {
        logging::rpc_section().error(kFailed, e);
        return wrap::MakeRpcError(e);
    }
}

Result DoRpcWithBinary(Binding, const WCHAR* name, const WCHAR* input, LONG inputSize, const BYTE* inputData,
                       WCHAR** output, LONG* outputSize, BYTE** outputData) {
    constexpr char kFailed[] = "RPC: DoRpcWithBinary function call failed.";
    try {
        // A negative count would read far past the client's bytes.
        if (inputSize < 0) throw exc::runtime_exc_t("Bad input data size: [%1].", std::to_string(inputSize));
        if (!outputSize) throw exc::runtime_exc_t("Bad output data size argument");
        DWORD size = 0;
        const Result result = wrap::DispatchRpcWithBinary(
            GetLegacyRpcDispatcher(), name, input, static_cast<DWORD>(inputSize), inputData, output, &size, outputData);
        if (result.succeeded) *outputSize = static_cast<LONG>(size);
        LogInvokeFailure(kFailed, result);
        return result;
    } catch (const std::exception& e) {
        logging::rpc_section().error(kFailed, e);
        return wrap::MakeRpcError(e);
    }
}

Result DoRpcNoOp(Binding, const WCHAR*) { return Success(); }

}  // namespace korvorpc

// ---- what the real-work managers use ----

korvorpc::SRpcProviderList* CKorvoVssProvidersInfo::ToRpcStruct() const {
    auto* list = static_cast<korvorpc::SRpcProviderList*>(std::calloc(1, sizeof(korvorpc::SRpcProviderList)));
    if (!list) throw std::bad_alloc();
    try {
        if (!providers_.empty()) {
            list->providers = static_cast<korvorpc::SRpcProvider*>(
                std::calloc(providers_.size(), sizeof(korvorpc::SRpcProvider)));
            if (!list->providers) throw std::bad_alloc();
        }
        for (const SKorvoVssProvider& p : providers_) {
            korvorpc::SRpcProvider& record = list->providers[list->count];
            record.providerId = p.providerId;
            record.providerType = p.providerType;
            record.versionId = p.versionId;
            ++list->count;  // counted now, so that a failure below frees what the record holds
            record.name = MallocText(p.name);
            record.version = MallocText(p.version);
        }
    } catch (...) {
        korvorpc::FreeProviderList(list);
        throw;
    }
    return list;
}

boost::shared_ptr<CKorvoVssProvidersInfo> EnumerateVssProviders() {
    auto& log = logging::hvl_section();
    log.info("");
    try {
        logging::trace_t trace(log, "[RPC] Enumerating VSS providers on local host");
        auto info = boost::make_shared<CKorvoVssProvidersInfo>();
        {
            const wrap::CComScope com;
            VSSUtils::BackupComponents components = VSSUtils::CreateBackupComponents(std::u16string());
            if (const HRESULT hr = components->SetContext(VSS_CTX_ALL); FAILED(hr))
                throw impl::vss::vss_exc_t(hr, "Failed to set VSS context to [%1]", "-1");
            ATL::CComPtr<IVssEnumObject> objects;
            if (const HRESULT hr = components->Query(GUID{}, VSS_OBJECT_NONE, VSS_OBJECT_PROVIDER, &objects);
                FAILED(hr))
                throw exc::com_exc_t(hr, "Failed to query list of VSS providers.");
            for (;;) {
                VSS_OBJECT_PROP prop{};
                ULONG fetched = 0;
                const HRESULT hr = objects->Next(1, &prop, &fetched);
                if (FAILED(hr)) throw exc::com_exc_t(hr, "Failed to enumerate VSS providers.");
                if (fetched == 0) break;
                const VSS_PROVIDER_PROP& p = prop.Obj.Prov;
                SKorvoVssProvider provider;
                provider.providerId = p.m_ProviderId;
                provider.providerType = static_cast<LONG>(p.m_eProviderType);
                provider.versionId = p.m_ProviderVersionId;
                try {
                    provider.name = p.m_pwszProviderName ? p.m_pwszProviderName : u"";
                    provider.version = p.m_pwszProviderVersion ? p.m_pwszProviderVersion : u"";
                    info->Add(std::move(provider));
                } catch (...) {
                    CoTaskMemFree(p.m_pwszProviderName);
                    CoTaskMemFree(p.m_pwszProviderVersion);
                    throw;
                }
                CoTaskMemFree(p.m_pwszProviderName);
                CoTaskMemFree(p.m_pwszProviderVersion);
            }
        }
        trace.ok("[RPC] Providers were enumerated.");
        return info;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to enumerate installed VSS providers.", e);
    }
}

CKorvoClusterVolumesInfo::CKorvoClusterVolumesInfo() {
    throw exc::CNotImplExc("CKorvoClusterVolumesInfo", "CKorvoClusterVolumesInfo()");
}
