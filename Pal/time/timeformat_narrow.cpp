// The narrow form of the time pictures.
#include <string>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/time/datetimeapi.h"

int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR format, LPSTR buffer, int size) {
    if (size < 0 || (size > 0 && !buffer)) return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    std::u16string picture;
    if (format) {
        auto wide = pal::textcodec::Utf8ToUtf16(format, pal::textcodec::BadInput::Refuse);
        if (!wide) return pal::Fail(ERROR_INVALID_PARAMETER, 0);
        picture = std::move(wide.text);
    }
    const int needed = GetTimeFormatW(locale, flags, time, format ? picture.c_str() : nullptr, nullptr, 0);
    if (needed == 0) return 0;
    std::u16string wide(static_cast<std::size_t>(needed), u'\0');
    if (GetTimeFormatW(locale, flags, time, format ? picture.c_str() : nullptr, wide.data(), needed) == 0) return 0;
    wide.resize(static_cast<std::size_t>(needed - 1));
    const std::string text = pal::textcodec::Utf16ToUtf8(wide, pal::textcodec::BadInput::Replace).text;
    const int bytes = static_cast<int>(text.size()) + 1;
    if (size == 0) return bytes;
    if (size < bytes) return pal::Fail(ERROR_INSUFFICIENT_BUFFER, 0);
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return bytes;
}
