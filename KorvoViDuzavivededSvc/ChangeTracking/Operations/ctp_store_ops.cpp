#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_store_ops.h"

#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/file/win_file.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/fs/fs_remove.h"
#include "Basekit/win/paths/paths.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Driver/ctp_driver.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Install/ctp_install.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_cleanup.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_file_ops.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/RegistryDb/ctp_registry_db.h"

namespace impl::ctp {

namespace {

using Lock = boost::unique_lock<boost::recursive_mutex>;

logging::log_section_t& Log() { return logging::hvl_section(); }
std::string Ansi(const std::u16string& text) { return util::WideToAnsiNoThrow(text); }

std::u16string VmFolder(const GUID& vmId) { return win::fs::AppendPath(driver::GetStorePath(), VmFolderName(vmId)); }

std::u16string NotesFile(const GUID& vmId) { return win::fs::AppendPath(VmFolder(vmId), u"notes.txt"); }

}  // namespace

std::u16string VmFolderName(const GUID& vmId) {
    std::u16string name = util::GuidToWideString(vmId);
    const auto last = name.rfind(u'-');
    if (last != std::u16string::npos) name.erase(last, 1);
    return name;
}

std::u16string CtpGetStorePath(boost::recursive_mutex& lock) {
    Lock hold(lock);
    logging::trace_t tr(Log(), "Obtaining path to the change tracking store.");
    std::u16string path = driver::GetStorePath();
    tr.ok(util::Format("Path to the change tracking store is '%1'.", Ansi(path)));
    return path;
}

void CtpSetStorePath(boost::recursive_mutex& lock, const std::u16string& path) {
    Lock hold(lock);
    logging::trace_t tr(Log(), util::Format("Changing path to the change tracking store. New path: '%1'.", Ansi(path)));
    driver::SetStorePath(path);
    tr.ok("CTP store path was changed.");
}

void CtpSetVmNotes(boost::recursive_mutex& lock, const GUID& vmId, const std::u16string& notes) {
    Lock hold(lock);
    logging::trace_t tr(Log(), util::Format("Saving VM notes (vm id: '%1')", util::GuidToString(vmId)));
    const std::u16string folder = VmFolder(vmId);
    win::fs::CreateFolder(folder);
    const std::u16string path = win::fs::AppendPath(folder, u"notes.txt");
    Log().info(util::Format("Notes path: '%1'.", Ansi(path)));
    std::vector<std::uint8_t> bytes = {0xFF, 0xFE};
    auto put = [&](char16_t c) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    };
    for (char16_t c : notes) {
        if (c == u'\n') put(u'\r');
        put(c);
    }
    // Written beside the notes and renamed over them once whole: a process
    // ended half-way leaves the previous notes, never a part of the new ones.
    const std::u16string written = path + u".new";
    auto file = win::win_file_t::create(written);
    file->write(bytes.size(), bytes.data());
    file.reset();  // closes it
    win::fs::MoveFile(util::WideToUtf8(written), util::WideToUtf8(path));
    tr.ok("VM notes were saved.");
}

void CtpClearVmNotes(boost::recursive_mutex& lock, const GUID& vmId) {
    Lock hold(lock);
    logging::trace_t tr(Log(), util::Format("Clearing VM notes (vm id: '%1')", util::GuidToString(vmId)));
    win::fs::DeleteFile(NotesFile(vmId), true);
    tr.ok("VM notes were removed.");
}

void CtpRemoveVmFolder(boost::recursive_mutex& lock, const GUID& vmId) {
    Lock hold(lock);
    logging::trace_t tr(Log(),
                        util::Format("Removing change tracking VM folder (vm id: '%1')", util::GuidToString(vmId)));
    win::fs::DeleteFolder(VmFolder(vmId));
    tr.ok("VM change tracking folder were removed.");
}

std::uint32_t CtpGetDriverVersion(boost::recursive_mutex& lock) {
    Lock hold(lock);
    logging::trace_t tr(Log(), "Getting version of the CTP driver.");
    const std::uint32_t version = driver::GetVersion();
    tr.ok(util::Format("Driver version: '%1'.", std::to_string(version >> 16)));
    return version;
}

