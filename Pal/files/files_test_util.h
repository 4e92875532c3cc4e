#pragma once
// Helpers of the file-function tests: a private host root and short file operations.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "Pal/files/hostpaths.h"
#include "Pal/textcodec/textcodec.h"
#include "tests/support/test_support.h"

namespace files_test {

inline std::string Utf8(std::u16string_view s) {
    return pal::textcodec::Utf16ToUtf8(s, pal::textcodec::BadInput::Replace).text;
}

// Writes `text` into a new or truncated file; false with the last error kept.
inline bool WriteText(const std::u16string& path, const std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    DWORD error = GetLastError();
    CloseHandle(h);
    SetLastError(error);
    return ok && written == text.size();
}

inline std::string ReadText(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<open failed " + std::to_string(GetLastError()) + ">";
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
}

inline bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The Linux path of a Windows path under the current host root.
inline std::string HostPath(const std::u16string& path) {
    std::string out;
    EXPECT_EQ(pal::files::MapToHostPath(path, out), ERROR_SUCCESS) << Utf8(path);
    return out;
}

// Every test gets an empty host root and no injected faults.
class FilesTest : public ::testing::Test {
protected:
    void TearDown() override { pal::files::ClearFaults(); }
    korvo::test::ScopedHostRoot root_;
};

}  // namespace files_test
