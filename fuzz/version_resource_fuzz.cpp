// The version resource readers: any bytes taken as an image end in the
// reader's verdict; a record that reads back builds a block that every query
// walks within its bounds; and any bytes taken as a block are walked within
// their size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Pal/modules/version_image.h"

namespace {

const char16_t* const kQueries[] = {
    u"\\",
    u"\\StringFileInfo\\040904B0\\Comments",
    u"\\StringFileInfo\\040004B0\\Comments",
    u"\\VarFileInfo\\Translation",
    u"\\StringFileInfo",
};

void QueryAll(const std::vector<BYTE>& block) {
    for (const char16_t* q : kQueries) {
        const void* value = nullptr;
        UINT length = 0;
        if (pal::modules::QueryVersionBlock(block.data(), block.size(), q, &value, &length)) {
            const auto* p = static_cast<const BYTE*>(value);
            if (p < block.data() || p > block.data() + block.size()) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    pal::modules::VersionResource resource;
    if (pal::modules::ReadVersionRecord(bytes, resource) == pal::modules::ImageStatus::Ok) {
        std::vector<BYTE> block = pal::modules::BuildVersionBlock(resource);
        if (!block.empty()) {
            const void* value = nullptr;
            UINT length = 0;
            if (!pal::modules::QueryVersionBlock(block.data(), block.size(), u"\\", &value, &length) || length != 52)
                std::abort();  // a block that was built always has its fixed information
            QueryAll(block);
        }
    }
    // The same bytes as a record alone, and as a block.
    pal::modules::DecodeVersionRecord(bytes, resource);
    QueryAll(std::vector<BYTE>(data, data + size));
    return 0;
}
