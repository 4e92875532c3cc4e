#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_cleanup.h"

#include <atomic>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Driver/ctp_driver.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/RegistryDb/ctp_registry_db.h"

namespace impl::context {

namespace {

using Lock = boost::unique_lock<boost::recursive_mutex>;

logging::log_section_t& Log() { return logging::hvl_section(); }
std::atomic<std::uint32_t> g_disposeWaitMs{3000};
std::atomic<std::uint32_t> g_reconnectWaitMs{10000};
// How often one file is tried on a port that was closed under it.
constexpr int kPortAttempts = 5;
// The pause between two looks at the port while it is closed.
constexpr std::uint32_t kPortPollMs = 10;

bool PortClosed(const exc::win_sys_exc_t& e) { return static_cast<HRESULT>(e.code()) == E_HANDLE; }

}  // namespace

std::uint32_t CCtpCleanupTask::DisposeWaitMs() { return g_disposeWaitMs.load(); }
void CCtpCleanupTask::SetDisposeWaitForTest(std::uint32_t milliseconds) { g_disposeWaitMs = milliseconds; }
std::uint32_t CCtpCleanupTask::ReconnectWaitMs() { return g_reconnectWaitMs.load(); }
void CCtpCleanupTask::SetReconnectWaitForTest(std::uint32_t milliseconds) { g_reconnectWaitMs = milliseconds; }

CCtpCleanupTask::CCtpCleanupTask() : stop_(std::make_unique<win::win_manual_reset_event_t>(false)) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    SystemTimeToFileTime(&now, &start_);
    thread_ = std::make_unique<win::win_thread_t>(&CCtpCleanupTask::ThreadBody, this, "CtpCleanup");
}

DWORD CCtpCleanupTask::ThreadBody(void* self) {
    static_cast<CCtpCleanupTask*>(self)->Run();
    return 0;
}

CCtpCleanupTask::~CCtpCleanupTask() {
    try {
        bool ended = true;
        try {
            thread_->Join(0);
        } catch (const std::exception&) {
            ended = false;
        }
        if (!ended) {
            stop_->set();
            try {
                thread_->Join(static_cast<std::int32_t>(DisposeWaitMs()));
            } catch (const std::exception&) {
                Log().info(util::Format("Forcing ctp cleanup task to stop. Task started at '%1'", FormatStartTime()));
                thread_->Join(-1);
            }
            Log().info("Cleanup task was disposed.");
        }
    } catch (const std::exception& e) {
        Log().error(e);
    }
    thread_.reset();
    stop_.reset();
}

void CCtpCleanupTask::Run() {
    const std::string started = FormatStartTime();
    try {
        Log().info(util::Format("Starting cleanup task thread ('%1').", started));
        impl::ctp::driver::store_files_ptr ids;
        OnPort([&] { ids = impl::ctp::driver::GetStoreFiles(); });
        for (std::size_t i = 0; i < ids->size(); ++i) {
            if (IsAborted()) break;
            RemoveCtFileById((*ids)[i]);
        }
        RemoveRegistryFiles();
        // Only an abort completes the task before its end.
        if (Completed()) return;
        CheckNothingLeft();
        Log().info(util::Format("Cleanup task completed successfully. Start time ('%1').", started));
        Lock hold(lock_);
        completed_ = true;
        success_ = true;
    } catch (const std::exception& e) {
        Log().error(util::Format("Cleanup task failed. Start time: '%1'.", started), e);
        SetFailed(e);
    }
}

std::string CCtpCleanupTask::FormatStartTime() const {
    logging::trace_t tr(Log(), "Converting start time...");
    try {
        SYSTEMTIME t{};
        if (!FileTimeToSystemTime(&start_, &t))
            throw exc::win_sys_exc_t("FileTimeToSystemTime failed.", GetLastError());
        char text[64] = {};
        if (GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, 0, &t, "hh:mm:ss tt", text, sizeof text) == 0)
            throw exc::win_sys_exc_t("GetTimeFormat failed.", GetLastError());
        tr.close();
        return text;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to convert time to string.", e);
    }
}

bool CCtpCleanupTask::IsAborted() {
    if (!stop_->wait(0)) return false;
    Log().warning("Cleanup task aborted manually.");
    Lock hold(lock_);
    completed_ = true;
    success_ = false;
    error_ = u"Cleanup task aborted manually.";
    return true;
}

void CCtpCleanupTask::SetFailed(const std::exception& failure) {
    Lock hold(lock_);
    completed_ = true;
    success_ = false;
    error_ = util::AnsiToWideNoThrow(failure.what());
}

