#pragma once
// Helpers of the receiver tests: registry values and host files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/config/options.h"
#include "Pal/files/hostpaths.h"

namespace receivers_test {

inline void SetValue(const std::u16string& keyPath, REGSAM view, const std::u16string& name, DWORD type,
                     const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

inline void SetProductDword(const std::u16string& name, DWORD value) {
    SetValue(config::GetOptions().ProductRootKey, KEY_WOW64_64KEY, name, REG_DWORD, &value, sizeof value);
}

inline void SetProductString(const std::u16string& name, const std::u16string& value) {
    SetValue(config::GetOptions().ProductRootKey, KEY_WOW64_64KEY, name, REG_SZ, value.c_str(),
             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

inline std::string HostPath(const std::string& windowsPath) {
    std::u16string wide(windowsPath.begin(), windowsPath.end());
    std::string out;
    EXPECT_EQ(pal::files::MapToHostPath(wide, out), ERROR_SUCCESS) << windowsPath;
    return out;
}

}  // namespace receivers_test
