/*
 * Asks Windows for the running program's path and handle, and reads version data out of files.
 * GetModuleVersion and GetModuleComments both load the whole resource through ReadVersionResource
 * and then look up one block in that buffer. A failed system call becomes an exception with its
 * Win32 code, and the readers add the file's path on the way out, so an error from
 * ReadVersionResource reaches their callers with a message from each level.
 */
#include "Basekit/win/module/module.h"

#include <cstring>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"

namespace win {
namespace {

constexpr DWORD kPathChars = 260;

}  // namespace

std::u16string GetExecutablePath() {
    char16_t buffer[kPathChars];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, kPathChars);
    if (n == 0)
        throw exc::win_sys_exc_t("Fully-qualified path for the executable file cannot be retrieved.", GetLastError());
    // On truncation the call returns the buffer size, not the full length. The result is then the
    // first 259 characters, as the last place holds the terminating null.
    return std::u16string(buffer, n < kPathChars ? n : kPathChars - 1);
}

HMODULE GetCurrentModuleHandle() {
    HMODULE module = GetModuleHandleW(nullptr);
    if (!module) throw exc::win_sys_exc_t("Failed to get module handle for calling process.", GetLastError());
    return module;
}

SModuleInfo GetCurrentModule() {
    SModuleInfo info;
    info.handle = GetCurrentModuleHandle();
    // GetModuleHandleW adds no reference to the module, so there is nothing to give back. An empty
    // function is set because calling an unset std::function would throw.
    info.release = [] {};
    char16_t buffer[kPathChars];
    const DWORD n = GetModuleFileNameW(info.handle, buffer, kPathChars);
    if (n == 0) throw exc::win_sys_exc_t("Fully-qualified path for the module  cannot be retrieved.", GetLastError());
    info.path.assign(buffer, n < kPathChars ? n : kPathChars - 1);
    return info;
}

std::vector<BYTE> ReadVersionResource(const std::u16string& path) {
    try {
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
        // Zero is the failure result both for a missing file and for a file without a version
        // resource; only the error code tells them apart.
        if (size == 0) throw exc::win_sys_exc_t("Size of the version resource is unknown.", GetLastError());
        std::vector<BYTE> buffer(size);
        if (!GetFileVersionInfoW(path.c_str(), 0, size, buffer.data()))
            throw exc::win_sys_exc_t("GetFileVersionInfo() function call has failed.", GetLastError());
        return buffer;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to get a file version property. File path: [%1]",
                                  util::WideToAnsiNoThrow(path), e);
    }
}

VS_FIXEDFILEINFO GetModuleVersion(const std::u16string& path) {
    try {
        const std::vector<BYTE> buffer = ReadVersionResource(path);
        LPVOID block = nullptr;
        UINT length = 0;
        // The query "\" selects the fixed block. The pointer it returns leads into buffer, so the
        // data has to be copied out before buffer goes.
        if (!VerQueryValueW(buffer.data(), u"\\", &block, &length) || length == 0)
            throw exc::win_sys_exc_t("Module version cannot be extracted from the version resource.", GetLastError());
        VS_FIXEDFILEINFO info{};
        // The smaller of the two sizes is copied: a short block leaves the remaining fields zero,
        // and a long one cannot overrun info.
        std::memcpy(&info, block, length < sizeof(info) ? length : sizeof(info));
        return info;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Cannot retrieve the version of the specified module. Module path: [%1].",
                                  util::WideToAnsiNoThrow(path), e);
    }
}

std::u16string GetModuleComments(const std::u16string& path) {
    try {
        const std::vector<BYTE> buffer = ReadVersionResource(path);
        LPVOID value = nullptr;
        UINT length = 0;
        // The second translation is tried only when the first has no such text. When both lookups
        // fail the result is empty and not an error, so text stored under another translation is
        // not found.
        if (!VerQueryValueW(buffer.data(), u"\\StringFileInfo\\040004B0\\Comments", &value, &length) &&
            !VerQueryValueW(buffer.data(), u"\\StringFileInfo\\040904B0\\Comments", &value, &length))
            return std::u16string();
        const auto* text = static_cast<const char16_t*>(value);
        // The reported length can include the terminating null, so the text ends at the first null
        // or at length, whichever comes first.
        std::size_t n = 0;
        while (n < length && text[n] != 0) ++n;
        return std::u16string(text, n);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Cannot retrieve the version of the specified module. Module path: [%1].",
                                  util::WideToAnsiNoThrow(path), e);
    }
}

std::u16string FormatVersion(DWORD mostSignificant, DWORD leastSignificant) {
    const std::string text = std::to_string(HIWORD(mostSignificant)) + "." + std::to_string(LOWORD(mostSignificant)) +
                             "." + std::to_string(HIWORD(leastSignificant)) + "." +
                             std::to_string(LOWORD(leastSignificant));
    // Copying char by char is a correct widening here because the text holds only digits and dots.
    return std::u16string(text.begin(), text.end());
}

}  // namespace win
