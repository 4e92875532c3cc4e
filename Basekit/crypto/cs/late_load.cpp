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

FARPROC LateFunction::LookUp(bool& loaded) const {
    HMODULE module = loader_();
    loaded = module != nullptr;
    return loaded ? GetProcAddress(module, name_) : nullptr;
}

FARPROC LateFunction::Resolve() {
    if (state_.load(std::memory_order_acquire) == State::Found) return address_.load(std::memory_order_relaxed);
    synch::CScopedLock guard(LateLoadLock());
    if (state_.load(std::memory_order_relaxed) != State::Found) {
        bool loaded = false;
        FARPROC address = LookUp(loaded);
        if (!address)
            throw exc::win_sys_exc_t("Failed to load function '%1' from '%2'.", name_, library_, GetLastError());
        address_.store(address, std::memory_order_relaxed);
        state_.store(State::Found, std::memory_order_release);
    }
    return address_.load(std::memory_order_relaxed);
}

FARPROC LateFunction::Find() {
    if (state_.load(std::memory_order_acquire) != State::Unknown) return address_.load(std::memory_order_relaxed);
    synch::CScopedLock guard(LateLoadLock());
    if (state_.load(std::memory_order_relaxed) == State::Unknown) {
        bool loaded = false;
        FARPROC address = LookUp(loaded);
        if (loaded && !address && missing_) missing_();
        address_.store(address, std::memory_order_relaxed);
        state_.store(address ? State::Found : State::Missing, std::memory_order_release);
    }
    return address_.load(std::memory_order_relaxed);
}

void LateFunction::Forget() {
    synch::CScopedLock guard(LateLoadLock());
    address_.store(nullptr, std::memory_order_relaxed);
    state_.store(State::Unknown, std::memory_order_release);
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
