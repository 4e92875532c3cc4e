/*
 * Turns number texts into 32-bit or 64-bit integers. Both public functions go through Parse, which
 * works in unsigned 64 bits, and then narrow or reinterpret its result. Parse clears its result
 * first, so a text without digits, or a null one, stores 0 and gives FALSE.
 */
#include "Pal/shell/shlwapi.h"

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/loader/loader.h"
#include "Pal/shell/wprintf.h"

namespace {

// ntdll's formatting routine, offered by name to every program that reads
// number texts here (the dump recorder looks it up at run time).
const pal::ExportRegistrar ntdllFormat("ntdll.dll", "_vsnwprintf", &_vsnwprintf);

int DigitValue(char16_t c, bool hex) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (hex && c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (hex && c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

bool Parse(LPCWSTR text, DWORD flags, ULONGLONG& out) {
    out = 0;
    if (!text) return false;
    const char16_t* p = text;
    while (*p == u' ' || *p == u'\t') ++p;
    bool negative = false;
    if (*p == u'-' || *p == u'+') {
        negative = *p == u'-';
        ++p;
    }
    bool hex = false;
    // The prefix counts only with a hexadecimal digit behind it. Otherwise "0x" is read as the
    // decimal 0, ending at the 'x', and still succeeds.
    if ((flags & STIF_SUPPORT_HEX) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2], true) >= 0) {
        hex = true;
        p += 2;
    }
    const ULONGLONG base = hex ? 16 : 10;
    bool any = false;
    ULONGLONG value = 0;
    for (int d; (d = DigitValue(*p, hex)) >= 0; ++p) {
        value = value * base + static_cast<ULONGLONG>(d);
        any = true;
    }
    if (!any) return false;
    // Unsigned negation wraps modulo 2^64, so "-1" becomes all one bits, which is -1 once cast to
    // a signed type.
    out = negative ? ~value + 1 : value;
    return true;
}

}  // namespace

BOOL StrToIntExW(LPCWSTR text, DWORD flags, int* value) {
    if (!value) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    ULONGLONG v = 0;
    const bool ok = Parse(text, flags, v);
    *value = static_cast<int>(static_cast<std::uint32_t>(v));
    return ok ? TRUE : FALSE;
}

BOOL StrToInt64ExW(LPCWSTR text, DWORD flags, LONGLONG* value) {
    if (!value) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    ULONGLONG v = 0;
    const bool ok = Parse(text, flags, v);
    *value = static_cast<LONGLONG>(v);
    return ok ? TRUE : FALSE;
}
