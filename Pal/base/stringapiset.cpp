/*
 * Converts between UTF-8 and UTF-16 behind the Windows calling convention: a count is returned, or
 * 0 with the last error set through pal::Fail. Both conversion functions first ask InjectedFault,
 * then check code page, flags and arguments, and only then run the text codec, whose result
 * Deliver turns into a count or an error code. The order of the checks decides which error a call
 * with several mistakes reports. WideFromAnsiName goes straight to the codec, so injected faults
 * don't touch it, and it returns its error without setting the last error.
 */
#include "Pal/base/stringapiset.h"

#include <climits>
#include <string>
#include <string_view>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/textcodec/textcodec.h"

namespace textcodec = pal::textcodec;

namespace {

// The pair is kept per thread, so a test that injects a fault can't disturb conversions on other
// threads.
thread_local DWORD t_conversionFault = 0;
thread_local int t_conversionFaultCalls = 0;

// The code this call is to fail with, or 0.
[[nodiscard]] DWORD InjectedFault() {
    if (t_conversionFault == 0 || t_conversionFaultCalls == 0) return ERROR_SUCCESS;
    const DWORD fault = t_conversionFault;
    // A negative count is never lowered and so fails until cleared. A count of 2 goes to 1, then
    // to 0, where the code is cleared and the third call runs normally.
    if (t_conversionFaultCalls > 0 && --t_conversionFaultCalls == 0) t_conversionFault = 0;
    return fault;
}

bool IsUtf8CodePage(UINT codePage) {
    return codePage == CP_UTF8 || codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == CP_OEMCP;
}

// What a conversion into the caller's buffer of `capacity` units gives: 0 with
// its length in `size` (only counted when `capacity` is 0), or the code it fails with.
[[nodiscard]] DWORD Deliver(const textcodec::Sized& converted, int capacity, int& size) {
    if (!converted) return ERROR_NO_UNICODE_TRANSLATION;
    // Must come before the cast, since a size above INT_MAX has no int value to return.
    if (converted.size > static_cast<std::size_t>(INT_MAX)) return ERROR_ARITHMETIC_OVERFLOW;
    size = static_cast<int>(converted.size);
    // With 6 units needed, a capacity of 4 fails, while a capacity of 0 skips this test and
    // reports 6.
    if (capacity > 0 && size > capacity) return ERROR_INSUFFICIENT_BUFFER;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD pal::WideFromAnsiName(LPCSTR text, std::u16string& wide) {
    if (!text) {
        wide.clear();
        return ERROR_SUCCESS;
    }
    auto converted = textcodec::Utf8ToUtf16(text, textcodec::BadInput::Refuse);
    // The output is replaced even when the conversion failed, so callers must go by the returned
    // code and not by the text.
    wide = std::move(converted.text);
    return converted ? ERROR_SUCCESS : ERROR_NO_UNICODE_TRANSLATION;
}

void pal::SetTextConversionFault(DWORD error, int calls) {
    t_conversionFault = error;
    // Error 0 forces the count to 0, whatever the default of -1 says.
    t_conversionFaultCalls = error == 0 ? 0 : calls;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByteStr, int cbMultiByte, LPWSTR wideCharStr,
                        int cchWideChar) {
    // Asked before the argument checks, so a call with bad arguments uses up one of the counted
    // faults too.
    if (DWORD e = InjectedFault()) return pal::Fail(e, 0);
    if (!IsUtf8CodePage(codePage)) {
        return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    }
    if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
        return pal::Fail(ERROR_INVALID_FLAGS, 0);
    }
    if (multiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && wideCharStr == nullptr) ||
        (cchWideChar > 0 && static_cast<const void*>(multiByteStr) == static_cast<const void*>(wideCharStr))) {
        return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    }
    // A length of -1 includes the terminator: "ab" gives n = 3, and the returned count covers the
    // null. An explicit length adds no terminator.
    const std::size_t n = cbMultiByte == -1 ? std::char_traits<char>::length(multiByteStr) + 1
                                            : static_cast<std::size_t>(cbMultiByte);
    const auto converted = textcodec::Utf8ToUtf16Into(
        std::string_view(multiByteStr, n),
        (flags & MB_ERR_INVALID_CHARS) ? textcodec::BadInput::Refuse : textcodec::BadInput::Replace,
        cchWideChar > 0 ? wideCharStr : nullptr, static_cast<std::size_t>(cchWideChar));
    int size = 0;
    if (DWORD e = Deliver(converted, cchWideChar, size)) return pal::Fail(e, 0);
    return size;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideCharStr, int cchWideChar, LPSTR multiByteStr,
                        int cbMultiByte, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (DWORD e = InjectedFault()) return pal::Fail(e, 0);
    if (!IsUtf8CodePage(codePage)) {
        return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    }
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
        return pal::Fail(ERROR_INVALID_FLAGS, 0);
    }
    // UTF-8 takes no default character.
    if (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr)) {
        return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    }
    if (wideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && multiByteStr == nullptr) ||
        (cbMultiByte > 0 && static_cast<const void*>(multiByteStr) == static_cast<const void*>(wideCharStr))) {
        return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    }
    // Written only once the arguments have passed, so a refused call leaves the caller's flag
    // alone.
    if (usedDefaultChar) *usedDefaultChar = FALSE;
    const std::size_t n = cchWideChar == -1 ? std::char_traits<char16_t>::length(wideCharStr) + 1
                                            : static_cast<std::size_t>(cchWideChar);
    const auto converted = textcodec::Utf16ToUtf8Into(
        std::u16string_view(wideCharStr, n),
        (flags & WC_ERR_INVALID_CHARS) ? textcodec::BadInput::Refuse : textcodec::BadInput::Replace,
        cbMultiByte > 0 ? multiByteStr : nullptr, static_cast<std::size_t>(cbMultiByte));
    // Set ahead of Deliver, so the flag also tells of replaced input when the buffer turns out too
    // small.
    if (converted && usedDefaultChar && converted.HadBadInput()) *usedDefaultChar = TRUE;
    int size = 0;
    if (DWORD e = Deliver(converted, cbMultiByte, size)) return pal::Fail(e, 0);
    return size;
}
