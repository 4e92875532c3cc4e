#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_file_ops.h"

#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/RegistryDb/ctp_registry_db.h"

namespace impl::ctp {

namespace {

using Lock = boost::unique_lock<boost::recursive_mutex>;

logging::log_section_t& Log() { return logging::hvl_section(); }
std::string Ansi(const std::u16string& text) { return util::WideToAnsiNoThrow(text); }
std::string Id(std::uint32_t id) { return std::to_string(id); }

constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);

std::string IdFailure(const std::u16string& path) {
    return util::Format(
        "Failed to obtain CTP ID for the file [%1] (expected if the virtual disk is being backed up "
        "for the first time).",
        Ansi(path));
}

struct OwnerValues {
    std::u16string vmId, vmName, vmHostId, backupServerId, vmType;
};

OwnerValues ValuesOf(const CCtpFileOwnerInfo& owner) {
    return {util::GuidToWideString(owner.VmId), owner.VmName, util::GuidToWideString(owner.VmHostId),
            util::GuidToWideString(owner.BackupServerId), util::Utf8ToWide(std::to_string(owner.FileType))};
}

owner_ptr OwnerOf(const OwnerValues& v) {
    auto owner = boost::make_shared<CCtpFileOwnerInfo>();
    owner->VmName = v.vmName;
    util::StringToGuid(v.vmId, owner->VmId);
    util::StringToGuid(v.vmHostId, owner->VmHostId);
    util::StringToGuid(v.backupServerId, owner->BackupServerId);
    owner->FileType = util::ParseInt32(util::WideToAnsi(v.vmType));
    return owner;
}

// Stores the owner where the file's location says: the registry for a cluster disk, else the driver.
void StoreOwner(std::uint32_t fileId, const std::u16string& path, const owner_ptr& owner) {
    if (driver::IsOnClusterDisk(path)) {
        Log().info(util::Format("File '%1' is located on cluster disk.", Ansi(path)));
        UpdateOwnerInRegistry(path, owner);
    } else if (fileId == FCT_OFFLINE_ID) {
        // An offline file has no id the driver could keep properties under.
        Log().info(util::Format("File '%1' is offline: its owner is stored when it has an id.", Ansi(path)));
    } else {
        UpdateOwnerInDriver(fileId, owner);
    }
}

}  // namespace

boost::recursive_mutex& CtpLock() {
    static boost::recursive_mutex* lock = new boost::recursive_mutex;  // lives until process exit
    return *lock;
}

CtpAddFileResult CtpAddFile(boost::recursive_mutex& lock, const std::u16string& path, std::int32_t blockSize,
                            std::int32_t options, const owner_ptr& owner) {
    try {
        Lock hold(lock);
        logging::trace_t tr(
            Log(), util::Format("Adding file '%1' to the list of tracked CTP items. CTK block size: '%2'.", Ansi(path),
                                std::to_string(blockSize)));
        FctAddResult added;
        const auto flags = static_cast<std::uint32_t>(options);
        HRESULT hr = (flags & FCTAddFileOptStoreWithGuid)
                         ? FctAddFileWithGuid(path.c_str(), static_cast<std::uint32_t>(blockSize), flags, &owner->VmId,
                                              &added)
                         : FctAddFile(path.c_str(), static_cast<std::uint32_t>(blockSize), flags, &added);
        if (FAILED(hr))
            throw exc::win_sys_exc_t("Failed to add file [%1] to the list of tracked files.", Ansi(path),
                                     static_cast<std::uint32_t>(hr));
        CtpAddFileResult result;
        result.FileId = added.FileId;
        result.GenerationId = added.GenerationId;
        result.CurrentIndex = added.CurrentIndex;
        result.IsOnline = added.FileId != FCT_OFFLINE_ID;
        StoreOwner(added.FileId, path, owner);
        tr.ok(util::Format("File '%1' is tracked now by CTP.", Ansi(path)));
        return result;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to add file '%1' to the list of CTP tracked items. VM: '%2'. VmID: '%3'.",
                                Ansi(path), owner ? Ansi(owner->VmName) : std::string(),
                                owner ? util::GuidToString(owner->VmId) : std::string(), e);
    }
}

