#include "Basekit/win/registry/reg_key.h"

#include <algorithm>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"

namespace win {
namespace {

bool IsMissing(LONG code) {
    return code == static_cast<LONG>(ERROR_FILE_NOT_FOUND) || code == static_cast<LONG>(ERROR_PATH_NOT_FOUND);
}

std::uint32_t Code(LONG code) { return static_cast<std::uint32_t>(code); }

// A wide name as it appears in message texts.
std::string Narrow(const std::u16string& name) { return util::WideToAnsiNoThrow(name); }

class LastErrorKeeper {
public:
    LastErrorKeeper() noexcept : saved_(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(saved_); }

private:
    DWORD saved_;
};

void RequireKey(HKEY key) {
    if (!key) throw exc::runtime_exc_t("Registry key object is not initialized.");
}

void CheckStringType(DWORD type) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) throw exc::runtime_exc_t("Unexpected registry type: [%1].", type);
}

// The string reading of the four string readers. Narrow or wide by Char; `tolerant` gives false for a
// missing value; `bufferBytes` is the zero-filled buffer's size for data of `size` bytes, with room for a
// terminator that the stored data may lack.
template <class Char>
bool ReadString(HKEY key, const Char* name, bool tolerant, std::size_t (*bufferBytes)(DWORD size),
                std::basic_string<Char>& out) {
    RequireKey(key);
    auto query = [&](LPDWORD type, LPBYTE data, LPDWORD size) {
        if constexpr (sizeof(Char) == 1)
            return RegQueryValueExA(key, name, nullptr, type, data, size);
        else
            return RegQueryValueExW(key, name, nullptr, type, data, size);
    };
    DWORD type = 0, size = 0;
    LONG rc = query(&type, nullptr, &size);
    if (rc != 0) {
        if (tolerant && IsMissing(rc)) return false;
        throw exc::win_sys_exc_t(Code(rc));
    }
    std::vector<Char> buffer((bufferBytes(size) + sizeof(Char) - 1) / sizeof(Char), Char());
    DWORD capacity = static_cast<DWORD>(buffer.size() * sizeof(Char));
    rc = query(&type, reinterpret_cast<LPBYTE>(buffer.data()), &capacity);
    if (rc != 0) {
        if (tolerant && IsMissing(rc)) return false;
        throw exc::win_sys_exc_t(Code(rc));
    }
    CheckStringType(type);
    out.assign(buffer.data(), std::find(buffer.begin(), buffer.end(), Char()) - buffer.begin());
    return true;
}

bool ReadDword(HKEY key, const std::string& name, bool tolerant, DWORD& out) {
    RequireKey(key);
    DWORD type = 0, value = 0, size = sizeof value;
    LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    if (rc != 0) {
        if (tolerant && IsMissing(rc)) return false;
        throw exc::win_sys_exc_t(Code(rc));
    }
    if (type != REG_DWORD) throw exc::runtime_exc_t("Unexpected registry type: [%1].", type);
    out = value;
    return true;
}

std::size_t NarrowBuffer(DWORD size) { return std::size_t(size) + 1; }
std::size_t TryWideBuffer(DWORD size) { return std::size_t(size) + 2; }
std::size_t WideBuffer(DWORD size) { return (std::size_t(size) + 1) * sizeof(char16_t); }

const char* const kCannotRetrieve = "Cannot retrieve a registry value. Value name: [%1].";

}  // namespace

void win_reg_key_t::close() noexcept {
    if (key_) {
        RegCloseKey(key_);
        key_ = nullptr;
    }
}

win_reg_key_ptr win_reg_key_t::wrap(HKEY key) {
    win_reg_key_t* raw = nullptr;
    try {
        raw = new win_reg_key_t(key);
    } catch (...) {
        RegCloseKey(key);
        throw;
    }
    return win_reg_key_ptr(raw);  // on failure the pointer deletes the object, which closes the key
}

// ---- opening and creating ----

win_reg_key_ptr win_reg_key_t::open_hklm(const std::u16string& path, REGSAM access) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
    if (rc != 0) {
        exc::win_sys_exc_t e(Code(rc));
        e.add_trace(util::FormatKeepError("Failed to open registry key [%1].", Narrow(path)));
        throw e;
    }
    return wrap(key);
}

win_reg_key_ptr win_reg_key_t::open_hklm_tolerant(const std::u16string& path, REGSAM access,
                                                  const std::vector<LONG>& codes) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
    if (rc != 0) {
        if (std::find(codes.begin(), codes.end(), rc) != codes.end()) return {};
        throw exc::win_sys_exc_t("Failed to open subkey. Path: [%1].", util::WideToUtf8(path), Code(rc));
    }
    return wrap(key);
}

win_reg_key_ptr win_reg_key_t::try_open_hklm(const std::u16string& path, REGSAM access) {
    return open_hklm_tolerant(path, access,
                              {static_cast<LONG>(ERROR_PATH_NOT_FOUND), static_cast<LONG>(ERROR_FILE_NOT_FOUND)});
}

