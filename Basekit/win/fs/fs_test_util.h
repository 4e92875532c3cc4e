#pragma once
// Helpers of the file-system tests: a private host root per test, short file
// operations through the platform layer, and the outcome of a throwing call.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <windows.h>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_remove.h"
#include "Pal/files/hostpaths.h"
#include "tests/support/test_support.h"

namespace fs_test {

inline std::string U8(const std::u16string& s) { return util::WideToUtf8(s); }

inline bool WriteText(const std::u16string& path, const std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == text.size();
}

inline bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// What a call threw: its text, its Win32 or Boost code, and its kind.
struct Outcome {
    bool threw = false;
    std::string what;
    std::int32_t code = 0;
    std::string kind;  // "win32", "runtime", "boost", "base", "std"
    std::vector<exc::exc_entry_t> entries;
};

inline Outcome Attempt(const std::function<void()>& fn) {
    Outcome o;
    try {
        fn();
    } catch (const exc::win_sys_exc_t& e) {
        o = {true, e.what(), e.code(), "win32", e.entries()};
    } catch (const exc::runtime_exc_t& e) {
        o = {true, e.what(), e.code(), "runtime", e.entries()};
    } catch (const exc::exc_base_t& e) {
        o = {true, e.what(), 0, "base", e.entries()};
    } catch (const boost::filesystem::filesystem_error& e) {
        o = {true, e.what(), e.code().value(), "boost", {}};
    } catch (const std::exception& e) {
        o = {true, e.what(), 0, "std", {}};
    }
    return o;
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every test gets an empty host root, no injected faults and retry pauses
// that are recorded instead of slept.
class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        win::fs::SetRemoveRetryPause([this](DWORD ms) { pauses_.push_back(ms); });
    }
    void TearDown() override {
        win::fs::SetRemoveRetryPause(nullptr);
        pal::files::ClearFaults();
    }
    korvo::test::ScopedHostRoot root_;
    std::vector<DWORD> pauses_;
};

}  // namespace fs_test
