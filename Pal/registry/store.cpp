#include "Pal/registry/store.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "Pal/hostroot/hostroot.h"
#include "Pal/base/winerror.h"
#include "Pal/registry/registry_store.h"
#include "Pal/regformat/regtext.h"

namespace pal::registry {
namespace {

std::atomic<int> g_lockWaitMs{30000};

std::mutex& SeamLock() {
    static std::mutex m;
    return m;
}
std::function<void()>& CommitHook() {
    static std::function<void()> hook;
    return hook;
}

std::string Utf16LeBytes(std::u16string_view s) {
    std::string out(s.size() * 2, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
        out[2 * i] = static_cast<char>(s[i] & 0xFF);
        out[2 * i + 1] = static_cast<char>(s[i] >> 8);
    }
    return out;
}

std::string FoldBytes(std::u16string_view s) {
    std::u16string f = FoldName(s);
    std::string out(f.size() * 2, '\0');
    for (std::size_t i = 0; i < f.size(); ++i) {
        out[2 * i] = static_cast<char>(f[i] >> 8);  // big-endian, so that bytes sort as units do
        out[2 * i + 1] = static_cast<char>(f[i] & 0xFF);
    }
    return out;
}

std::u16string FromUtf16LeBytes(const void* p, int n) {
    const auto* b = static_cast<const unsigned char*>(p);
    std::u16string out(static_cast<std::size_t>(n / 2), u'\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return out;
}

LONG CodeOf(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return static_cast<LONG>(ERROR_REGISTRY_CORRUPT);
        case SQLITE_NOMEM: return static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
        case SQLITE_FULL: return static_cast<LONG>(ERROR_DISK_FULL);
        default: return static_cast<LONG>(ERROR_REGISTRY_IO_FAILED);
    }
}

// A prepared statement borrowed from the store's cache, reset on scope exit.
class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Stmt& Int(int i, std::int64_t v) {
        Check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    Stmt& Blob(int i, std::string_view v) {
        Check(sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // true while a row is there
    bool Step() {
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError{CodeOf(rc)};
    }
    void Done() {
        while (Step()) {
        }
    }
    std::int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }
    std::u16string ColName(int i) { return FromUtf16LeBytes(sqlite3_column_blob(s_, i), sqlite3_column_bytes(s_, i)); }
    std::string ColBytes(int i) {
        const void* p = sqlite3_column_blob(s_, i);
        int n = sqlite3_column_bytes(s_, i);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK) throw StoreError{CodeOf(rc)};
    }
    sqlite3_stmt* s_;
};

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER, name BLOB NOT NULL, fold BLOB NOT NULL, mtime INTEGER NOT "
    "NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));";

}  // namespace

std::int64_t NowFileTimeTicks() {
    using namespace std::chrono;
    auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return since1970 + 116444736000000000LL;
}

int LockWaitLimitMs() { return g_lockWaitMs.load(); }

void RunBeforeCommitHook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(SeamLock());
        hook = CommitHook();
    }
    if (hook) hook();
}

void SetLockWaitLimitMs(int ms) { g_lockWaitMs.store(ms < 0 ? 0 : ms); }

void SetBeforeCommitHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(SeamLock());
    CommitHook() = std::move(hook);
}

std::string StorePath() { return pal::hostroot::RegistryStore(); }

// ---- Store ----

std::shared_ptr<Store> Store::Current(LONG& error) {
    static std::mutex m;
    static std::shared_ptr<Store> current;
    std::lock_guard<std::mutex> g(m);
    std::string path = StorePath();
    error = ERROR_SUCCESS;
    if (current && current->path_ == path) return current;
    std::shared_ptr<Store> store(new Store(path));
    error = store->Open();
    if (error != ERROR_SUCCESS) return nullptr;
    current = store;
    return current;
}

Store::~Store() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    if (db_) sqlite3_close(db_);
}

LONG Store::Open() {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    if (ec) return static_cast<LONG>(ERROR_REGISTRY_IO_FAILED);
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) return CodeOf(rc);
    sqlite3_busy_timeout(db_, LockWaitLimitMs());
    try {
        // WAL: readers never wait for a writer; a killed writer's uncommitted frames are ignored on the next open.
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=NORMAL");
        // A damaged file is refused when the store opens, not at the first
        // read that meets a page which is gone.
        {
            Stmt check(Prepare("PRAGMA quick_check(1)"));
            if (!check.Step() || check.ColBytes(0) != "ok") return static_cast<LONG>(ERROR_REGISTRY_CORRUPT);
        }
        return Run(true, [](Tx& tx) -> LONG {
            (void)tx;
            return ERROR_SUCCESS;
        });
    } catch (const StoreError& e) {
        return e.code;
    }
}

