// The service control manager over the registry and the run-state database.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <utf8.h>

#include "Pal/base/utf.h"

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"
#include "Pal/files/processenv.h"
#include "Pal/registry/winreg.h"
#include "Pal/services/service_control.h"
#include "Pal/services/state.h"
#include "Pal/services/winsvc.h"

using pal::services::detail::Fold;
using pal::services::detail::RunRow;
using pal::services::detail::StateDb;
using pal::services::detail::StateTx;

namespace {

constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
constexpr std::size_t kMaxNameChars = 256;
constexpr DWORD kPendingWaitHint = 2000;

// ---- texts ----

std::u16string Widen(const char* s) { return s ? pal::Utf8ToUtf16(s) : std::u16string(); }

std::string Narrow(std::u16string_view s) {
    std::string out;
    try {
        utf8::utf16to8(s.begin(), s.end(), std::back_inserter(out));
    } catch (const utf8::exception&) {
        out.clear();
        for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) { return Fold(a) == Fold(b); }

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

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

// ---- registry ----

class Key {
public:
    Key() = default;
    ~Key() { Close(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    LONG Open(const std::u16string& path, REGSAM access) {
        Close();
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | KEY_WOW64_64KEY, &key_);
    }
    LONG Create(const std::u16string& path, DWORD* disposition) {
        Close();
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key_, disposition);
    }
    void Close() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }
    HKEY get() const { return key_; }

    std::optional<DWORD> Dword(const char16_t* name) const {
        DWORD type = 0, value = 0, size = sizeof(value);
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof(value))
            return std::nullopt;
        return value;
    }
    // A text value up to its first zero; a list value as its entries.
    std::optional<std::u16string> Text(const char16_t* name) const {
        auto raw = Raw(name);
        if (!raw || (raw->first != REG_SZ && raw->first != REG_EXPAND_SZ)) return std::nullopt;
        return std::u16string(raw->second.c_str());
    }
    std::vector<std::u16string> List(const char16_t* name) const {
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

    LONG SetDword(const char16_t* name, DWORD v) {
        return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
    }
    LONG SetText(const char16_t* name, const std::u16string& v, DWORD type = REG_SZ) {
        return RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                              static_cast<DWORD>((v.size() + 1) * 2));
    }
    LONG SetList(const char16_t* name, const std::vector<std::u16string>& items) {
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

private:
    std::optional<std::pair<DWORD, std::u16string>> Raw(const char16_t* name) const {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        std::u16string data(size / 2 + 1, u'\0');
        DWORD got = static_cast<DWORD>(data.size() * 2);
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &got) != ERROR_SUCCESS)
            return std::nullopt;
        data.resize(got / 2);
        return std::make_pair(type, data);
    }

    HKEY key_ = nullptr;
};

std::u16string ServiceKeyPath(const std::u16string& name) { return std::u16string(kServicesKey) + u"\\" + name; }

struct Config {
    DWORD type = 0, start = SERVICE_DEMAND_START, errorControl = SERVICE_ERROR_NORMAL;
    std::u16string imagePath, group, displayName, objectName;
    std::vector<std::u16string> dependOnService, dependOnGroup;
    DWORD tag = 0;
};

// The service's configuration; nothing when its key is missing or has no type.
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

bool IsDriver(DWORD type) { return (type & SERVICE_DRIVER) != 0; }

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

// ERROR_DUPLICATE_SERVICE_NAME when a display name is another service's name or display name.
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

// ---- images ----

std::u16string Expand(const std::u16string& text) {
    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (n == 0) return text;
    std::u16string out(n, u'\0');
    const DWORD m = ExpandEnvironmentStringsW(text.c_str(), out.data(), n);
    if (m == 0 || m > n) return text;
    out.resize(m - 1);
    return out;
}

