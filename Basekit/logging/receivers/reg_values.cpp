#include "Basekit/logging/receivers/reg_values.h"

#include <cstring>

namespace logging::receiver::detail {

HKEY open_hklm_quietly(const std::u16string& path, REGSAM view) noexcept {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

bool read_dword_value(HKEY key, const char16_t* name, DWORD& value) noexcept {
    DWORD type = 0, data = 0, size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS)
        return false;
    if (type != REG_DWORD || size != sizeof data) return false;
    value = data;
    return true;
}

bool read_size_value(HKEY key, const char16_t* name, std::uint64_t& value) noexcept {
    DWORD type = 0;
    std::uint64_t data = 0;
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS)
        return false;
    if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD low = 0;
        static_assert(sizeof low <= sizeof data);
        std::memcpy(&low, &data, sizeof low);
        value = low;
        return true;
    }
    if (type == REG_QWORD && size == sizeof data) {
        value = data;
        return true;
    }
    return false;
}

bool read_string_value(HKEY key, const char16_t* name, std::u16string& value) noexcept {
    try {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
        if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
        std::u16string buffer(size / sizeof(char16_t) + 1, u'\0');
        size = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
            return false;
        buffer.resize(size / sizeof(char16_t));
        const std::size_t end = buffer.find(u'\0');
        if (end != std::u16string::npos) buffer.resize(end);
        value = buffer;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace logging::receiver::detail
