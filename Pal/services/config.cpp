// The services' configuration in the registry.
#include "Pal/services/config.h"

#include "Pal/base/winerror.h"
#include "Pal/services/state.h"

namespace pal::services::detail {

namespace {

constexpr std::size_t kMaxNameChars = 256;

// A double-zero-terminated list; null gives nothing.
std::vector<std::u16string> SplitList(LPCWSTR list) {
    std::vector<std::u16string> out;
    if (!list) return out;
    for (const char16_t* p = list; *p;) {
        std::u16string item(p);
        p += item.size() + 1;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

bool EqualNoCase(std::u16string_view a, std::u16string_view b) { return Fold(a) == Fold(b); }

LONG Key::Open(const std::u16string& path, REGSAM access) {
    Close();
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | KEY_WOW64_64KEY, &key_);
}

LONG Key::Create(const std::u16string& path, DWORD* disposition) {
    Close();
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key_, disposition);
}

void Key::Close() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
}

std::optional<DWORD> Key::Dword(const char16_t* name) const {
    DWORD type = 0, value = 0, size = sizeof(value);
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(value))
        return std::nullopt;
    return value;
}

std::optional<std::u16string> Key::Text(const char16_t* name) const {
    auto raw = Raw(name);
    if (!raw || (raw->first != REG_SZ && raw->first != REG_EXPAND_SZ)) return std::nullopt;
    return std::u16string(raw->second.c_str());
}

std::vector<std::u16string> Key::List(const char16_t* name) const {
    auto raw = Raw(name);
    std::vector<std::u16string> out;
    if (!raw || raw->first != REG_MULTI_SZ) return out;
    std::u16string_view rest(raw->second);
    while (!rest.empty()) {
        const auto end = rest.find(u'\0');
        if (end == 0) break;
        out.emplace_back(rest.substr(0, end));
        if (end == std::u16string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

LONG Key::SetDword(const char16_t* name, DWORD v) {
    return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
}

LONG Key::SetText(const char16_t* name, const std::u16string& v, DWORD type) {
    return RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                          static_cast<DWORD>((v.size() + 1) * 2));
}

LONG Key::SetList(const char16_t* name, const std::vector<std::u16string>& items) {
    if (items.empty()) {
        const LONG rc = RegDeleteValueW(key_, name);
        return rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : rc;
    }
    std::u16string data;
    for (const auto& i : items) {
        data += i;
        data.push_back(0);
    }
    data.push_back(0);
    return RegSetValueExW(key_, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size() * 2));
}

std::optional<std::pair<DWORD, std::u16string>> Key::Raw(const char16_t* name) const {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    std::u16string data(size / 2 + 1, u'\0');
    DWORD got = static_cast<DWORD>(data.size() * 2);
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &got) != ERROR_SUCCESS)
        return std::nullopt;
    data.resize(got / 2);
    return std::make_pair(type, data);
}

std::u16string ServiceKeyPath(const std::u16string& name) { return std::u16string(kServicesKey) + u"\\" + name; }

std::optional<Config> ReadConfig(const std::u16string& name) {
    Key key;
    if (key.Open(ServiceKeyPath(name), KEY_READ) != ERROR_SUCCESS) return std::nullopt;
    auto type = key.Dword(u"Type");
    if (!type) return std::nullopt;
    Config c;
    c.type = *type;
    c.start = key.Dword(u"Start").value_or(SERVICE_DEMAND_START);
    c.errorControl = key.Dword(u"ErrorControl").value_or(SERVICE_ERROR_NORMAL);
    c.imagePath = key.Text(u"ImagePath").value_or(u"");
    c.group = key.Text(u"Group").value_or(u"");
    c.displayName = key.Text(u"DisplayName").value_or(name);
    c.objectName = key.Text(u"ObjectName").value_or(u"");
    c.dependOnService = key.List(u"DependOnService");
    c.dependOnGroup = key.List(u"DependOnGroup");
    c.tag = key.Dword(u"Tag").value_or(0);
    return c;
}

