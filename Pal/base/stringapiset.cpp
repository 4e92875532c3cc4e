#include "Pal/base/stringapiset.h"

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/textcodec/textcodec.h"

namespace textcodec = pal::textcodec;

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

bool IsUtf8CodePage(UINT codePage) {
    return codePage == CP_UTF8 || codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == CP_OEMCP;
}

// Hands a converted text to the caller: its length when `capacity` is 0 (the
// size query), else the text copied into `out`.
template <class Char>
int Deliver(const std::basic_string<Char>& text, Char* out, int capacity) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    const int size = static_cast<int>(text.size());
    if (capacity > 0) {
        if (size > capacity) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::copy(text.begin(), text.end(), out);
    }
    return size;
}

// The size query: the length of the text the conversion would give, found
// without making it.
int Measured(const textcodec::Converted<std::size_t>& length) {
    if (!length) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (length.text > static_cast<std::size_t>(INT_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    return static_cast<int>(length.text);
}

}  // namespace

DWORD pal::WideFromAnsiName(LPCSTR text, std::u16string& wide) {
    if (!text) {
        wide.clear();
        return ERROR_SUCCESS;
    }
    auto converted = textcodec::Utf8ToUtf16(text, textcodec::BadInput::Refuse);
    wide = std::move(converted.text);
    return converted ? ERROR_SUCCESS : ERROR_NO_UNICODE_TRANSLATION;
}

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
    const std::size_t n = cbMultiByte == -1 ? std::char_traits<char>::length(multiByteStr) + 1
                                            : static_cast<std::size_t>(cbMultiByte);
    const auto bad = (flags & MB_ERR_INVALID_CHARS) ? textcodec::BadInput::Refuse : textcodec::BadInput::Replace;
    if (cchWideChar == 0) return Measured(textcodec::Utf8ToUtf16Length(std::string_view(multiByteStr, n), bad));
    const auto converted = textcodec::Utf8ToUtf16(std::string_view(multiByteStr, n), bad);
    if (!converted) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return Deliver(converted.text, wideCharStr, cchWideChar);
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
    const std::size_t n = cchWideChar == -1 ? std::char_traits<char16_t>::length(wideCharStr) + 1
                                            : static_cast<std::size_t>(cchWideChar);
    const auto bad = (flags & WC_ERR_INVALID_CHARS) ? textcodec::BadInput::Refuse : textcodec::BadInput::Replace;
    if (cbMultiByte == 0) {
        const auto length = textcodec::Utf16ToUtf8Length(std::u16string_view(wideCharStr, n), bad);
        if (usedDefaultChar && length && length.HadBadInput()) *usedDefaultChar = TRUE;
        return Measured(length);
    }
    const auto converted = textcodec::Utf16ToUtf8(std::u16string_view(wideCharStr, n), bad);
    if (!converted) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (usedDefaultChar && converted.HadBadInput()) *usedDefaultChar = TRUE;
    return Deliver(converted.text, multiByteStr, cbMultiByte);
}
