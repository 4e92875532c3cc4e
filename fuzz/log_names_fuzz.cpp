// Log file names built from a path given on the command line: the numbered
// alternatives of a locked log and the names of its aged archives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Basekit/logging/receivers/log_file_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string path = input.substr(0, cut);
    const std::string extension = cut == std::string::npos ? std::string(".log.gz") : input.substr(cut + 1);

    const std::string numbered = logging::receiver::numbered_log_name(path, "12");
    if (numbered.find("_12") == std::string::npos) __builtin_trap();
    for (std::uint32_t n : {0u, 1u, 1000u}) {
        const std::string aged = win::fs::MakeAgedFileName(path, extension, n);
        if (n == 0 && aged != path) __builtin_trap();
        if (n != 0 && aged.size() <= path.size() - std::min(path.size(), extension.size())) __builtin_trap();
    }
    return 0;
}
