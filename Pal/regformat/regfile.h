#pragma once
// The registry text format "Windows Registry Editor Version 5.00": reader and
// writer. Pure text work, a leaf below the platform layer and the simulated
// host: Pal/registry/registry_store.h applies a file to the store and exports
// keys into one, and the simulated cluster reads its database from one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pal::registry {

constexpr std::u16string_view kRegFileHeader = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kRootName = u"HKEY_LOCAL_MACHINE";

// Limits of names, as the registry has them.
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;
constexpr std::size_t kMaxKeyDepth = 512;

struct RegFileValue {
    std::u16string name;     // empty: the key's default value ("@")
    bool remove = false;     // "name"=-
    std::uint32_t type = 0;  // REG_SZ ...
    std::string data;        // the value's bytes as stored (strings as UTF-16LE)
    bool operator==(const RegFileValue&) const = default;
};

struct RegFileKey {
    std::vector<std::u16string> path;  // below HKEY_LOCAL_MACHINE
    bool remove = false;               // [-HKEY_LOCAL_MACHINE\...]
    std::vector<RegFileValue> values;
    bool operator==(const RegFileKey&) const = default;
};

struct RegFile {
    std::vector<RegFileKey> keys;
    bool operator==(const RegFile&) const = default;
};

// Reads a file's bytes: UTF-16LE with its byte-order mark (as the format is
// written), or UTF-8 with or without one. On failure returns false and sets
// `error` to "line N: reason".
bool ParseRegFile(std::string_view bytes, RegFile& out, std::string& error);

// Writes the text form (CR LF line ends). Fails, with `error` set, only for a
// name that the format cannot carry (a line break in it).
bool FormatRegFile(const RegFile& file, std::u16string& out, std::string& error);

// UTF-16LE bytes of a text, with the byte-order mark when asked.
std::string EncodeUtf16Le(std::u16string_view text, bool withBom);

// "HKEY_LOCAL_MACHINE\A\B" -> {"A","B"}; false for another root or an empty component.
bool SplitRootedPath(std::u16string_view text, std::vector<std::u16string>& path);

}  // namespace pal::registry
