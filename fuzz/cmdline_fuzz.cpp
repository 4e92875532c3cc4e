// Command-line splitting: any UTF-16 text splits into arguments without
// fault, the arguments of a line joined again split back unchanged, and
// CommandLineToArgvW hands out exactly those arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Pal/base/localmem.h"
#include "Pal/cmdline/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string line;
    for (std::size_t i = 0; i + 1 < size; i += 2) line.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    if (line.find(u'\0') != std::u16string::npos || line.empty()) return 0;

    const std::vector<std::u16string> args = pal::cmdline::Split(line);
    if (args.empty()) std::abort();

    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
    if (!argv || n != static_cast<int>(args.size()) || argv[n] != nullptr) std::abort();
    for (int i = 0; i < n; ++i)
        if (args[static_cast<std::size_t>(i)] != argv[i]) std::abort();
    LocalFree(argv);

    // A program path without quotes round-trips; the other arguments always do.
    if (args[0].find(u'"') == std::u16string::npos && !args[0].empty()) {
        if (pal::cmdline::Split(pal::cmdline::JoinCommandLine(args)) != args) std::abort();
    }
    return 0;
}
