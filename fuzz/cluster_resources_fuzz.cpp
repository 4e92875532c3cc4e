// The search of the clustering library's bytes for the stream with the
// translations, on any bytes: it ends, and a stream it answers lies inside the
// bytes, starts with a stream header behind its own length, and holds both keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KorvoViDuzavivededSvc/Cluster/common_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto range = impl::cluster::FindTranslationsStream(data, size);
    if (!range) return 0;
    if (range->offset < 4 || range->offset > size || range->length > size - range->offset) std::abort();
    const std::uint8_t* stream = data + range->offset;
    const std::uint32_t stored = static_cast<std::uint32_t>(stream[-4]) | static_cast<std::uint32_t>(stream[-3]) << 8 |
                                 static_cast<std::uint32_t>(stream[-2]) << 16 |
                                 static_cast<std::uint32_t>(stream[-1]) << 24;
    if (stored != range->length) std::abort();
    if (std::memcmp(stream, "\xCE\xCA\xEF\xBE", 4) != 0) std::abort();
    if (std::memcmp(stream + 13, "System.Resources.ResourceReader", 31) != 0) std::abort();
    if (!impl::cluster::HasTranslationKeys(stream, range->length)) std::abort();
    return 0;
}