// The Windows path of the file a service runs.
std::u16string ImageFile(const Config& c) {
    std::u16string path = Expand(c.imagePath);
    if (!IsDriver(c.type)) {
        // A command line: the quoted program, or the text up to ".exe", or up to the first blank.
        if (!path.empty() && path[0] == u'"') {
            const auto close = path.find(u'"', 1);
            return path.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
        }
        const std::u16string folded = Fold(path);
        const auto exe = folded.find(u".EXE");
        if (exe != std::u16string::npos) return path.substr(0, exe + 4);
        return path.substr(0, path.find(u' '));
    }
    const std::u16string systemRoot = Expand(u"%SystemRoot%");
    if (StartsWithNoCase(path, u"\\SystemRoot\\")) return systemRoot + path.substr(11);
    if (StartsWithNoCase(path, u"\\??\\")) return path.substr(4);
    const bool rooted = path.size() >= 2 && (path[1] == u':' || (path[0] == u'\\' && path[1] == u'\\'));
    return rooted ? path : systemRoot + u"\\" + path;
}

bool ImageExists(const Config& c) {
    const std::u16string file = ImageFile(c);
    if (file.empty()) return false;
    std::string linux;
    if (!pal::files::MapToHostPath(file, linux)) return false;
    struct stat st {};
    return ::stat(linux.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- run states ----

std::shared_ptr<StateDb> Db() {
    DWORD error = 0;
    auto db = StateDb::Current(error);
    if (!db) SetLastError(error);
    return db;
}

// The row of a service, made on first sight: running when the host started it.
RunRow Row(StateTx& tx, const std::u16string& fold, const Config& c) {
    if (auto r = tx.Get(fold)) return *r;
    RunRow r;
    r.type = c.type;
    r.state = c.start <= SERVICE_AUTO_START ? SERVICE_RUNNING : SERVICE_STOPPED;
    r.started = r.state == SERVICE_RUNNING;
    tx.Put(fold, r);
    return r;
}

int StartPending(const RunRow& r) { return r.startPending.value_or(IsDriver(r.type) ? 0 : 1); }
int StopPending(const RunRow& r) { return r.stopPending.value_or(IsDriver(r.type) ? 0 : 1); }

void RemoveService(const std::u16string& name, RunRow& r) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str());
    r.gone = true;
}

// A pending state whose queries are spent has settled.
bool Settle(const std::u16string& name, RunRow& r) {
    if ((r.state != SERVICE_START_PENDING && r.state != SERVICE_STOP_PENDING) || r.remaining != 0) return false;
    r.state = r.state == SERVICE_START_PENDING ? SERVICE_RUNNING : SERVICE_STOPPED;
    r.checkpoint = 0;
    if (r.state == SERVICE_STOPPED && r.marked && !r.gone) RemoveService(name, r);
    return true;
}

// Enters a state; a pending one for `queries` status queries (0: the settled state at once).
void Enter(const std::u16string& name, RunRow& r, DWORD pendingState, int queries) {
    r.state = pendingState;
    r.remaining = queries;
    r.checkpoint = 0;
    Settle(name, r);
}

void FillStatus(const RunRow& r, SERVICE_STATUS& s) {
    s.dwServiceType = r.type;
    s.dwCurrentState = r.state;
    s.dwControlsAccepted = r.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    s.dwWin32ExitCode = r.state == SERVICE_STOPPED && !r.started ? ERROR_SERVICE_NEVER_STARTED : 0;
    s.dwServiceSpecificExitCode = 0;
    const bool pending = r.state == SERVICE_START_PENDING || r.state == SERVICE_STOP_PENDING;
    s.dwCheckPoint = pending ? r.checkpoint : 0;
    s.dwWaitHint = pending ? kPendingWaitHint : 0;
}

// ---- handles ----

struct ManagerObject : pal::KernelObject {
    DWORD access = 0;
};

struct ServiceObject : pal::KernelObject {
    std::u16string name;  // as the caller spelled it
    std::u16string fold;
    std::int64_t gen = 0;
    DWORD access = 0;
};

DWORD MapServiceAccess(DWORD access) {
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= SERVICE_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                  SERVICE_ENUMERATE_DEPENDENTS;
    if (access & GENERIC_WRITE) access |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
    if (access & GENERIC_EXECUTE)
        access |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
    return access;
}

