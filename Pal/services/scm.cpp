// The service control manager's functions: handles, access, status and
// configuration records over the configuration store and the run states.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/stringapiset.h"
#include "Pal/base/winerror.h"
#include "Pal/services/config.h"
#include "Pal/services/launch.h"
#include "Pal/services/winsvc.h"
#include "Pal/textcodec/textcodec.h"

using namespace pal::services::detail;
using pal::Fail;

namespace {

constexpr DWORD kPendingWaitHint = 2000;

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

// The manager or service object behind a handle that grants `access`:
// ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED when not.
template <class T>
[[nodiscard]] DWORD Reference(SC_HANDLE h, DWORD access, std::shared_ptr<T>& out) {
    out = pal::ReferenceHandleAs<T>(FromSc(h));
    if (!out) return ERROR_INVALID_HANDLE;
    if ((out->access & access) != access) {
        out.reset();
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// Whether the handle still leads to the service it was opened for.
bool Current(const ServiceObject& s, const RunRow& r) { return pal::services::detail::Current(s.gen, r); }

// The strings of a configuration record, in the order of its fields.
struct ConfigTexts {
    std::u16string binary, group, dependencies, startName, display;  // dependencies with its zeros
};

std::optional<ConfigTexts> Texts(const ServiceObject& s, DWORD& error, Config& config) {
    auto c = ReadConfig(s.name);
    auto db = StateDb::Current(error);
    if (!db) return std::nullopt;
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

// QueryServiceConfigW and QueryServiceConfigA: 0, or the code they fail with.
template <class Record, class Char, class Convert>
[[nodiscard]] DWORD FillConfig(SC_HANDLE service, Record* record, DWORD bufSize, LPDWORD needed, Convert convert) {
    std::shared_ptr<ServiceObject> s;
    if (DWORD e = Reference(service, SERVICE_QUERY_CONFIG, s)) return e;
    DWORD error = 0;
    Config c;
    auto texts = Texts(*s, error, c);
    if (!texts) return error;
    const std::basic_string<Char> binary = convert(texts->binary), group = convert(texts->group),
                                  deps = convert(texts->dependencies), start = convert(texts->startName),
                                  display = convert(texts->display);
    const std::size_t chars = binary.size() + 1 + group.size() + 1 + deps.size() + 1 + start.size() + 1 +
                              display.size() + 1;
    const DWORD size = static_cast<DWORD>(sizeof(Record) + chars * sizeof(Char));
    if (needed) *needed = size;
    if (!record || bufSize < size) return ERROR_INSUFFICIENT_BUFFER;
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
    return ERROR_SUCCESS;
}

}  // namespace

// ---- the functions ----

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    if (machineName && *machineName) return Fail(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE), nullptr);
    if (databaseName && !EqualNoCase(databaseName, u"ServicesActive"))
        return Fail(ERROR_DATABASE_DOES_NOT_EXIST, nullptr);
    if (DWORD e = 0; !StateDb::Current(e)) return Fail(e, nullptr);
    auto m = std::make_shared<ManagerObject>();
    m->access = MapManagerAccess(desiredAccess);
    return ToSc(pal::InsertHandle(m));
}

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess) {
    std::u16string machine, database;
    DWORD rc = pal::WideFromAnsiName(machineName, machine);
    if (rc == ERROR_SUCCESS) rc = pal::WideFromAnsiName(databaseName, database);
    if (rc != ERROR_SUCCESS) return pal::Fail(rc, SC_HANDLE{nullptr});
    return OpenSCManagerW(machineName ? machine.c_str() : nullptr, databaseName ? database.c_str() : nullptr,
                          desiredAccess);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR) {
    std::shared_ptr<ManagerObject> m;
    if (DWORD e = Reference(manager, SC_MANAGER_CREATE_SERVICE, m)) return Fail(e, nullptr);
    if (!ValidName(serviceName)) return Fail(ERROR_INVALID_NAME, nullptr);
    if (!binaryPathName || !*binaryPathName || !ValidType(serviceType) || !ValidStart(serviceType, startType) ||
        errorControl > SERVICE_ERROR_CRITICAL ||
        (tagId && (!loadOrderGroup || !*loadOrderGroup || startType > SERVICE_SYSTEM_START)))
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    const std::u16string name(serviceName);
    const std::u16string fold = Fold(name);
    DWORD dbError = 0;
    auto db = StateDb::Current(dbError);
    if (!db) return Fail(dbError, nullptr);

    if (auto existing = ReadConfig(name)) {
        bool marked = false;
        db->Run([&](StateTx& tx) -> DWORD {
            marked = Row(tx, fold, *existing).marked;
            return ERROR_SUCCESS;
        });
        return Fail(marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS, nullptr);
    }
    const std::u16string display = displayName && *displayName ? std::u16string(displayName) : name;
    if (const DWORD rc = CheckDisplayName(name, display); rc != ERROR_SUCCESS) return Fail(rc, nullptr);
    Key key;
    if (const LONG rc = key.Create(ServiceKeyPath(name), nullptr); rc != ERROR_SUCCESS)
        return Fail(static_cast<DWORD>(rc), nullptr);
    const DWORD rc = WriteConfig(key, name, true, serviceType, startType, errorControl, binaryPathName,
                                 loadOrderGroup ? loadOrderGroup : u"", tagId, dependencies, serviceStartName,
                                 display.c_str());
    if (rc != ERROR_SUCCESS) {
        key.Close();
        DeleteConfig(name);
        return Fail(rc, nullptr);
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
    if (dbRc != ERROR_SUCCESS) return Fail(dbRc, nullptr);
    auto s = std::make_shared<ServiceObject>();
    s->name = name;
    s->fold = fold;
    s->gen = gen;
    s->access = MapServiceAccess(desiredAccess);
    return ToSc(pal::InsertHandle(s));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    std::shared_ptr<ManagerObject> m;
    if (DWORD e = Reference(manager, SC_MANAGER_CONNECT, m)) return Fail(e, nullptr);
    if (!ValidName(serviceName)) return Fail(ERROR_INVALID_NAME, nullptr);
    const std::u16string name(serviceName);
    auto config = ReadConfig(name);
    if (!config) return Fail(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
    DWORD dbError = 0;
    auto db = StateDb::Current(dbError);
    if (!db) return Fail(dbError, nullptr);
    auto s = std::make_shared<ServiceObject>();
    s->name = name;
    s->fold = Fold(name);
    s->access = MapServiceAccess(desiredAccess);
    const DWORD rc = db->Run([&](StateTx& tx) -> DWORD {
        s->gen = Row(tx, s->fold, *config).gen;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return Fail(rc, nullptr);
    return ToSc(pal::InsertHandle(s));
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess) {
    std::u16string name;
    if (DWORD rc = pal::WideFromAnsiName(serviceName, name)) return pal::Fail(rc, SC_HANDLE{nullptr});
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
    std::shared_ptr<ServiceObject> s;
    if (DWORD e = Reference(service, SERVICE_START, s)) return Fail(e);
    std::set<std::u16string> starting;
    const DWORD rc = StartByName(s->name, starting, s->gen);
    return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL StartServiceA(SC_HANDLE service, DWORD numArgs, LPCSTR*) { return StartServiceW(service, numArgs, nullptr); }

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    std::shared_ptr<ServiceObject> s;
    if (DWORD e = Reference(service, SERVICE_QUERY_STATUS, s)) return Fail(e);
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    auto config = ReadConfig(s->name);
    DWORD dbError = 0;
    auto db = StateDb::Current(dbError);
    if (!db) return Fail(dbError);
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
    std::shared_ptr<ServiceObject> s;
    if (DWORD e = Reference(service, SERVICE_QUERY_STATUS, s)) return Fail(e);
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
    std::shared_ptr<ServiceObject> s;
    if (DWORD e = Reference(service, needed, s)) return Fail(e);
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    auto config = ReadConfig(s->name);
    const bool dependents = control == SERVICE_CONTROL_STOP && config && HasActiveDependents(s->name);
    DWORD dbError = 0;
    auto db = StateDb::Current(dbError);
    if (!db) return Fail(dbError);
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
    const auto same = [](const std::u16string& s) { return s; };
    if (DWORD e = FillConfig<QUERY_SERVICE_CONFIGW, char16_t>(service, config, bufSize, bytesNeeded, same))
        return Fail(e);
    return TRUE;
}

BOOL QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config, DWORD bufSize, LPDWORD bytesNeeded) {
    // The stored texts as the ANSI code page shows them: what is no UTF-16 becomes U+FFFD.
    const auto ansi = [](const std::u16string& s) {
        return pal::textcodec::Utf16ToUtf8(s, pal::textcodec::BadInput::Replace).text;
    };
    if (DWORD e = FillConfig<QUERY_SERVICE_CONFIGA, char>(service, config, bufSize, bytesNeeded, ansi)) return Fail(e);
    return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR, LPCWSTR displayName) {
    std::shared_ptr<ServiceObject> s;
    if (DWORD e = Reference(service, SERVICE_CHANGE_CONFIG, s)) return Fail(e);
    auto config = ReadConfig(s->name);
    DWORD dbError = 0;
    auto db = StateDb::Current(dbError);
    if (!db) return Fail(dbError);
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
    std::shared_ptr<ServiceObject> s;
    if (DWORD e = Reference(service, DELETE, s)) return Fail(e);
    auto config = ReadConfig(s->name);
    DWORD dbError = 0;
    auto db = StateDb::Current(dbError);
    if (!db) return Fail(dbError);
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
