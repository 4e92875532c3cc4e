#pragma once
// System functions resolved by name at run time, once per process: the memory
// encryption pair and LsaNtStatusToWinError of advapi32.dll, and the library
// sspicli.dll. A failed resolution is tried again at the next use.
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
// address stored before the flag is set.
class LateFunction {
public:
    using Loader = HMODULE (*)();
    constexpr LateFunction(const char* library, const char* name, Loader loader)
        : library_(library), name_(name), loader_(loader) {}
    // The address; exc::win_sys_exc_t "Failed to load function '<name>' from '<library>'.".
    FARPROC Resolve();

    template <class Fn>
    Fn* As() {
        return reinterpret_cast<Fn*>(reinterpret_cast<void*>(Resolve()));
    }

private:
    const char* library_;
    const char* name_;
    Loader loader_;
    std::atomic<bool> resolved_{false};
    FARPROC address_ = nullptr;
};

LateFunction& RtlEncryptMemoryFunction();  // SystemFunction040
LateFunction& RtlDecryptMemoryFunction();  // SystemFunction041

// LsaNtStatusToWinError, resolved as above.
ULONG NtStatusToWinError(NTSTATUS status);

}  // namespace cs
