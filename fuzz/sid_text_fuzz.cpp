// The SID text reader: any text is refused with ERROR_INVALID_SID or gives a
// valid SID whose text form reads back to the same bytes.
#include <windows.h>

#include <sddl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Pal/security/secdb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    if (size % 2) text.push_back(static_cast<char16_t>(data[size - 1]));
    if (text.find(u'\0') != std::u16string::npos) text.resize(text.find(u'\0'));

    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &sid)) {
        if (GetLastError() != ERROR_INVALID_SID) std::abort();
        return 0;
    }
    if (!IsValidSid(sid)) std::abort();
    LPWSTR back = nullptr;
    if (!ConvertSidToStringSidW(sid, &back)) std::abort();
    PSID again = nullptr;
    if (!ConvertStringSidToSidW(back, &again)) std::abort();
    if (GetLengthSid(sid) != GetLengthSid(again) || std::memcmp(sid, again, GetLengthSid(sid)) != 0) std::abort();
    LocalFree(again);
    LocalFree(back);
    LocalFree(sid);
    return 0;
}
