#include "Pal/security/sddl.h"

#include <cstring>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/security/internal.h"

using namespace pal::security;

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid) {
    if (!stringSid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::size_t n = SidLength(sid, 8 + 4 * SID_MAX_SUB_AUTHORITIES);
    if (!n) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    const auto* b = static_cast<const std::uint8_t*>(sid);
    const std::u16string text = SidToText(SidBytes(b, b + n));
    auto* out = static_cast<char16_t*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(char16_t)));
    if (!out) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    *stringSid = out;
    return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR stringSid, PSID* sid) {
    if (!stringSid || !sid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto bytes = SidFromText(stringSid);
    if (!bytes) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    void* out = LocalAlloc(LMEM_FIXED, bytes->size());
    if (!out) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(out, bytes->data(), bytes->size());
    *sid = out;
    return TRUE;
}
