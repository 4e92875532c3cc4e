#include "KorvoViDuzavivededSvc/VssRestore/Vss/vss_utils.h"

#include <atomic>
#include <cstring>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/paths/paths.h"

namespace impl::vss {

vss_exc_t::vss_exc_t(HRESULT hr) { add_message(GetVssErrorText(hr)); }

vss_exc_t::vss_exc_t(HRESULT hr, const std::string& message) {
    add_message(message);
    add_message(GetVssErrorText(hr));
}

vss_exc_t::vss_exc_t(HRESULT hr, const std::string& pattern, const std::string& a1) {
    add_message(util::FormatKeepError(pattern, a1));
    add_message(GetVssErrorText(hr));
}

vss_exc_t::vss_exc_t(HRESULT hr, const std::string& pattern, const std::string& a1, const std::string& a2) {
    add_message(util::FormatKeepError(pattern, a1, a2));
    add_message(GetVssErrorText(hr));
}

boost::shared_ptr<exc::exc_base_t> vss_exc_t::clone() const { return boost::make_shared<vss_exc_t>(*this); }

void vss_exc_t::rethrow() const { throw vss_exc_t(*this); }

std::string GetVssErrorText(HRESULT hr) {
    const std::string fallback = "Vss error: '" + util::Int32ToHexString(hr) + "'";
    HMODULE module = LoadLibraryW(u"vsstrace.dll");
    if (!module) {
        logging::hvl_section().error("Failed to load library 'vsstrace.dll'. '" +
                                     exc::get_win32_error_text(GetLastError()) + "' ");
        return fallback;
    }
    std::string text;
    LPSTR buffer = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, module,
                                   static_cast<DWORD>(hr), 1033, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    if (n == 0) {
        logging::hvl_section().error("Failed to get Vss error description. '" +
                                     exc::get_win32_error_text(GetLastError()) + "'");
        text = fallback;
    } else {
        text.assign(buffer, n);
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    }
    if (buffer) LocalFree(buffer);
    FreeLibrary(module);
    return text;
}

}  // namespace impl::vss

