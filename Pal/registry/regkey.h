#pragma once
// Open keys and the path rules of the registry functions (internal to the registry facility).
#include <memory>
#include <string>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/registry/registry_store.h"
#include "Pal/registry/store.h"

namespace pal::registry {

// The object behind an HKEY of an open key.
struct KeyObject : pal::KernelObject {
    std::shared_ptr<Store> store;
    KeyId id = 0;
    REGSAM access = 0;                 // granted rights, without the view flags
    bool view32 = false;               // opened in the 32-bit view: subkeys opened without a view flag stay in it
    std::vector<std::u16string> path;  // below HKEY_LOCAL_MACHINE, as the store spells it
};

// A key a call works on: an open key or the predefined root.
struct KeyRef {
    std::shared_ptr<Store> store;
    KeyId id = 0;
    REGSAM access = 0;
    bool view32 = false;
    std::vector<std::u16string> path;
};

LONG GetKey(HKEY key, KeyRef& out);

std::u16string JoinPath(const std::vector<std::u16string>& path);

// Splits a subkey path; a leading or doubled "\" is ERROR_BAD_PATHNAME, a name over 255 characters
// ERROR_INVALID_PARAMETER.
LONG SplitSubKey(std::u16string_view sub, std::vector<std::u16string>& out);

// Where a subkey path leads from a key in a view.
struct Target {
    bool fromRoot = false;             // walk from the root (the 32-bit view moved the path)
    std::vector<std::u16string> walk;  // names to walk from the start key
    bool view32 = false;
};
LONG MakeTarget(const KeyRef& base, const std::vector<std::u16string>& sub, REGSAM sam, Target& t);

// Walks names from a key. Returns the key id, or 0 when a name is missing; `spelled` gets the names as stored.
KeyId Walk(Tx& tx, KeyId start, const std::vector<std::u16string>& names, std::vector<std::u16string>* spelled);

// Seams.
LONG RunFailureHook(Op op, const std::vector<std::u16string>& keyPath, std::u16string_view name);
bool IsDenied(const std::vector<std::u16string>& path, ACCESS_MASK access);

}  // namespace pal::registry
