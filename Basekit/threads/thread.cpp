/*
 * Starts threads, keeps them named and listed for monitoring while they run, and brings their
 * outcome back to whoever waits. A thread_t body publishes its id, runs the procedure, hands an
 * escaping std::exception to the completion object and then sets the done event, which the timed
 * joins wait on. RunOnThreadOfItsOwn joins at once and rethrows in the caller instead.
 * win_thread_t passes itself to its thread as a raw pointer, so its destructor has to outwait that
 * thread.
 */
#include "Basekit/threads/thread.h"

#include <exception>
#include <thread>

#include <openssl/crypto.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/synch/stop_event.h"
#include "Basekit/threads/monitoring.h"
#include "Basekit/threads/workload.h"

namespace synch {

namespace {

// Runs the end-of-thread clean-up first when the body's scopes close.
struct ThreadCleanup {
    // Also runs during unwinding, where a second exception would end the process, so whatever the
    // flush throws is dropped.
    ~ThreadCleanup() {
        StopOpenSslThread();
        try {
            workload::FlushThreadCounters();
        } catch (...) {
        }
    }
};

}  // namespace

// Works on its own copies and shared pointers and does not touch the thread_t, so it can finish
// after that object was destroyed on this very thread.
void thread_t::thread_exec_proc_t::operator()() const {
    try {
        std::shared_ptr<CThreadContext> context = CThreadContext::Current();
        context->SetParent(parent_context);
        // Until this store, thread_id() returns 0.
        thread_id->store(GetCurrentThreadId());
        monitoring::CThreadStateRegistration monitor(role, parent_thread_id);
        CStopEvtThreadRegistration stops(parent_thread_id);
        // Declared last, so destroyed first: the clean-up still runs as a registered thread.
        ThreadCleanup cleanup;
        SetThreadName(role);
        procedure(argument);
    } catch (const std::exception& e) {
        try {
            logging::default_section().error("Thread finished with errors", e);
            // For role "Worker" and id 12 the added text is "Thread [Worker](12) failed."
            completion->FailWithContext(util::Format("Thread [%1](%2) failed.", role, thread_id->load()), e);
        } catch (...) {
        }
    }
    // Reached after success and after a reported failure alike. The scopes above are closed by
    // now, so a waiter no longer finds the thread registered.
    try {
        done->set();
    } catch (...) {
    }
}

thread_t::thread_t(procedure_t procedure, void* argument, const std::string& role)
    : thread_id_(std::make_shared<std::atomic<std::uint32_t>>(0)),
      done_(std::make_shared<win::win_manual_reset_event_t>(false)),
      completion_(std::make_shared<completion_port_t>()),
      role_(role) {
    // Built on the constructing thread, so the id and the context taken here are the parent's.
    thread_exec_proc_t body{argument,    std::move(procedure),     done_, role_, GetCurrentThreadId(), thread_id_,
                            completion_, CThreadContext::Current()};
    thread_ = std::make_shared<boost::thread>(body);
}

thread_t::~thread_t() {
    try {
        if (thread_) {
            // An id still at 0 matches no caller, so a thread that has barely started is joined.
            if (thread_id_->load() != GetCurrentThreadId()) {
                if (thread_->joinable()) thread_->join();
            } else {
                thread_->detach();  // a thread cannot join itself
            }
        }
    } catch (const std::exception& e) {
        logging::default_section().error("synch::thread_t::~thread_t");
        logging::default_section().error(e.what());
    }
}

// Waits for the event, not for the end of the system thread; the destructor still joins that.
bool thread_t::timed_join(DWORD milliseconds) { return done_->wait(milliseconds); }

void thread_t::join_or_throw(std::int32_t milliseconds) {
    try {
        // A value of -1 converts to 0xFFFFFFFF, which is INFINITE.
        if (!timed_join(static_cast<DWORD>(milliseconds)))
            throw exc::runtime_exc_t("Thread not finished within [%1] milliseconds.", milliseconds);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to wait for thread [%1](%2) to finish.", std::to_string(thread_id_->load()),
                                role_, e);
    }
}

