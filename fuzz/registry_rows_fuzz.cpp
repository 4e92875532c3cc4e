// Rows of the registry's store as a damaged or foreign store file may hold
// them, read through the registry and service functions: a key below the
// services' key and its values, with any name bytes (odd counts, NULs, no
// valid text), any type and any data. The input: the number of values, then
// the key's name and each value's name, type and data, each with its length.
// Every read ends in a Win32 code; a value enumerated with a large enough
// buffer gives the type and data of its row.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>
#include <winreg.h>
#include <winsvc.h>

#include "Pal/hostroot/hostroot.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char16_t kServices[] = u"SYSTEM\\CurrentControlSet\\Services";

struct Row {
    std::string name;
    std::uint32_t type = 0;
    std::string data;
};

// The store's fold of a name: its UTF-16LE units upper-cased (ASCII) as UTF-16BE.
std::string Fold(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i + 1 < name.size(); i += 2) {
        char16_t c = static_cast<char16_t>(static_cast<std::uint8_t>(name[i]) | static_cast<std::uint8_t>(name[i + 1])
                                                                                    << 8);
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
    }
    return out;
}

sqlite3* g_db = nullptr;
sqlite3_int64 g_services = 0;

void Exec(const char* sql) {
    if (sqlite3_exec(g_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

sqlite3_int64 Insert(const char* sql, const std::vector<std::string>& blobs, std::vector<sqlite3_int64> ints) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(g_db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    int at = 1;
    for (sqlite3_int64 v : ints) sqlite3_bind_int64(s, at++, v);
    for (const std::string& b : blobs)
        sqlite3_bind_blob(s, at++, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_finalize(s);
    return sqlite3_last_insert_rowid(g_db);
}

// Reads `n` bytes with a one-byte length before them; false at the input's end.
bool Take(const std::uint8_t*& p, const std::uint8_t* end, std::string& out) {
    if (p == end) return false;
    const std::size_t n = *p++;
    if (static_cast<std::size_t>(end - p) < n) return false;
    out.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
}

void ReadKey(HKEY key, const std::vector<Row>& rows) {
    DWORD values = 0, longestName = 0, longestData = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName, &longestData,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0; i < values; ++i) {
        std::vector<WCHAR> name(longestName + 1);
        std::vector<BYTE> data(longestData + 1);
        DWORD nameSize = static_cast<DWORD>(name.size()), type = 0, dataSize = static_cast<DWORD>(data.size());
        if (RegEnumValueW(key, i, name.data(), &nameSize, nullptr, &type, data.data(), &dataSize) != ERROR_SUCCESS)
            continue;
        if (i < rows.size() && (type != rows[i].type || dataSize != rows[i].data.size())) std::abort();
        DWORD again = 0;
        (void)RegQueryValueExW(key, name.data(), nullptr, &type, nullptr, &again);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateHostRoot("registry-rows-fuzz");
    HKEY services = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServices, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                        &services, nullptr) != ERROR_SUCCESS)
        std::abort();
    RegCloseKey(services);
    if (sqlite3_open(pal::hostroot::RegistryStore().c_str(), &g_db) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(g_db, 10000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(g_db, "SELECT max(id) FROM keys", -1, &s, nullptr) != SQLITE_OK ||
        sqlite3_step(s) != SQLITE_ROW)
        std::abort();
    g_services = sqlite3_column_int64(s, 0);  // the deepest key made last: Services
    sqlite3_finalize(s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* p = data + 1;
    const std::uint8_t* end = data + size;
    std::string keyName;
    if (!Take(p, end, keyName)) return 0;
    std::vector<Row> rows;
    for (int i = 0; i < data[0] % 8; ++i) {
        Row row;
        std::string type;
        if (!Take(p, end, row.name) || !Take(p, end, type) || !Take(p, end, row.data)) break;
        for (std::size_t b = 0; b < type.size() && b < 4; ++b)
            row.type |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(type[b])) << (8 * b);
        rows.push_back(std::move(row));
    }
    Exec("BEGIN IMMEDIATE");
    Exec(("DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE parent = " + std::to_string(g_services) + ")")
             .c_str());
    Exec(("DELETE FROM keys WHERE parent = " + std::to_string(g_services)).c_str());
    const sqlite3_int64 key = Insert("INSERT OR IGNORE INTO keys(parent, mtime, name, fold) VALUES(?, ?, ?, ?)",
                                     {keyName, Fold(keyName)}, {g_services, 0});
    std::vector<Row> stored;  // a row of a fold already stored is not
    for (const Row& row : rows) {
        Insert("INSERT OR IGNORE INTO vals(key, type, name, fold, data) VALUES(?, ?, ?, ?, ?)",
               {row.name, Fold(row.name), row.data}, {key, row.type});
        if (sqlite3_changes(g_db) > 0) stored.push_back(row);
    }
    Exec("COMMIT");

    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServices, 0, KEY_READ | KEY_WOW64_64KEY, &services) != ERROR_SUCCESS)
        std::abort();
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD nameSize = 256;
        const LONG rc = RegEnumKeyExW(services, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;
        HKEY child = nullptr;
        if (RegOpenKeyExW(services, name, 0, KEY_READ, &child) == ERROR_SUCCESS) {
            ReadKey(child, stored);
            RegCloseKey(child);
        }
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!manager) std::abort();
        if (SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_CONFIG)) {
            DWORD needed = 0;
            (void)QueryServiceConfigW(service, nullptr, 0, &needed);
            std::vector<std::uint64_t> buffer(needed / 8 + 1);
            (void)QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data()),
                                      static_cast<DWORD>(buffer.size() * 8), &needed);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }
    RegCloseKey(services);
    return 0;
}
