/*
 * Turns fatal signals and std::terminate into calls of one process-wide exception filter. The
 * first SetUnhandledExceptionFilter call prepares the stacks and installs the handlers. A signal
 * then passes from OnFatalSignal through Acquire and FillRecord to RunFilter, which calls the
 * filter on a separate stack; its result either resumes the thread with the context record or
 * gives the signal its default course. OnTerminate takes a similar path but ends in abort. All of
 * them share g_state, whose record and context belong to the thread that holds the owner field.
 */
#include "Pal/debug/exception_filter.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>

#include "Pal/debug/context_linux.h"
#include "Pal/debug/minidump.h"
#include "Pal/debug/thread_stack.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature; both lead to the same
// switch.
#define KORVO_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVO_ASAN_FIBERS 1
#endif
#endif
#ifdef KORVO_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__)
#error "The exception filter reads x64 processor contexts."
#endif

// Calls fn(arg) with the stack pointer at `top`, and returns on the caller's
// stack. The frame records the caller's frame so that unwinders walk from the
// called code back into the caller.
extern "C" void korvo_run_on_stack(void* top, void (*fn)(void*), void* arg);
// The arguments arrive in rdi, rsi and rdx. The called function must preserve rbp, so the old
// stack pointer survives there until it is restored. The call pushes its return address right
// below `top`, so `top` must be a multiple of 16 to meet the ABI's stack alignment.
asm(R"(
    .text
    .globl korvo_run_on_stack
    .type korvo_run_on_stack, @function
korvo_run_on_stack:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    mov %rsp, %rbp
    .cfi_def_cfa_register %rbp
    mov %rdi, %rsp
    mov %rdx, %rdi
    call *%rsi
    mov %rbp, %rsp
    pop %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size korvo_run_on_stack, .-korvo_run_on_stack
)");

namespace pal::debug {
namespace {

// Install uses this list both for the handlers and for the signal mask. A signal added here also
// needs a case in FillRecord, or it is reported as STATUS_FATAL_APP_EXIT.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kCrashStackSize = 8 * 1024 * 1024;

// The atomics may be touched by any thread. The record, context and pointers are plain data,
// written only after Acquire has succeeded; the stack bounds are written once, before the handlers
// are installed.
struct CrashState {
    std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> filter{nullptr};
    std::atomic<UINT> errorMode{0};
    // The thread that handles a fault; others wait for it.
    std::atomic<pid_t> owner{0};
    // Both bounds stay null when the stack could not be mapped; RunFilter tests for that.
    char* stackLow = nullptr;  // the filter's own stack
    char* stackTop = nullptr;
    // The exception being handled (one at a time).
    EXCEPTION_RECORD record;
    CONTEXT context;
    EXCEPTION_POINTERS pointers;
};

CrashState g_state;

// Programs that handle their crashes find MiniDumpWriteDump in dbghelp.dll.
[[maybe_unused]] __attribute__((used))
const void* const g_minidumpWriter = reinterpret_cast<const void*>(&MiniDumpWriteDump);
std::once_flag g_installOnce;

// The kernel's thread id, which tgkill needs too. It is never 0 for a running thread, so 0 can
// mean that no thread owns the fault.
pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Takes the right to handle a fault. False when the calling thread already
// handles one (a fault inside the filter).
bool Acquire() {
    const pid_t self = ThreadId();
    for (;;) {
        // A failed exchange overwrites this with the present owner, which the next test reads, so
        // it must be 0 again on each round.
        pid_t expected = 0;
        if (g_state.owner.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) return true;
        if (expected == self) return false;
        ::sched_yield();
    }
}

// Carries the arguments and the result across the stack switch, which passes a single pointer.
struct FilterCall {
    LPTOP_LEVEL_EXCEPTION_FILTER filter;
    EXCEPTION_POINTERS* pointers;
    LONG result;
#ifdef KORVO_ASAN_FIBERS
    const void* callerBottom;
    std::size_t callerSize;
#endif
};

void CallFilterOnCrashStack(void* p) {
    auto* call = static_cast<FilterCall*>(p);
#ifdef KORVO_ASAN_FIBERS
    // The null says that this stack has no saved state to restore. The caller's bounds are stored
    // for the switch back.
    __sanitizer_finish_switch_fiber(nullptr, &call->callerBottom, &call->callerSize);
#endif
    call->result = call->filter(call->pointers);
#ifdef KORVO_ASAN_FIBERS
    // A null save slot tells the sanitizer that this stack is being left for good; the next filter
    // call starts afresh.
    __sanitizer_start_switch_fiber(nullptr, call->callerBottom, call->callerSize);
#endif
}

LONG RunFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter, EXCEPTION_POINTERS* pointers) {
    FilterCall call{};
    call.filter = filter;
    call.pointers = pointers;
    call.result = EXCEPTION_CONTINUE_SEARCH;
    // Without a stack of its own the filter runs on the current one.
    if (!g_state.stackTop) return filter(pointers);
#ifdef KORVO_ASAN_FIBERS
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, g_state.stackLow,
                                   static_cast<std::size_t>(g_state.stackTop - g_state.stackLow));
#endif
    korvo_run_on_stack(g_state.stackTop, &CallFilterOnCrashStack, &call);
#ifdef KORVO_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    return call.result;
}

