#include "KorvoViDuzavivededSvc/ChangeTracking/Procedures/ctp_procedures.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/synch/locks.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Install/ctp_install.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_file_ops.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_store_ops.h"

namespace hv::ctp {

namespace {

using namespace impl::ctp;
using In = wrap::CInvokeInputArgs;
using Out = wrap::CInvokeOutputArgsBuilder;
using Region = std::pair<std::uint64_t, std::uint64_t>;

logging::log_section_t& Log() { return logging::hvl_section(); }

// ---- the matrix cache ----

// A file's regions loaded so far, and when the record was last used (a count of uses of the cache).
struct MatrixRecord {
    std::vector<Region> regions;
    std::uint64_t used = 0;
};

struct MatrixCache {
    std::shared_ptr<synch::CAbstractLock> lock = synch::CCriticalSection::Create();
    std::map<std::string, MatrixRecord> records;
    std::size_t regions = 0;  // in all records
    std::uint64_t uses = 0;
    std::atomic<std::size_t> limit{16777216};
    std::atomic<std::size_t> recordLimit{1024};

    // Drops the record used least recently, whose loading was most likely given up. Under the lock.
    void DropOldestRecord() {
        auto oldest = records.begin();
        for (auto it = records.begin(); it != records.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        Log().warning("Change tracking matrix cache holds too many files: the update of '" + oldest->first +
                      "' is dropped.");
        regions -= oldest->second.regions.size();
        records.erase(oldest);
    }
};

MatrixCache& Cache() {
    static MatrixCache* cache = new MatrixCache;  // lives until process exit
    return *cache;
}

// Runs the body; any failure gets the procedure's text appended.
template <class F>
void Guarded(const char* failure, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        exc::rethrow_with_message(failure, e);
    }
}

void AddU16(Out& out, const char* name, std::uint32_t value) { out.AddString(name, std::to_string(value & 0xFFFF)); }
void AddI32(Out& out, const char* name, std::int32_t value) { out.AddString(name, std::to_string(value)); }
void AddU64(Out& out, const char* name, std::uint64_t value) { out.AddString(name, std::to_string(value)); }
void AddGuid(Out& out, const char* name, const GUID& value) { out.AddString(name, util::GuidToString(value)); }

owner_ptr ReadOwner(const In& in) { return CCtpFileOwnerInfo::ReadXml(in.GetArgument("FileOwner")); }

}  // namespace

}  // namespace hv::ctp

