#pragma once
// The SQLite store behind the registry functions (internal to the registry facility).
//
// Tables: keys(id, parent, name, fold, mtime) with one row per key (ids never
// reused, so that the handle of a deleted key never reaches a new one), the root
// HKEY_LOCAL_MACHINE being id 1; vals(id, key, name, fold, type, data) with
// one row per value, ids growing in order of creation. Names are kept as
// UTF-16LE bytes in their spelling and as upper-cased UTF-16BE bytes ("fold")
// under which they are unique per parent and sort.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Pal/base/wintypes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pal::registry {

using KeyId = std::int64_t;
constexpr KeyId kRootKeyId = 1;

// A store failure inside a transaction; the transaction is rolled back and the call returns `code`.
struct StoreError {
    LONG code;
};

struct ValueRecord {
    std::u16string name;
    DWORD type = 0;
    std::string data;
};

struct ChildRecord {
    KeyId id = 0;
    std::u16string name;
    std::int64_t mtime = 0;  // FILETIME ticks
};

class Store;

// The operations valid inside one transaction. Every method throws StoreError on a store failure.
class Tx {
public:
    explicit Tx(Store& store) : store_(store) {}

    bool KeyExists(KeyId id);
    std::optional<ChildRecord> FindChild(KeyId parent, std::u16string_view name);
    ChildRecord CreateChild(KeyId parent, std::u16string_view name);
    bool HasChildren(KeyId id);
    std::vector<ChildRecord> Children(KeyId id);  // in enumeration order
    std::optional<ChildRecord> ChildAt(KeyId id, DWORD index);
    std::int64_t KeyMtime(KeyId id);
    void Touch(KeyId id);
    void DeleteKey(KeyId id);  // the key and its values; the caller makes sure it has no children

    std::optional<ValueRecord> GetValue(KeyId key, std::u16string_view name);
    void SetValue(KeyId key, std::u16string_view name, DWORD type, std::string_view data);
    bool DeleteValue(KeyId key, std::u16string_view name);
    std::vector<ValueRecord> Values(KeyId key);  // in enumeration order
    std::optional<ValueRecord> ValueAt(KeyId key, DWORD index);

private:
    Store& store_;
};

class Store {
public:
    // The store of the current host root, opened (and created) on first use.
    static std::shared_ptr<Store> Current(LONG& error);

    ~Store();
    const std::string& Path() const { return path_; }

    // Runs `fn(tx)` in a read or write transaction; its result is the call's result.
    // A StoreError thrown inside rolls the transaction back and becomes the result.
    LONG Read(const std::function<LONG(Tx&)>& fn);
    LONG Write(const std::function<LONG(Tx&)>& fn);

    // PRAGMA integrity_check and the tree's own invariants.
    bool Check(std::string& report);

private:
    friend class Tx;
    explicit Store(std::string path) : path_(std::move(path)) {}
    LONG Open();
    LONG Run(bool write, const std::function<LONG(Tx&)>& fn);
    sqlite3_stmt* Prepare(const char* sql);
    void Exec(const char* sql);

    std::string path_;
    sqlite3* db_ = nullptr;
    bool initialised_ = false;
    std::recursive_mutex lock_;
    std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
};

// Current time as FILETIME ticks (100 ns since 1601).
std::int64_t NowFileTimeTicks();

// Process-wide settings and seams shared by the registry functions.
int LockWaitLimitMs();
void RunBeforeCommitHook();

}  // namespace pal::registry
