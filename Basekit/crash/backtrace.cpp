/*
 * Logs the exception, the module bases and the raw return addresses as hexadecimal text; the bases
 * let a reader turn an address into an offset within its module.
 */
#include "Basekit/crash/backtrace.h"

#include <cstdint>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/number_hex.h"

namespace crash {
namespace {

std::string Hex(std::uint64_t value) { return util::UInt64ToHexString(value); }
std::string Hex(const void* address) {
    return Hex(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)));
}

}  // namespace

// Kept out of line so that the function has a stack frame of its own; the fixed number of frames
// skipped below depends on the call depth.
__attribute__((noinline)) void PrintBacktrace(EXCEPTION_POINTERS* exceptionPointers) {
    auto& log = logging::default_section();
    log.info("Printing backtrace");
    if (exceptionPointers && exceptionPointers->ExceptionRecord) {
        log.info(util::Format("  Exception code: %1", Hex(exceptionPointers->ExceptionRecord->ExceptionCode)));
        log.info(util::Format("  Exception address: %1", Hex(exceptionPointers->ExceptionRecord->ExceptionAddress)));
    }
    PVOID frames[16] = {};
    // Skips the four innermost frames and stores at most 16 of those above them; count tells how
    // many entries were filled.
    const USHORT count = RtlCaptureStackBackTrace(4, 16, frames, nullptr);
    const HMODULE executable = GetModuleHandleW(nullptr);
    log.info(util::Format("  Executable base address: %1", Hex(executable)));
    HMODULE current = nullptr;
    // Looks the module up by an address inside it. The reference count stays unchanged, so the
    // handle must not be freed.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&PrintBacktrace), &current) &&
        current != executable)
        log.info(util::Format("  Current module base address: %1", Hex(current)));
    for (USHORT i = 0; i < count && i < 16; ++i) log.info(util::Format("  Frame %1", Hex(frames[i])));
}

}  // namespace crash