void DeleteConfig(const std::u16string& name) { RegDeleteTreeW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str()); }

std::vector<std::u16string> ServiceNames() {
    std::vector<std::u16string> names;
    Key services;
    if (services.Open(kServicesKey, KEY_READ) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD len = 256;
        if (RegEnumKeyExW(services.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, len);
    }
    return names;
}

bool ValidType(DWORD type) {
    const DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
    if (type & SERVICE_INTERACTIVE_PROCESS && !(base & SERVICE_WIN32)) return false;
    return base == SERVICE_KERNEL_DRIVER || base == SERVICE_FILE_SYSTEM_DRIVER || base == SERVICE_WIN32_OWN_PROCESS ||
           base == SERVICE_WIN32_SHARE_PROCESS;
}

bool ValidStart(DWORD type, DWORD start) {
    if (start > SERVICE_DISABLED) return false;
    return IsDriver(type) || start >= SERVICE_AUTO_START;
}

bool ValidName(LPCWSTR name) {
    if (!name || !*name) return false;
    const std::u16string_view n(name);
    return n.size() <= kMaxNameChars && n.find_first_of(u"\\/") == std::u16string_view::npos;
}

DWORD CheckDisplayName(const std::u16string& self, const std::u16string& displayName) {
    for (const auto& other : ServiceNames()) {
        if (EqualNoCase(other, self)) continue;
        auto c = ReadConfig(other);
        if (!c) continue;
        if (EqualNoCase(other, displayName) || EqualNoCase(c->displayName, displayName))
            return ERROR_DUPLICATE_SERVICE_NAME;
    }
    return ERROR_SUCCESS;
}

DWORD WriteConfig(Key& key, const std::u16string& name, bool creating, DWORD type, DWORD start, DWORD errorControl,
                  LPCWSTR binaryPath, LPCWSTR group, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR startName,
                  LPCWSTR displayName) {
    LONG rc = ERROR_SUCCESS;
    auto check = [&rc](LONG r) {
        if (rc == ERROR_SUCCESS) rc = r;
    };
    if (type != SERVICE_NO_CHANGE) check(key.SetDword(u"Type", type));
    if (start != SERVICE_NO_CHANGE) check(key.SetDword(u"Start", start));
    if (errorControl != SERVICE_NO_CHANGE) check(key.SetDword(u"ErrorControl", errorControl));
    if (binaryPath) check(key.SetText(u"ImagePath", binaryPath, REG_EXPAND_SZ));
    if (group) {
        if (*group)
            check(key.SetText(u"Group", group));
        else
            RegDeleteValueW(key.get(), u"Group");
    }
    if (tagId) {
        DWORD tag = 1;
        const std::u16string g = key.Text(u"Group").value_or(u"");
        for (const auto& other : ServiceNames()) {
            if (EqualNoCase(other, name)) continue;
            auto c = ReadConfig(other);
            if (c && EqualNoCase(c->group, g) && c->tag >= tag) tag = c->tag + 1;
        }
        check(key.SetDword(u"Tag", tag));
        *tagId = tag;
    }
    if (dependencies || creating) {
        std::vector<std::u16string> services, groups;
        for (auto& d : SplitList(dependencies)) {
            if (d[0] == SC_GROUP_IDENTIFIERW)
                groups.push_back(d.substr(1));
            else
                services.push_back(d);
        }
        check(key.SetList(u"DependOnService", services));
        check(key.SetList(u"DependOnGroup", groups));
    }
    const DWORD effectiveType = key.Dword(u"Type").value_or(type);
    if (startName && *startName)
        check(key.SetText(u"ObjectName", startName));
    else if (creating && !IsDriver(effectiveType))
        check(key.SetText(u"ObjectName", u"LocalSystem"));
    if (displayName)
        check(key.SetText(u"DisplayName", *displayName ? std::u16string(displayName) : name));
    else if (creating)
        check(key.SetText(u"DisplayName", name));
    return static_cast<DWORD>(rc);
}

}  // namespace pal::services::detail