namespace {

using set_description_t = HRESULT(WINAPI*)(HANDLE, PCWSTR);

set_description_t SetDescriptionFunction() {
    // Looked up once per process; a missing export is remembered as null too.
    static const set_description_t fn = [] {
        HMODULE kernel = GetModuleHandleW(u"kernel32.dll");
        return kernel ? reinterpret_cast<set_description_t>(
                            reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                      : nullptr;
    }();
    return fn;
}

}  // namespace

void SetThreadName(const std::string& name) {
    if (auto fn = SetDescriptionFunction()) {
        std::u16string wide = util::Utf8ToWideLossy(name);
        // A negative HRESULT means failure, which is ignored: a name is only a help for diagnosis.
        if (fn(GetCurrentThread(), wide.c_str()) >= 0) return;
    }
    // The debugger's thread-naming exception needs structured exception
    // handling, which this platform does not have; with no debugger nothing
    // would happen anyway.
}

void StopOpenSslThread() noexcept {
    OPENSSL_thread_stop_ex(nullptr);
    OPENSSL_thread_stop();
}

__attribute__((noinline)) void GiveBackStackBelowCaller() noexcept {
    // Room below this frame for the frames of the call that gives the pages back.
    constexpr ULONG_PTR kMargin = 8 * 1024;
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    const auto frame = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
    // Keeps the subtraction below from wrapping. With low 0x100000 and frame 0x180000, 0x7E000
    // bytes (504 KiB) are given back.
    if (frame > high || frame < low + kMargin) return;
    // A part of the range that is not mapped (a main thread's stack below its
    // lowest page) is skipped; the rest is given back all the same.
    (void)DiscardVirtualMemory(reinterpret_cast<PVOID>(low), frame - kMargin - low);
}

void RunOnThreadOfItsOwn(const std::function<void()>& work, const std::string& role) {
    std::exception_ptr failure;
    const DWORD parent = GetCurrentThreadId();
    // Capturing by reference works because the join below comes before any of these locals goes
    // away.
    std::thread worker([&] {
        try {
            monitoring::CThreadStateRegistration monitor(role, parent);
            ThreadCleanup cleanup;
            SetThreadName(role);
            work();
        } catch (...) {
            // An exception leaving a std::thread body would end the process. The join makes this
            // write visible to the caller.
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace synch

namespace win {

win_thread_t::win_thread_t(procedure_t procedure, void* user_data, const std::string& name)
    : procedure_(procedure), user_data_(user_data), name_(name), parent_thread_id_(GetCurrentThreadId()) {
    // The new thread may read the members at once, so they are all set before this call.
    handle_ = CreateThread(nullptr, 0, &CreateThreadBody, this, 0, nullptr);
    if (!handle_) throw exc::win_sys_exc_t("Cannot create thread.", GetLastError());
}

DWORD WINAPI CreateThreadBody(LPVOID holder) {
    auto* self = static_cast<win_thread_t*>(holder);
    monitoring::CThreadStateRegistration monitor(self->name_, self->parent_thread_id_);
    return self->procedure_(self->user_data_);
}

// A negative time-out waits without limit and 0 just polls. The handle stays open, so Join can be
// called again after a time-out.
void win_thread_t::Join(std::int32_t milliseconds) {
    DWORD r = WaitForSingleObject(handle_, milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
    if (r == WAIT_OBJECT_0) return;
    if (r == WAIT_TIMEOUT)
        throw exc::runtime_exc_t("Thread failed to stop during specified timeout: [%1].", milliseconds);
    throw exc::win_sys_exc_t("Thread failed to stop.", GetLastError());
}

win_thread_t::~win_thread_t() {
    try {
        // The body reads name_ and the procedure pointer from this object, so the members must
        // outlive it.
        if (WaitForSingleObject(handle_, INFINITE) == WAIT_FAILED)
            throw exc::win_sys_exc_t("Thread failed to stop.", GetLastError());
        CloseHandle(handle_);
    } catch (const std::exception& e) {
        logging::default_section().error(e.what());
    }
}

}  // namespace win
