#include "Pal/services/state.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string_view>

#include "Pal/hostroot/hostroot.h"
#include "Pal/base/winerror.h"

namespace pal::services::detail {
namespace {

// Longest wait for another process's transaction.
constexpr int kBusyWaitMs = 30000;

DWORD CodeOf(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ERROR_SERVICE_DATABASE_LOCKED;
        case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return ERROR_FILE_CORRUPT;
        default: return ERROR_IO_DEVICE;
    }
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) throw StateError{CodeOf(rc)};
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }
    void Text(int i, const std::u16string& s) {
        sqlite3_bind_text16(stmt_, i, s.data(), static_cast<int>(s.size() * 2), SQLITE_TRANSIENT);
    }
    void Int(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void OptInt(int i, const std::optional<int>& v) {
        if (v)
            sqlite3_bind_int64(stmt_, i, *v);
        else
            sqlite3_bind_null(stmt_, i);
    }
    bool Step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StateError{CodeOf(rc)};
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

std::u16string Fold(std::u16string_view name) {
    std::u16string out(name);
    for (auto& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

std::optional<RunRow> StateTx::Get(const std::u16string& fold) {
    Statement s(db_.db_,
                "SELECT gen, type, state, remaining, start_pending, stop_pending, marked, gone, started, checkpoint "
                "FROM run WHERE fold = ?1");
    s.Text(1, fold);
    if (!s.Step()) return std::nullopt;
    auto col = [&](int i) { return sqlite3_column_int64(s.get(), i); };
    auto opt = [&](int i) -> std::optional<int> {
        if (sqlite3_column_type(s.get(), i) == SQLITE_NULL) return std::nullopt;
        return static_cast<int>(col(i));
    };
    RunRow r;
    r.gen = col(0);
    r.type = static_cast<DWORD>(col(1));
    r.state = static_cast<DWORD>(col(2));
    r.remaining = static_cast<int>(col(3));
    r.startPending = opt(4);
    r.stopPending = opt(5);
    r.marked = col(6) != 0;
    r.gone = col(7) != 0;
    r.started = col(8) != 0;
    r.checkpoint = static_cast<DWORD>(col(9));
    return r;
}

void StateTx::Put(const std::u16string& fold, const RunRow& r) {
    Statement s(db_.db_,
                "INSERT OR REPLACE INTO run(fold, gen, type, state, remaining, start_pending, stop_pending, marked, "
                "gone, started, checkpoint) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    s.Text(1, fold);
    s.Int(2, r.gen);
    s.Int(3, r.type);
    s.Int(4, r.state);
    s.Int(5, r.remaining);
    s.OptInt(6, r.startPending);
    s.OptInt(7, r.stopPending);
    s.Int(8, r.marked);
    s.Int(9, r.gone);
    s.Int(10, r.started);
    s.Int(11, r.checkpoint);
    s.Step();
}

std::optional<DWORD> StateTx::TakeStartFailure(const std::u16string& fold) {
    DWORD code = 0;
    std::int64_t times = 0;
    {
        Statement s(db_.db_, "SELECT code, times FROM start_failure WHERE fold = ?1");
        s.Text(1, fold);
        if (!s.Step()) return std::nullopt;
        code = static_cast<DWORD>(sqlite3_column_int64(s.get(), 0));
        times = sqlite3_column_int64(s.get(), 1);
    }
    if (times > 0) {
        Statement s(db_.db_, times == 1 ? "DELETE FROM start_failure WHERE fold = ?1"
                                        : "UPDATE start_failure SET times = times - 1 WHERE fold = ?1");
        s.Text(1, fold);
        s.Step();
    }
    return code;
}

void StateTx::PutStartFailure(const std::u16string& fold, DWORD code, int times) {
    Statement s(db_.db_, times == 0 ? "DELETE FROM start_failure WHERE fold = ?1"
                                    : "INSERT OR REPLACE INTO start_failure(fold, code, times) VALUES(?1, ?2, ?3)");
    s.Text(1, fold);
    if (times != 0) {
        s.Int(2, code);
        s.Int(3, times);
    }
    s.Step();
}

std::shared_ptr<StateDb> StateDb::Current(DWORD& error) {
    static std::mutex m;
    static std::shared_ptr<StateDb> current;
    std::lock_guard<std::mutex> g(m);
    const std::string path = pal::hostroot::ServicesStore();
    error = ERROR_SUCCESS;
    if (current && current->path_ == path) return current;
    std::shared_ptr<StateDb> db(new StateDb(path));
    error = db->Open();
    if (error != ERROR_SUCCESS) return nullptr;
    current = db;
    return current;
}

StateDb::~StateDb() {
    if (db_) sqlite3_close(db_);
}

void StateDb::Exec(const char* sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) throw StateError{CodeOf(rc)};
}

DWORD StateDb::Open() {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    if (ec) return ERROR_IO_DEVICE;
    const int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return CodeOf(rc);
    sqlite3_busy_timeout(db_, kBusyWaitMs);
    try {
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=NORMAL");
        // A damaged file is refused when the database opens, not at the first
        // read that meets a page which is gone.
        {
            Statement check(db_, "PRAGMA quick_check(1)");
            const unsigned char* verdict = check.Step() ? sqlite3_column_text(check.get(), 0) : nullptr;
            if (!verdict || std::string_view(reinterpret_cast<const char*>(verdict)) != "ok") return ERROR_FILE_CORRUPT;
        }
        Exec(
            "CREATE TABLE IF NOT EXISTS run(fold TEXT PRIMARY KEY, gen INTEGER NOT NULL, type INTEGER NOT NULL, "
            "state INTEGER NOT NULL, remaining INTEGER NOT NULL, start_pending INTEGER, stop_pending INTEGER, "
            "marked INTEGER NOT NULL, gone INTEGER NOT NULL, started INTEGER NOT NULL, checkpoint INTEGER NOT NULL)");
        Exec(
            "CREATE TABLE IF NOT EXISTS start_failure(fold TEXT PRIMARY KEY, code INTEGER NOT NULL, times INTEGER NOT "
            "NULL)");
    } catch (const StateError& e) {
        return e.code;
    }
    return ERROR_SUCCESS;
}

DWORD StateDb::Run(const std::function<DWORD(StateTx&)>& fn) {
    static std::mutex processLock;  // one connection per process: one transaction at a time
    std::lock_guard<std::mutex> g(processLock);
    try {
        Exec("BEGIN IMMEDIATE");
    } catch (const StateError& e) {
        return e.code;
    }
    try {
        StateTx tx(*this);
        const DWORD result = fn(tx);
        Exec("COMMIT");
        return result;
    } catch (const StateError& e) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return e.code;
    }
}

}  // namespace pal::services::detail