bool CtpFindFileTrackingInfo(boost::recursive_mutex& lock, const std::u16string& path, std::uint32_t& fileId,
                             CtpFileTrackingInfo& info) {
    Lock hold(lock);
    logging::trace_t tr(Log(), util::Format("Checking whether file '%1' is tracked.", Ansi(path)));
    std::uint32_t id = 0;
    const HRESULT hr = FctGetFileIdByPath(path.c_str(), &id);
    if (hr == kFileNotFound) {
        tr.ok(util::Format("File '%1' is not tracked.", Ansi(path)));
        return false;
    }
    if (FAILED(hr)) throw exc::win_sys_exc_t(IdFailure(path), static_cast<std::uint32_t>(hr));
    fileId = id;
    if (id == FCT_OFFLINE_ID) {
        info.IsOnline = false;
        info.IsInitialized = false;
        tr.ok(util::Format("CBT was initialized for file '%1', but file is offline.", Ansi(path)));
        return true;
    }
    Log().info(util::Format("CTPID of the file '%1' is '%2'.", Ansi(path), Id(id)));
    if (driver::IsOnline(path)) {
        info = driver::GetStandardInfo(id);
        info.IsOnline = true;
        info.IsInitialized = true;
        tr.ok(util::Format("Tracking mode for file '%1' is '%2'.", Id(id),
                           driver::AddFileOptionsToString(static_cast<std::uint32_t>(info.Options))));
    } else {
        info.IsOnline = false;
        info.IsInitialized = true;
        tr.ok(util::Format("CBT was initialized for file '%1', but file is offline.", Ansi(path)));
    }
    return true;
}

std::uint32_t CtpGetFileId(boost::recursive_mutex& lock, const std::u16string& path) {
    Lock hold(lock);
    logging::trace_t tr(Log(), util::Format("Getting CTP ID for the file '%1'.", Ansi(path)));
    const std::uint32_t id = driver::GetFileId(path);
    tr.ok(util::Format("Retrieved CTPID: '%1'.", Id(id)));
    return id;
}

void CtpRemoveFile(boost::recursive_mutex& lock, std::uint32_t fileId, std::int32_t options) {
    Lock hold(lock);
    logging::trace_t tr(
        Log(), util::Format("Removing file from the list of CTP tracked items. CTPID of the file: '%1'.", Id(fileId)));
    driver::RemoveFileById(fileId, static_cast<std::uint32_t>(options));
    tr.close();
}

void CtpRemoveFileEx(boost::recursive_mutex& lock, const std::u16string& path, std::int32_t options) {
    Lock hold(lock);
    logging::trace_t tr(Log(), util::Format("Removing file from the list of CTP tracked items. File path: '%1'.",
                                            util::WideToAnsi(path)));
    std::uint32_t id = 0;
    HRESULT hr = FctGetFileIdByPath(path.c_str(), &id);
    if (hr == kFileNotFound) {
        Log().warning(util::Format("File '%1' was not found on the list of CTP tracked items.", Ansi(path)));
        tr.close();
        return;
    }
    if (FAILED(hr)) throw exc::win_sys_exc_t(IdFailure(path), static_cast<std::uint32_t>(hr));
    const bool cluster = driver::IsOnClusterDisk(path);
    hr = FctRemoveFileByPath(path.c_str(), static_cast<std::uint32_t>(options));
    if (FAILED(hr))
        throw exc::win_sys_exc_t("Failed to remove file [%1] from the list of tracked files.", Ansi(path),
                                 static_cast<std::uint32_t>(hr));
    if (cluster) ctpdb::CCtpRegistryDb::Instance()->RemoveEntry(path);
    tr.close();
}

