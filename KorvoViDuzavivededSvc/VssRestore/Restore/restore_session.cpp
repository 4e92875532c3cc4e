#include "KorvoViDuzavivededSvc/VssRestore/Restore/restore_session.h"

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "KorvoViDuzavivededSvc/VssRestore/Restore/restore_handler.h"

namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

}  // namespace

// ---- commands ----

void CImportConfigCmd::Execute(CRestoreHandler& handler) { handler.Import(backup_, writer_); }
void CPreRestoreExCmd::Execute(CRestoreHandler& handler) { handler.PreRestore(spec_); }
void CSetRestoreStatusCmd::Execute(CRestoreHandler& handler) { handler.SetFileRestoreStatus(succeeded_); }
void CPostRestoreCmd::Execute(CRestoreHandler& handler) { handler.PostRestore(); }

// ---- invoker ----

CRestoreCommandInvoker::CRestoreCommandInvoker(boost::shared_ptr<IRestoreCommand> command)
    : command_(std::move(command)) {}

void CRestoreCommandInvoker::Run(CRestoreHandler& handler) noexcept {
    try {
        command_->Execute(handler);
        failure_.reset();
    } catch (const std::exception& e) {
        failure_ = exc::to_shared_exc(e);
    }
    done_.set();
}

void CRestoreCommandInvoker::Fail(const boost::shared_ptr<exc::exc_base_t>& failure) noexcept {
    failure_ = failure;
    try {
        done_.set();
    } catch (...) {
    }
}

void CRestoreCommandInvoker::Wait(DWORD milliseconds, win::win_manual_reset_event_t& stop) {
    const HANDLE handles[] = {done_.get(), stop.get()};
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, milliseconds);
    if (r == WAIT_TIMEOUT)
        throw exc::runtime_exc_t("Timed out to wait for finish of '%1' command.", command_->GetName());
    if (r == WAIT_FAILED) throw exc::win_sys_exc_t("Failed to wait for restore command.", GetLastError());
    if (done_.wait(0)) {
        if (failure_) throw exc::exc_base_t(*failure_);
        return;
    }
    throw exc::runtime_exc_t("Command '%1' was aborted.", command_->GetName());
}

// ---- queue ----

CRestoreCommandsQueue::CRestoreCommandsQueue() : notEmpty_(boost::make_shared<win::win_manual_reset_event_t>(false)) {}

void CRestoreCommandsQueue::Push(const restore_invoker_ptr& invoker) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    if (failure_) {
        invoker->Fail(failure_);
        return;
    }
    list_.push_back(invoker);
    notEmpty_->set();
}

restore_invoker_ptr CRestoreCommandsQueue::Pop() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    if (list_.empty()) return nullptr;
    restore_invoker_ptr first = list_.front();
    list_.pop_front();
    if (list_.empty())
        notEmpty_->reset();
    else
        notEmpty_->set();
    return first;
}

void CRestoreCommandsQueue::FailAll(const boost::shared_ptr<exc::exc_base_t>& failure) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    failure_ = failure;
    for (const auto& invoker : list_) invoker->Fail(failure);
    list_.clear();
    notEmpty_->reset();
}

// ---- session ----

std::uint32_t& CRestoreSession::StopWaitMs() {
    static std::uint32_t ms = 3000;
    return ms;
}

std::uint32_t& CRestoreSession::IdlePauseMs() {
    static std::uint32_t ms = 1000;
    return ms;
}

CRestoreSession::CRestoreSession()
    : stop_(boost::make_shared<win::win_manual_reset_event_t>(false)),
      queue_(boost::make_shared<CRestoreCommandsQueue>()) {
    const HRESULT hr = CoCreateGuid(&id_);
    if (FAILED(hr)) throw exc::win_sys_exc_t("Failed to create session id.", static_cast<std::uint32_t>(hr));
    thread_ = std::make_unique<win::win_thread_t>(&CRestoreSession::ThreadProc, this, "RestoreSession");
}

