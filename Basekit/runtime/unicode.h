#pragma once
// Conversions between UTF-16 (wide), UTF-8 and the ANSI code page.
#include <string>
#include <string_view>

namespace util {

// Throws exc::win_sys_exc_t "Unicode string cannot be converted to UTF8 string."
// Unpaired surrogates are replaced, not reported; an embedded NUL is kept.
std::string WideToUtf8(std::u16string_view text);
// The empty text on any failure.
std::string WideToUtf8NoThrow(std::u16string_view text) noexcept;

// Throws exc::win_sys_exc_t "Multibyte UTF8 string cannot be converted to
// unicode string. Source string: [...]." Invalid bytes are replaced.
std::u16string Utf8ToWide(std::string_view text);
// On failure: "UTF8 -> UTF16 failed. Raw: " and two characters per input byte
// ('0' plus its high four bits, then '0' plus its low four bits).
std::u16string Utf8ToWideLossy(std::string_view text);
// As Utf8ToWide, except that bytes that are not UTF-8 fail with the same text
// and ERROR_NO_UNICODE_TRANSLATION, `shownSource` standing in the message for
// the bytes (a secret's bytes are never quoted).
std::u16string Utf8ToWideStrict(std::string_view text, std::string_view shownSource);
// Whether the bytes are UTF-8 (the empty text is).
bool IsUtf8(std::string_view text) noexcept;

// ANSI forms: the text ends at its first NUL.
std::string WideToAnsi(const std::u16string& text);
std::string WideToAnsiNoThrow(const std::u16string& text);  // "UNICODE->ANSI failed"
std::u16string AnsiToWide(const std::string& text);
std::u16string AnsiToWideNoThrow(const std::string& text);  // "ANSI -> UNICODE failed."
// Through wide text; the input unchanged when a conversion fails.
std::string AnsiToUtf8(const std::string& text);

}  // namespace util
