#pragma once
// The services' configuration store (internal to the service control manager):
// one registry key a service under HKLM\SYSTEM\CurrentControlSet\Services,
// with the values Windows keeps there (Type, Start, ErrorControl, ImagePath,
// Group, Tag, DependOnService, DependOnGroup, ObjectName, DisplayName).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Pal/base/wintypes.h"
#include "Pal/registry/winreg.h"
#include "Pal/services/winsvc.h"

namespace pal::services::detail {

constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

bool EqualNoCase(std::u16string_view a, std::u16string_view b);

// An open key of HKLM, closed with the object.
class Key {
public:
    Key() = default;
    ~Key() { Close(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    LONG Open(const std::u16string& path, REGSAM access);
    LONG Create(const std::u16string& path, DWORD* disposition);
    void Close();
    HKEY get() const { return key_; }

    std::optional<DWORD> Dword(const char16_t* name) const;
    // A text value up to its first zero; a list value as its entries.
    std::optional<std::u16string> Text(const char16_t* name) const;
    std::vector<std::u16string> List(const char16_t* name) const;

    LONG SetDword(const char16_t* name, DWORD v);
    LONG SetText(const char16_t* name, const std::u16string& v, DWORD type = REG_SZ);
    // An empty list removes the value.
    LONG SetList(const char16_t* name, const std::vector<std::u16string>& items);

private:
    std::optional<std::pair<DWORD, std::u16string>> Raw(const char16_t* name) const;

    HKEY key_ = nullptr;
};

std::u16string ServiceKeyPath(const std::u16string& name);

struct Config {
    DWORD type = 0, start = SERVICE_DEMAND_START, errorControl = SERVICE_ERROR_NORMAL;
    std::u16string imagePath, group, displayName, objectName;
    std::vector<std::u16string> dependOnService, dependOnGroup;
    DWORD tag = 0;
};

// The service's configuration; nothing when its key is missing or has no type.
std::optional<Config> ReadConfig(const std::u16string& name);

// The names of the keys below the services key, as they are spelled there.
std::vector<std::u16string> ServiceNames();

// Removes a service's key with everything below it.
void DeleteConfig(const std::u16string& name);

inline bool IsDriver(DWORD type) { return (type & SERVICE_DRIVER) != 0; }
bool ValidType(DWORD type);
bool ValidStart(DWORD type, DWORD start);
bool ValidName(LPCWSTR name);

// ERROR_DUPLICATE_SERVICE_NAME when a display name is another service's name or display name.
[[nodiscard]] DWORD CheckDisplayName(const std::u16string& self, const std::u16string& displayName);

// Writes the settings a create or a change gives; `creating` writes the defaults too.
[[nodiscard]] DWORD WriteConfig(Key& key, const std::u16string& name, bool creating, DWORD type, DWORD start,
                                DWORD errorControl, LPCWSTR binaryPath, LPCWSTR group, LPDWORD tagId,
                                LPCWSTR dependencies, LPCWSTR startName, LPCWSTR displayName);

}  // namespace pal::services::detail
