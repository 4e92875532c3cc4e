#pragma once
// System functions resolved by name at run time, once per process: the memory
// encryption pair and LsaNtStatusToWinError of advapi32.dll, and the library
// sspicli.dll. A failed resolution is tried again at the next use. Functions
// that a program can do without are found (cs::LateFunction::Find) instead.
#include <atomic>
#include <memory>

#include <windows.h>

#include "Basekit/synch/locks.h"

namespace cs {

// The process-wide lock of the late loading; the SSPI code resolves its own
// functions under it too.
std::shared_ptr<synch::CAbstractLock> LateLoadLock();

// Load the library once (never freed); exc::win_sys_exc_t "Failed to load 'advapi32.dll'." / "... 'sspicli.dll'.".
HMODULE LoadAdvapi32();
HMODULE LoadSspiCli();

// One function of a late-loaded library: resolved under the lock, the
// address stored before the state that tells it is there.
class LateFunction {
public:
    // Loads the library: its module, or null (or an exception) when it is missing.
    using Loader = HMODULE (*)();
    // Said once when the library has no such function.
    using Missing = void (*)();
    constexpr LateFunction(const char* library, const char* name, Loader loader, Missing missing = nullptr)
        : library_(library), name_(name), loader_(loader), missing_(missing) {}

    // The address; exc::win_sys_exc_t "Failed to load function '<name>' from '<library>'.".
    // A failure is tried again at the next use.
    FARPROC Resolve();
    // The address, or null when the library or the function is missing: looked up
    // once, and a missing one stays missing. An exception of the loader passes
    // through and leaves the look-up to the next use.
    FARPROC Find();

    template <class Fn>
    Fn* As() {
        return Cast<Fn>(Resolve());
    }
    template <class Fn>
    Fn* FindAs() {
        return Cast<Fn>(Find());
    }

    // Forgets the look-up, as a new process would start (for tests).
    void Forget();

private:
    enum class State { Unknown, Found, Missing };

    template <class Fn>
    static Fn* Cast(FARPROC address) {
        return reinterpret_cast<Fn*>(reinterpret_cast<void*>(address));
    }
    // Under the lock: the function, or null; `loaded` tells whether the library was there.
    FARPROC LookUp(bool& loaded) const;

    const char* library_;
    const char* name_;
    Loader loader_;
    Missing missing_;
    std::atomic<State> state_{State::Unknown};
    std::atomic<FARPROC> address_{nullptr};
};

LateFunction& RtlEncryptMemoryFunction();  // SystemFunction040
LateFunction& RtlDecryptMemoryFunction();  // SystemFunction041

// LsaNtStatusToWinError, resolved as above.
ULONG NtStatusToWinError(NTSTATUS status);

}  // namespace cs
