/*
 * Takes path texts apart, joins and classifies them, and asks Windows only for a volume's mount
 * point. Templates for finding the last separator, splitting and combining serve both narrow and
 * UTF-16 strings, and the public functions wrap them. Absolute paths are recognised through
 * RootNameLength, and ToLongPath uses that answer to decide on the long-path prefix. Containment
 * and share checks compare lists of components, so repeated or mixed separators do not matter to
 * them.
 */
#include "Basekit/win/paths/paths.h"

#include <windows.h>

#include <algorithm>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"

namespace win::fs {
namespace {

template <class Ch>
bool IsSep(Ch c) {
    return c == Ch('\\') || c == Ch('/');
}

// npos is the largest value of the size type, so std::max alone would choose it whenever one kind
// of separator is absent; hence the two checks first. "a/b\c" gives 3.
template <class Str>
typename Str::size_type LastSeparator(const Str& path) {
    const auto back = path.rfind(typename Str::value_type('\\'));
    const auto fwd = path.rfind(typename Str::value_type('/'));
    if (back == Str::npos) return fwd;
    if (fwd == Str::npos) return back;
    return std::max(back, fwd);
}

// The separator itself is dropped: "C:\a" gives "C:" and "a", and "a\" gives "a" and an empty
// name.
template <class Str>
std::pair<Str, Str> Split(const Str& path) {
    const auto p = LastSeparator(path);
    if (p == Str::npos) return {Str(), path};
    return {path.substr(0, p), path.substr(p + 1)};
}

template <class Str>
Str Combine(const Str& folder, const Str& name) {
    using Ch = typename Str::value_type;
    if (folder.empty()) return name;
    if (IsSep(folder.back())) return folder + name;
    Ch sep = Ch('\\');
    if (folder.find(Ch('\\')) == Str::npos && folder.find(Ch('/')) != Str::npos) sep = Ch('/');
    return folder + sep + name;
}

bool StartsWith(const std::u16string& text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && std::u16string_view(text).substr(0, prefix.size()) == prefix;
}

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Folds ASCII letters only, which is enough for the ASCII prefixes it is given.
bool StartsWithNoCase(const std::u16string& text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    return true;
}

// Comparing the sizes first spares the conversion for most unequal texts.
bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && util::ToLowerInvariantW(a) == util::ToLowerInvariantW(b);
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Length of a drive name ("C:", letters, digits or '$' before the ':') at pos, or 0.
std::size_t DriveNameAt(const std::u16string& p, std::size_t pos) {
    if (pos >= p.size() || !IsAsciiLetter(p[pos])) return 0;
    std::size_t i = pos + 1;
    while (i < p.size() && (IsAsciiLetter(p[i]) || IsAsciiDigit(p[i]) || p[i] == u'$')) ++i;
    // Counts the colon as well: for "\\?\C:\x" with pos 4, i stops at 5 and the length is 2.
    if (i < p.size() && p[i] == u':') return i + 1 - pos;
    return 0;
}

// Returns the text's size when no separator follows, so callers can use the result as an end
// position.
std::size_t NextSeparator(const std::u16string& p, std::size_t from) {
    while (from < p.size() && !IsSep(p[from])) ++from;
    return from;
}

// Length of the root name of a path; 0 when it has none.
std::size_t RootNameLength(const std::u16string& p) {
    if (std::size_t d = DriveNameAt(p, 0)) return d;
    const std::size_t n = p.size();
    // Device prefixes: "\\?\", "\\.\" and "\??\".
    const bool dev1 = n >= 4 && IsSep(p[0]) && IsSep(p[1]) && (p[2] == u'?' || p[2] == u'.') && IsSep(p[3]);
    const bool dev2 = n >= 4 && IsSep(p[0]) && p[1] == u'?' && p[2] == u'?' && IsSep(p[3]);
    if (dev1 || dev2) {
        if (std::size_t d = DriveNameAt(p, 4)) return 4 + d;
        // "\\?\UNC\server\share" has no drive name at 4, so its root name is "\\?\UNC", 7
        // characters.
        return NextSeparator(p, 4);
    }
    // "\\server"; three leading separators give no root name.
    if (n >= 3 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2])) return NextSeparator(p, 2);
    return 0;
}

}  // namespace

std::pair<std::string, std::string> SplitPath(const std::string& path) { return Split(path); }
std::pair<std::u16string, std::u16string> SplitPathW(const std::u16string& path) { return Split(path); }
std::u16string GetParentFolder(const std::u16string& path) { return Split(path).first; }
std::u16string GetFileName(const std::u16string& path) { return Split(path).second; }

std::u16string JoinPathW(const std::u16string& folder, const std::u16string& name, const std::u16string& separator) {
    if (folder.empty()) return name;
    const auto last = LastSeparator(folder);
    if (last != std::u16string::npos && last == folder.size() - 1) return folder + name;
    return folder + separator + name;
}