win_reg_key_ptr win_reg_key_t::try_open_hklm_read64(const std::u16string& path) noexcept {
    try {
        return try_open_hklm(path, KEY_READ | KEY_WOW64_64KEY);
    } catch (const std::exception& e) {
        LastErrorKeeper keep;
        logging::default_section().warning(
            util::FormatKeepError("Unable to open registry key with product options. Registry path: %1", Narrow(path)),
            e);
    } catch (...) {
    }
    return {};
}

win_reg_key_ptr win_reg_key_t::create_key(HKEY parent, const std::u16string& path, REGSAM access) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key,
                              nullptr);
    if (rc != 0) throw exc::win_sys_exc_t("Failed to create subkey [%1].", Narrow(path), Code(rc));
    return wrap(key);
}

win_reg_key_ptr win_reg_key_t::open_subkey(const std::u16string& name) const {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(key_, name.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (rc != 0) {
        if (IsMissing(rc)) return {};
        exc::win_sys_exc_t e(Code(rc));
        e.add_trace("Failed to open registry subkey \"" + Narrow(name) + "\".");
        throw e;
    }
    return wrap(key);
}

win_reg_key_ptr win_reg_key_t::create_subkey(const std::string& name) const {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(key_, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr);
    if (rc != 0) {
        exc::win_sys_exc_t e(Code(rc));
        e.add_trace("Failed to create registry subkey \"" + name + "\".");
        throw e;
    }
    return wrap(key);
}

// ---- reading ----

bool win_reg_key_t::try_get_string(const std::string& name, std::string& out) const {
    try {
        return ReadString<char>(key_, name.c_str(), true, NarrowBuffer, out);
    } catch (const std::exception& e) {
        exc::rethrow_with_message(kCannotRetrieve, name, e);
    }
}

bool win_reg_key_t::try_get_wstring(const std::u16string& name, std::u16string& out) const {
    try {
        return ReadString<char16_t>(key_, name.c_str(), true, TryWideBuffer, out);
    } catch (const std::exception& e) {
        exc::rethrow_with_message(kCannotRetrieve, Narrow(name), e);
    }
}

bool win_reg_key_t::try_get_dword(const std::string& name, DWORD& out) const {
    try {
        return ReadDword(key_, name, true, out);
    } catch (const std::exception& e) {
        exc::rethrow_with_message(kCannotRetrieve, name, e);
    }
}

std::string win_reg_key_t::get_string(const std::string& name) const {
    try {
        std::string out;
        ReadString<char>(key_, name.c_str(), false, NarrowBuffer, out);
        return out;
    } catch (const std::exception& e) {
        exc::rethrow_with_message(kCannotRetrieve, name, e);
    }
}

std::u16string win_reg_key_t::get_wstring(const std::u16string& name) const {
    try {
        std::u16string out;
        ReadString<char16_t>(key_, name.c_str(), false, WideBuffer, out);
        return out;
    } catch (const std::exception& e) {
        exc::rethrow_with_message(kCannotRetrieve, Narrow(name), e);
    }
}

DWORD win_reg_key_t::get_dword(const std::string& name) const {
    try {
        DWORD value = 0;
        ReadDword(key_, name, false, value);
        return value;
    } catch (const std::exception& e) {
        exc::rethrow_with_message(kCannotRetrieve, name, e);
    }
}

DWORD win_reg_key_t::get_dword_or_zero(const std::string& name) const noexcept {
    try {
        DWORD value = 0;
        return try_get_dword(name, value) ? value : 0;
    } catch (...) {
        return 0;
    }
}

// ---- writing ----

void win_reg_key_t::set_string(const std::string& name, const std::string& text) {
    try {
        LONG rc = RegSetValueExA(key_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1));
        if (rc != 0) throw exc::win_sys_exc_t(Code(rc));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to store string value [%1]. Specified data: [%2].", name, text, e);
    }
}

void win_reg_key_t::set_wstring(const std::u16string& name, const std::u16string& text) {
    try {
        LONG rc = RegSetValueExW(key_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
        if (rc != 0) throw exc::win_sys_exc_t(Code(rc));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to store string value [%1]. Specified data: [%2].", Narrow(name),
                                  Narrow(text), e);
    }
}

void win_reg_key_t::set_dword(const std::string& name, DWORD value) {
    try {
        LONG rc = RegSetValueExA(key_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        if (rc != 0) throw exc::win_sys_exc_t(Code(rc));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to store DWORD value [%1]. Specified data: [%2].", name,
                                  std::to_string(value), e);
    }
}

void win_reg_key_t::set_dword_w(const std::u16string& name, DWORD value) {
    try {
        LONG rc = RegSetValueExW(key_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        if (rc != 0) throw exc::win_sys_exc_t(Code(rc));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to store DWORD value [%1]. Specified data: [%2].", Narrow(name),
                                  std::to_string(value), e);
    }
}

// ---- enumeration ----

