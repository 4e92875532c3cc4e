#pragma once
// The common thread class: a named OS thread running a procedure, with a done
// event, a completion object that receives an escaping exception, and joins
// with a time-out. Also the older thread started with CreateThread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/thread/thread.hpp>

#include <windows.h>

#include "Basekit/synch/completion.h"
#include "Basekit/synch/win_handle.h"

namespace synch {

class CThreadContext;

class thread_t {
public:
    using procedure_t = std::function<void(void*)>;

    // What the new thread runs; a copy lives in the thread.
    struct thread_exec_proc_t {
        void* argument;
        procedure_t procedure;
        std::shared_ptr<win::win_manual_reset_event_t> done;
        std::string role;
        DWORD parent_thread_id;
        std::shared_ptr<std::atomic<std::uint32_t>> thread_id;
        std::shared_ptr<i_completion_port> completion;
        std::shared_ptr<CThreadContext> parent_context;

        void operator()() const;
    };

    thread_t(procedure_t procedure, void* argument, const std::string& role);
    ~thread_t();
    thread_t(const thread_t&) = delete;
    thread_t& operator=(const thread_t&) = delete;

    // True when the body has finished within `milliseconds` (INFINITE: 21 days at most).
    [[nodiscard]] bool timed_join(DWORD milliseconds);
    // timed_join; throws "Thread not finished within [%1] milliseconds." on time-out.
    void join_or_throw(std::int32_t milliseconds);

    const std::shared_ptr<win::win_manual_reset_event_t>& done_event() const { return done_; }
    const std::shared_ptr<i_completion_port>& completion() const { return completion_; }
    std::uint32_t thread_id() const { return thread_id_->load(); }
    const std::string& role() const { return role_; }

private:
    std::shared_ptr<std::atomic<std::uint32_t>> thread_id_;
    std::shared_ptr<win::win_manual_reset_event_t> done_;
    std::shared_ptr<i_completion_port> completion_;
    std::shared_ptr<boost::thread> thread_;
    std::string role_;
};

// Names the calling thread for debuggers and system tools.
void SetThreadName(const std::string& name);

// OpenSSL's per-thread clean-up for the calling thread; never throws.
void StopOpenSslThread() noexcept;

// Gives back the memory of the calling thread's stack below the caller's
// frame (less a margin for this call's own frames): the pages that deeper
// calls touched before stay resident otherwise, however long the thread then
// waits at a shallower depth. They are usable again at once. Never throws.
void GiveBackStackBelowCaller() noexcept;

// Runs `work` on a new thread named `role` and waits until that thread has
// ended: what a thread keeps for itself while it lives (the heap blocks it
// freed and caches for its next allocations, OpenSSL's per-thread state, the
// stack pages it touched) goes with it, and does not stay with the caller for
// the caller's life. What `work` throws is thrown here. The wait has no limit
// of its own: `work` ends by its own means (its deadlines, a stop, a closed
// device), as it would on the caller's thread.
void RunOnThreadOfItsOwn(const std::function<void()>& work, const std::string& role);

}  // namespace synch

namespace win {

// A thread started directly with CreateThread; registered for monitoring while
// its procedure runs. Destruction waits for it without limit.
class win_thread_t {
public:
    using procedure_t = DWORD (*)(void* user_data);

    win_thread_t(procedure_t procedure, void* user_data, const std::string& name);
    ~win_thread_t();
    win_thread_t(const win_thread_t&) = delete;
    win_thread_t& operator=(const win_thread_t&) = delete;

    void Join(std::int32_t milliseconds);
    // The thread's handle, for waits that must not throw.
    HANDLE handle() const { return handle_; }

private:
    friend DWORD WINAPI CreateThreadBody(LPVOID holder);
    procedure_t procedure_;
    void* user_data_;
    HANDLE handle_ = nullptr;
    std::string name_;
    DWORD parent_thread_id_;
};

// The start routine of win_thread_t.
DWORD WINAPI CreateThreadBody(LPVOID holder);

}  // namespace win

namespace win {

// Leaves COM (CoUninitialize) at the end of the scope of a thread procedure or
// entry point that entered it; never throws.
class CoUninitializeNoThrow {
public:
    CoUninitializeNoThrow() = default;
    ~CoUninitializeNoThrow() { CoUninitialize(); }
    CoUninitializeNoThrow(const CoUninitializeNoThrow&) = delete;
    CoUninitializeNoThrow& operator=(const CoUninitializeNoThrow&) = delete;
};

}  // namespace win
