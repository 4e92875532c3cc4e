// The security database text: any bytes end in the reader's own error or in a
// database whose written form reads back to the same database.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Pal/security/secdb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pal::security;
    Database db;
    try {
        db = ParseDatabase(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const DatabaseError& e) {
        if (std::string(e.what()).empty()) std::abort();
        return 0;
    }
    const std::string text = FormatDatabase(db);
    std::string again;
    try {
        again = FormatDatabase(ParseDatabase(text));
    } catch (const DatabaseError&) {
        std::abort();  // what the reader accepts, the writer must write readably
    }
    if (again != text) std::abort();
    return 0;
}
