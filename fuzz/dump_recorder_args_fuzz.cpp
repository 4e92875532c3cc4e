// The dump recorder's command line: UTF-16 text split and read into its seven
// arguments. Malformed lines end in the argument errors, never in a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KorvoDumpRecorder/recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    std::u16string line;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        line.push_back(c);
    }
    recorder::Arguments args;
    const DWORD code = recorder::ParseCommandLine(line.c_str(), args);
    if (code != recorder::kSuccess && code != recorder::kInvalidArgumentCount && code != recorder::kInvalidArguments)
        __builtin_trap();
    if (code == recorder::kSuccess && (args.folder.empty() || args.stem.empty())) __builtin_trap();
    return 0;
}