void Store::Exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) throw StoreError{CodeOf(rc)};
}

sqlite3_stmt* Store::Prepare(const char* sql) {
    for (auto& [s, stmt] : statements_)
        if (s == sql) return stmt;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) throw StoreError{CodeOf(rc)};
    statements_.emplace_back(sql, stmt);
    return stmt;
}

LONG Store::Read(const std::function<LONG(Tx&)>& fn) { return Run(false, fn); }
LONG Store::Write(const std::function<LONG(Tx&)>& fn) { return Run(true, fn); }

LONG Store::Run(bool write, const std::function<LONG(Tx&)>& fn) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    sqlite3_busy_timeout(db_, LockWaitLimitMs());
    try {
        Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    } catch (const StoreError& e) {
        return e.code;
    }
    LONG result = ERROR_SUCCESS;
    try {
        if (write && !initialised_) {
            // The schema is made (or found) in the first write of every connection.
            Exec(kSchema);
            Stmt root(Prepare("INSERT OR IGNORE INTO keys(id, parent, name, fold, mtime) VALUES(1, NULL, ?, ?, ?)"));
            root.Blob(1, Utf16LeBytes(u"HKEY_LOCAL_MACHINE")).Blob(2, FoldBytes(u"HKEY_LOCAL_MACHINE"));
            root.Int(3, NowFileTimeTicks()).Done();
            if (sqlite3_changes(db_) == 1) {
                Tx seed(*this);
                auto software = seed.CreateChild(kRootKeyId, u"SOFTWARE");
                seed.CreateChild(software.id, u"WOW6432Node");
                seed.CreateChild(kRootKeyId, u"SYSTEM");
            }
        }
        Tx tx(*this);
        result = fn(tx);
        if (write && result == ERROR_SUCCESS) RunBeforeCommitHook();
        Exec(result == ERROR_SUCCESS || !write ? "COMMIT" : "ROLLBACK");
        if (write && result == ERROR_SUCCESS) initialised_ = true;
    } catch (const StoreError& e) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return e.code;
    } catch (const std::bad_alloc&) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
    }
    return result;
}

bool Store::Check(std::string& report) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    try {
        Exec("BEGIN");
        std::string problems;
        {
            Stmt s(Prepare("PRAGMA integrity_check"));
            while (s.Step()) {
                std::string line = s.ColBytes(0);
                if (line != "ok") problems += "integrity: " + line + "\n";
            }
        }
        const std::pair<const char*, const char*> checks[] = {
            {"SELECT count(*) FROM keys WHERE id = 1 AND parent IS NULL", "root key"},
            {"SELECT count(*) FROM keys k WHERE k.id <> 1 AND NOT EXISTS (SELECT 1 FROM keys p WHERE p.id = k.parent)",
             "orphan keys"},
            {"SELECT count(*) FROM vals v WHERE NOT EXISTS (SELECT 1 FROM keys k WHERE k.id = v.key)", "orphan values"},
        };
        for (const auto& [sql, what] : checks) {
            Stmt s(Prepare(sql));
            std::int64_t n = s.Step() ? s.ColInt(0) : -1;
            s.Done();
            bool ok = (std::string(what) == "root key") ? n == 1 : n == 0;
            if (!ok) problems += std::string(what) + ": " + std::to_string(n) + "\n";
        }
        Exec("COMMIT");
        report = problems;
        return problems.empty();
    } catch (const StoreError& e) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        report = "store error " + std::to_string(e.code);
        return false;
    }
}

// ---- Tx ----

bool Tx::KeyExists(KeyId id) {
    Stmt s(store_.Prepare("SELECT 1 FROM keys WHERE id = ?"));
    return s.Int(1, id).Step();
}

std::optional<ChildRecord> Tx::FindChild(KeyId parent, std::u16string_view name) {
    Stmt s(store_.Prepare("SELECT id, name, mtime FROM keys WHERE parent = ? AND fold = ?"));
    s.Int(1, parent).Blob(2, FoldBytes(name));
    if (!s.Step()) return std::nullopt;
    return ChildRecord{s.ColInt(0), s.ColName(1), s.ColInt(2)};
}

ChildRecord Tx::CreateChild(KeyId parent, std::u16string_view name) {
    std::int64_t now = NowFileTimeTicks();
    Stmt s(store_.Prepare("INSERT INTO keys(parent, name, fold, mtime) VALUES(?, ?, ?, ?)"));
    s.Int(1, parent).Blob(2, Utf16LeBytes(name)).Blob(3, FoldBytes(name)).Int(4, now).Done();
    ChildRecord rec{sqlite3_last_insert_rowid(store_.db_), std::u16string(name), now};
    Touch(parent);
    return rec;
}

