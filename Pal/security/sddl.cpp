/*
 * Converts SIDs between text and binary form through SidToText and SidFromText, and hands the
 * result over in LocalAlloc memory that the caller owns; the output pointer is written last, so a
 * failed call leaves it as it was.
 */
#include "Pal/security/sddl.h"

#include <cstring>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/security/internal.h"

using namespace pal::security;

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid) {
    if (!stringSid) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    // A bare PSID carries no buffer size, so the largest SID, 8 + 4 * 15 = 68 bytes, is the bound.
    const std::size_t n = SidLength(sid, 8 + 4 * SID_MAX_SUB_AUTHORITIES);
    if (!n) {
        return pal::Fail(ERROR_INVALID_SID);
    }
    const auto* b = static_cast<const std::uint8_t*>(sid);
    const std::u16string text = SidToText(SidBytes(b, b + n));
    auto* out = static_cast<char16_t*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(char16_t)));
    if (!out) {
        return pal::Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    *stringSid = out;
    return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR stringSid, PSID* sid) {
    if (!stringSid || !sid) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    const auto bytes = SidFromText(stringSid);
    if (!bytes) {
        return pal::Fail(ERROR_INVALID_SID);
    }
    void* out = LocalAlloc(LMEM_FIXED, bytes->size());
    if (!out) {
        return pal::Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::memcpy(out, bytes->data(), bytes->size());
    *sid = out;
    return TRUE;
}
