#pragma once
// The system's access to the Windows registry: one open key per object, typed
// reading and writing of string and DWORD values with strict type checks,
// enumeration of names, and deletion of values and key trees. Failures of the
// registry calls are thrown as exc::win_sys_exc_t with the call's code.
//
//   auto key = win::win_reg_key_t::try_open_hklm_read64(config::GetOptions().ProductRootKey);
//   std::u16string dir = win::RegGetWStringOr(key, u"LogDirectory", u"");
//
// Narrow names are in the ANSI code page and go to the registry functions
// ending in A; wide names go to those ending in W.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <windows.h>

namespace win {

class win_reg_key_t;
using win_reg_key_ptr = boost::shared_ptr<win_reg_key_t>;

class win_reg_key_t {
public:
    // Takes ownership of an open key (null: no key).
    explicit win_reg_key_t(HKEY key) noexcept : key_(key) {}
    ~win_reg_key_t() { close(); }
    win_reg_key_t(const win_reg_key_t&) = delete;
    win_reg_key_t& operator=(const win_reg_key_t&) = delete;

    // Closes the key (its result is ignored); closing twice is harmless.
    void close() noexcept;
    HKEY handle() const noexcept { return key_; }

    // ---- opening and creating ----

    // RegOpenKeyExW under HKEY_LOCAL_MACHINE; any failure throws.
    static win_reg_key_ptr open_hklm(const std::u16string& path, REGSAM access);
    // As open_hklm; a failure whose code is in `codes` gives an empty pointer.
    static win_reg_key_ptr open_hklm_tolerant(const std::u16string& path, REGSAM access,
                                              const std::vector<LONG>& codes);
    // open_hklm_tolerant with the "missing" codes 3 and 2.
    static win_reg_key_ptr try_open_hklm(const std::u16string& path, REGSAM access);
    // try_open_hklm with KEY_READ | KEY_WOW64_64KEY; never throws: a failure is
    // logged as a warning and gives an empty pointer.
    static win_reg_key_ptr try_open_hklm_read64(const std::u16string& path) noexcept;
    // RegCreateKeyExW below `parent` (HKEY_LOCAL_MACHINE or an open key's handle).
    static win_reg_key_ptr create_key(HKEY parent, const std::u16string& path, REGSAM access);

    // A subkey with KEY_ALL_ACCESS; an empty pointer when it is missing.
    win_reg_key_ptr open_subkey(const std::u16string& name) const;
    // Creates or opens a subkey with KEY_ALL_ACCESS.
    win_reg_key_ptr create_subkey(const std::string& name) const;

    // ---- reading (REG_SZ and REG_EXPAND_SZ as stored; REG_DWORD) ----

    // false, with `out` untouched, when the value is missing.
    [[nodiscard]] bool try_get_string(const std::string& name, std::string& out) const;
    [[nodiscard]] bool try_get_wstring(const std::u16string& name, std::u16string& out) const;
    [[nodiscard]] bool try_get_dword(const std::string& name, DWORD& out) const;
    // A missing value is a failure.
    std::string get_string(const std::string& name) const;
    std::u16string get_wstring(const std::u16string& name) const;
    DWORD get_dword(const std::string& name) const;
    // 0 when the value is missing or cannot be read.
    DWORD get_dword_or_zero(const std::string& name) const noexcept;

    // ---- writing ----

    void set_string(const std::string& name, const std::string& text);         // REG_SZ, length + 1 bytes
    void set_wstring(const std::u16string& name, const std::u16string& text);  // REG_SZ, (length + 1) * 2 bytes
    void set_dword(const std::string& name, DWORD value);
    void set_dword_w(const std::u16string& name, DWORD value);

    // ---- enumeration (appended to the caller's list) ----

    void get_subkey_names(std::vector<std::string>& names) const;
    void get_value_names(std::vector<std::u16string>& names) const;

    // ---- deletion ----

    // A missing value is no failure.
    void delete_value(const std::string& name);
    // The same by a wide name (any name the registry holds, not only those of the ANSI code page).
    void delete_value_w(const std::u16string& name);

private:
    static win_reg_key_ptr wrap(HKEY key);

    HKEY key_;
};

// Deletes HKEY_LOCAL_MACHINE\path with all its subkeys (default view), depth first;
// a missing key is no failure.
void DeleteRegKeyTree(const std::string& path);
// The two steps of the tree deletion; `view` is ORed into the access mask and passed to RegDeleteKeyExA.
void DeleteRegSubkeyTree(HKEY root, const std::string& path, REGSAM view);
void DeleteRegSubkeyChildren(HKEY root, const std::string& path, REGSAM view);

// Optional settings: the default when the key pointer is empty, the value is
// missing or cannot be read (then an error line is logged). Never throw.
std::string RegGetStringOr(const win_reg_key_ptr& key, const std::string& name, const std::string& def) noexcept;
std::u16string RegGetWStringOr(const win_reg_key_ptr& key, const std::u16string& name,
                               const std::u16string& def) noexcept;
DWORD RegGetDwordOr(const win_reg_key_ptr& key, const std::string& name, DWORD def) noexcept;

}  // namespace win