std::string CombinePath(const std::string& folder, const std::string& name) { return Combine(folder, name); }
std::u16string CombinePathW(const std::u16string& folder, const std::u16string& name) { return Combine(folder, name); }

std::u16string AppendPath(const std::u16string& first, const std::u16string& second) {
    std::u16string a = first;
    std::u16string b = second;
    if (!a.empty() && IsSep(a.back())) a.pop_back();
    if (!b.empty() && IsSep(b.back())) b.pop_back();
    if (b.empty()) return a;
    if (a.empty()) return b;
    return a + u'\\' + b;
}

std::vector<std::u16string> SplitPathComponents(const std::u16string& path) {
    std::vector<std::u16string> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSep(path[i])) ++i;
        const std::size_t end = NextSeparator(path, i);
        if (end > i) parts.push_back(path.substr(i, end - i));
        // After a trailing separator, i and end both equal the size: nothing is added and the loop
        // ends.
        i = end;
    }
    return parts;
}

std::u16string AddExtension(const std::u16string& path, const std::u16string& extension) {
    if (extension.empty()) return path;
    if (extension.front() == u'.') return path + extension;
    return path + u'.' + extension;
}

bool IsNetworkPath(const std::u16string& path) {
    // The order matters, since all three prefixes begin with "\\": the narrowest has to be tested
    // first, or "\\?\UNC\server" would be taken for a local path.
    if (StartsWithNoCase(path, u"\\\\?\\UNC")) return true;
    if (StartsWith(path, u"\\\\?\\")) return false;
    return StartsWith(path, u"\\\\");
}

bool IsShareRoot(const std::u16string& path) {
    if (!StartsWithNoCase(path, u"\\\\")) return false;
    const auto parts = SplitPathComponents(path);
    // "\\server\share" has two components; the long form adds "?" and "UNC" in front, which makes
    // four.
    if (parts.size() == 2) return true;
    return parts.size() == 4 && parts[0] == u"?" && parts[1] == u"UNC";
}

bool IsPathInside(const std::u16string& path, const std::u16string& folder) {
    if (EqualNoCase(path, folder)) return true;
    const auto p = SplitPathComponents(path);
    const auto f = SplitPathComponents(folder);
    // Whole components are compared, so "C:\abc" is not inside "C:\ab". The final size check
    // rejects a folder deeper than the path, and a folder without components contains every path.
    const std::size_t n = std::min(p.size(), f.size());
    for (std::size_t i = 0; i < n; ++i)
        if (!EqualNoCase(p[i], f[i])) return false;
    return f.size() <= p.size();
}

std::u16string AddLongPathPrefix(const std::u16string& path) {
    // Both leading separators are replaced: "\\server\share" becomes "\\?\UNC\server\share". An
    // existing "\\?\" is not recognised here, so callers have to rule it out first, as ToLongPath
    // does.
    if (StartsWith(path, u"\\\\")) return u"\\\\?\\UNC\\" + path.substr(2);
    return u"\\\\?\\" + path;
}

bool IsAbsolutePath(const std::u16string& path) {
    const std::size_t root = RootNameLength(path);
    // The size check guards the index. "C:" and "C:x" are not absolute, "C:\x" is.
    return root > 0 && root < path.size() && IsSep(path[root]);
}

std::u16string ToLongPath(const std::u16string& path) {
    std::u16string result = path;
    // Must come first, because the prefix tests below look for '\' only; "//server/share" thus
    // ends as "\\?\UNC\server\share".
    std::replace(result.begin(), result.end(), u'/', u'\\');
    if (IsAbsolutePath(result) && !StartsWith(result, u"\\\\?\\")) result = AddLongPathPrefix(result);
    return result;
}

std::u16string GetVolumeMountPoint(const std::u16string& path) {
    if (path.size() == 3 && IsAsciiLetter(path[0]) && path[1] == u':' && path[2] == u'\\') return path;
    char16_t buffer[MAX_PATH] = {};
    if (!GetVolumePathNameW(path.c_str(), buffer, MAX_PATH)) {
        // Read before the message is built, since the calls made for it could overwrite the last
        // error.
        const DWORD code = GetLastError();
        throw exc::win_sys_exc_t("Failed to get volume mount point. File name: [%1]", util::WideToUtf8NoThrow(path),
                                 code);
    }
    return std::u16string(buffer);
}

}  // namespace win::fs

std::string CPathUtils::ParentOf(const std::string& path) {
    // "C:\a" gives "C:", "\a" gives "\", and "a/b" gives "." because '/' does not count here.
    const auto p = path.rfind('\\');
    if (p == std::string::npos) return ".";
    if (p == 0) return "\\";
    return path.substr(0, p);
}