DWORD MapManagerAccess(DWORD access) {
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= SC_MANAGER_ALL_ACCESS;
    if (access & GENERIC_READ) access |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (access & GENERIC_WRITE) access |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (access & GENERIC_EXECUTE) access |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    return access | SC_MANAGER_CONNECT;
}

SC_HANDLE ToSc(HANDLE h) { return reinterpret_cast<SC_HANDLE>(h); }
HANDLE FromSc(SC_HANDLE h) { return reinterpret_cast<HANDLE>(h); }

std::shared_ptr<ManagerObject> Manager(SC_HANDLE h, DWORD access) {
    auto m = pal::ReferenceHandleAs<ManagerObject>(FromSc(h));
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((m->access & access) != access) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return m;
}

std::shared_ptr<ServiceObject> Service(SC_HANDLE h, DWORD access) {
    auto s = pal::ReferenceHandleAs<ServiceObject>(FromSc(h));
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((s->access & access) != access) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return s;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Whether the handle still leads to the service it was opened for.
bool Current(const ServiceObject& s, const RunRow& r) { return r.gen == s.gen && !r.gone; }

// Starts a service and, first, the services it depends on.
DWORD StartByName(const std::u16string& name, std::set<std::u16string>& starting, const ServiceObject* handle) {
    const std::u16string fold = Fold(name);
    if (starting.count(fold)) return ERROR_CIRCULAR_DEPENDENCY;
    auto config = ReadConfig(name);
    auto db = Db();
    if (!db) return GetLastError();
    if (!config) {
        if (!handle) return ERROR_SERVICE_DEPENDENCY_DELETED;
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    // What stands in the way before anything is started.
    DWORD state = 0;
    DWORD rc = db->Run([&](StateTx& tx) -> DWORD {
        RunRow r = Row(tx, fold, *config);
        if (handle && !Current(*handle, r)) return ERROR_SERVICE_MARKED_FOR_DELETE;
        if (Settle(name, r)) tx.Put(fold, r);
        if (r.marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
        state = r.state;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (state != SERVICE_STOPPED) return handle ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_SUCCESS;
    if (config->start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    starting.insert(fold);
    for (const auto& dep : config->dependOnService) {
        const DWORD depRc = StartByName(dep, starting, nullptr);
        if (depRc == ERROR_CIRCULAR_DEPENDENCY || depRc == ERROR_SERVICE_DEPENDENCY_DELETED) return depRc;
        if (depRc != ERROR_SUCCESS) return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    starting.erase(fold);
    if (!ImageExists(*config)) return ERROR_FILE_NOT_FOUND;
    return db->Run([&](StateTx& tx) -> DWORD {
        RunRow r = Row(tx, fold, *config);
        if (handle && !Current(*handle, r)) return ERROR_SERVICE_MARKED_FOR_DELETE;
        Settle(name, r);
        if (r.state != SERVICE_STOPPED) return handle ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_SUCCESS;
        r.type = config->type;
        r.started = true;
        Enter(name, r, SERVICE_START_PENDING, StartPending(r));
        tx.Put(fold, r);
        return ERROR_SUCCESS;
    });
}

// Whether a running service depends on this one.
bool HasActiveDependents(const std::u16string& name) {
    for (const auto& other : ServiceNames()) {
        if (EqualNoCase(other, name)) continue;
        auto c = ReadConfig(other);
        if (!c) continue;
        const bool depends = std::any_of(c->dependOnService.begin(), c->dependOnService.end(),
                                         [&](const std::u16string& d) { return EqualNoCase(d, name); });
        if (!depends) continue;
        auto state = pal::services::PeekRunState(other);
        if (state && *state != SERVICE_STOPPED) return true;
    }
    return false;
}

// Writes the settings a create or a change gives; `creating` writes the defaults too.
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
    if (displayName) check(key.SetText(u"DisplayName", *displayName ? std::u16string(displayName) : name));
    else if (creating) check(key.SetText(u"DisplayName", name));
    return static_cast<DWORD>(rc);
}

// The strings of a configuration record, in the order of its fields.
struct ConfigTexts {
    std::u16string binary, group, dependencies, startName, display;  // dependencies with its zeros
};

std::optional<ConfigTexts> Texts(const ServiceObject& s, DWORD& error, Config& config) {
    auto c = ReadConfig(s.name);
    auto db = Db();
    if (!db) {
        error = GetLastError();
        return std::nullopt;
    }
    error = ERROR_SUCCESS;
    if (c) {
        error = db->Run([&](StateTx& tx) -> DWORD {
            RunRow r = Row(tx, s.fold, *c);
            return Current(s, r) ? ERROR_SUCCESS : ERROR_SERVICE_MARKED_FOR_DELETE;
        });
    }
    if (!c || error != ERROR_SUCCESS) {
        if (error == ERROR_SUCCESS) error = ERROR_SERVICE_MARKED_FOR_DELETE;
        return std::nullopt;
    }
    config = *c;
    ConfigTexts t;
    t.binary = c->imagePath;
    t.group = c->group;
    for (const auto& d : c->dependOnService) t.dependencies += d + u'\0';
    for (const auto& g : c->dependOnGroup) t.dependencies += SC_GROUP_IDENTIFIERW + g + u'\0';
    t.dependencies.push_back(0);
    t.startName = c->objectName;
    t.display = c->displayName;
    return t;
}

template <class Record, class Char, class Convert>
BOOL FillConfig(SC_HANDLE service, Record* record, DWORD bufSize, LPDWORD needed, Convert convert) {
    auto s = Service(service, SERVICE_QUERY_CONFIG);
    if (!s) return FALSE;
    DWORD error = 0;
    Config c;
    auto texts = Texts(*s, error, c);
    if (!texts) return Fail(error);
    const std::basic_string<Char> binary = convert(texts->binary), group = convert(texts->group),
                                  deps = convert(texts->dependencies), start = convert(texts->startName),
                                  display = convert(texts->display);
    const std::size_t chars = binary.size() + 1 + group.size() + 1 + deps.size() + 1 + start.size() + 1 +
                              display.size() + 1;
    const DWORD size = static_cast<DWORD>(sizeof(Record) + chars * sizeof(Char));
    if (needed) *needed = size;
    if (!record || bufSize < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
    Char* p = reinterpret_cast<Char*>(reinterpret_cast<BYTE*>(record) + sizeof(Record));
    auto place = [&p](const std::basic_string<Char>& text) {
        Char* at = p;
        std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(Char));
        p += text.size() + 1;
        return at;
    };
    record->dwServiceType = c.type;
    record->dwStartType = c.start;
    record->dwErrorControl = c.errorControl;
    record->lpBinaryPathName = place(binary);
    record->lpLoadOrderGroup = place(group);
    record->dwTagId = c.tag;
    record->lpDependencies = place(deps);
    record->lpServiceStartName = place(start);
    record->lpDisplayName = place(display);
    return TRUE;
}

}  // namespace

// ---- the functions ----

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    if (machineName && *machineName) {
        SetLastError(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
        return nullptr;
    }
    if (databaseName && !EqualNoCase(databaseName, u"ServicesActive")) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!Db()) return nullptr;
    auto m = std::make_shared<ManagerObject>();
    m->access = MapManagerAccess(desiredAccess);
    return ToSc(pal::InsertHandle(m));
}

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess) {
    const std::u16string machine = Widen(machineName), database = Widen(databaseName);
    return OpenSCManagerW(machineName ? machine.c_str() : nullptr, databaseName ? database.c_str() : nullptr,
                          desiredAccess);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR) {
    if (!Manager(manager, SC_MANAGER_CREATE_SERVICE)) return nullptr;
    if (!ValidName(serviceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!binaryPathName || !*binaryPathName || !ValidType(serviceType) || !ValidStart(serviceType, startType) ||
        errorControl > SERVICE_ERROR_CRITICAL ||
        (tagId && (!loadOrderGroup || !*loadOrderGroup || startType > SERVICE_SYSTEM_START))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string name(serviceName);
    const std::u16string fold = Fold(name);
    auto db = Db();
    if (!db) return nullptr;

    if (auto existing = ReadConfig(name)) {
        bool marked = false;
        db->Run([&](StateTx& tx) -> DWORD {
            marked = Row(tx, fold, *existing).marked;
            return ERROR_SUCCESS;
        });
        SetLastError(marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    const std::u16string display = displayName && *displayName ? std::u16string(displayName) : name;
    if (const DWORD rc = CheckDisplayName(name, display); rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    Key key;
    if (const LONG rc = key.Create(ServiceKeyPath(name), nullptr); rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    const DWORD rc = WriteConfig(key, name, true, serviceType, startType, errorControl, binaryPathName,
                                 loadOrderGroup ? loadOrderGroup : u"", tagId, dependencies, serviceStartName,
                                 display.c_str());
    if (rc != ERROR_SUCCESS) {
        key.Close();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str());
        SetLastError(rc);
        return nullptr;
    }
    std::int64_t gen = 1;
    const DWORD dbRc = db->Run([&](StateTx& tx) -> DWORD {
        RunRow r;
        if (auto old = tx.Get(fold)) r.gen = old->gen + 1;
        r.type = serviceType;
        r.state = SERVICE_STOPPED;
        gen = r.gen;
        tx.Put(fold, r);
        return ERROR_SUCCESS;
    });
    if (dbRc != ERROR_SUCCESS) {
        SetLastError(dbRc);
        return nullptr;
    }
    auto s = std::make_shared<ServiceObject>();
    s->name = name;
    s->fold = fold;
    s->gen = gen;
    s->access = MapServiceAccess(desiredAccess);
    return ToSc(pal::InsertHandle(s));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    if (!Manager(manager, SC_MANAGER_CONNECT)) return nullptr;
    if (!ValidName(serviceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::u16string name(serviceName);
    auto config = ReadConfig(name);
    if (!config) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto db = Db();
    if (!db) return nullptr;
    auto s = std::make_shared<ServiceObject>();
    s->name = name;
    s->fold = Fold(name);
    s->access = MapServiceAccess(desiredAccess);
    const DWORD rc = db->Run([&](StateTx& tx) -> DWORD {
        s->gen = Row(tx, s->fold, *config).gen;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    return ToSc(pal::InsertHandle(s));
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess) {
    const std::u16string name = Widen(serviceName);
    return OpenServiceW(manager, serviceName ? name.c_str() : nullptr, desiredAccess);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    auto obj = pal::ReferenceHandle(FromSc(handle));
    if (!obj || (!std::dynamic_pointer_cast<ManagerObject>(obj) && !std::dynamic_pointer_cast<ServiceObject>(obj)))
        return Fail(ERROR_INVALID_HANDLE);
    pal::RemoveHandle(FromSc(handle));
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) {
    auto s = Service(service, SERVICE_START);
    if (!s) return FALSE;
    std::set<std::u16string> starting;
    const DWORD rc = StartByName(s->name, starting, s.get());
    return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL StartServiceA(SC_HANDLE service, DWORD numArgs, LPCSTR*) { return StartServiceW(service, numArgs, nullptr); }

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    auto s = Service(service, SERVICE_QUERY_STATUS);
    if (!s) return FALSE;
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    auto config = ReadConfig(s->name);
    auto db = Db();
    if (!db) return FALSE;
    const DWORD rc = db->Run([&](StateTx& tx) -> DWORD {
        std::optional<RunRow> found = tx.Get(s->fold);
        RunRow r;
        if (found)
            r = *found;
        else if (config)
            r = Row(tx, s->fold, *config);
        else
            r.gone = true;
        if (!Current(*s, r)) {
            // A deleted service reads as stopped for the handles that are still open.
            r.state = SERVICE_STOPPED;
            FillStatus(r, *status);
            return ERROR_SUCCESS;
        }
        if (!Settle(s->name, r) && (r.state == SERVICE_START_PENDING || r.state == SERVICE_STOP_PENDING)) {
            if (r.remaining > 0) --r.remaining;
            ++r.checkpoint;
        }
        tx.Put(s->fold, r);
        FillStatus(r, *status);
        if (r.state == SERVICE_START_PENDING || r.state == SERVICE_STOP_PENDING) status->dwCheckPoint = r.checkpoint;
        return ERROR_SUCCESS;
    });
    return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL QueryServiceStatusEx(SC_HANDLE service, int infoLevel, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded) {
    if (infoLevel != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
    if (!Service(service, SERVICE_QUERY_STATUS)) return FALSE;
    if (bytesNeeded) *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (!buffer || bufSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return FALSE;
    SERVICE_STATUS_PROCESS out{};
    std::memcpy(&out, &status, sizeof(status));
    out.dwProcessId = 0;  // no service process runs in this host
    out.dwServiceFlags = 0;
    std::memcpy(buffer, &out, sizeof(out));
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    const DWORD needed = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                         : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                         : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE
                             ? SERVICE_PAUSE_CONTINUE
                             : SERVICE_USER_DEFINED_CONTROL;
    auto s = Service(service, needed);
    if (!s) return FALSE;
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    auto config = ReadConfig(s->name);
    const bool dependents = control == SERVICE_CONTROL_STOP && config && HasActiveDependents(s->name);
    auto db = Db();
    if (!db) return FALSE;
    const DWORD rc = db->Run([&](StateTx& tx) -> DWORD {
        std::optional<RunRow> found = tx.Get(s->fold);
        RunRow r = found ? *found : config ? Row(tx, s->fold, *config) : RunRow{};
        if (!found && !config) r.gone = true;
        if (!Current(*s, r)) {
            r.state = SERVICE_STOPPED;
            FillStatus(r, *status);
            return ERROR_SERVICE_NOT_ACTIVE;
        }
        if (Settle(s->name, r)) tx.Put(s->fold, r);
        FillStatus(r, *status);
        if (r.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
        if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
        if (control != SERVICE_CONTROL_STOP) return ERROR_INVALID_SERVICE_CONTROL;
        if (r.state != SERVICE_RUNNING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        if (dependents) return ERROR_DEPENDENT_SERVICES_RUNNING;
        Enter(s->name, r, SERVICE_STOP_PENDING, StopPending(r));
        tx.Put(s->fold, r);
        FillStatus(r, *status);
        return ERROR_SUCCESS;
    });
    return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize, LPDWORD bytesNeeded) {
    return FillConfig<QUERY_SERVICE_CONFIGW, char16_t>(service, config, bufSize, bytesNeeded,
                                                      [](const std::u16string& s) { return s; });
}

BOOL QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config, DWORD bufSize, LPDWORD bytesNeeded) {
    return FillConfig<QUERY_SERVICE_CONFIGA, char>(service, config, bufSize, bytesNeeded, [](const std::u16string& s) {
        // The dependency list holds zeros: convert it piece by piece.
        std::string out;
        std::size_t start = 0;
        for (;;) {
            const auto end = s.find(u'\0', start);
            out += Narrow(std::u16string_view(s).substr(start, end == std::u16string::npos ? s.npos : end - start));
            if (end == std::u16string::npos) break;
            out.push_back('\0');
            start = end + 1;
        }
        return out;
    });
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR, LPCWSTR displayName) {
    auto s = Service(service, SERVICE_CHANGE_CONFIG);
    if (!s) return FALSE;
    auto config = ReadConfig(s->name);
    auto db = Db();
    if (!db) return FALSE;
    DWORD rc = ERROR_SERVICE_MARKED_FOR_DELETE;
    if (config) {
        rc = db->Run([&](StateTx& tx) -> DWORD {
            RunRow r = Row(tx, s->fold, *config);
            return Current(*s, r) && !r.marked ? ERROR_SUCCESS : ERROR_SERVICE_MARKED_FOR_DELETE;
        });
    }
    if (rc != ERROR_SUCCESS) return Fail(rc);
    const DWORD type = serviceType == SERVICE_NO_CHANGE ? config->type : serviceType;
    const DWORD start = startType == SERVICE_NO_CHANGE ? config->start : startType;
    const std::u16string group = loadOrderGroup ? std::u16string(loadOrderGroup) : config->group;
    if (!ValidType(type) || !ValidStart(type, start) ||
        (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) ||
        (binaryPathName && !*binaryPathName) || (tagId && (group.empty() || start > SERVICE_SYSTEM_START)))
        return Fail(ERROR_INVALID_PARAMETER);
    if (displayName && *displayName) {
        if (const DWORD d = CheckDisplayName(s->name, displayName); d != ERROR_SUCCESS) return Fail(d);
    }
    Key key;
    if (const LONG k = key.Open(ServiceKeyPath(s->name), KEY_ALL_ACCESS); k != ERROR_SUCCESS)
        return Fail(static_cast<DWORD>(k));
    rc = WriteConfig(key, s->name, false, serviceType, startType, errorControl, binaryPathName, loadOrderGroup, tagId,
                     dependencies, serviceStartName, displayName);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    if (serviceType != SERVICE_NO_CHANGE) {
        db->Run([&](StateTx& tx) -> DWORD {
            RunRow r = Row(tx, s->fold, *config);
            r.type = serviceType;
            tx.Put(s->fold, r);
            return ERROR_SUCCESS;
        });
    }
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
    auto s = Service(service, DELETE);
    if (!s) return FALSE;
    auto config = ReadConfig(s->name);
    auto db = Db();
    if (!db) return FALSE;
    if (!config) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    const DWORD rc = db->Run([&](StateTx& tx) -> DWORD {
        RunRow r = Row(tx, s->fold, *config);
        if (!Current(*s, r) || r.marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
        Settle(s->name, r);
        r.marked = true;
        if (r.state == SERVICE_STOPPED) RemoveService(s->name, r);
        tx.Put(s->fold, r);
        return ERROR_SUCCESS;
    });
    return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

// ---- the host's side ----

namespace pal::services {

bool SetPendingQueries(const std::u16string& name, int startQueries, int stopQueries) {
    auto config = ReadConfig(name);
    auto db = Db();
    if (!config || !db) return false;
    return db->Run([&](StateTx& tx) -> DWORD {
               RunRow r = Row(tx, Fold(name), *config);
               r.startPending = startQueries;
               r.stopPending = stopQueries;
               tx.Put(Fold(name), r);
               return ERROR_SUCCESS;
           }) == ERROR_SUCCESS;
}

bool SetRunState(const std::u16string& name, DWORD state, int pendingQueries) {
    auto config = ReadConfig(name);
    auto db = Db();
    if (!config || !db || state < SERVICE_STOPPED || state > SERVICE_PAUSED) return false;
    return db->Run([&](StateTx& tx) -> DWORD {
               RunRow r = Row(tx, Fold(name), *config);
               r.state = state;
               r.remaining = pendingQueries;
               r.checkpoint = 0;
               if (state != SERVICE_STOPPED) r.started = true;
               tx.Put(Fold(name), r);
               return ERROR_SUCCESS;
           }) == ERROR_SUCCESS;
}

std::optional<DWORD> PeekRunState(const std::u16string& name) {
    auto config = ReadConfig(name);
    auto db = Db();
    if (!config || !db) return std::nullopt;
    DWORD state = 0;
    db->Run([&](StateTx& tx) -> DWORD {
        std::optional<RunRow> r = tx.Get(Fold(name));
        if (!r) {
            state = config->start <= SERVICE_AUTO_START ? SERVICE_RUNNING : SERVICE_STOPPED;
            return ERROR_SUCCESS;
        }
        state = r->state;
        if ((state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) && r->remaining == 0)
            state = state == SERVICE_START_PENDING ? SERVICE_RUNNING : SERVICE_STOPPED;
        return ERROR_SUCCESS;
    });
    return state;
}

}  // namespace pal::services
