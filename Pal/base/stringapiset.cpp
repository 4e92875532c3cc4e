#include "Pal/base/stringapiset.h"

#include <climits>
#include <string>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

namespace {

thread_local DWORD t_conversionFault = 0;
thread_local int t_conversionFaultCalls = 0;

// True when this call is to fail (the last error is then set).
bool InjectedFault() {
    if (t_conversionFault == 0 || t_conversionFaultCalls == 0) return false;
    SetLastError(t_conversionFault);
    if (t_conversionFaultCalls > 0 && --t_conversionFaultCalls == 0) t_conversionFault = 0;
    return true;
}

constexpr char32_t kReplacement = 0xFFFD;

bool IsUtf8CodePage(UINT codePage) {
    return codePage == CP_UTF8 || codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == CP_OEMCP;
}

// Decodes one code point at s[i..n). Invalid input yields U+FFFD and consumes the
// maximal ill-formed subpart (at least one byte), as the system decoder does.
char32_t DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t& i, bool& invalid) {
    unsigned char b = s[i];
    if (b < 0x80) {
        ++i;
        return b;
    }
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        ++i;
        invalid = true;
        return kReplacement;
    }
    ++i;
    for (int k = 0; k < need; ++k) {
        if (i >= n) {
            invalid = true;
            return kReplacement;
        }
        unsigned char c = s[i];
        if (c < lo || c > hi) {
            invalid = true;
            return kReplacement;
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
        ++i;
    }
    return cp;
}

}  // namespace

void pal::SetTextConversionFault(DWORD error, int calls) {
    t_conversionFault = error;
    t_conversionFaultCalls = error == 0 ? 0 : calls;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByteStr, int cbMultiByte, LPWSTR wideCharStr,
                        int cchWideChar) {
    if (InjectedFault()) return 0;
    if (!IsUtf8CodePage(codePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (multiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && wideCharStr == nullptr) ||
        (cchWideChar > 0 && static_cast<const void*>(multiByteStr) == static_cast<const void*>(wideCharStr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::size_t n = cbMultiByte == -1 ? std::char_traits<char>::length(multiByteStr) + 1
                                      : static_cast<std::size_t>(cbMultiByte);
    const auto* s = reinterpret_cast<const unsigned char*>(multiByteStr);
    std::size_t i = 0;
    long long out = 0;
    while (i < n) {
        bool invalid = false;
        char32_t cp = DecodeUtf8(s, n, i, invalid);
        if (invalid && (flags & MB_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        int units = cp >= 0x10000 ? 2 : 1;
        if (cchWideChar > 0) {
            if (out + units > cchWideChar) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            if (units == 1) {
                wideCharStr[out] = static_cast<char16_t>(cp);
            } else {
                char32_t v = cp - 0x10000;
                wideCharStr[out] = static_cast<char16_t>(0xD800 + (v >> 10));
                wideCharStr[out + 1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
            }
        }
        out += units;
        if (out > INT_MAX) {
            SetLastError(ERROR_ARITHMETIC_OVERFLOW);
            return 0;
        }
    }
    return static_cast<int>(out);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideCharStr, int cchWideChar, LPSTR multiByteStr,
                        int cbMultiByte, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (InjectedFault()) return 0;
    if (!IsUtf8CodePage(codePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // UTF-8 takes no default character.
    if (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (wideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && multiByteStr == nullptr) ||
        (cbMultiByte > 0 && static_cast<const void*>(multiByteStr) == static_cast<const void*>(wideCharStr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (usedDefaultChar) *usedDefaultChar = FALSE;
    std::size_t n = cchWideChar == -1 ? std::char_traits<char16_t>::length(wideCharStr) + 1
                                      : static_cast<std::size_t>(cchWideChar);
    long long out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t cp = wideCharStr[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && wideCharStr[i + 1] >= 0xDC00 && wideCharStr[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wideCharStr[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (flags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = kReplacement;
            if (usedDefaultChar) *usedDefaultChar = TRUE;
        }
        unsigned char buf[4];
        int len;
        if (cp < 0x80) {
            buf[0] = static_cast<unsigned char>(cp);
            len = 1;
        } else if (cp < 0x800) {
            buf[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            buf[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            len = 2;
        } else if (cp < 0x10000) {
            buf[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            buf[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            len = 3;
        } else {
            buf[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            buf[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            buf[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            len = 4;
        }
        if (cbMultiByte > 0) {
            if (out + len > cbMultiByte) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            for (int k = 0; k < len; ++k) multiByteStr[out + k] = static_cast<char>(buf[k]);
        }
        out += len;
        if (out > INT_MAX) {
            SetLastError(ERROR_ARITHMETIC_OVERFLOW);
            return 0;
        }
    }
    return static_cast<int>(out);
}