void win_reg_key_t::get_subkey_names(std::vector<std::string>& names) const {
    try {
        DWORD longest = 0;
        LONG rc = RegQueryInfoKeyA(key_, nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
        if (rc != 0) throw exc::win_sys_exc_t("RegQueryInfoEx() function call failed.", Code(rc));
        std::vector<char> buffer(longest + 2, '\0');
        for (DWORD index = 0;; ++index) {
            rc = RegEnumKeyA(key_, index, buffer.data(), longest + 1);
            if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
            if (rc != 0)
                throw exc::win_sys_exc_t(
                    util::FormatKeepError("RegEnumKey() function call failed. Index: [%1].", index), Code(rc));
            names.emplace_back(buffer.data());
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to enumerate subkeys of the registry key", e);
    }
}

void win_reg_key_t::get_value_names(std::vector<std::u16string>& names) const {
    try {
        DWORD longest = 0;
        LONG rc = RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest,
                                   nullptr, nullptr, nullptr);
        if (rc != 0) throw exc::win_sys_exc_t("RegQueryInfoEx() function call failed.", Code(rc));
        std::vector<char16_t> buffer(longest + 1, u'\0');
        for (DWORD index = 0;; ++index) {
            DWORD capacity = longest + 1;
            rc = RegEnumValueW(key_, index, buffer.data(), &capacity, nullptr, nullptr, nullptr, nullptr);
            if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
            if (rc != 0)
                throw exc::win_sys_exc_t(
                    util::FormatKeepError("RegEnumValue() function call failed. Index: [%1].", index), Code(rc));
            names.emplace_back(buffer.data());
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to enumerate values of the registry key", e);
    }
}

// ---- deletion ----

void win_reg_key_t::delete_value(const std::string& name) {
    try {
        LONG rc = RegDeleteValueA(key_, name.c_str());
        if (rc != 0 && !IsMissing(rc)) throw exc::win_sys_exc_t("RegDeleteValue() function call failed.", Code(rc));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to delete registry value [%1].", name, e);
    }
}

void win_reg_key_t::delete_value_w(const std::u16string& name) {
    try {
        LONG rc = RegDeleteValueW(key_, name.c_str());
        if (rc != 0 && !IsMissing(rc)) throw exc::win_sys_exc_t("RegDeleteValue() function call failed.", Code(rc));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to delete registry value [%1].", util::WideToUtf8NoThrow(name), e);
    }
}

void DeleteRegSubkeyChildren(HKEY root, const std::string& path, REGSAM view) {
    HKEY raw = nullptr;
    LONG rc = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &raw);
    if (IsMissing(rc)) return;
    if (rc != 0) throw exc::win_sys_exc_t("Failed to open registry key [%1].", path, Code(rc));
    win_reg_key_t key(raw);
    std::vector<std::string> names;
    key.get_subkey_names(names);
    for (const auto& name : names) DeleteRegSubkeyTree(root, path + "\\" + name, view);
    key.close();
}

void DeleteRegSubkeyTree(HKEY root, const std::string& path, REGSAM view) {
    DeleteRegSubkeyChildren(root, path, view);
    LONG rc = RegDeleteKeyExA(root, path.c_str(), view, 0);
    if (rc != 0 && !IsMissing(rc)) throw exc::win_sys_exc_t("Sub-key [%1] cannot be removed.", path, Code(rc));
}

void DeleteRegKeyTree(const std::string& path) {
    try {
        DeleteRegSubkeyTree(HKEY_LOCAL_MACHINE, path, 0);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to delete registry key [%1].", path, e);
    }
}

// ---- optional settings ----

std::string RegGetStringOr(const win_reg_key_ptr& key, const std::string& name, const std::string& def) noexcept {
    if (!key) return def;
    try {
        std::string value;
        return key->try_get_string(name, value) ? value : def;
    } catch (const std::exception& e) {
        LastErrorKeeper keep;
        logging::default_section().error(
            util::FormatKeepError("Unable to retrieve registry option value, option '%1', type 'string'.", name), e);
    } catch (...) {
    }
    return def;
}

std::u16string RegGetWStringOr(const win_reg_key_ptr& key, const std::u16string& name,
                               const std::u16string& def) noexcept {
    if (!key) return def;
    try {
        std::u16string value;
        return key->try_get_wstring(name, value) ? value : def;
    } catch (const std::exception& e) {
        LastErrorKeeper keep;
        logging::default_section().error(
            util::FormatKeepError("Unable to retrieve registry option value, option '%1', type 'string'.",
                                  util::WideToUtf8NoThrow(name)),
            e);
    } catch (...) {
    }
    return def;
}

DWORD RegGetDwordOr(const win_reg_key_ptr& key, const std::string& name, DWORD def) noexcept {
    if (!key) return def;
    try {
        DWORD value = 0;
        return key->try_get_dword(name, value) ? value : def;
    } catch (const std::exception& e) {
        LastErrorKeeper keep;
        logging::default_section().error(
            util::FormatKeepError("Unable to retrieve registry option value, option '%1', type 'int'", name), e);
    } catch (...) {
    }
    return def;
}

}  // namespace win
