// The registry functions over the store.
#include <cstring>

#include "Pal/base/stringapiset.h"

#include "Pal/regformat/regfile.h"
#include "Pal/registry/regkey.h"
#include "Pal/regformat/regtext.h"
#include "Pal/registry/winreg.h"
#include "Pal/textcodec/textcodec.h"

using namespace pal::registry;

namespace {

constexpr REGSAM kViewBits = KEY_WOW64_RES;

REGSAM GrantedAccess(REGSAM sam) {
    REGSAM a = sam & ~kViewBits;
    if (a & MAXIMUM_ALLOWED) a |= KEY_ALL_ACCESS;
    if (a & GENERIC_READ) a |= KEY_READ;
    if (a & GENERIC_WRITE) a |= KEY_WRITE;
    if (a & GENERIC_ALL) a |= KEY_ALL_ACCESS;
    return a & ~(MAXIMUM_ALLOWED | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::u16string UnitsOf(std::string_view bytes) {
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

std::string BytesOf(std::u16string_view units) {
    std::string out(units.size() * 2, '\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        out[2 * i] = static_cast<char>(units[i] & 0xFF);
        out[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
    return out;
}

using pal::textcodec::BadInput;

// What the A functions give out, converted to the ANSI code page as Windows
// does: units that are no UTF-16 become U+FFFD.
std::string Ansi(std::u16string_view text) { return pal::textcodec::Utf16ToUtf8(text, BadInput::Replace).text; }

// String data as the A functions see it: the stored UTF-16 converted to the ANSI code page.
std::string AnsiData(const ValueRecord& v) { return IsStringType(v.type) ? Ansi(UnitsOf(v.data)) : v.data; }

// A name given to an A function, as UTF-16 for `call` (null gives the empty
// name). A name that is no UTF-8 is refused, never replaced into another name.
template <class Call>
LONG WithWideName(LPCSTR name, Call call) {
    std::u16string wide;
    if (DWORD e = pal::WideFromAnsiName(name, wide)) return static_cast<LONG>(e);
    return call(std::u16string_view(wide));
}

std::u16string_view W(LPCWSTR s) { return s ? std::u16string_view(s) : std::u16string_view(); }

LONG DeliverData(DWORD valueType, const std::string& bytes, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpType) *lpType = valueType;
    if (!lpcbData) return ERROR_SUCCESS;
    DWORD size = static_cast<DWORD>(bytes.size());
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return static_cast<LONG>(ERROR_MORE_DATA);
        }
        if (size) std::memcpy(lpData, bytes.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

void ToFileTime(std::int64_t ticks, PFILETIME ft) {
    if (!ft) return;
    ft->dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
}

template <class Char>
LONG CopyName(const std::basic_string<Char>& name, Char* buffer, LPDWORD capacity) {
    if (!buffer || !capacity) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    if (*capacity <= name.size()) return static_cast<LONG>(ERROR_MORE_DATA);
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = Char();
    *capacity = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

template <class Char>
void EmptyClass(Char* lpClass, LPDWORD lpcchClass) {
    if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = Char();
    if (lpcchClass) *lpcchClass = 0;
}

// ---- cores shared by the W and A forms ----

LONG OpenKey(HKEY hKey, std::u16string_view sub, REGSAM sam, PHKEY result) {
    if (!result) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    KeyRef base;
    if (LONG e = GetKey(hKey, base)) return e;
    if (LONG e = RunFailureHook(Op::Open, base.path, sub)) return e;
    std::vector<std::u16string> names;
    if (LONG e = SplitSubKey(sub, names)) return e;
    Target t;
    if (LONG e = MakeTarget(base, names, sam, t)) return e;
    KeyId id = 0;
    std::vector<std::u16string> spelled;
    LONG e = base.store->Read([&](Tx& tx) -> LONG {
        if (!t.fromRoot && !tx.KeyExists(base.id)) return static_cast<LONG>(ERROR_KEY_DELETED);
        id = Walk(tx, t.fromRoot ? kRootKeyId : base.id, t.walk, &spelled);
        return id ? static_cast<LONG>(ERROR_SUCCESS) : static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    });
    if (e) return e;
    auto obj = std::make_shared<KeyObject>();
    obj->store = base.store;
    obj->id = id;
    obj->access = GrantedAccess(sam);
    obj->view32 = t.view32;
    if (t.fromRoot) {
        obj->path = std::move(spelled);
    } else {
        obj->path = base.path;
        obj->path.insert(obj->path.end(), spelled.begin(), spelled.end());
    }
    if (IsDenied(obj->path, obj->access | (obj->access == 0 ? KEY_QUERY_VALUE : 0)))
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    *result = reinterpret_cast<HKEY>(pal::InsertHandle(std::move(obj)));
    return ERROR_SUCCESS;
}

LONG CreateKey(HKEY hKey, std::u16string_view sub, DWORD options, REGSAM sam, PHKEY result, LPDWORD disposition) {
    if (!result) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    if (options & ~REG_OPTION_VOLATILE) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    KeyRef base;
    if (LONG e = GetKey(hKey, base)) return e;
    if (LONG e = RunFailureHook(Op::Create, base.path, sub)) return e;
    std::vector<std::u16string> names;
    if (LONG e = SplitSubKey(sub, names)) return e;
    Target t;
    if (LONG e = MakeTarget(base, names, sam, t)) return e;
    auto obj = std::make_shared<KeyObject>();
    obj->store = base.store;
    obj->access = GrantedAccess(sam);
    obj->view32 = t.view32;
    bool created = false;
    LONG e = base.store->Write([&](Tx& tx) -> LONG {
        if (!t.fromRoot && !tx.KeyExists(base.id)) return static_cast<LONG>(ERROR_KEY_DELETED);
        KeyId id = t.fromRoot ? kRootKeyId : base.id;
        std::vector<std::u16string> path = t.fromRoot ? std::vector<std::u16string>{} : base.path;
        for (const auto& n : t.walk) {
            if (auto child = tx.FindChild(id, n)) {
                id = child->id;
                path.push_back(child->name);
                continue;
            }
            if (!(base.access & KEY_CREATE_SUB_KEY) || IsDenied(path, KEY_CREATE_SUB_KEY))
                return static_cast<LONG>(ERROR_ACCESS_DENIED);
            id = tx.CreateChild(id, n).id;
            path.push_back(n);
            created = true;
        }
        if (IsDenied(path, obj->access | (obj->access == 0 ? KEY_QUERY_VALUE : 0)))
            return static_cast<LONG>(ERROR_ACCESS_DENIED);
        obj->id = id;
        obj->path = std::move(path);
        return ERROR_SUCCESS;
    });
    if (e) return e;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = reinterpret_cast<HKEY>(pal::InsertHandle(std::move(obj)));
    return ERROR_SUCCESS;
}

LONG QueryValue(HKEY hKey, std::u16string_view name, LPDWORD reserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData,
                bool ansi) {
    if (reserved || (lpData && !lpcbData)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    KeyRef k;
    if (LONG e = GetKey(hKey, k)) return e;
    if (LONG e = RunFailureHook(Op::QueryValue, k.path, name)) return e;
    if (!(k.access & KEY_QUERY_VALUE)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    ValueRecord v;
    LONG e = k.store->Read([&](Tx& tx) -> LONG {
        if (!tx.KeyExists(k.id)) return static_cast<LONG>(ERROR_KEY_DELETED);
        auto found = tx.GetValue(k.id, name);
        if (!found) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        v = std::move(*found);
        return ERROR_SUCCESS;
    });
    if (e) return e;
    return DeliverData(v.type, ansi ? AnsiData(v) : v.data, lpType, lpData, lpcbData);
}

LONG SetValue(HKEY hKey, std::u16string_view name, DWORD type, const BYTE* data, DWORD size, bool ansi) {
    if (!data && size) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    if (name.size() > kMaxValueNameChars) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    KeyRef k;
    if (LONG e = GetKey(hKey, k)) return e;
    if (LONG e = RunFailureHook(Op::SetValue, k.path, name)) return e;
    if (!(k.access & KEY_SET_VALUE)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    std::string bytes = size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
    // String data is text, not a name: bytes that are no UTF-8 become U+FFFD, as on Windows.
    if (ansi && IsStringType(type)) bytes = BytesOf(pal::textcodec::Utf8ToUtf16(bytes, BadInput::Replace).text);
    return k.store->Write([&](Tx& tx) -> LONG {
        if (!tx.KeyExists(k.id)) return static_cast<LONG>(ERROR_KEY_DELETED);
        tx.SetValue(k.id, name, type, bytes);
        return ERROR_SUCCESS;
    });
}

LONG DeleteValue(HKEY hKey, std::u16string_view name) {
    KeyRef k;
    if (LONG e = GetKey(hKey, k)) return e;
    if (LONG e = RunFailureHook(Op::DeleteValue, k.path, name)) return e;
    if (!(k.access & KEY_SET_VALUE)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return k.store->Write([&](Tx& tx) -> LONG {
        if (!tx.KeyExists(k.id)) return static_cast<LONG>(ERROR_KEY_DELETED);
        return tx.DeleteValue(k.id, name) ? static_cast<LONG>(ERROR_SUCCESS) : static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    });
}

LONG DeleteKey(HKEY hKey, const std::u16string_view* sub, REGSAM sam) {
    if (!sub) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    KeyRef base;
    if (LONG e = GetKey(hKey, base)) return e;
    if (LONG e = RunFailureHook(Op::DeleteKey, base.path, *sub)) return e;
    std::vector<std::u16string> names;
    if (LONG e = SplitSubKey(*sub, names)) return e;
    if (names.empty() && !(base.access & DELETE)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    Target t;
    if (LONG e = MakeTarget(base, names, sam, t)) return e;
    return base.store->Write([&](Tx& tx) -> LONG {
        if (!t.fromRoot && !tx.KeyExists(base.id)) return static_cast<LONG>(ERROR_KEY_DELETED);
        std::vector<std::u16string> spelled;
        KeyId id = Walk(tx, t.fromRoot ? kRootKeyId : base.id, t.walk, &spelled);
        if (!id) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        std::vector<std::u16string> path = t.fromRoot ? spelled : base.path;
        if (!t.fromRoot) path.insert(path.end(), spelled.begin(), spelled.end());
        if (id == kRootKeyId || IsDenied(path, DELETE) || tx.HasChildren(id))
            return static_cast<LONG>(ERROR_ACCESS_DENIED);
        tx.DeleteKey(id);
        return ERROR_SUCCESS;
    });
}

// Deletes the subkeys of `id` depth first, then the key itself or, when `keepSelf`, only its values.
LONG DeleteSubtree(Tx& tx, KeyId id, std::vector<std::u16string>& path, bool keepSelf) {
    for (const auto& child : tx.Children(id)) {
        path.push_back(child.name);
        LONG e = DeleteSubtree(tx, child.id, path, false);
        path.pop_back();
        if (e) return e;
    }
    if (keepSelf) {
        for (const auto& v : tx.Values(id)) tx.DeleteValue(id, v.name);
        return ERROR_SUCCESS;
    }
    if (id == kRootKeyId || IsDenied(path, DELETE)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    tx.DeleteKey(id);
    return ERROR_SUCCESS;
}

LONG DeleteTree(HKEY hKey, std::u16string_view sub) {
    KeyRef base;
    if (LONG e = GetKey(hKey, base)) return e;
    if (LONG e = RunFailureHook(Op::DeleteTree, base.path, sub)) return e;
    std::vector<std::u16string> names;
    if (LONG e = SplitSubKey(sub, names)) return e;
    bool keepSelf = names.empty();
    if (keepSelf && (base.access & (KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE)) !=
                        (KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE))
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    Target t;
    if (LONG e = MakeTarget(base, names, 0, t)) return e;
    return base.store->Write([&](Tx& tx) -> LONG {
        if (!t.fromRoot && !tx.KeyExists(base.id)) return static_cast<LONG>(ERROR_KEY_DELETED);
        std::vector<std::u16string> spelled;
        KeyId id = Walk(tx, t.fromRoot ? kRootKeyId : base.id, t.walk, &spelled);
        if (!id) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        if (keepSelf && id == kRootKeyId) return static_cast<LONG>(ERROR_ACCESS_DENIED);
        std::vector<std::u16string> path = t.fromRoot ? spelled : base.path;
        if (!t.fromRoot) path.insert(path.end(), spelled.begin(), spelled.end());
        return DeleteSubtree(tx, id, path, keepSelf);
    });
}

LONG FetchChild(HKEY hKey, DWORD index, ChildRecord& rec) {
    KeyRef k;
    if (LONG e = GetKey(hKey, k)) return e;
    if (LONG e = RunFailureHook(Op::EnumKey, k.path, {})) return e;
    if (!(k.access & KEY_ENUMERATE_SUB_KEYS)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return k.store->Read([&](Tx& tx) -> LONG {
        if (!tx.KeyExists(k.id)) return static_cast<LONG>(ERROR_KEY_DELETED);
        auto c = tx.ChildAt(k.id, index);
        if (!c) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
        rec = std::move(*c);
        return ERROR_SUCCESS;
    });
}

LONG FetchValue(HKEY hKey, DWORD index, ValueRecord& rec) {
    KeyRef k;
    if (LONG e = GetKey(hKey, k)) return e;
    if (LONG e = RunFailureHook(Op::EnumValue, k.path, {})) return e;
    if (!(k.access & KEY_QUERY_VALUE)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return k.store->Read([&](Tx& tx) -> LONG {
        if (!tx.KeyExists(k.id)) return static_cast<LONG>(ERROR_KEY_DELETED);
        auto v = tx.ValueAt(k.id, index);
        if (!v) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
        rec = std::move(*v);
        return ERROR_SUCCESS;
    });
}

struct KeyStats {
    DWORD subkeys = 0, maxSubkey = 0, values = 0, maxValueName = 0, maxValueData = 0;
    std::int64_t mtime = 0;
};

LONG QueryInfo(HKEY hKey, LPDWORD reserved, KeyStats& s, bool ansi) {
    if (reserved) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    KeyRef k;
    if (LONG e = GetKey(hKey, k)) return e;
    if (LONG e = RunFailureHook(Op::QueryInfo, k.path, {})) return e;
    if (!(k.access & KEY_QUERY_VALUE)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return k.store->Read([&](Tx& tx) -> LONG {
        if (!tx.KeyExists(k.id)) return static_cast<LONG>(ERROR_KEY_DELETED);
        for (const auto& c : tx.Children(k.id)) {
            ++s.subkeys;
            DWORD len = static_cast<DWORD>(ansi ? Ansi(c.name).size() : c.name.size());
            s.maxSubkey = std::max(s.maxSubkey, len);
        }
        for (const auto& v : tx.Values(k.id)) {
            ++s.values;
            DWORD len = static_cast<DWORD>(ansi ? Ansi(v.name).size() : v.name.size());
            s.maxValueName = std::max(s.maxValueName, len);
            DWORD size = static_cast<DWORD>(ansi ? AnsiData(v).size() : v.data.size());
            s.maxValueData = std::max(s.maxValueData, size);
        }
        s.mtime = tx.KeyMtime(k.id);
        return ERROR_SUCCESS;
    });
}

void StoreStats(const KeyStats& s, LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                PFILETIME lpftLastWriteTime) {
    if (lpcSubKeys) *lpcSubKeys = s.subkeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = s.maxSubkey;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = s.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = s.maxValueName;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = s.maxValueData;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    ToFileTime(s.mtime, lpftLastWriteTime);
}

}  // namespace

// ---- the Windows functions ----

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return OpenKey(hKey, W(lpSubKey), samDesired, phkResult);
}
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return WithWideName(lpSubKey, [&](std::u16string_view sub) { return OpenKey(hKey, sub, samDesired, phkResult); });
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                     const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!lpSubKey) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    return CreateKey(hKey, W(lpSubKey), dwOptions, samDesired, phkResult, lpdwDisposition);
}
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions, REGSAM samDesired,
                     const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!lpSubKey) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    return WithWideName(lpSubKey, [&](std::u16string_view sub) {
        return CreateKey(hKey, sub, dwOptions, samDesired, phkResult, lpdwDisposition);
    });
}

LONG RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    if (!pal::ReferenceHandleAs<KeyObject>(reinterpret_cast<HANDLE>(hKey)))
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    pal::RemoveHandle(reinterpret_cast<HANDLE>(hKey));
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    return QueryValue(hKey, W(lpValueName), lpReserved, lpType, lpData, lpcbData, false);
}
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    return WithWideName(lpValueName, [&](std::u16string_view name) {
        return QueryValue(hKey, name, lpReserved, lpType, lpData, lpcbData, true);
    });
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    return SetValue(hKey, W(lpValueName), dwType, lpData, cbData, false);
}
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    return WithWideName(lpValueName,
                        [&](std::u16string_view name) { return SetValue(hKey, name, dwType, lpData, cbData, true); });
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return DeleteValue(hKey, W(lpValueName)); }
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return WithWideName(lpValueName, [&](std::u16string_view name) { return DeleteValue(hKey, name); });
}

LONG RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD) {
    std::u16string_view sub = W(lpSubKey);
    return DeleteKey(hKey, lpSubKey ? &sub : nullptr, samDesired);
}
LONG RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD) {
    return WithWideName(
        lpSubKey, [&](std::u16string_view sub) { return DeleteKey(hKey, lpSubKey ? &sub : nullptr, samDesired); });
}

LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteTree(hKey, W(lpSubKey)); }
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    return WithWideName(lpSubKey, [&](std::u16string_view sub) { return DeleteTree(hKey, sub); });
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (lpReserved || !lpName || !lpcchName) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    ChildRecord rec;
    if (LONG e = FetchChild(hKey, dwIndex, rec)) return e;
    if (LONG e = CopyName(rec.name, lpName, lpcchName)) return e;
    EmptyClass(lpClass, lpcchClass);
    ToFileTime(rec.mtime, lpftLastWriteTime);
    return ERROR_SUCCESS;
}
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (lpReserved || !lpName || !lpcchName) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    ChildRecord rec;
    if (LONG e = FetchChild(hKey, dwIndex, rec)) return e;
    if (LONG e = CopyName(Ansi(rec.name), lpName, lpcchName)) return e;
    EmptyClass(lpClass, lpcchClass);
    ToFileTime(rec.mtime, lpftLastWriteTime);
    return ERROR_SUCCESS;
}
LONG RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
    return RegEnumKeyExW(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}
LONG RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
    return RegEnumKeyExA(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved || !lpValueName || !lpcchValueName || (lpData && !lpcbData))
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    ValueRecord rec;
    if (LONG e = FetchValue(hKey, dwIndex, rec)) return e;
    if (LONG e = CopyName(rec.name, lpValueName, lpcchValueName)) return e;
    return DeliverData(rec.type, rec.data, lpType, lpData, lpcbData);
}
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved || !lpValueName || !lpcchValueName || (lpData && !lpcbData))
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    ValueRecord rec;
    if (LONG e = FetchValue(hKey, dwIndex, rec)) return e;
    if (LONG e = CopyName(Ansi(rec.name), lpValueName, lpcchValueName)) return e;
    return DeliverData(rec.type, AnsiData(rec), lpType, lpData, lpcbData);
}

LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                      LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    KeyStats s;
    if (LONG e = QueryInfo(hKey, lpReserved, s, false)) return e;
    EmptyClass(lpClass, lpcchClass);
    StoreStats(s, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
               lpcbSecurityDescriptor, lpftLastWriteTime);
    return ERROR_SUCCESS;
}
LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                      LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    KeyStats s;
    if (LONG e = QueryInfo(hKey, lpReserved, s, true)) return e;
    EmptyClass(lpClass, lpcchClass);
    StoreStats(s, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
               lpcbSecurityDescriptor, lpftLastWriteTime);
    return ERROR_SUCCESS;
}
