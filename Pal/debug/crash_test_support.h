/*
 * Turns a crash name into a kind and commits that fault, so the calling process ends by a signal
 * or through std::terminate. The faulting helpers stay out of line and work through volatile
 * objects, which keeps the optimizer from removing the fault. Sanitizer runtimes read their
 * options at process start, so a ScopedCrashEnvironment must be alive when the child is started;
 * it does not change the running process's own handlers.
 */
#pragma once
// For tests only: faults that a child process commits on purpose, and the
// sanitizer options under which such a child reaches the process's own
// exception filter (the sanitizers' fault handlers stand aside).
#include <signal.h>
#include <stdlib.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace pal::debug::test {

enum class CrashKind { NullWrite, StackOverflow, Abort, DivideByZero, IllegalInstruction, Terminate };

// An unknown name, a misspelt one included, falls back to NullWrite.
inline CrashKind CrashKindOf(const std::string& name) {
    if (name == "stack-overflow") return CrashKind::StackOverflow;
    if (name == "abort") return CrashKind::Abort;
    if (name == "divide-by-zero") return CrashKind::DivideByZero;
    if (name == "illegal-instruction") return CrashKind::IllegalInstruction;
    if (name == "terminate") return CrashKind::Terminate;
    return CrashKind::NullWrite;
}

__attribute__((noinline, no_sanitize("undefined"))) inline void WriteThroughNull(volatile int* p) { *p = 1; }

inline volatile int g_quotient = 0;

__attribute__((noinline, no_sanitize("undefined"))) inline int Divide(int a, int b) {
    // Reading the divisor through a volatile keeps the compiler from seeing a constant zero and
    // folding the division away.
    volatile int divisor = b;
    g_quotient = a / divisor;  // kept: the result is stored
    return g_quotient;
}

// The volatile frame uses at least 1 KB per level, and the addition after the inner call keeps it
// from becoming a tail call, which would run in constant stack.
__attribute__((noinline)) inline int Recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return frame[0];  // never: the stack ends first
    return Recurse(depth + 1) + frame[0];
}

inline void ThrowThrough() noexcept(false) { throw std::runtime_error("escaped"); }
// An exception that reaches a noexcept boundary calls std::terminate.
__attribute__((noinline)) inline void EscapeNoexcept() noexcept { ThrowThrough(); }

// The abort at the end keeps the noreturn promise if a fault does not end the process, as on a
// processor where integer division by zero does not trap.
[[noreturn]] __attribute__((noinline)) inline void Crash(CrashKind kind) {
    switch (kind) {
        case CrashKind::NullWrite: WriteThroughNull(nullptr); break;
        case CrashKind::StackOverflow: Recurse(0); break;
        case CrashKind::Abort: ::abort();
        case CrashKind::DivideByZero: Divide(1, 0); break;
        case CrashKind::IllegalInstruction: __builtin_trap();
        case CrashKind::Terminate: EscapeNoexcept(); break;
    }
    ::abort();
}

// Sets the sanitizer options of crash children for its scope.
class ScopedCrashEnvironment {
public:
    ScopedCrashEnvironment()
        : asan_("ASAN_OPTIONS",
                "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:"
                "allow_user_segv_handler=1:detect_stack_use_after_return=0:detect_leaks=0"),
          tsan_("TSAN_OPTIONS",
                "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:report_signal_unsafe=0") {
    }
    ScopedCrashEnvironment(const ScopedCrashEnvironment&) = delete;
    ScopedCrashEnvironment& operator=(const ScopedCrashEnvironment&) = delete;

private:
    // Sets one environment variable and, on destruction, restores its old value, or removes it if
    // it was not set before; an empty old value counts as set.
    class Variable {
    public:
        Variable(const char* name, const char* value) : name_(name) {
            if (const char* v = ::getenv(name)) {
                had_ = true;
                previous_ = v;
            }
            ::setenv(name, value, 1);
        }
        ~Variable() {
            if (had_)
                ::setenv(name_, previous_.c_str(), 1);
            else
                ::unsetenv(name_);
        }

    private:
        const char* name_;
        bool had_ = false;
        std::string previous_;
    };
    Variable asan_;
    Variable tsan_;
};

// Widens byte by byte, which is right for ASCII text only.
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace pal::debug::test
