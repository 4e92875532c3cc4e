#include "Basekit/runtime/unicode.h"

#include <windows.h>

#include <climits>
#include <vector>

#include "Basekit/runtime/win_sys_exc.h"
#include "Pal/textcodec/textcodec.h"

namespace util {
namespace {

// Lengths go to the system calls as 32-bit signed counts.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

[[noreturn]] void ThrowLastError(const char* message) {
    const DWORD code = GetLastError();
    throw exc::win_sys_exc_t(message, code);
}

[[noreturn]] void ThrowLastError(const char* pattern, const std::string& source) {
    const DWORD code = GetLastError();
    throw exc::win_sys_exc_t(pattern, source, code);
}

}  // namespace

std::string WideToUtf8(std::u16string_view text) {
    static const char* const kError = "Unicode string cannot be converted to UTF8 string.";
    if (text.empty()) return {};
    if (!FitsInt(text.size())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        ThrowLastError(kError);
    }
    const int units = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
    if (size < 1) ThrowLastError(kError);
    std::string out(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text.data(), units, out.data(), size, nullptr, nullptr) < 1)
        ThrowLastError(kError);
    return out;
}

std::string WideToUtf8NoThrow(std::u16string_view text) noexcept {
    try {
        return WideToUtf8(text);
    } catch (...) {
        return {};
    }
}

namespace {

// MultiByteToWideChar from UTF-8 with `flags`; a failure shows `shownSource`.
std::u16string Utf8ToWideWith(std::string_view text, DWORD flags, std::string_view shownSource) {
    static const char* const kPattern =
        "Multibyte UTF8 string cannot be converted to unicode string. Source string: [%1].";
    if (text.empty()) return {};
    if (!FitsInt(text.size())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        ThrowLastError(kPattern, std::string(shownSource));
    }
    const int bytes = static_cast<int>(text.size());
    // UTF-8 takes no fewer bytes than UTF-16 units: a buffer of the byte count
    // always suffices, and one call converts.
    std::u16string out(text.size(), u'\0');
    const int size = MultiByteToWideChar(CP_UTF8, flags, text.data(), bytes, out.data(), bytes);
    if (size < 1) ThrowLastError(kPattern, std::string(shownSource));
    out.resize(static_cast<std::size_t>(size));
    return out;
}

}  // namespace

std::u16string Utf8ToWide(std::string_view text) { return Utf8ToWideWith(text, 0, text); }

std::u16string Utf8ToWideStrict(std::string_view text, std::string_view shownSource) {
    return Utf8ToWideWith(text, MB_ERR_INVALID_CHARS, shownSource);
}

bool IsUtf8(std::string_view text) noexcept { return pal::textcodec::IsUtf8(text); }

std::u16string Utf8ToWideLossy(std::string_view text) {
    try {
        return Utf8ToWide(text);
    } catch (const std::exception&) {
        std::u16string out = u"UTF8 -> UTF16 failed. Raw: ";
        out.reserve(out.size() + 2 * text.size());
        for (unsigned char b : text) {
            out += static_cast<char16_t>(0x30 + (b >> 4));
            out += static_cast<char16_t>(0x30 + (b & 0x0F));
        }
        return out;
    }
}

std::string WideToAnsi(const std::u16string& text) {
    static const char* const kError = "Unicode string cannot be converted to multibyte string.";
    if (text.empty()) return {};
    if (!FitsInt(text.size() + 1)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        ThrowLastError(kError);
    }
    const int units = static_cast<int>(text.size() + 1);  // with the terminating NUL
    const int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), units, nullptr, 0, nullptr, nullptr);
    if (size <= 0) ThrowLastError(kError);
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    if (WideCharToMultiByte(CP_ACP, 0, text.c_str(), units, buffer.data(), size, nullptr, nullptr) <= 0)
        ThrowLastError(kError);
    return std::string(buffer.data());
}

std::string WideToAnsiNoThrow(const std::u16string& text) {
    try {
        return WideToAnsi(text);
    } catch (const std::exception&) {
        return "UNICODE->ANSI failed";
    }
}

std::u16string AnsiToWide(const std::string& text) {
    static const char* const kPattern = "Multibyte string cannot be converted to unicode string. Source string: [%1].";
    if (text.empty()) return {};
    if (!FitsInt(text.size() + 1)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        ThrowLastError(kPattern, text);
    }
    const int bytes = static_cast<int>(text.size() + 1);
    const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), bytes, nullptr, 0);
    if (size <= 0) ThrowLastError(kPattern, text);
    std::vector<char16_t> buffer(static_cast<std::size_t>(size) + 1, u'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text.c_str(), bytes, buffer.data(), size) <= 0) ThrowLastError(kPattern, text);
    return std::u16string(buffer.data());
}

std::u16string AnsiToWideNoThrow(const std::string& text) {
    try {
        return AnsiToWide(text);
    } catch (const std::exception&) {
        return u"ANSI -> UNICODE failed.";
    }
}

std::string AnsiToUtf8(const std::string& text) {
    try {
        return WideToUtf8(AnsiToWide(text));
    } catch (const std::exception&) {
        return text;
    }
}

}  // namespace util