namespace hvprocs {

namespace {

using namespace hv::ctp;

// ---- the procedures ----

void HvCtpGetDriverVersion(const In&, Out& out) {
    Guarded("Failed to get change tracking driver version.", [&] {
        const std::uint32_t v = CtpGetDriverVersion(CtpLock());
        AddU16(out, "DriverCompatibleVersion", v & 0xFFFF);
        AddU16(out, "DriverCurrentVersion", v >> 16);
    });
}

void HvCtpGetCTStorePath(const In&, Out& out) {
    Guarded("Failed to get change tracking storage path.",
            [&] { out.AddWString("CTStorePath", CtpGetStorePath(CtpLock())); });
}

void HvCtpSetCTStorePath(const In& in, Out&) {
    Guarded("Failed to set change tracking storage path.",
            [&] { CtpSetStorePath(CtpLock(), in.GetWString("CTStorePath")); });
}

void HvCtpAddFile(const In& in, Out& out) {
    logging::trace_t tr(Log(), "RPC: HV CTP adding file...");
    Guarded("Failed to add file to change tracking.", [&] {
        const std::u16string path = in.GetWString("FileName");
        const std::int32_t block = in.GetInt("BlockSize");
        const std::int32_t options = in.GetInt("Options");
        const owner_ptr owner = ReadOwner(in);
        const CtpAddFileResult r = CtpAddFile(CtpLock(), path, block, options, owner);
        out.AddBool("IsOnline", r.IsOnline);
        if (r.IsOnline) {
            AddI32(out, "FileId", static_cast<std::int32_t>(r.FileId));
            AddU16(out, "CurrentIndex", r.CurrentIndex);
            AddGuid(out, "GenerationId", r.GenerationId);
        }
    });
    tr.close();
}

void HvCtpGetFileID(const In& in, Out& out) {
    Guarded("Failed to get CT file Id.", [&] {
        AddI32(out, "FileId", static_cast<std::int32_t>(CtpGetFileId(CtpLock(), in.GetWString("FileName"))));
    });
}

void HvCtpRemoveFile(const In& in, Out&) {
    Guarded("Failed to remove vhd file from change tracking list.", [&] {
        const auto id = static_cast<std::uint32_t>(in.GetInt("FileId"));
        CtpRemoveFile(CtpLock(), id, in.GetInt("DwOptions"));
    });
}

void HvCtpRemoveFileEx(const In& in, Out&) {
    Guarded("Failed to remove vhd file from change tracking list.", [&] {
        const std::u16string path = in.GetWString("FilePath");
        CtpRemoveFileEx(CtpLock(), path, in.GetInt("DwOptions"));
    });
}

void HvCtpGetFileName(const In& in, Out& out) {
    Guarded("Failed to get vhd file path by CTP Id.", [&] {
        out.AddWString("FileName", CtpGetFileName(CtpLock(), static_cast<std::uint32_t>(in.GetInt("FileId"))));
    });
}

void HvCtpGetFileIndex(const In& in, Out& out) {
    Guarded("Failed to get vhd CT index.", [&] {
        const auto index = CtpGetFileIndex(CtpLock(), static_cast<std::uint32_t>(in.GetInt("FileId")));
        AddU16(out, "CurrentIndex", index.CurrentIndex);
        AddGuid(out, "GenerationId", index.GenerationId);
    });
}

void HvCtpSetFileIndex(const In& in, Out&) {
    Guarded("Failed to set vhd CT index.", [&] {
        const auto id = static_cast<std::uint32_t>(in.GetInt("FileId"));
        driver::FileIndex index;
        index.CurrentIndex = static_cast<std::uint16_t>(in.GetInt("CurrentIndex"));
        index.GenerationId = in.GetGuid("GenerationId");
        CtpSetFileIndex(CtpLock(), id, index);
    });
}

void HvCtpFindFileTrackingInfo(const In& in, Out& out) {
    Guarded("Failed to check whether VHD file is tracked.", [&] {
        const std::u16string path = in.GetWString("FilePath");
        std::uint32_t id = 0;
        CtpFileTrackingInfo info;
        const bool tracked = CtpFindFileTrackingInfo(CtpLock(), path, id, info);
        out.AddBool("IsTracked", tracked);
        out.AddBool("IsOnline", tracked && info.IsOnline);
        out.AddBool("IsInitialized", tracked && info.IsInitialized);
        if (!tracked || !info.IsInitialized) return;
        AddU64(out, "FileId", id);
        if (!info.IsOnline) return;
        AddI32(out, "Options", info.Options);
        out.AddWString("FileName", info.FileName);
        AddI32(out, "BlockSize", info.BlockSize);
        AddU16(out, "CurrentIndex", info.CurrentIndex);
        AddGuid(out, "GenerationId", info.GenerationId);
    });
}

void HvCtpSetVmNotes(const In& in, Out&) {
    Guarded("Failed to save VM change tracking notes.", [&] {
        const GUID vm = in.GetGuid("vmId");
        CtpSetVmNotes(CtpLock(), vm, in.GetWString("notes"));
    });
}

void HvCtpClearVmNotes(const In& in, Out& out) {
    Guarded("Failed to remove VM change tracking notes.", [&] {
        CtpClearVmNotes(CtpLock(), in.GetGuid("vmId"));
        out.AddBool("result", true);
    });
}

void HvCtpRemoveVmFolder(const In& in, Out& out) {
    Guarded("Failed to remove VM change tracking folder.", [&] {
        CtpRemoveVmFolder(CtpLock(), in.GetGuid("vmId"));
        out.AddBool("result", true);
    });
}

void HvCtpGetFileStandardInfo(const In& in, Out& out) {
    Guarded("Failed to get change tracking file info.", [&] {
        const auto info = CtpGetFileStandardInfo(CtpLock(), static_cast<std::uint32_t>(in.GetInt("FileId")));
        out.AddWString("fileInfo", info.FileName);
        AddI32(out, "BlockSize", info.BlockSize);
        AddI32(out, "FileOption", info.Options);
        AddU16(out, "CurrentIndex", info.CurrentIndex);
        AddGuid(out, "GenerationId", info.GenerationId);
    });
}

void HvCtpFlushChanges(const In& in, Out& out) {
    Guarded("Failed to flush file changes.", [&] {
        const auto id = static_cast<std::uint32_t>(in.GetInt("FileId"));
        const std::u16string path = in.GetWString("FilePath");
        const owner_ptr owner = ReadOwner(in);
        const auto info = CtpFlushChanges(CtpLock(), id, owner, path);
        out.AddBool("IsOnline", info.IsOnline);
        out.AddWString("FileName", info.FileName);
        AddI32(out, "BlockSize", info.BlockSize);
        AddI32(out, "FileOptions", info.Options);
        AddU16(out, "CurrentIndex", info.CurrentIndex);
        AddGuid(out, "GenerationId", info.GenerationId);
    });
}

void HvCtpGetFileCache(const In& in, Out& out) {
    Guarded("Failed to get CT file cache.", [&] {
        const auto cache = CtpGetFileCache(CtpLock(), static_cast<std::uint32_t>(in.GetInt("FileId")));
        AddU64(out, "MaxFlatSize", cache.MaxFlatSize);
        AddU64(out, "MaxIndirectSize", cache.MaxIndirectSize);
    });
}

void HvCtpSetFileCache(const In& in, Out&) {
    Guarded("Failed to set CT file cache.", [&] {
        const auto id = static_cast<std::uint32_t>(in.GetInt("FileId"));
        driver::CacheConfig cache;
        cache.MaxFlatSize = in.GetUInt64("MaxFlatSize");
        cache.MaxIndirectSize = in.GetUInt64("MaxIndirectSize");
        CtpSetFileCache(CtpLock(), id, cache);
    });
}

void HvCtpEnumTrackedVms(const In&, Out& out) {
    logging::trace_t tr(Log(), "RPC: HV CTP enumerate tracked vms...");
    Guarded("Failed to enumerate all tracking VMs.", [&] {
        auto vms = CtpEnumTrackedVms(CtpLock());
        vms->WriteXml(out.AddElement("TrackedVms"));
    });
    tr.close();
}

void HvCtpDriverEnable(const In&, Out&) {
    logging::trace_t tr(Log(), "RPC: Enable HV CT driver...");
    Guarded("Failed to enable change tracking driver.", [&] {
        boost::unique_lock<boost::recursive_mutex> hold(CtpLock());
        install::EnableDriver();
    });
    tr.close();
}

void HvCtpDriverDisable(const In&, Out&) {
    logging::trace_t tr(Log(), "RPC: Disable HV CT driver...");
    Guarded("Failed to disable change tracking driver.", [&] {
        boost::unique_lock<boost::recursive_mutex> hold(CtpLock());
        install::DisableDriver();
    });
    tr.close();
}

void HvCtpPrepareForJob(const In&, Out&) {
    logging::trace_t tr(Log(), "RPC: Preparing HV CT driver...");
    Guarded("Failed to prepare change tracking driver.", [&] { CtpPrepareForJob(CtpLock()); });
    tr.close();
}

void HvCtpGetCtpDriverState(const In&, Out& out) {
    logging::trace_t tr(Log(), "RPC: checking HV CT driver state...");
    Guarded("Failed to check HV CT driver state.", [&] {
        std::int32_t state = 0;
        {
            boost::unique_lock<boost::recursive_mutex> hold(CtpLock());
            state = install::GetDriverState();
        }
        AddI32(out, "State", state);
    });
    tr.close();
}

void HvCtpStartCleanup(const In&, Out&) {
    logging::trace_t tr(Log(), "RPC: Start cleanup change tracking storage...");
    Guarded("Failed to start cleanup change tracking storage.", [&] { CtpStartCleanup(CtpLock()); });
    tr.close();
}

void HvCtpGetCleanupState(const In&, Out& out) {
    logging::trace_t tr(Log(), "RPC: Checking state cleanup change tracking storage...");
    const auto state = CtpGetCleanupState(CtpLock());
    out.AddBool("Completed", state.Completed);
    out.AddBool("Success", state.Success);
    out.AddWString("ErrorDescription", state.ErrorDescription);
    tr.close();
}

void HvCtpUpdateFileOffset(const In& in, Out&) {
    logging::trace_t tr(Log(), "RPC: Updating ctp offset for file.");
    Guarded("Failed to update ctp offset for file.", [&] {
        const std::u16string path = in.GetWString("FilePath");
        const auto regions = CCtpFileRange::FromXml(in.GetArgument("Regions"));
        CtpUpdateFileOffset(CtpLock(), path, *regions);
    });
    tr.ok();
}

std::string NotFound(const std::string& path) { return "Cache record for '" + path + "' not found"; }

void UpdateVhdCtkMatrixLoadBegin(const In& in, Out&) {
    Guarded("Failed to begin update VHD change tracking matrix.", [&] {
        const std::string path = in.GetString("FilePath");
        logging::trace_t tr(Log(), "RPC: Begin updating VHD change tracking matrix for file '" + path + "'");
        MatrixCache& cache = Cache();
        synch::CScopedLock hold(cache.lock);
        auto it = cache.records.find(path);
        if (it == cache.records.end()) {
            // The cache is bounded in files too: a loading that was given up must not hold its record for ever.
            while (!cache.records.empty() && cache.records.size() >= std::max<std::size_t>(cache.recordLimit, 1))
                cache.DropOldestRecord();
            it = cache.records.emplace(path, MatrixRecord()).first;
        }
        cache.regions -= it->second.regions.size();
        it->second.regions.clear();
        it->second.used = ++cache.uses;
        tr.ok();
    });
}

void UpdateVhdCtkMatrixLoadPage(const In& in, Out&) {
    Guarded("Failed to load page of VHD change tracking matrix.", [&] {
        const std::string path = in.GetString("FilePath");
        const auto regions = CCtpFileRange::FromXml(in.GetArgument("Regions"));
        logging::trace_t tr(Log(), "RPC: Loading page of VHD change tracking matrix for file '" + path + "'");
        MatrixCache& cache = Cache();
        synch::CScopedLock hold(cache.lock);
        auto it = cache.records.find(path);
        if (it == cache.records.end()) throw exc::runtime_exc_t(NotFound(path));
        // The cache is bounded: a page that does not fit is refused whole.
        if (regions->Size() > cache.limit.load() - std::min(cache.regions, cache.limit.load()))
            throw exc::runtime_exc_t("Change tracking matrix cache is full.");
        for (const auto& r : regions->Regions()) {
            const std::uint64_t end = r.Offset + r.Length;
            it->second.regions.emplace_back(std::min(r.Offset, end), std::max(r.Offset, end));
        }
        cache.regions += regions->Size();
        it->second.used = ++cache.uses;
        tr.ok();
    });
}

void UpdateVhdCtkMatrixLoadEnd(const In& in, Out&) {
    Guarded("Failed to apply update VHD change tracking matrix.", [&] {
        const std::string path = in.GetString("FilePath");
        logging::trace_t tr(Log(), "RPC: Applying update for VHD change tracking for file '" + path + "'");
        MatrixCache& cache = Cache();
        synch::CScopedLock hold(cache.lock);
        auto it = cache.records.find(path);
        if (it == cache.records.end()) throw exc::runtime_exc_t(NotFound(path));
        it->second.used = ++cache.uses;
        const auto regions = CCtpFileRange::FromRangeSet(it->second.regions);
        CtpUpdateFileOffset(CtpLock(), util::Utf8ToWide(path), *regions);
        // Applied: the record is done with. A failed apply keeps it for another End.
        cache.regions -= it->second.regions.size();
        cache.records.erase(it);
        tr.ok();
    });
}

}  // namespace

std::span<const SLocalProcedure> ChangeTrackingProcedures() {
    using G = EProcedureGroup;
    static constexpr SLocalProcedure kRows[] = {
        {u"HvCtpGetDriverVersion", G::ChangeTracking, &HvCtpGetDriverVersion},
        {u"HvCtpGetCTStorePath", G::ChangeTracking, &HvCtpGetCTStorePath},
        {u"HvCtpSetCTStorePath", G::ChangeTracking, &HvCtpSetCTStorePath},
        {u"HvCtpAddFile", G::ChangeTracking, &HvCtpAddFile},
        {u"HvCtpGetFileID", G::ChangeTracking, &HvCtpGetFileID},
        {u"HvCtpRemoveFile", G::ChangeTracking, &HvCtpRemoveFile},
        {u"HvCtpGetFileName", G::ChangeTracking, &HvCtpGetFileName},
        {u"HvCtpGetFileIndex", G::ChangeTracking, &HvCtpGetFileIndex},
        {u"HvCtpFindFileTrackingInfo", G::ChangeTracking, &HvCtpFindFileTrackingInfo},
        {u"HvCtpSetFileIndex", G::ChangeTracking, &HvCtpSetFileIndex},
        {u"HvCtpSetVmNotes", G::ChangeTracking, &HvCtpSetVmNotes},
        {u"HvCtpClearVmNotes", G::ChangeTracking, &HvCtpClearVmNotes},
        {u"HvCtpRemoveVmFolder", G::ChangeTracking, &HvCtpRemoveVmFolder},
        {u"HvCtpGetFileStandardInfo", G::ChangeTracking, &HvCtpGetFileStandardInfo},
        {u"HvCtpFlushChanges", G::ChangeTracking, &HvCtpFlushChanges},
        {u"HvCtpGetFileCache", G::ChangeTracking, &HvCtpGetFileCache},
        {u"HvCtpSetFileCache", G::ChangeTracking, &HvCtpSetFileCache},
        {u"HvCtpEnumTrackedVms", G::ChangeTracking, &HvCtpEnumTrackedVms},
        {u"HvCtpDriverEnable", G::ChangeTracking, &HvCtpDriverEnable},
        {u"HvCtpDriverDisable", G::ChangeTracking, &HvCtpDriverDisable},
        {u"HvCtpPrepareForJob", G::ChangeTracking, &HvCtpPrepareForJob},
        {u"HvCtpGetCtpDriverState", G::ChangeTracking, &HvCtpGetCtpDriverState},
        {u"HvCtpStartCleanup", G::ChangeTracking, &HvCtpStartCleanup},
        {u"HvCtpGetCleanupState", G::ChangeTracking, &HvCtpGetCleanupState},
        {u"HvCtpUpdateFileOffset", G::ChangeTracking, &HvCtpUpdateFileOffset},
        {u"HvCtpRemoveFileEx", G::ChangeTracking, &HvCtpRemoveFileEx},
        {u"UpdateVhdCtkMatrixLoadBegin", G::ChangeTracking, &UpdateVhdCtkMatrixLoadBegin},
        {u"UpdateVhdCtkMatrixLoadPage", G::ChangeTracking, &UpdateVhdCtkMatrixLoadPage},
        {u"UpdateVhdCtkMatrixLoadEnd", G::ChangeTracking, &UpdateVhdCtkMatrixLoadEnd},
    };
    return kRows;
}

}  // namespace hvprocs

namespace hv::ctp {

std::size_t MatrixCacheRegions() {
    synch::CScopedLock hold(Cache().lock);
    return Cache().regions;
}

std::size_t MatrixCacheRecords() {
    synch::CScopedLock hold(Cache().lock);
    return Cache().records.size();
}

void SetMatrixCacheLimit(std::size_t regions) { Cache().limit = regions; }

void SetMatrixCacheRecordLimit(std::size_t records) { Cache().recordLimit = records; }

}  // namespace hv::ctp
