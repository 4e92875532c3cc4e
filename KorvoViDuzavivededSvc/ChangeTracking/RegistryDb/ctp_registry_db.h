#pragma once
// The registry list of tracked files that lie on cluster disks:
//
//   HKLM\SOFTWARE\Korvo\Korvo Backup ViDuzaviveded\CTPDB
//       Index              one REG_SZ value per file: name = the path as first
//                          given, data = the entry's GUID text "{...}"
//       {entry GUID}       one key per file, holding the owner values
//
// One database object per process. Every operation holds the database's own
// lock, which no other lock is taken under, so the clean-up thread and the
// procedures may use it at the same time. Paths compare without regard to case.
// Every operation opens the keys anew (and makes them when they are gone), so
// that a wipe, also by another process, never leaves the object on deleted keys.
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <windows.h>

#include "Basekit/win/registry/reg_key.h"

namespace impl::ctp::ctpdb {

class CCtpRegistryEntry;
using entry_ptr = boost::shared_ptr<CCtpRegistryEntry>;

class CCtpRegistryEntry {
public:
    static entry_ptr Create(const GUID& id, const std::u16string& path, const win::win_reg_key_ptr& key);

    GUID id{};
    std::u16string path;
    win::win_reg_key_ptr key;
};

class CCtpRegistryDb {
public:
    // The process's database; its keys are opened (and made when missing) at every call.
    static boost::shared_ptr<CCtpRegistryDb> Instance();
    static boost::shared_ptr<CCtpRegistryDb> Create();

    // The entry of a path, or an empty pointer.
    entry_ptr FindEntry(const std::u16string& path);
    // The entry of a path, made when there is none.
    entry_ptr CreateEntry(const std::u16string& path);
    // Opens (or creates) the entry key of an id.
    entry_ptr OpenEntry(const GUID& id, const std::u16string& path);
    // The paths of the index, in enumeration order.
    std::vector<std::u16string> ListFiles();
    // Removes the index value and the entry key of a path; no entry is no failure.
    void RemoveEntry(const std::u16string& path);

private:
    CCtpRegistryDb(win::win_reg_key_ptr root, win::win_reg_key_ptr index)
        : root_(std::move(root)), index_(std::move(index)) {}
    // Opens the root and index keys again, making what is missing. Under the lock.
    void Reopen();

    std::recursive_mutex lock_;
    win::win_reg_key_ptr root_;
    win::win_reg_key_ptr index_;
};

// Deletes the index and the root key; failures are logged, never thrown.
void WipeRegistryDb();
std::u16string GetRootKeyPath();
std::u16string GetIndexKeyPath();

}  // namespace impl::ctp::ctpdb
