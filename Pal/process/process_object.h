#pragma once
// The process kernel object behind process handles, for the platform layer's
// own facilities (the minidump writer reads processes through it).
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Pal/base/wintypes.h"
#include "Pal/sync/waitable.h"

namespace pal::process {

// One process as this process sees it: its id and a pidfd that stays valid
// (and keeps the id from being reused) while the state lives.
class ProcessState {
public:
    // Takes ownership of `pidfd`. `child`: started by this process, which reaps it.
    static std::shared_ptr<ProcessState> Create(DWORD pid, int pidfd, bool child);
    // The state of the calling process itself (one per process).
    static std::shared_ptr<ProcessState> Self();
    ~ProcessState();

    DWORD Pid() const { return pid_; }
    int PidFd() const { return pidfd_; }
    bool IsSelf() const;
    bool HasEnded() const { return ended_.IsSet(); }
    // STILL_ACTIVE while it runs.
    DWORD ExitCode() const { return exitCode_.load(std::memory_order_acquire); }
    // Sends SIGKILL and remembers the code for GetExitCodeProcess. 0, or
    // ERROR_ACCESS_DENIED when the process has already ended; the last error is left alone.
    [[nodiscard]] DWORD Terminate(DWORD code);
    SignalCell& EndCell() { return ended_; }

private:
    ProcessState(DWORD pid, int pidfd, bool child);
    void OnEnded();

    DWORD pid_;
    int pidfd_;
    bool child_;
    SignalCell ended_{true, false};
    std::atomic<DWORD> exitCode_;
    std::mutex terminateLock_;
    bool terminateRequested_ = false;
    DWORD terminateCode_ = 0;
    std::uint64_t watch_ = 0;
};

// What one handle to a process holds.
class ProcessObject : public Waitable {
public:
    ProcessObject(std::shared_ptr<ProcessState> state, DWORD access, bool inheritable)
        : state_(std::move(state)), access_(access), inheritable_(inheritable) {}

    const std::shared_ptr<ProcessState>& State() const { return state_; }
    DWORD Access() const { return access_; }
    bool Inheritable() const { return inheritable_; }

    WaitWord GetWaitWord() override { return state_->EndCell().GetWaitWord(); }
    bool TryAcquire(std::uint32_t) override { return state_->HasEnded(); }
    bool IsSignalled() override { return state_->HasEnded(); }

private:
    std::shared_ptr<ProcessState> state_;
    DWORD access_;
    bool inheritable_;
};

// The object behind a process handle; the pseudo handle of the current process
// gives a process object of the calling process with all access. Null for
// anything else (the caller fails with ERROR_INVALID_HANDLE).
std::shared_ptr<ProcessObject> ReferenceProcess(HANDLE process);

// Enters a process object: inheritable ones get a value from a range of their
// own, so that a child keeps the value without meeting its own handles.
HANDLE InsertProcessHandle(std::shared_ptr<ProcessObject> object);

// The Windows status that a process ended by a signal reports.
DWORD ExitCodeOfSignal(int signal);

// Every inheritable process handle of this process (value and object).
std::vector<std::pair<HANDLE, std::shared_ptr<ProcessObject>>> InheritableProcessHandles();

}  // namespace pal::process
