#pragma once
// WMI object paths: "\\SERVER\root\ns:Class.Key1="v",Key2=5", relative paths,
// class paths and singletons, with the escaping WMI uses in quoted key values.
#include <string>
#include <string_view>
#include <vector>

#include "HostSim/cim/status.h"
#include "HostSim/cim/value.h"

namespace hostsim::cim {

struct KeyBinding {
    std::u16string name;  // empty for the single unnamed key of "Class="v""
    Value value;          // quoted values are strings; unquoted ones integers or booleans
};

struct ObjectPath {
    std::u16string server;     // empty when the path names none
    std::u16string nameSpace;  // empty when the path names none
    std::u16string className;
    std::vector<KeyBinding> keys;
    bool singleton = false;  // "Class=@"

    bool IsClassPath() const { return keys.empty() && !singleton; }
    // "Class.Key="v"" (keys in their given order), "Class=@" or "Class".
    std::u16string RelPath() const;
    // With "\\server\namespace:" in front when both are known, "namespace:" when only it is.
    std::u16string ToString() const;
};

// Parses a path; wbem::kInvalidObjectPath when it is malformed.
HRESULT ParsePath(std::u16string_view text, ObjectPath& out);

// Appends a key value as a path writes it: strings quoted with "\" before "\" and
// '"', integers in decimal, booleans TRUE/FALSE.
void AppendKeyValue(std::u16string& out, const Value& value);

// A namespace name with '/' turned into '\' and leading/trailing separators removed.
std::u16string NormalizeNamespace(std::u16string_view nameSpace);

}  // namespace hostsim::cim