CRestoreSession::~CRestoreSession() {
    const std::string id = util::GuidToString(id_);
    bool ended = false;
    try {
        thread_->Join(0);
        ended = true;
    } catch (const std::exception&) {
    }
    if (!ended) {
        try {
            stop_->set();
            try {
                thread_->Join(static_cast<std::int32_t>(StopWaitMs()));
            } catch (const std::exception&) {
                Log().info(util::Format("Forcing restore session to stop. Session ID: '%1'.", id));
                thread_->Join(-1);
            }
            Log().info(util::Format("Restore session '%1' was disposed.", id));
        } catch (const std::exception& e) {
            Log().error(e);
        }
    }
    thread_.reset();
    queue_.reset();
    stop_.reset();
}

DWORD CRestoreSession::ThreadProc(void* session) {
    static_cast<CRestoreSession*>(session)->Run();
    return 0;
}

void CRestoreSession::Run() {
    const std::string id = util::GuidToString(id_);
    Log().info(util::Format("Entering restore session thread ('%1').", id));
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        std::unique_ptr<CRestoreHandler> handler;
        try {
            handler = std::make_unique<CRestoreHandler>();
            const HANDLE handles[] = {queue_->NotEmptyEvent(), stop_->get()};
            for (;;) {
                if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_FAILED)
                    throw exc::win_sys_exc_t("Failed to wait for restore commands.", GetLastError());
                if (stop_->wait(0)) break;
                if (restore_invoker_ptr invoker = queue_->Pop()) {
                    invoker->Run(*handler);
                } else {
                    Log().warning("Failed to extract next restore command for processing.");
                    Sleep(IdlePauseMs());
                }
            }
        } catch (const std::exception& e) {
            // The session cannot run commands any more: its callers learn why.
            Log().error(util::Format("Restore session '%1' has failed.", id), e);
            queue_->FailAll(exc::to_shared_exc(e));
        }
        Log().info(util::Format("Leaving restore session thread ('%1').", id));
    }
    if (SUCCEEDED(com)) CoUninitialize();
}

void CRestoreSession::ExecuteCommand(boost::shared_ptr<IRestoreCommand> command, DWORD milliseconds) {
    auto invoker = boost::make_shared<CRestoreCommandInvoker>(std::move(command));
    queue_->Push(invoker);
    invoker->Wait(milliseconds, *stop_);
}

void CRestoreSession::ImportConfig(const std::u16string& backupDocument, const std::u16string& writerDocument,
                                   DWORD milliseconds) {
    const std::string id = util::GuidToString(id_);
    try {
        logging::trace_t trace(Log(), util::Format("Importing backup and writer documents. Session ID: '%1'.", id));
        ExecuteCommand(boost::make_shared<CImportConfigCmd>(backupDocument, writerDocument), milliseconds);
        Log().trace("Documents were imported.");
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to import backup and writer documents. Restore session has been failed.", e);
    }
}

void CRestoreSession::PreRestoreEx(const std::u16string& specification, DWORD milliseconds) {
    const std::string id = util::GuidToString(id_);
    try {
        logging::trace_t trace(Log(), util::Format("Starting pre-restore. Session ID: '%1'.", id));
        ExecuteCommand(boost::make_shared<CPreRestoreExCmd>(specification), milliseconds);
        Log().trace("Pre-restore started.");
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to force pre-restore.", e);
    }
}

void CRestoreSession::SetRestoreStatus(bool succeeded, DWORD milliseconds) {
    const std::string id = util::GuidToString(id_);
    try {
        logging::trace_t trace(Log(), util::Format("Updating restore session status. Session ID: '%1'.", id));
        ExecuteCommand(boost::make_shared<CSetRestoreStatusCmd>(succeeded), milliseconds);
        Log().trace("Status was updated.");
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to update restore session status. Session ID: '%1'.", id, e);
    }
}

void CRestoreSession::PostRestore(DWORD milliseconds) {
    const std::string id = util::GuidToString(id_);
    try {
        logging::trace_t trace(Log(), util::Format("Finalizing restore session. Session ID: '%1'.", id));
        ExecuteCommand(boost::make_shared<CPostRestoreCmd>(), milliseconds);
        Log().trace("Session was updated.");
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to finalize restore session.", e);
    }
}