bool Tx::HasChildren(KeyId id) {
    Stmt s(store_.Prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1"));
    return s.Int(1, id).Step();
}

std::vector<ChildRecord> Tx::Children(KeyId id) {
    std::vector<ChildRecord> out;
    Stmt s(store_.Prepare("SELECT id, name, mtime FROM keys WHERE parent = ? ORDER BY fold"));
    s.Int(1, id);
    while (s.Step()) out.push_back({s.ColInt(0), s.ColName(1), s.ColInt(2)});
    return out;
}

std::optional<ChildRecord> Tx::ChildAt(KeyId id, DWORD index) {
    Stmt s(store_.Prepare("SELECT id, name, mtime FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?"));
    s.Int(1, id).Int(2, index);
    if (!s.Step()) return std::nullopt;
    return ChildRecord{s.ColInt(0), s.ColName(1), s.ColInt(2)};
}

std::int64_t Tx::KeyMtime(KeyId id) {
    Stmt s(store_.Prepare("SELECT mtime FROM keys WHERE id = ?"));
    return s.Int(1, id).Step() ? s.ColInt(0) : 0;
}

void Tx::Touch(KeyId id) {
    Stmt s(store_.Prepare("UPDATE keys SET mtime = ? WHERE id = ?"));
    s.Int(1, NowFileTimeTicks()).Int(2, id).Done();
}

void Tx::DeleteKey(KeyId id) {
    KeyId parent = 0;
    {
        Stmt p(store_.Prepare("SELECT parent FROM keys WHERE id = ?"));
        if (p.Int(1, id).Step()) parent = p.ColInt(0);
    }
    {
        Stmt s(store_.Prepare("DELETE FROM vals WHERE key = ?"));
        s.Int(1, id).Done();
    }
    {
        Stmt s(store_.Prepare("DELETE FROM keys WHERE id = ?"));
        s.Int(1, id).Done();
    }
    if (parent) Touch(parent);
}

std::optional<ValueRecord> Tx::GetValue(KeyId key, std::u16string_view name) {
    Stmt s(store_.Prepare("SELECT name, type, data FROM vals WHERE key = ? AND fold = ?"));
    s.Int(1, key).Blob(2, FoldBytes(name));
    if (!s.Step()) return std::nullopt;
    return ValueRecord{s.ColName(0), static_cast<DWORD>(s.ColInt(1)), s.ColBytes(2)};
}

void Tx::SetValue(KeyId key, std::u16string_view name, DWORD type, std::string_view data) {
    // An existing value keeps its place (and its spelling) in the enumeration.
    Stmt u(store_.Prepare("UPDATE vals SET type = ?, data = ? WHERE key = ? AND fold = ?"));
    u.Int(1, type).Blob(2, data).Int(3, key).Blob(4, FoldBytes(name)).Done();
    if (sqlite3_changes(store_.db_) == 0) {
        Stmt i(store_.Prepare("INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)"));
        i.Int(1, key).Blob(2, Utf16LeBytes(name)).Blob(3, FoldBytes(name)).Int(4, type).Blob(5, data).Done();
    }
    Touch(key);
}

bool Tx::DeleteValue(KeyId key, std::u16string_view name) {
    Stmt s(store_.Prepare("DELETE FROM vals WHERE key = ? AND fold = ?"));
    s.Int(1, key).Blob(2, FoldBytes(name)).Done();
    bool deleted = sqlite3_changes(store_.db_) > 0;
    if (deleted) Touch(key);
    return deleted;
}

std::vector<ValueRecord> Tx::Values(KeyId key) {
    std::vector<ValueRecord> out;
    Stmt s(store_.Prepare("SELECT name, type, data FROM vals WHERE key = ? ORDER BY id"));
    s.Int(1, key);
    while (s.Step()) out.push_back({s.ColName(0), static_cast<DWORD>(s.ColInt(1)), s.ColBytes(2)});
    return out;
}

std::optional<ValueRecord> Tx::ValueAt(KeyId key, DWORD index) {
    Stmt s(store_.Prepare("SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?"));
    s.Int(1, key).Int(2, index);
    if (!s.Step()) return std::nullopt;
    return ValueRecord{s.ColName(0), static_cast<DWORD>(s.ColInt(1)), s.ColBytes(2)};
}

}  // namespace pal::registry
