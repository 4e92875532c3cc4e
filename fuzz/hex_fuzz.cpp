// Parsing of hexadecimal byte-pair text, and the dump/parse round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/hexdump.h"

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto bytes = util::ParseHexByteString(text);
        Check(bytes && bytes->size() == size / 2 + 2);
        // The bytes end in a NUL; in two when the text has an even length.
        Check((*bytes)[bytes->size() - 1] == 0 && (size % 2 || (*bytes)[bytes->size() - 2] == 0));
    } catch (const exc::runtime_exc_t&) {
        // A pair that is no number is the parser's own error.
    }

    const std::string dump = util::BytesToHexDump(size, data);
    Check(dump.size() == (size ? size * 3 - 1 : 0));
    auto back = util::ParseHexByteString(dump);
    Check(back->size() >= size + 2);
    Check(std::memcmp(back->data(), data, size) == 0);
    Check((*back)[size] == 0 && (*back)[size + 1] == 0);
    return 0;
}
