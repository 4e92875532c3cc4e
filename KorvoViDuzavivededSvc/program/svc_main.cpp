// KorvoViDuzavivededSvc: the service host.
#include <string>
#include <vector>

#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/program/service_host.h"

int main(int argc, char** argv) {
    // Only the mode switches are read from these; the rest comes from the process's command line.
    std::vector<std::u16string> wide;
    for (int i = 0; i < argc; ++i) wide.push_back(util::Utf8ToWideLossy(argv[i]));
    std::vector<const char16_t*> pointers;
    for (const auto& a : wide) pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    return svchost::ProgramMain(argc, pointers.data());
}
