// The service host's command line from outside: any bytes split at zero
// bytes into an argument vector, read for the process mode and the command
// server's port. A mode outside the six, or a port taken above 65535, aborts;
// a value that is no number may only be refused with the system's exception.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Basekit/runtime/unicode.h"
#include "Basekit/startup/setup.h"
#include "KorvoViDuzavivededSvc/program/service_host.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::u16string> args{u"KorvoViDuzavivededSvc.exe"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(util::Utf8ToWideLossy(current));
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(util::Utf8ToWideLossy(current));
    std::vector<const char16_t*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    const svchost::EProcessMode mode = svchost::ParseProcessMode(static_cast<int>(args.size()), argv.data());
    if (mode < svchost::ViDuzavivededService || mode > svchost::TestMode) std::abort();

    fuzz::Expecting([&] {
        setup::ReadRpcPortSettings(u"SOFTWARE\\Korvo\\Korvo Backup Fuzz", args, 6163);
        if (setup::GetRpcPortSettings().Port > 65535) std::abort();
    });
    return 0;
}
