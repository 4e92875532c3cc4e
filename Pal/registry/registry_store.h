#pragma once
// The registry store of the host: HKEY_LOCAL_MACHINE kept in one SQLite
// database, <host root>/registry/hklm.db, which every process of the host opens.
// Each registry call is one transaction: a process killed in the middle of a
// write leaves the store as it was before that call, and writers of several
// processes wait for each other instead of losing changes.
//
// Besides the store's location this header offers what operators and tests
// need: loading and dumping keys in the .reg text format, a consistency check,
// and seams that deny access or make calls fail.
#include <functional>
#include <string>
#include <string_view>

#include "Pal/base/wintypes.h"

namespace pal::registry {

// The database file of the current host root.
std::string StorePath();

// Applies a .reg file (its bytes, UTF-16LE with BOM or UTF-8) as one
// transaction: all of it or, on any error, nothing. Paths are taken as written
// (no 32-bit view redirection); "[-key]" deletes a tree, "name"=- a value.
// Returns ERROR_SUCCESS, ERROR_INVALID_DATA with `error` set when the text does
// not parse, or the store's error code.
LONG ImportRegText(std::string_view bytes, std::string* error = nullptr);
LONG ImportRegFile(const std::string& linuxPath, std::string* error = nullptr);
// A host's registry kept as a folder of .reg files (a fixture folder): every
// file of the folder whose name ends in ".reg", in name order, each as
// ImportRegFile. The first that fails ends it, `error` naming the file; a
// folder that cannot be read is ERROR_PATH_NOT_FOUND.
LONG ImportRegFolder(const std::string& linuxFolder, std::string* error = nullptr);

// Writes the key "HKEY_LOCAL_MACHINE\..." with its values and its whole subtree
// (subkeys in enumeration order) as .reg text. ERROR_FILE_NOT_FOUND for a
// missing key, ERROR_INVALID_PARAMETER for a path not below HKEY_LOCAL_MACHINE.
LONG ExportRegText(std::u16string_view rootedKeyPath, std::u16string& text);

// Deletes "HKEY_LOCAL_MACHINE\..." with its tree, ignoring seams; a missing key is no error.
LONG DeleteRegTree(std::u16string_view rootedKeyPath);

// Checks the database and the tree (no orphan keys or values, a root key).
// Returns true when sound; otherwise false with `report` saying why.
bool CheckStore(std::string* report = nullptr);

// Longest wait for another process's write transaction (default 30000 ms);
// past it a call fails with ERROR_REGISTRY_IO_FAILED.
void SetLockWaitLimitMs(int ms);

// ---- test seams (process-local) ----

enum class Op {
    Open,
    Create,
    Close,
    QueryValue,
    SetValue,
    DeleteValue,
    DeleteKey,
    DeleteTree,
    EnumKey,
    EnumValue,
    QueryInfo
};

struct Call {
    Op op;
    std::u16string_view keyPath;  // the handle's key below HKEY_LOCAL_MACHINE, "A\B"
    std::u16string_view name;     // the subkey path or value name of the call (may be empty)
};

// Called at the start of every registry call with a valid handle; a non-zero
// result is returned by the call, which then does nothing.
using FailureHook = std::function<LONG(const Call&)>;
void SetFailureHook(FailureHook hook);

// Opening, creating (also creating a subkey below it) or deleting the key at
// `keyPath` ("A\B", below HKEY_LOCAL_MACHINE, in the store's spelling of any
// case) fails with ERROR_ACCESS_DENIED when the requested access meets `denied`.
void DenyAccess(std::u16string_view keyPath, ACCESS_MASK denied = 0xFFFFFFFF);
void AllowAccess(std::u16string_view keyPath);

// Runs inside every write transaction just before it commits.
void SetBeforeCommitHook(std::function<void()> hook);

// Removes every hook and denial.
void ResetSeams();

}  // namespace pal::registry