// The exception of a signal.
void FillRecord(int sig, const siginfo_t* info, const ucontext_t* uc, EXCEPTION_RECORD& r) {
    std::memset(&r, 0, sizeof r);
    const auto rip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    const auto rsp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    r.ExceptionAddress = reinterpret_cast<PVOID>(rip);
    switch (sig) {
        case SIGSEGV: {
            const auto err = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
            r.ExceptionCode = STATUS_ACCESS_VIOLATION;
            // At the end of the thread's stack: the stack is exhausted.
            const auto bounds = detail::CurrentStackBounds();
            // With low = 0x500000 and a guard of 0x1000, addresses from 0x4EF000 up to but not
            // including 0x510000 count as overflow. The sums stand on the side of the address so
            // that no unsigned subtraction can wrap.
            const std::uintptr_t reach = 64 * 1024;
            if (bounds.low != 0) {
                if (address + reach + bounds.guard >= bounds.low && address < bounds.low + reach)
                    r.ExceptionCode = STATUS_STACK_OVERFLOW;
            } else if (address + reach >= rsp && address < rsp + reach) {
                // With unknown bounds, a fault within 64 KiB of the stack pointer counts as
                // overflow.
                r.ExceptionCode = STATUS_STACK_OVERFLOW;
            }
            r.NumberParameters = 2;
            // Bit 4 of the page-fault error code marks an instruction fetch and bit 1 a write:
            // 0x14 gives 8 (execute), 0x6 gives 1 (write) and 0x4 gives 0 (read).
            r.ExceptionInformation[0] = (err & 0x10) ? 8 : (err & 0x2) ? 1 : 0;
            r.ExceptionInformation[1] = address;
            break;
        }
        case SIGBUS:
            if (info->si_code == BUS_ADRALN) {
                r.ExceptionCode = STATUS_DATATYPE_MISALIGNMENT;
            } else {
                r.ExceptionCode = STATUS_IN_PAGE_ERROR;
                r.NumberParameters = 3;
                r.ExceptionInformation[0] = 0;
                r.ExceptionInformation[1] = address;
                r.ExceptionInformation[2] = 0xC000009C;  // STATUS_DEVICE_DATA_ERROR
            }
            break;
        case SIGILL:
            r.ExceptionCode = (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
                                  ? STATUS_PRIVILEGED_INSTRUCTION
                                  : STATUS_ILLEGAL_INSTRUCTION;
            break;
        case SIGFPE:
            switch (info->si_code) {
                case FPE_INTDIV: r.ExceptionCode = STATUS_INTEGER_DIVIDE_BY_ZERO; break;
                case FPE_INTOVF: r.ExceptionCode = STATUS_INTEGER_OVERFLOW; break;
                case FPE_FLTDIV: r.ExceptionCode = STATUS_FLOAT_DIVIDE_BY_ZERO; break;
                case FPE_FLTOVF: r.ExceptionCode = STATUS_FLOAT_OVERFLOW; break;
                case FPE_FLTUND: r.ExceptionCode = STATUS_FLOAT_UNDERFLOW; break;
                case FPE_FLTRES: r.ExceptionCode = STATUS_FLOAT_INEXACT_RESULT; break;
                case FPE_FLTSUB: r.ExceptionCode = STATUS_FLOAT_STACK_CHECK; break;
                default: r.ExceptionCode = STATUS_FLOAT_INVALID_OPERATION; break;
            }
            break;
        default:  // SIGABRT
            r.ExceptionCode = STATUS_FATAL_APP_EXIT;
            r.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
            break;
    }
}

// Lets the signal take its default course: the process ends with it.
void EndWithSignal(int sig, const siginfo_t* info) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // A signal that was sent (abort, kill) is sent again and arrives when the
    // handler returns; a fault repeats when its instruction runs again.
    if (info->si_code <= 0) ::syscall(SYS_tgkill, ::getpid(), ThreadId(), sig);
}