std::u16string CtpGetFileName(boost::recursive_mutex& lock, std::uint32_t fileId) {
    Lock hold(lock);
    logging::trace_t tr(Log(), util::Format("Getting file name by the specified CTP ID '%1'.", Id(fileId)));
    std::u16string path = driver::GetFileName(fileId);
    tr.ok(util::Format("File name: '%1'.", Ansi(path)));
    return path;
}

driver::FileIndex CtpGetFileIndex(boost::recursive_mutex& lock, std::uint32_t fileId) {
    Lock hold(lock);
    logging::trace_t tr(Log(), util::Format("Getting file index by id '%1'", Id(fileId)));
    auto index = driver::GetFileIndex(fileId);
    tr.close();
    return index;
}

void CtpSetFileIndex(boost::recursive_mutex& lock, std::uint32_t fileId, const driver::FileIndex& index) {
    Lock hold(lock);
    logging::trace_t tr(
        Log(), util::Format("Setting file index by id '%1'. CurrentIndex: '%2'. GenerationId: '%3'.", Id(fileId),
                            std::to_string(index.CurrentIndex), util::GuidToString(index.GenerationId)));
    driver::SetFileIndex(fileId, index);
    tr.close();
}

CtpFileTrackingInfo CtpGetFileStandardInfo(boost::recursive_mutex& lock, std::uint32_t fileId) {
    Lock hold(lock);
    logging::trace_t tr(Log(), util::Format("Getting file standard info by id '%1'", Id(fileId)));
    auto info = driver::GetStandardInfo(fileId);
    tr.close();
    return info;
}

CtpFileTrackingInfo CtpFlushChanges(boost::recursive_mutex& lock, std::uint32_t fileId, const owner_ptr& owner,
                                    const std::u16string& path) {
    Lock hold(lock);
    logging::trace_t tr(Log(), util::Format("Flushing '%1' file changes...", Id(fileId)));
    FctStandardInfo flushed;
    const HRESULT hr = FctQueryStandardInfo(fileId, true, &flushed);
    if (FAILED(hr)) throw exc::win_sys_exc_t("Failed to flush file change data", static_cast<std::uint32_t>(hr));
    CtpFileTrackingInfo info;
    info.GenerationId = flushed.GenerationId;
    info.CurrentIndex = flushed.CurrentIndex;
    info.BlockSize = static_cast<std::int32_t>(flushed.BlockSize);
    info.FileName = flushed.FileName;
    info.Options = static_cast<std::int32_t>(flushed.Options);
    StoreOwner(fileId, path, owner);
    info.IsOnline = driver::IsOnline(path);
    tr.ok("Flush succeeded.");
    return info;
}

driver::CacheConfig CtpGetFileCache(boost::recursive_mutex& lock, std::uint32_t fileId) {
    Lock hold(lock);
    logging::trace_t tr(
        Log(), util::Format("Obtaining configuration of the CTP cache for the file with CTP ID: '%1'.", Id(fileId)));
    auto config = driver::GetCacheConfig(fileId);
    tr.close();
    return config;
}

void CtpSetFileCache(boost::recursive_mutex& lock, std::uint32_t fileId, const driver::CacheConfig& config) {
    Lock hold(lock);
    logging::trace_t tr(
        Log(), util::Format("Updating configuration of the CTP cache for the file with CTP ID '%1'. "
                            "MaxFlatSize: '%2'. MaxIndirectSize: '%3'",
                            Id(fileId), std::to_string(config.MaxFlatSize), std::to_string(config.MaxIndirectSize)));
    driver::SetCacheConfig(fileId, config);
    tr.close();
}

