#pragma once
// Quiet registry reads of the receivers' settings: false on any failure.
#include <cstdint>
#include <string>

#include <windows.h>

namespace logging::receiver::detail {

// HKEY_LOCAL_MACHINE\path with KEY_READ and `view`; null when it cannot be opened.
HKEY open_hklm_quietly(const std::u16string& path, REGSAM view) noexcept;
bool read_dword_value(HKEY key, const char16_t* name, DWORD& value) noexcept;
// REG_DWORD or REG_QWORD.
bool read_size_value(HKEY key, const char16_t* name, std::uint64_t& value) noexcept;
// REG_SZ or REG_EXPAND_SZ, as stored.
bool read_string_value(HKEY key, const char16_t* name, std::u16string& value) noexcept;

class scoped_hkey_t {
public:
    explicit scoped_hkey_t(HKEY key) noexcept : key_(key) {}
    ~scoped_hkey_t() {
        if (key_) RegCloseKey(key_);
    }
    scoped_hkey_t(const scoped_hkey_t&) = delete;
    scoped_hkey_t& operator=(const scoped_hkey_t&) = delete;
    HKEY get() const noexcept { return key_; }

private:
    HKEY key_;
};

}  // namespace logging::receiver::detail
