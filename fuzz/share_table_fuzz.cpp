// The share credential table of the simulated host: any bytes end in the
// reader's own error or in a table whose written form reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Pal/netapi/shares.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pal::netapi;
    std::vector<ShareRequirement> table;
    try {
        table = ParseShareTable(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ShareTableError& e) {
        if (std::string(e.what()).empty()) std::abort();
        return 0;
    }
    const std::string text = FormatShareTable(table);
    std::string again;
    try {
        again = FormatShareTable(ParseShareTable(text));
    } catch (const ShareTableError&) {
        std::abort();
    }
    if (again != text) std::abort();
    return 0;
}