void CtpUpdateFileOffset(boost::recursive_mutex& lock, const std::u16string& path, const CCtpFileRange& regions) {
    Lock hold(lock);
    const std::uint32_t id = driver::GetFileId(path);
    if (id == FCT_OFFLINE_ID) throw exc::runtime_exc_t("CBT for file '%1' is not initialized.", Ansi(path));
    const auto& all = regions.Regions();
    std::vector<FctRegion> batch;
    batch.reserve(std::min(kRegionBatch, all.size()));
    for (std::size_t next = 0; next < all.size();) {
        batch.clear();
        for (; next < all.size() && batch.size() < kRegionBatch; ++next)
            batch.push_back(FctRegion{all[next].Offset, all[next].Length});
        Log().info(util::Format("Updating ctp offset for file. FileId: %1, Ranges: %2.", Id(id),
                                std::to_string(batch.size())));
        const HRESULT hr = FctSetRegions(id, batch.data(), batch.size());
        if (FAILED(hr))
            throw exc::win_sys_exc_t("Failed to update ct region of file '%1'.", Id(id),
                                     static_cast<std::uint32_t>(hr));
    }
}

void UpdateOwnerInDriver(std::uint32_t fileId, const owner_ptr& owner) {
    logging::trace_t tr(Log(), util::Format("Updating owner info for ctp file '%1'", Id(fileId)));
    Log().info(owner->ToString());
    const OwnerValues v = ValuesOf(*owner);
    driver::SetCustomProperty(fileId, u"VmId", v.vmId);
    driver::SetCustomProperty(fileId, u"VmName", v.vmName);
    driver::SetCustomProperty(fileId, u"VmHostId", v.vmHostId);
    driver::SetCustomProperty(fileId, u"BackupServerId", v.backupServerId);
    driver::SetCustomProperty(fileId, u"VmType", v.vmType);
    tr.close();
}

owner_ptr GetOwnerFromDriver(std::uint32_t fileId) {
    logging::trace_t tr(Log(), util::Format("Getting owner info for ctp file '%1'", Id(fileId)));
    OwnerValues v;
    v.vmName = driver::GetCustomProperty(fileId, u"VmName");
    v.vmId = driver::GetCustomProperty(fileId, u"VmId");
    v.vmHostId = driver::GetCustomProperty(fileId, u"VmHostId");
    v.backupServerId = driver::GetCustomProperty(fileId, u"BackupServerId");
    v.vmType = driver::GetCustomProperty(fileId, u"VmType");
    auto owner = OwnerOf(v);
    tr.ok(owner->ToString());
    return owner;
}

void UpdateOwnerInRegistry(const std::u16string& path, const owner_ptr& owner) {
    logging::trace_t tr(Log(), util::Format("Updating owner info for ctp file '%1' on registry", Ansi(path)));
    Log().info(owner->ToString());
    auto db = ctpdb::CCtpRegistryDb::Instance();
    auto entry = db->FindEntry(path);
    if (!entry) entry = db->CreateEntry(path);
    const OwnerValues v = ValuesOf(*owner);
    entry->key->set_wstring(u"VmId", v.vmId);
    entry->key->set_wstring(u"VmName", v.vmName);
    entry->key->set_wstring(u"VmHostId", v.vmHostId);
    entry->key->set_wstring(u"BackupServerId", v.backupServerId);
    entry->key->set_wstring(u"VmType", v.vmType);
    tr.close();
}

owner_ptr GetOwnerFromRegistry(const std::u16string& path) {
    logging::trace_t tr(Log(), util::Format("Getting owner info for ctp file '%1'", Ansi(path)));
    auto entry = ctpdb::CCtpRegistryDb::Instance()->FindEntry(path);
    if (!entry) throw exc::runtime_exc_t("Cannot find CTP owner for file '%1'.", Ansi(path));
    OwnerValues v;
    v.vmName = entry->key->get_wstring(u"VmName");
    v.vmId = entry->key->get_wstring(u"VmId");
    v.vmHostId = entry->key->get_wstring(u"VmHostId");
    v.backupServerId = entry->key->get_wstring(u"BackupServerId");
    v.vmType = entry->key->get_wstring(u"VmType");
    auto owner = OwnerOf(v);
    tr.ok(owner->ToString());
    return owner;
}

}  // namespace impl::ctp