void OnFatalSignal(int sig, siginfo_t* info, void* ucv) {
    // The handler can interrupt code that is about to read errno, so every return path restores
    // it.
    const int savedErrno = errno;
    auto* uc = static_cast<ucontext_t*>(ucv);
    LPTOP_LEVEL_EXCEPTION_FILTER filter = g_state.filter.load(std::memory_order_acquire);
    // With no filter set, Acquire is not even tried, so no ownership is taken.
    if (!filter || !Acquire()) {
        EndWithSignal(sig, info);
        errno = savedErrno;
        return;
    }
    FillRecord(sig, info, uc, g_state.record);
    detail::ContextFromUcontext(*uc, g_state.context);
    g_state.pointers = EXCEPTION_POINTERS{&g_state.record, &g_state.context};
    const LONG result = RunFilter(filter, &g_state.pointers);
    // The flag is read after the filter has run, so a filter can also forbid resuming by setting
    // it in the record.
    if (result == EXCEPTION_CONTINUE_EXECUTION && !(g_state.record.ExceptionFlags & EXCEPTION_NONCONTINUABLE)) {
        // The kernel reloads the registers from this ucontext when the handler returns. The copy
        // must precede the release of ownership, because a waiting thread then overwrites
        // g_state.context.
        detail::UcontextFromContext(g_state.context, *uc);
        g_state.owner.store(0, std::memory_order_release);
        errno = savedErrno;
        return;
    }
    // The fault stays owned, so other faulting threads wait while the process ends.
    EndWithSignal(sig, info);
    errno = savedErrno;
}

// The filter's result is ignored, since a terminated program cannot be resumed. When this thread
// already owns a fault, Acquire fails and the filter is not entered a second time.
[[noreturn]] void OnTerminate() {
    LPTOP_LEVEL_EXCEPTION_FILTER filter = g_state.filter.load(std::memory_order_acquire);
    if (filter && Acquire()) {
        std::memset(&g_state.record, 0, sizeof g_state.record);
        g_state.record.ExceptionCode = std::current_exception() ? EXCEPTION_CPP_UNHANDLED : STATUS_FATAL_APP_EXIT;
        g_state.record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
        // This is the context inside the terminate handler, not that of the throw, and the
        // exception address follows from it.
        RtlCaptureContext(&g_state.context);
        g_state.record.ExceptionAddress = reinterpret_cast<PVOID>(g_state.context.Rip);
        g_state.pointers = EXCEPTION_POINTERS{&g_state.record, &g_state.context};
        RunFilter(filter, &g_state.pointers);
    }
    // The process ends as abort ends it, without passing the filter again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGABRT, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::abort();
}

// Runs once, under call_once. The stacks come before the handlers, so a fault that reaches
// OnFatalSignal finds them prepared.
void Install() {
    // The filter's own stack, with a guard page below it.
    const std::size_t page = static_cast<std::size_t>(::getpagesize());
    void* mapping = ::mmap(nullptr, kCrashStackSize + page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mapping != MAP_FAILED) {
        ::mprotect(mapping, page, PROT_NONE);
        // The stack grows down towards the guard page, so running over it faults instead of
        // overwriting other memory. With 4096-byte pages the mapping has 8392704 bytes, and
        // stackTop is its end.
        g_state.stackLow = static_cast<char*>(mapping) + page;
        g_state.stackTop = g_state.stackLow + kCrashStackSize;
    }
    detail::EnsureAltStack();
    detail::RecordStackBounds();

    struct sigaction action {};
    action.sa_sigaction = &OnFatalSignal;
    // SA_ONSTACK is what lets an exhausted stack be reported: the kernel could not place the
    // signal frame on it and would end the process without calling the handler.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // All fatal signals are blocked while the handler runs. If an instruction in the filter faults
    // then, Linux applies the default action at once and the process ends.
    for (int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
    for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
    std::set_terminate(&OnTerminate);
}

}  // namespace

void EnsureAlternateSignalStack() { detail::EnsureAltStack(); }

}  // namespace pal::debug

// Even a null filter installs the handlers on the first call; OnFatalSignal then gives each signal
// its default course.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    std::call_once(pal::debug::g_installOnce, &pal::debug::Install);
    return pal::debug::g_state.filter.exchange(filter, std::memory_order_acq_rel);
}

__attribute__((noinline)) void RtlCaptureContext(PCONTEXT context) {
    if (!context) return;
    ucontext_t uc;
    ::getcontext(&uc);
    pal::debug::detail::ContextFromUcontext(uc, *context);
}

// Swaps in one atomic step, so each of several concurrent callers gets the mode that its own value
// replaced.
UINT SetErrorMode(UINT mode) { return pal::debug::g_state.errorMode.exchange(mode); }

UINT GetErrorMode() { return pal::debug::g_state.errorMode.load(); }
