// The change-tracking driver's replies, as the port client reads them: the
// first byte chooses the message whose reply the rest is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::vector<std::uint8_t> reply(data + 1, data + size);
    std::uint16_t words[4];
    FctAddResult add;
    std::uint32_t a = 0, b = 0;
    FctIdList list;
    std::size_t ask = 0;
    FctStandardInfo info;
    FctPropertyValue value;
    std::u16string text;
    GUID guid;
    std::uint16_t index = 0;
    std::uint64_t x = 0, y = 0;
    switch (data[0] % 12) {
        case 0: (void)fct::ReadVersion(reply, words); break;
        case 1: (void)fct::ReadAddResult(reply, &add); break;
        case 2: (void)fct::ReadIdByPath(reply, &a); break;
        case 3: (void)fct::ReadLocation(reply, &a, &b); break;
        case 4:
            if (fct::ReadIdList(reply, &list, &ask) == S_OK && list.Ids.size() * 4 + 8 > reply.size()) __builtin_trap();
            break;
        case 5: (void)fct::ReadStandardInfo(reply, 4, &info); break;
        case 6: (void)fct::ReadStandardInfo(reply, 0, &info); break;
        case 7:
            if (fct::ReadProperty(reply, &value) == S_OK && value.Data.size() + 16 > reply.size()) __builtin_trap();
            break;
        case 8: (void)fct::ReadStorePath(reply, &text); break;
        case 9: (void)fct::ReadFileName(reply, &text); break;
        case 10: (void)fct::ReadFileIndex(reply, &guid, &index); break;
        case 11: (void)fct::ReadCacheConfig(reply, &x, &y); break;
    }
    return 0;
}
