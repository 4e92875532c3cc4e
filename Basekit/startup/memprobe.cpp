#include "Basekit/startup/memprobe.h"

#include <atomic>

#include <psapi.h>
#include <windows.h>

#include "Basekit/logging/log_section.h"

namespace debug {
namespace {

using GetProcessMemoryInfoFn = BOOL (*)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);

std::atomic<bool> g_loaded{false};
std::atomic<bool> g_suppressed{false};
std::atomic<GetProcessMemoryInfoFn> g_function{nullptr};

CRITICAL_SECTION& LoadSection() {
    static CRITICAL_SECTION* section = [] {
        auto* s = new CRITICAL_SECTION;  // used until the process ends
        InitializeCriticalSection(s);
        return s;
    }();
    return *section;
}

GetProcessMemoryInfoFn Lookup(HMODULE module) {
    return module ? reinterpret_cast<GetProcessMemoryInfoFn>(
                        reinterpret_cast<void*>(GetProcAddress(module, "GetProcessMemoryInfo")))
                  : nullptr;
}

std::uint64_t WorkingSet() {
    if (!LoadMemoryProbe()) return 0;
    GetProcessMemoryInfoFn fn = g_function.load();
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof(counters);
    if (!fn || !fn(GetCurrentProcess(), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&counters), sizeof(counters)))
        return 0;
    return counters.WorkingSetSize;
}

}  // namespace

bool LoadMemoryProbe() {
    if (g_loaded.load(std::memory_order_acquire)) return !g_suppressed.load();
    CRITICAL_SECTION& section = LoadSection();
    EnterCriticalSection(&section);
    if (!g_loaded.load(std::memory_order_acquire)) {
        GetProcessMemoryInfoFn fn = Lookup(LoadLibraryW(u"kernel32.dll"));
        if (!fn) {
            HMODULE psapi = LoadLibraryW(u"psapi.dll");
            if (!psapi) {
                g_suppressed.store(true);
                logging::cli_section().warning(
                    "[MemoryLeakProbe] Failed to load module psapi.dll: Memory probe will be suppressed");
            } else {
                fn = Lookup(psapi);
                if (!fn) g_suppressed.store(true);
            }
        }
        g_function.store(fn);
        g_loaded.store(true, std::memory_order_release);
    }
    LeaveCriticalSection(&section);
    return !g_suppressed.load();
}

bool IsMemoryProbeSwitchOn() noexcept { return false; }

CMemoryLeakProbe::CMemoryLeakProbe(std::string name, bool disabled) : name_(std::move(name)), disabled_(disabled) {
    if (!disabled_) start_ = WorkingSet();
}

CMemoryLeakProbe::~CMemoryLeakProbe() {
    if (disabled_) return;
    try {
        const std::uint64_t end = WorkingSet();
        logging::cli_section().info("[debug.memprobe] " + name_ + ": " +
                                    std::to_string(static_cast<std::int64_t>(start_)) + ", " +
                                    std::to_string(static_cast<std::int64_t>(end - start_)));
    } catch (...) {
    }
}

void testing::ResetMemoryProbe() {
    CRITICAL_SECTION& section = LoadSection();
    EnterCriticalSection(&section);
    g_function.store(nullptr);
    g_suppressed.store(false);
    g_loaded.store(false, std::memory_order_release);
    LeaveCriticalSection(&section);
}

}  // namespace debug
