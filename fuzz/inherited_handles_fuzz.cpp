// The list of inherited process handles that a child reads before its entry,
// from the descriptor its environment names. Whatever the bytes: the entries
// read are in range, and written again they read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Pal/process/inherit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto handles = pal::process::ParseInheritedHandles(text);
    for (const auto& h : handles)
        if (h.value == 0 || h.pid == 0 || h.pidfd < 0) std::abort();
    const std::string again = pal::process::FormatInheritedHandles(handles);
    if (pal::process::ParseInheritedHandles(again) != handles) std::abort();
    // What was read is a prefix of the text.
    if (text.substr(0, again.size()) != again) std::abort();
    return 0;
}
