// The .reg text reader: any bytes end in a parse error or in a file that the
// writer writes and the reader reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Pal/regformat/regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pal::registry;
    RegFile file;
    std::string error;
    if (!ParseRegFile(std::string_view(reinterpret_cast<const char*>(data), size), file, error)) {
        if (error.rfind("line ", 0) != 0) std::abort();
        return 0;
    }
    std::u16string text;
    if (!FormatRegFile(file, text, error)) std::abort();  // what the reader accepts, the writer can write
    RegFile again;
    if (!ParseRegFile(EncodeUtf16Le(text, true), again, error) || !(again == file)) std::abort();
    return 0;
}
