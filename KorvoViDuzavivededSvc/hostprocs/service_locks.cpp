#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_procedures.h"
#include "KorvoViDuzavivededSvc/hostprocs/hostprocs.h"

void CollectSnapshotLocks(wrap::locks::CLockerJobSet& jobs,
                          std::vector<impl::snapshots::OperationLockFailure>& failed) {
    logging::log_section_t& log = logging::hvl_section();
    log.info(std::string());
    logging::trace_t tr(log, "Enumerating backup/restore job-owners of the active snapshots...");
    try {
        const std::size_t before = failed.size();
        impl::snapshots::CollectOperationLocks(jobs, failed);
        for (std::size_t i = before; i < failed.size(); ++i)
            log.error(util::Format("Failed to get the job-owner of the snapshot operation '%1': %2",
                                   util::GuidToString(failed[i].operationId), failed[i].error));
        tr.close();
        if (jobs.empty())
            log.trace("There is no locks.");
        else
            log.trace(util::FormatKeepError("There are '%1' active locks.", jobs.size()));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to enumerate backup/restore job-owners of the active snapshots.", e);
    }
}

namespace hvprocs {

void EnumLocks(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    logging::trace_t tr(logging::hvl_section(), "Enumerating  locks.");
    try {
        wrap::locks::CLockerJobSet jobs;
        std::vector<impl::snapshots::OperationLockFailure> failed;
        CollectSnapshotLocks(jobs, failed);
        wrap::locks::WriteLockerJobs(jobs, output.AddElement("locks"));
        if (!failed.empty()) {
            const xml::xml_holder_t errors = output.AddElement("errors");
            for (const auto& failure : failed) {
                const xml::xml_holder_t item = xml::AddChildElement(errors, "item");
                xml::SetAttribute(item, "OperationId", util::GuidToString(failure.operationId));
                xml::SetAttribute(item, "SnapshotId", util::GuidToString(failure.snapshotId));
                xml::SetAttribute(item, "Error", failure.error);
            }
        }
        tr.close();
        logging::hvl_section().trace("Locks were enumerated");
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to enumerate service locks.", e);
    }
}

void GetLogFolder(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    logging::trace_t tr(logging::hvl_section(), "[RPC] Getting log folder...");
    try {
        const std::shared_ptr<logging::log_t>& log = logging::hvl_section().log();
        const auto receiver = log ? log->get_receiver() : nullptr;
        if (!receiver) throw exc::runtime_exc_t("Value of the log path is unavailable: log is not initialized yet.");
        const std::u16string folder = win::fs::SplitPathW(util::AnsiToWide(receiver->path())).first;
        output.AddWString("LogFolder", folder);
        tr.close();
        logging::hvl_section().trace(util::FormatKeepError("[RPC] Log folder: '%1'.", util::WideToAnsiNoThrow(folder)));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to obtain path to log folder.", e);
    }
}

}  // namespace hvprocs