namespace VSSUtils {
namespace {

using impl::vss::vss_exc_t;

void RealPause(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::atomic<PauseFunction> g_pause{&RealPause};

void Pause(std::uint32_t milliseconds) { g_pause.load()(milliseconds); }

logging::log_section_t& Log() { return logging::hvl_section(); }

std::string Ansi(const std::u16string& text) { return util::WideToAnsiNoThrow(text); }

// The writer name of a BSTR for lines and messages.
std::string NameOf(BSTR name) { return name ? Ansi(std::u16string(name, SysStringLen(name))) : std::string("n/a"); }

const char* FailedStateName(VSS_WRITER_STATE state) {
    switch (state) {
        case VSS_WS_FAILED_AT_IDENTIFY: return "VSS_WS_FAILED_AT_IDENTIFY";
        case VSS_WS_FAILED_AT_PREPARE_BACKUP: return "VSS_WS_FAILED_AT_PREPARE_BACKUP";
        case VSS_WS_FAILED_AT_PREPARE_SNAPSHOT: return "VSS_WS_FAILED_AT_PREPARE_SNAPSHOT";
        case VSS_WS_FAILED_AT_FREEZE: return "VSS_WS_FAILED_AT_FREEZE";
        case VSS_WS_FAILED_AT_THAW: return "VSS_WS_FAILED_AT_THAW";
        case VSS_WS_FAILED_AT_POST_SNAPSHOT: return "VSS_WS_FAILED_AT_POST_SNAPSHOT";
        case VSS_WS_FAILED_AT_BACKUP_COMPLETE: return "VSS_WS_FAILED_AT_BACKUP_COMPLETE";
        case VSS_WS_FAILED_AT_PRE_RESTORE: return "VSS_WS_FAILED_AT_PRE_RESTORE";
        case VSS_WS_FAILED_AT_POST_RESTORE: return "VSS_WS_FAILED_AT_POST_RESTORE";
        case VSS_WS_FAILED_AT_BACKUPSHUTDOWN: return "VSS_WS_FAILED_AT_BACKUPSHUTDOWN";
        default: return nullptr;
    }
}

// A volume call into a buffer of 260 characters; the text up to its end.
std::u16string TextOf(const WCHAR* buffer) { return std::u16string(buffer); }

}  // namespace

// ---- metadata records and cache ----

SWriterMetaInfo::~SWriterMetaInfo() {
    if (writerName) SysFreeString(writerName);
}

bool GuidBytesLess::operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

CVssMetaCache::CVssMetaCache(bool continueAll, std::set<GUID, GuidBytesLess> wanted)
    : continueAll_(continueAll), wanted_(std::move(wanted)) {}

bool CVssMetaCache::Visit(ATL::CComPtr<IVssExamineWriterMetadata> metadata) {
    auto info = std::make_shared<SWriterMetaInfo>();
    const HRESULT hr = metadata->GetIdentity(&info->instanceId, &info->writerId, &info->writerName, &info->usage,
                                             &info->source);
    if (FAILED(hr)) {
        logging::log_error_and_exception(
            "Failed to retrieve properties of the VSS writer (using IVssExamineWriterMetadata).", vss_exc_t(hr));
    } else {
        seen_.push_back(info->writerId);
        if (auto it = wanted_.find(info->writerId); it != wanted_.end()) {
            info->metadata = metadata;
            found_.push_back(info);
            wanted_.erase(it);
        }
    }
    return continueAll_ || !wanted_.empty();
}

std::shared_ptr<SWriterMetaInfo> CVssMetaCache::GetWriterMetaInfo(const GUID& writerId) const {
    for (const auto& info : found_)
        if (info->writerId == writerId) return info;
    throw exc::runtime_exc_t("There is no metadata for writer '%1'.", util::GuidToString(writerId));
}

// ---- components ----

BackupComponents CreateBackupComponents(const std::u16string& backupDocument) {
    logging::trace_t trace(Log(), "Creating VSS backup object.");
    BackupComponents components;
    try {
        HRESULT hr = CreateVssBackupComponentsInternal(&components);
        if (FAILED(hr)) throw vss_exc_t(hr, "Failed to create VSS component.");
        if (backupDocument.empty()) {
            hr = components->InitializeForBackup(nullptr);
        } else {
            ATL::CComBSTR document(static_cast<int>(backupDocument.size()), backupDocument.data());
            hr = components->InitializeForBackup(document);
        }
        if (FAILED(hr)) throw vss_exc_t(hr, "Failed to initialize VSS component");
    } catch (const std::exception& e) {
        components.Release();
        exc::rethrow_with_message("Failed to create VSS backup object.", e);
    }
    trace.close();
    return components;
}

BackupComponents InitializeSnapshotSet() {
    try {
        return CreateBackupComponents(std::u16string());
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to initialize snapshot set.", e);
    }
}

void AbortBackupAndRelease(BackupComponents& components) noexcept {
    if (components) {
        const HRESULT hr = components->AbortBackup();
        if (FAILED(hr)) Log().error(exc::win_sys_exc_t("Failed to abort backup", static_cast<std::uint32_t>(hr)));
    }
    components.Release();
}

// ---- writers ----

void IterateWritersMetadata(BackupComponents components, IMetaDataVisitor& visitor, ITestCancelCallback* cancel) {
    logging::trace_fail_t trace(Log(), "Iterating through writers metadata collection");
    ATL::CComPtr<IVssAsync> async;
    HRESULT hr = components->GatherWriterMetadata(&async);
    if (FAILED(hr)) throw vss_exc_t(hr, "Failed to collect VSS writers metadata.");
    // A cancelled wait still walks what was gathered.
    (void)WaitForAsyncOperation(async, cancel, "Waiting for VSS metadata task.");
    UINT count = 0;
    hr = components->GetWriterMetadataCount(&count);
    if (FAILED(hr)) throw vss_exc_t(hr, "Failed to get number of items in VSS metadata collection.");
    for (UINT index = 0; index < count; ++index) {
        GUID instanceId{};
        ATL::CComPtr<IVssExamineWriterMetadata> metadata;
        hr = components->GetWriterMetadata(index, &instanceId, &metadata);
        if (FAILED(hr)) {
            Log().warning(util::Format("Failed to get specific writer metadata. Index: '%1'", index), vss_exc_t(hr));
            continue;
        }
        if (!visitor.Visit(metadata)) {
            Log().info("Breaking via visitor request");
            break;
        }
    }
    trace.ok();
}

namespace {

bool CheckWritersStatusInner(BackupComponents& components, ITestCancelCallback* cancel) {
    ATL::CComPtr<IVssAsync> async;
    HRESULT hr = components->GatherWriterStatus(&async);
    if (FAILED(hr)) throw vss_exc_t(hr, "Failed to collect writers status");
    if (!WaitForAsyncOperation(async, cancel)) return false;
    UINT count = 0;
    hr = components->GetWriterStatusCount(&count);
    if (FAILED(hr)) throw vss_exc_t(hr, "Failed to get number of writer statuses");
    for (UINT index = 0; index < count; ++index) {
        GUID instanceId{};
        GUID writerId{};
        ATL::CComBSTR name;
        VSS_WRITER_STATE state = VSS_WS_UNKNOWN;
        HRESULT failure = S_OK;
        hr = components->GetWriterStatus(index, &instanceId, &writerId, &name, &state, &failure);
        if (FAILED(hr))
            throw vss_exc_t(hr, "Failed to get status info for specific writer. Index=[%1]", std::to_string(index));
        const std::string writerName = NameOf(name.m_str);
        if (const char* stateName = FailedStateName(state)) {
            Log().error(util::Format("Writer '%1' is failed at '%2'. [%3], [%4]. ", writerName, stateName,
                                     static_cast<std::int32_t>(state), util::GuidToString(writerId)),
                        vss_exc_t(failure));
            throw vss_exc_t(failure < 0 ? failure : E_FAIL, "Writer '%1' is failed at '%2'.", writerName, stateName);
        }
        Log().info(util::Format("Writer '%1' is ok.", writerName));
    }
    return true;
}

}  // namespace

bool CheckWritersStatus(BackupComponents components, ITestCancelCallback* cancel) {
    logging::trace_t trace(Log(), "Checking writers status.");
    const bool result = CheckWritersStatusInner(components, cancel);
    Log().trace("Writers state check is succeeded.");
    trace.close();
    return result;
}

void EnableWriter(BackupComponents components, const GUID& classId, const std::string& writerName) {
    const std::string id = util::GuidToString(classId);
    try {
        logging::trace_t trace(Log(), util::Format("Enabling '%1'('%2') VSS writer .", writerName, id));
        const HRESULT hr = components->EnableWriterClasses(&classId, 1);
        if (FAILED(hr)) throw vss_exc_t(hr, "Failed to enable VSS writer '%1'.", id);
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to enable VSS writer '%1'.", id, e);
    }
}

// ---- asynchronous operations ----

bool WaitForAsyncOperation(ATL::CComPtr<IVssAsync> async, ITestCancelCallback* cancel, const std::string& text) {
    logging::trace_t trace(Log(), text);
    for (;;) {
        if (cancel && cancel->IsCancelled()) {
            const HRESULT hr = async->Cancel();
            Log().trace(util::Format("Operation cancelled. VSS cancel status: [%1]", util::Int32ToHexString(hr)));
            trace.close();
            return false;
        }
        HRESULT status = S_OK;
        const HRESULT hr = async->QueryStatus(&status, nullptr);
        if (hr != S_OK) throw vss_exc_t(hr, "Failed to query status of async operation");
        if (status == VSS_S_ASYNC_PENDING) {
            Pause(250);
            continue;
        }
        if (status == VSS_S_ASYNC_FINISHED) {
            trace.close();
            return true;
        }
        if (status == VSS_S_ASYNC_CANCELLED) {
            Log().trace("Operation cancelled by 3-rd party");
            trace.close();
            return false;
        }
        throw vss_exc_t(status, "Unknown status of async operation");
    }
}

bool WaitForAsyncOperation(ATL::CComPtr<IVssAsync> async, ITestCancelCallback* cancel) {
    return WaitForAsyncOperation(std::move(async), cancel, "Waiting for completition of VSS async operation");
}

// ---- volumes ----

bool IsVolumeSupported(BackupComponents components, const std::u16string& uniqueVolumeName, const GUID& providerId) {
    constexpr int kAttempts = 5;
    std::u16string volume = uniqueVolumeName;
    for (int attempt = 1;; ++attempt) {
        BOOL supported = FALSE;
        const HRESULT hr = components->IsVolumeSupported(providerId, volume.data(), &supported);
        if (FAILED(hr)) throw vss_exc_t(hr);
        if (supported == 0) return false;
        if (supported == 1 || supported == 0x01000000) return true;
        const std::string head = "Unexpected TRUE value received from provider '" + util::GuidToString(providerId) +
                                 "': 0x" + util::UInt32ToHex(static_cast<std::uint32_t>(supported));
        if (attempt == kAttempts) {
            Log().warning(head + ". Using this value as TRUE.");
            return true;
        }
        Log().warning(head + ". Retrying in 1 second...");
        Pause(1000);
    }
}

bool IsVolumeSupportedByProvider(BackupComponents components, const std::u16string& path, const GUID& providerId) {
    std::u16string uniqueName;
    if (ClusterIsPathOnSharedVolume(path.c_str())) {
        WCHAR mountPoint[MAX_PATH] = {};
        if (!ClusterGetVolumePathName(path.c_str(), mountPoint, MAX_PATH))
            throw exc::win_sys_exc_t("Failed to get CSV mount point. File name: [%1]", Ansi(path), GetLastError());
        WCHAR name[MAX_PATH] = {};
        if (!ClusterGetVolumeNameForVolumeMountPoint(mountPoint, name, MAX_PATH))
            throw exc::win_sys_exc_t("Failed to get CSV unique device name. File name: [%1], volume mount point: [%2]",
                                     Ansi(path), Ansi(TextOf(mountPoint)), GetLastError());
        uniqueName = TextOf(name);
    } else {
        uniqueName = GetUniqueVolumeName(path);
    }
    return IsVolumeSupported(std::move(components), uniqueName, providerId);
}

std::u16string GetUniqueVolumeName(const std::u16string& path) {
    WCHAR mountPoint[MAX_PATH] = {};
    if (!GetVolumePathNameW(path.c_str(), mountPoint, MAX_PATH))
        throw exc::win_sys_exc_t("Failed to get volume mount point. File name: [%1]", Ansi(path), GetLastError());
    WCHAR device[MAX_PATH] = {};
    if (!GetVolumeNameForVolumeMountPointW(mountPoint, device, MAX_PATH))
        throw exc::win_sys_exc_t("Failed to get volume device name. File name: [%1], volume mount point: [%2]",
                                 Ansi(path), Ansi(TextOf(mountPoint)), GetLastError());
    WCHAR unique[MAX_PATH] = {};
    if (!GetVolumeNameForVolumeMountPointW(device, unique, MAX_PATH))
        throw exc::win_sys_exc_t(
            "Failed to get volume unique device name. File name: [%1], volume mount point: [%2], volume device name: "
            "[%3]",
            Ansi(path), Ansi(TextOf(mountPoint)), Ansi(TextOf(device)), GetLastError());
    return TextOf(unique);
}

void GetSmbShareRootPath(BackupComponents components, const std::u16string& filePath, std::u16string& rootPath,
                         std::u16string& logicalPrefix) {
    ATL::CComPtr<IVssBackupComponentsEx4> extended;
    if (FAILED(components.QueryInterface(IID_IVssBackupComponentsEx4, &extended))) extended.Release();
    if (extended) {
        std::u16string writable = filePath;
        VSS_PWSZ root = nullptr;
        VSS_PWSZ prefix = nullptr;
        const HRESULT hr = extended->GetRootAndLogicalPrefixPaths(writable.data(), &root, &prefix, FALSE);
        if (FAILED(hr)) throw vss_exc_t(hr, "Failed to get SMB share root path. File name: '%1'.", Ansi(filePath));
        rootPath = root ? std::u16string(root) : std::u16string();
        logicalPrefix = prefix ? std::u16string(prefix) : std::u16string();
        CoTaskMemFree(root);
        CoTaskMemFree(prefix);
        return;
    }
    Log().error("Failed to get IVssBackupComponentsEx4 interface.");
    logicalPrefix.clear();
    if (filePath.size() >= 2 && filePath[0] == u'\\' && filePath[1] == u'\\') {
        const std::vector<std::u16string> parts = win::fs::SplitPathComponents(filePath);
        rootPath = parts.size() >= 2 ? u"\\\\" + parts[0] + u"\\" + parts[1] + u"\\" : filePath;
        Log().info(util::Format("Manually generate rootPath: %1", Ansi(rootPath)));
    } else {
        rootPath = filePath;
    }
}

void SetPause(PauseFunction pause) { g_pause.store(pause ? pause : &RealPause); }

}  // namespace VSSUtils