void CCtpCleanupTask::RemoveCtFileById(std::uint32_t fileId) {
    std::u16string name;
    try {
        logging::trace_t tr(Log(), util::Format("Removing CT file id: '%1'.", std::to_string(fileId)));
        OnPort([&] {
            const auto info = impl::ctp::driver::GetStandardInfo(fileId);
            name = info.FileName;
            impl::ctp::driver::RemoveFileById(fileId, static_cast<std::uint32_t>(info.Options));
        });
        tr.ok(util::Format("File [%1] removed.", util::WideToAnsiNoThrow(name)));
    } catch (const std::exception& e) {
        Log().error(util::Format("Failed to remove file from change tracking. File Id [%1].", std::to_string(fileId)),
                    e);
        failedIds_.emplace_back(fileId, name);
    }
}

void CCtpCleanupTask::RemoveCtFile(const std::u16string& path) {
    try {
        logging::trace_t tr(Log(), util::Format("Removing CT file '%1'.", util::WideToAnsiNoThrow(path)));
        OnPort([&] {
            const HRESULT hr = FctRemoveFileByPath(path.c_str(), 0);
            if (FAILED(hr))
                throw exc::win_sys_exc_t("Failed to remove file [%1] from the list of tracked files.",
                                         util::WideToAnsiNoThrow(path), static_cast<std::uint32_t>(hr));
        });
        tr.ok(util::Format("File '%1' removed.", util::WideToAnsiNoThrow(path)));
    } catch (const std::exception& e) {
        Log().error(
            util::Format("Failed to remove file from change tracking. File '%1'.", util::WideToAnsiNoThrow(path)), e);
        failedPaths_.push_back(path);
    }
}

void CCtpCleanupTask::OnPort(const std::function<void()>& steps) {
    for (int attempt = 1;; ++attempt) {
        try {
            steps();
            return;
        } catch (const exc::win_sys_exc_t& e) {
            if (!PortClosed(e) || attempt >= kPortAttempts || !AwaitPort()) throw;
        }
    }
}

bool CCtpCleanupTask::AwaitPort() {
    const std::uint64_t deadline = GetTickCount64() + ReconnectWaitMs();
    while (!FctIsConnected()) {
        // Nobody brought it back in time: a port of the task's own.
        if (GetTickCount64() >= deadline) return SUCCEEDED(FctConnect());
        if (stop_->wait(kPortPollMs)) return false;
    }
    return true;
}

void CCtpCleanupTask::CheckNothingLeft() {
    std::vector<std::string> left;
    if (!failedIds_.empty()) {
        impl::ctp::driver::store_files_ptr ids;
        OnPort([&] { ids = impl::ctp::driver::GetStoreFiles(); });
        for (const auto& [id, name] : failedIds_) {
            bool tracked = false;
            for (std::size_t i = 0; i < ids->size() && !tracked; ++i) tracked = (*ids)[i] == id;
            if (tracked)
                left.push_back(name.empty() ? util::Format("File Id [%1]", std::to_string(id))
                                            : "'" + util::WideToAnsiNoThrow(name) + "'");
        }
    }
    for (const auto& path : failedPaths_) {
        bool tracked = true;
        try {
            OnPort([&] { (void)impl::ctp::driver::GetFileId(path); });
        } catch (const exc::win_sys_exc_t& e) {
            if (PortClosed(e)) throw;
            tracked = false;
        }
        if (tracked) left.push_back("'" + util::WideToAnsiNoThrow(path) + "'");
    }
    if (left.empty()) return;
    std::string names;
    for (const auto& name : left) names += (names.empty() ? "" : ", ") + name;
    throw exc::runtime_exc_t("Cleanup task could not remove %1 file(s) from change tracking: %2.",
                             std::to_string(left.size()), names);
}

void CCtpCleanupTask::RemoveRegistryFiles() {
    auto db = impl::ctp::ctpdb::CCtpRegistryDb::Instance();
    for (const auto& path : db->ListFiles()) {
        if (IsAborted()) return;
        RemoveCtFile(path);
        db->RemoveEntry(path);
    }
}

bool CCtpCleanupTask::Completed() const {
    Lock hold(lock_);
    return completed_;
}

bool CCtpCleanupTask::Success() const {
    Lock hold(lock_);
    return success_;
}

std::u16string CCtpCleanupTask::ErrorDescription() const {
    Lock hold(lock_);
    return error_;
}

}  // namespace impl::context
