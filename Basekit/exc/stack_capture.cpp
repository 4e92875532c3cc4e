/*
 * Renders the module bases and the calling thread's stack addresses as text lines that an
 * exception can carry. add_stack takes the lines from capture_stack, which starts with those of
 * capture_module_bases, so that the raw addresses can be set against load bases. Nothing is kept
 * between calls.
 */
#include "Basekit/exc/stack_capture.h"

#include <windows.h>

#include "Basekit/runtime/format.h"
#include "Basekit/runtime/number_hex.h"

namespace exc {
namespace {

constexpr std::uint32_t kMaxFrames = 56;

std::string Address(const void* address) {
    return util::UInt64ToHexString(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)));
}

}  // namespace

std::vector<std::string> capture_module_bases() {
    std::vector<std::string> lines;
    const HMODULE executable = GetModuleHandleW(nullptr);
    lines.push_back(util::FormatKeepError("Executable base address: {}", Address(executable)));
    HMODULE current = nullptr;
    // The function's own address picks the module, and the unchanged reference count means that no
    // FreeLibrary is owed.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&capture_module_bases), &current)) {
        if (current != executable)
            lines.push_back(util::FormatKeepError("Current module base address: {}", Address(current)));
    } else {
        current = nullptr;
    }
    const HMODULE image = pal::CurrentImageBase();
    if (current != image) lines.push_back(util::FormatKeepError("Image base: {}", Address(image)));
    return lines;
}

__attribute__((noinline)) std::vector<std::string> capture_stack(std::uint32_t skip) {
    std::vector<std::string> lines = capture_module_bases();
    std::vector<PVOID> frames;
    std::size_t count = 0;
    // Guards the unsigned subtraction below: a skip of 57 would wrap to a huge count. A skip of 10
    // leaves room for 46 frames.
    if (skip < kMaxFrames) {
        frames.assign(kMaxFrames - skip, nullptr);
        count = RtlCaptureStackBackTrace(skip + 4, kMaxFrames - skip, frames.data(), nullptr);
        if (count > frames.size()) count = frames.size();
    }
    std::string line = "FnAddrArray: ";
    // Each frame takes 17 characters: 16 hex digits and a comma.
    line.reserve(line.size() + 17 * count);
    for (std::size_t i = 0; i < count; ++i) {
        line += util::UInt64ToHex(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(frames[i])));
        line += ',';
    }
    lines.push_back(std::move(line));
    return lines;
}

void add_stack(exc_base_t& e) {
    e.add_trace("Stack:");
    for (const auto& line : capture_stack(0)) e.add_trace(line);
}

}  // namespace exc
