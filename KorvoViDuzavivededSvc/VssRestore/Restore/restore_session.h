#pragma once
// Restore sessions: one thread ("RestoreSession") per restore of a virtual
// machine, on which every VSS step of that restore runs, fed by a queue of
// commands that callers on other threads push and wait for, each up to a time
// limit of its own (0: not at all, INFINITE: without limit).
//
//   auto session = boost::make_shared<CRestoreSession>();
//   session->ImportConfig(backupDoc, writerDoc, 60000);   // throws the step's failure
//   session->PreRestoreEx(spec, INFINITE);
//
// Commands run one after another in push order. A caller whose wait ended
// leaves its command behind; it still runs in its turn. Destroying the
// session stops the thread after the running command; commands still queued
// never run. When the thread itself fails outside a command (the backup
// components refused, a failing wait), it ends, logs why, and every queued
// and later command of the session fails with that text.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <windows.h>

#include "Basekit/runtime/exc_base.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/threads/thread.h"

class CRestoreHandler;

struct IRestoreCommand {
    virtual void Execute(CRestoreHandler& handler) = 0;
    virtual std::string GetName() const = 0;
    virtual ~IRestoreCommand() = default;
};

class CImportConfigCmd : public IRestoreCommand {
public:
    CImportConfigCmd(std::u16string backupDocument, std::u16string writerDocument)
        : backup_(std::move(backupDocument)), writer_(std::move(writerDocument)) {}
    void Execute(CRestoreHandler& handler) override;
    std::string GetName() const override { return "ImportConfig"; }

private:
    std::u16string backup_;
    std::u16string writer_;
};

class CPreRestoreExCmd : public IRestoreCommand {
public:
    explicit CPreRestoreExCmd(std::u16string specification) : spec_(std::move(specification)) {}
    void Execute(CRestoreHandler& handler) override;
    std::string GetName() const override { return "PreRestoreEx"; }

private:
    std::u16string spec_;
};

class CSetRestoreStatusCmd : public IRestoreCommand {
public:
    explicit CSetRestoreStatusCmd(bool succeeded) : succeeded_(succeeded) {}
    void Execute(CRestoreHandler& handler) override;
    std::string GetName() const override { return "SetRestoreStatus"; }

private:
    bool succeeded_;
};

class CPostRestoreCmd : public IRestoreCommand {
public:
    void Execute(CRestoreHandler& handler) override;
    std::string GetName() const override { return "PostRestoreCmd"; }
};

// One queued command, its outcome and the event that tells it is done.
class CRestoreCommandInvoker {
public:
    explicit CRestoreCommandInvoker(boost::shared_ptr<IRestoreCommand> command);

    // Runs the command and keeps its failure; never throws.
    void Run(CRestoreHandler& handler) noexcept;
    // Ends the command unrun with the failure.
    void Fail(const boost::shared_ptr<exc::exc_base_t>& failure) noexcept;
    // Returns when the command succeeded; throws its failure, "Timed out to
    // wait for finish of '%1' command." or "Command '%1' was aborted.".
    void Wait(DWORD milliseconds, win::win_manual_reset_event_t& stop);

private:
    boost::shared_ptr<IRestoreCommand> command_;
    boost::shared_ptr<exc::exc_base_t> failure_;
    win::win_manual_reset_event_t done_{false};
};

using restore_invoker_ptr = boost::shared_ptr<CRestoreCommandInvoker>;

class CRestoreCommandsQueue {
public:
    CRestoreCommandsQueue();
    // Appends the invoker; after the queue failed, the invoker fails at once.
    void Push(const restore_invoker_ptr& invoker);
    // The first invoker, or an empty pointer.
    restore_invoker_ptr Pop();
    // Fails every queued and every later invoker with the failure.
    void FailAll(const boost::shared_ptr<exc::exc_base_t>& failure);
    HANDLE NotEmptyEvent() const { return notEmpty_->get(); }

private:
    boost::recursive_mutex lock_;
    boost::shared_ptr<win::win_manual_reset_event_t> notEmpty_;
    std::list<restore_invoker_ptr> list_;
    boost::shared_ptr<exc::exc_base_t> failure_;
};

class CRestoreSession {
public:
    // Starts the session's thread; "Cannot create thread." when it cannot.
    CRestoreSession();
    // Stops the thread after its running command and waits for it.
    ~CRestoreSession();
    CRestoreSession(const CRestoreSession&) = delete;
    CRestoreSession& operator=(const CRestoreSession&) = delete;

    const GUID& Id() const { return id_; }

    void ImportConfig(const std::u16string& backupDocument, const std::u16string& writerDocument, DWORD milliseconds);
    void PreRestoreEx(const std::u16string& specification, DWORD milliseconds);
    void SetRestoreStatus(bool succeeded, DWORD milliseconds);
    void PostRestore(DWORD milliseconds);
    void ExecuteCommand(boost::shared_ptr<IRestoreCommand> command, DWORD milliseconds);

    // How long the destructor waits for the thread before it says it forces
    // the stop and waits on (3000 ms).
    static std::uint32_t& StopWaitMs();
    // The pause after the thread was woken to an empty queue (1000 ms).
    static std::uint32_t& IdlePauseMs();

private:
    static DWORD ThreadProc(void* session);
    void Run();

    boost::shared_ptr<win::win_manual_reset_event_t> stop_;
    GUID id_{};
    boost::shared_ptr<CRestoreCommandsQueue> queue_;
    std::unique_ptr<win::win_thread_t> thread_;
};
