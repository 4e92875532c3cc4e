#pragma once
// The run states of the host's services (internal to the service control manager).
//
// One SQLite database, <host root>/services/scm.db, table run: one row per
// service that has been looked at, keyed by its upper-cased name. Every
// operation is one write transaction, so the processes of the host see each
// other's changes in order.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Pal/base/wintypes.h"

struct sqlite3;

namespace pal::services::detail {

struct RunRow {
    std::int64_t gen = 1;                          // grows when a deleted service's name is created again
    DWORD type = 0;                                // the service type last seen
    DWORD state = 1;                               // SERVICE_STOPPED ...
    int remaining = 0;                             // status queries a pending state still reports; -1 for ever
    std::optional<int> startPending, stopPending;  // settings; unset: the type's default
    bool marked = false;                           // marked for deletion
    bool gone = false;                             // deleted: its registry key is removed
    bool started = false;                          // has been started at least once
    DWORD checkpoint = 0;
};

class StateDb;

class StateTx {
public:
    explicit StateTx(StateDb& db) : db_(db) {}
    std::optional<RunRow> Get(const std::u16string& fold);
    void Put(const std::u16string& fold, const RunRow& row);
    // A scripted start failure: its code when one is left (and counts it), else nothing.
    std::optional<DWORD> TakeStartFailure(const std::u16string& fold);
    void PutStartFailure(const std::u16string& fold, DWORD code, int times);

private:
    StateDb& db_;
};

// A failure of the database; the transaction is rolled back.
struct StateError {
    DWORD code;
};

class StateDb {
public:
    // The database of the current host root, opened on first use; null with `error` set on failure.
    static std::shared_ptr<StateDb> Current(DWORD& error);
    ~StateDb();

    // Runs fn in a write transaction and commits what it did, whatever it
    // returns; a StateError thrown inside rolls back and becomes the result.
    DWORD Run(const std::function<DWORD(StateTx&)>& fn);

private:
    friend class StateTx;
    explicit StateDb(std::string path) : path_(std::move(path)) {}
    DWORD Open();
    void Exec(const char* sql);

    std::string path_;
    sqlite3* db_ = nullptr;
};

// The name under which a service's row is kept.
std::u16string Fold(std::u16string_view name);

}  // namespace pal::services::detail
