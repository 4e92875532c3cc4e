/*
 * Reads and writes two small text forms: an index with one thumbprint per line, and certificate
 * properties as name=value lines. The parsers split the text with ForEachLine and pass over lines
 * they do not know or whose value is malformed, so a damaged line costs only its own entry and no
 * error is reported. Free text is stored as hex, so a friendly name cannot break up the lines.
 */
#include "Pal/crypto/certfiles.h"

#include <algorithm>

namespace pal::crypto::certfiles {
namespace {

// Upper-case digits are refused, so a value has one spelling and ParseIndex can find duplicates by
// plain comparison.
bool IsLowerHex(std::string_view text, std::size_t size) {
    return text.size() == size && std::all_of(text.begin(), text.end(),
                                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls `line` for each line of the text, without its line end.
template <class Fn>
void ForEachLine(std::string_view text, Fn line) {
    while (!text.empty()) {
        // On a last line without '\n' `end` is npos: substr takes all the rest, and the loop must
        // stop before end + 1, which would wrap to 0 and repeat the line forever.
        std::size_t end = text.find('\n');
        std::string_view one = text.substr(0, end);
        if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
        line(one);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::u16string> DecodeUtf16Hex(std::string_view hex) {
    // Each UTF-16 unit takes four digits. Empty input is valid and gives empty text.
    if (hex.size() % 4 != 0) return std::nullopt;
    std::u16string text;
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        int d[4];
        for (int k = 0; k < 4; ++k)
            if ((d[k] = HexValue(hex[i + k])) < 0) return std::nullopt;
        // The low byte comes first: "4100" gives 0x41 | 0x00 << 8, the letter A.
        text.push_back(static_cast<char16_t>((d[0] << 4 | d[1]) | (d[2] << 4 | d[3]) << 8));
    }
    return text;
}

// The inverse of DecodeUtf16Hex, low byte first: the unit 0x20AC becomes "ac20".
std::string EncodeUtf16Hex(const std::u16string& text) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (char16_t c : text) {
        const unsigned lo = c & 0xFF, hi = c >> 8;
        hex += digits[lo >> 4];
        hex += digits[lo & 15];
        hex += digits[hi >> 4];
        hex += digits[hi & 15];
    }
    return hex;
}

}  // namespace

bool IsThumbprint(std::string_view text) { return IsLowerHex(text, 40); }
bool IsContainerName(std::string_view text) { return IsLowerHex(text, 32); }

std::vector<std::string> ParseIndex(std::string_view text) {
    std::vector<std::string> thumbprints;
    ForEachLine(text, [&](std::string_view line) {
        if (!IsThumbprint(line)) return;
        // A repeated thumbprint keeps its first place, so the result is in order of first
        // appearance.
        if (std::find(thumbprints.begin(), thumbprints.end(), line) != thumbprints.end()) return;
        thumbprints.emplace_back(line);
    });
    return thumbprints;
}

std::string WriteIndex(const std::vector<std::string>& thumbprints) {
    std::string text;
    for (const auto& t : thumbprints) text += t + "\n";
    return text;
}

Properties ParseProperties(std::string_view text) {
    Properties p;
    ForEachLine(text, [&](std::string_view line) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view name = line.substr(0, eq), value = line.substr(eq + 1);
        // When a name occurs twice the later valid value wins; a malformed value leaves what was
        // there before.
        if (name == "friendlyname") {
            if (auto decoded = DecodeUtf16Hex(value)) p.friendlyName = std::move(*decoded);
        } else if (name == "key") {
            if (IsContainerName(value)) p.keyContainer = std::string(value);
        } else if (name == "keyset") {
            if (value == "machine" || value == "user") p.machineKeySet = value == "machine";
        } else if (name == "exportable") {
            if (value == "1" || value == "0") p.keyExportable = value == "1";
        }
    });
    return p;
}

std::string WriteProperties(const Properties& p) {
    std::string text;
    // A name that is set but empty is written as "friendlyname=" and reads back as set, unlike an
    // absent one.
    if (p.friendlyName) text += "friendlyname=" + EncodeUtf16Hex(*p.friendlyName) + "\n";
    // The key set and the exportable flag describe the key, so without a container neither is
    // written and both read back as defaults.
    if (!p.keyContainer.empty()) {
        text += "key=" + p.keyContainer + "\n";
        text += std::string("keyset=") + (p.machineKeySet ? "machine" : "user") + "\n";
        text += std::string("exportable=") + (p.keyExportable ? "1" : "0") + "\n";
    }
    return text;
}

}  // namespace pal::crypto::certfiles
