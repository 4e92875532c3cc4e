#include "Basekit/startup/memprobe.h"

#include <psapi.h>
#include <windows.h>

#include "Basekit/crypto/cs/late_load.h"
#include "Basekit/logging/log_section.h"

namespace debug {
namespace {

using GetProcessMemoryInfoFn = BOOL(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);

HMODULE LoadKernel32() { return LoadLibraryW(u"kernel32.dll"); }

HMODULE LoadPsapi() {
    HMODULE psapi = LoadLibraryW(u"psapi.dll");
    if (!psapi)
        logging::cli_section().warning(
            "[MemoryLeakProbe] Failed to load module psapi.dll: Memory probe will be suppressed");
    return psapi;
}

// GetProcessMemoryInfo of kernel32.dll, and where that has none, of psapi.dll.
cs::LateFunction& Kernel32Function() {
    static cs::LateFunction f("kernel32.dll", "GetProcessMemoryInfo", &LoadKernel32);
    return f;
}

cs::LateFunction& PsapiFunction() {
    static cs::LateFunction f("psapi.dll", "GetProcessMemoryInfo", &LoadPsapi);
    return f;
}

GetProcessMemoryInfoFn* Function() {
    if (GetProcessMemoryInfoFn* fn = Kernel32Function().FindAs<GetProcessMemoryInfoFn>()) return fn;
    return PsapiFunction().FindAs<GetProcessMemoryInfoFn>();
}

std::uint64_t WorkingSet() {
    GetProcessMemoryInfoFn* fn = Function();
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof(counters);
    if (!fn || !fn(GetCurrentProcess(), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&counters), sizeof(counters)))
        return 0;
    return counters.WorkingSetSize;
}

}  // namespace

bool LoadMemoryProbe() { return Function() != nullptr; }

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
    Kernel32Function().Forget();
    PsapiFunction().Forget();
}

}  // namespace debug
