#include "Basekit/crypto/cs/late_load.h"

#include <ntsecapi.h>

#include "Basekit/runtime/win_sys_exc.h"

namespace cs {
namespace {

struct LibraryState {
    HMODULE advapi32 = nullptr;
    HMODULE sspicli = nullptr;
};

LibraryState& Libraries() {
    static LibraryState state;
    return state;
}

// Made by a static initialiser, before any thread of the program can ask.
const std::shared_ptr<synch::CAbstractLock> g_lateLoadLock = synch::CCriticalSection::Create();

HMODULE Load(HMODULE& slot, const char16_t* name, const char* failure) {
    synch::CScopedLock guard(LateLoadLock());
    if (!slot) {
        HMODULE module = LoadLibraryW(name);
        if (!module) throw exc::win_sys_exc_t(failure, GetLastError());
        slot = module;
    }
    return slot;
}

}  // namespace

std::shared_ptr<synch::CAbstractLock> LateLoadLock() { return g_lateLoadLock; }

HMODULE LoadAdvapi32() { return Load(Libraries().advapi32, u"advapi32.dll", "Failed to load 'advapi32.dll'."); }

HMODULE LoadSspiCli() { return Load(Libraries().sspicli, u"sspicli.dll", "Failed to load 'sspicli.dll'."); }

FARPROC LateFunction::Resolve() {
    if (resolved_.load(std::memory_order_acquire)) return address_;
    synch::CScopedLock guard(LateLoadLock());
    if (resolved_.load(std::memory_order_relaxed)) return address_;
    FARPROC address = GetProcAddress(loader_(), name_);
    if (!address) throw exc::win_sys_exc_t("Failed to load function '%1' from '%2'.", name_, library_, GetLastError());
    address_ = address;
    resolved_.store(true, std::memory_order_release);
    return address_;
}

LateFunction& RtlEncryptMemoryFunction() {
    static LateFunction f("advapi32.dll", "SystemFunction040", &LoadAdvapi32);
    return f;
}

LateFunction& RtlDecryptMemoryFunction() {
    static LateFunction f("advapi32.dll", "SystemFunction041", &LoadAdvapi32);
    return f;
}

ULONG NtStatusToWinError(NTSTATUS status) {
    static LateFunction f("advapi32.dll", "LsaNtStatusToWinError", &LoadAdvapi32);
    return f.As<ULONG(NTSTATUS)>()(status);
}

}  // namespace cs
