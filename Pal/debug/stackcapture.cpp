/*
 * Records return addresses of the calling thread and maps code addresses to module handles. The
 * stack walk hands each frame to a callback that skips, stores or stops, with its state in a small
 * struct on the caller's stack. Module lookups go through dladdr, and the program's own load
 * address is translated to the handle the loader uses for it.
 */
#include "Pal/debug/stackcapture.h"

#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <cstdint>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/loader/loader.h"

namespace {

struct Walk {
    PVOID* out;
    ULONG skip;
    ULONG max;
    ULONG count;
};

// Runs once per frame, innermost first; any result but _URC_NO_REASON ends the walk. Skipped
// frames don't count towards `max`.
_Unwind_Reason_Code Step(_Unwind_Context* context, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    const std::uintptr_t ip = _Unwind_GetIP(context);
    if (ip == 0) return _URC_END_OF_STACK;
    if (walk->skip > 0) {
        --walk->skip;
        return _URC_NO_REASON;
    }
    if (walk->count >= walk->max) return _URC_END_OF_STACK;
    walk->out[walk->count++] = reinterpret_cast<PVOID>(ip);
    return _URC_NO_REASON;
}

// The load address of the program itself.
std::uintptr_t ProgramBase() {
    // Computed on the first call and kept, as the program doesn't move while it runs.
    static const std::uintptr_t base = [] {
        std::uintptr_t found = 0;
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) -> int {
                // The first object is the program.
                auto* out = static_cast<std::uintptr_t*>(data);
                // Adding the lowest segment address covers both kinds of program: a fixed one has
                // dlpi_addr 0 and perhaps a lowest address of 0x400000, a position-independent one
                // has its real base in dlpi_addr and usually a lowest address of 0.
                std::uintptr_t lowest = UINTPTR_MAX;
                for (int i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
                        lowest = info->dlpi_phdr[i].p_vaddr;
                *out = info->dlpi_addr + (lowest == UINTPTR_MAX ? 0 : (lowest & ~std::uintptr_t(0xFFF)));
                // Nonzero stops the iteration after the first object.
                return 1;
            },
            &found);
        return found;
    }();
    return base;
}

HMODULE ModuleOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fbase) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    // Without this the program would be reported by its raw load address instead of its loader
    // handle.
    if (base == ProgramBase()) return pal::MainProgram();
    return reinterpret_cast<HMODULE>(info.dli_fbase);
}

}  // namespace

// Must stay a real call: the extra skipped frame is this function's own, and inlining would drop
// the caller's frame instead.
__attribute__((noinline)) USHORT RtlCaptureStackBackTrace(ULONG framesToSkip, ULONG framesToCapture, PVOID* backTrace,
                                                          ULONG* backTraceHash) {
    if (!backTrace || framesToCapture == 0) return 0;
    // The count is returned as a USHORT; 70000 stored frames would come back as 4464.
    if (framesToCapture > 0xFFFF) framesToCapture = 0xFFFF;
    // One more frame for this function itself.
    Walk walk{backTrace, framesToSkip + 1, framesToCapture, 0};
    _Unwind_Backtrace(&Step, &walk);
    if (backTraceHash) {
        ULONG hash = 0;
        for (ULONG i = 0; i < walk.count; ++i)
            hash += static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(backTrace[i]));
        *backTraceHash = hash;
    }
    return static_cast<USHORT>(walk.count);
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    // Rejects unknown flags and the contradictory pair of pinning and leaving the count unchanged;
    // the output is cleared where there is one.
    if (!module ||
        (flags & ~(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                   GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) ||
        ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
        if (module) *module = nullptr;
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        *module = ModuleOf(moduleName);
        if (!*module) {
            return pal::Fail(ERROR_MOD_NOT_FOUND);
        }
        return TRUE;
    }
    *module = GetModuleHandleW(moduleName);
    return *module != nullptr;
}

// Looks up its own address, so the answer is whichever image this code was linked into.
HMODULE pal::CurrentImageBase() { return ModuleOf(reinterpret_cast<const void*>(&pal::CurrentImageBase)); }