boost::shared_ptr<CCollectorCtpVm> CtpEnumTrackedVms(boost::recursive_mutex& lock) {
    Lock hold(lock);
    auto collector = boost::make_shared<CCollectorCtpVm>();
    {
        logging::trace_t tr(Log(), "Enumerating CTP tracked VMs. (Source: driver)");
        auto ids = driver::GetStoreFiles();
        for (std::size_t i = 0; i < ids->size(); ++i) {
            const std::uint32_t id = (*ids)[i];
            try {
                const std::u16string path = CtpGetFileName(lock, id);
                collector->Add(path, GetOwnerFromDriver(id));
            } catch (const std::exception& e) {
                Log().error(util::Format("Failed to get ctp file [%1] custom properties.",
                                         std::to_string(static_cast<std::int32_t>(id))),
                            e);
            }
        }
        tr.ok("All CTP tracked VMs were enumerated.");
    }
    {
        logging::trace_t tr(Log(), "Enumerating CTP tracked VMs. (Source: registry)");
        auto db = ctpdb::CCtpRegistryDb::Instance();
        for (const auto& path : db->ListFiles()) {
            if (!db->FindEntry(path)) continue;
            try {
                collector->Add(path, GetOwnerFromRegistry(path));
            } catch (const std::exception& e) {
                Log().error(util::Format("Failed to get ctp file [%1] custom properties.", Ansi(path)), e);
            }
        }
        tr.ok("All CTP tracked VMs were enumerated.");
    }
    return collector;
}

void CtpPrepareForJob(boost::recursive_mutex& lock) {
    try {
        Lock hold(lock);
        driver::Disconnect();
        install::EnsureDriverFunctional(true);
        HRESULT hr = FctConnect();
        if (hr == S_OK) hr = FctOpenSessionPort();
        if (FAILED(hr))
            throw exc::win_sys_exc_t("Failed to initialize change tracking session", static_cast<std::uint32_t>(hr));
        std::u16string store;
        hr = FctGetStorePath(&store);
        if (hr != E_INVALIDARG && FAILED(hr))
            throw exc::win_sys_exc_t("Failed to obtain path to the change tracking store.",
                                     static_cast<std::uint32_t>(hr));
        if (SUCCEEDED(hr) && !store.empty()) {
            Log().info(util::Format("Driver is initialized for the next backup job. Change tracking store: '%1'.",
                                    Ansi(store)));
            if (!win::fs::FolderExists(store)) {
                Log().warning(
                    util::Format("Change tracking store '%1' was not found : re-creating root folder.", Ansi(store)));
                win::fs::CreateFolder(store);
            }
            return;
        }
        const std::u16string fresh = driver::GetDefaultStorePath();
        Log().info(util::Format("Initializing change tracking store, path - '%1'.", Ansi(fresh)));
        win::fs::CreateFolder(fresh);
        driver::SetStorePath(fresh);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to prepare FCT driver for job.", e);
    }
}

void InstallDriver(boost::recursive_mutex& lock, bool update) {
    Lock hold(lock);
    ctpdb::WipeRegistryDb();
    install::UninstallDriver(update);
}

void MakeSureDriverIsFunctional(boost::recursive_mutex& lock) {
    try {
        Lock hold(lock);
        install::EnsureDriverFunctional(false);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to install FCT driver.", e);
    }
}

void RunInstallMode(bool uninstall) {
    if (uninstall) {
        InstallDriver(CtpLock(), false);
        return;
    }
    InstallDriver(CtpLock(), true);
    MakeSureDriverIsFunctional(CtpLock());
}

void CtpStartCleanup(boost::recursive_mutex& lock) {
    Lock hold(lock);
    logging::trace_t tr(Log(), "Start cleanup task change tracking storage");
    auto& registry = CtpCleanupTaskRegistry::Instance();
    if (registry.Contains(CtpCleanupTaskKey)) registry.Remove(CtpCleanupTaskKey);
    auto task = boost::make_shared<impl::context::CCtpCleanupTask>();
    registry.Insert(CtpCleanupTaskKey, task);
    tr.close();
}

CtpCleanupState CtpGetCleanupState(boost::recursive_mutex& lock) {
    Lock hold(lock);
    logging::trace_t tr(Log(), "Checking state cleanup change tracking storage...");
    CtpCleanupState state;
    auto& registry = CtpCleanupTaskRegistry::Instance();
    if (registry.Contains(CtpCleanupTaskKey)) {
        auto task = registry.Find(CtpCleanupTaskKey);
        state.Completed = task->Completed();
        state.Success = task->Success();
        state.ErrorDescription = task->ErrorDescription();
    }
    tr.close();
    return state;
}

}  // namespace impl::ctp
