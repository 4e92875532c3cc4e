// Windows paths: normalisation and their place under the host root.
#include "Pal/files/hostpaths.h"

#include <dirent.h>
#include <sys/xattr.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <iterator>
#include <mutex>
#include <set>

#include "Pal/hostroot/hostroot.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/internal.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/volumetable/volumetable.h"

namespace pal::files {

char16_t FoldCase(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A: upper/lower pairs, even-odd except in 0x139..0x148 and 0x179..0x17E.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
    }
    if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? char16_t(0x3A3) : static_cast<char16_t>(c - 32);
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 37);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 63);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF))
        return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
    if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 32);
    return c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

namespace {

std::mutex g_hookLock;
std::shared_ptr<ShareAccessHook> g_hook;

bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool StartsNoCase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

DWORD CheckComponent(std::u16string_view c, bool allowWildcards, bool validate) {
    if (!validate) return ERROR_SUCCESS;
    if (c.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    for (char16_t ch : c) {
        if (ch < 0x20) return ERROR_INVALID_NAME;
        switch (ch) {
            case u'<':
            case u'>':
            case u':':
            case u'"':
            case u'|':
            case u'/':
            case u'\\': return ERROR_INVALID_NAME;
            case u'?':
            case u'*':
                if (!allowWildcards) return ERROR_INVALID_NAME;
                break;
            default: break;
        }
    }
    return ERROR_SUCCESS;
}

std::vector<std::u16string> Split(std::u16string_view s) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == u'\\') {
            parts.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::u16string Join(const std::vector<std::u16string>& comps) {
    std::u16string out;
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i) out += u'\\';
        out += comps[i];
    }
    return out;
}

void BuildFull(detail::ParsedPath& p) {
    if (p.kind == detail::RootKind::Drive) {
        p.full = std::u16string(1, p.drive) + u":\\" + Join(p.components);
    } else {
        p.full = u"\\\\" + p.server + u"\\" + p.share;
        if (!p.components.empty()) p.full += u"\\" + Join(p.components);
    }
}

// "\\?\..." : taken as given.
DWORD ParseVerbatim(std::u16string_view path, detail::ParsedPath& out, const detail::ParseOptions& options) {
    out.verbatim = true;
    out.full = std::u16string(path);
    if (path.size() > 32767) return ERROR_FILENAME_EXCED_RANGE;
    std::u16string_view body = path.substr(4);
    std::u16string_view rest;
    if (StartsNoCase(body, u"UNC\\")) {
        std::u16string_view unc = body.substr(4);
        size_t a = unc.find(u'\\');
        if (a == std::u16string_view::npos || a == 0) return ERROR_BAD_PATHNAME;
        size_t b = unc.find(u'\\', a + 1);
        out.kind = detail::RootKind::Unc;
        out.server = std::u16string(unc.substr(0, a));
        out.share = std::u16string(
            unc.substr(a + 1, b == std::u16string_view::npos ? std::u16string_view::npos : b - a - 1));
        if (out.share.empty()) return ERROR_BAD_PATHNAME;
        if (DWORD e = CheckComponent(out.server, false, options.validateNames)) return e;
        if (DWORD e = CheckComponent(out.share, false, options.validateNames)) return e;
        rest = b == std::u16string_view::npos ? std::u16string_view() : unc.substr(b + 1);
    } else if (body.size() >= 2 && IsLetter(body[0]) && body[1] == u':') {
        if (body.size() == 2) {
            out.kind = detail::RootKind::Device;
            return ERROR_SUCCESS;
        }
        if (body[2] != u'\\') return ERROR_INVALID_NAME;
        out.kind = detail::RootKind::Drive;
        out.drive = UpperAscii(body[0]);
        rest = body.substr(3);
    } else if (StartsNoCase(body, u"pipe\\")) {
        out.kind = detail::RootKind::Pipe;
        return ERROR_SUCCESS;
    } else {
        out.kind = detail::RootKind::Device;
        return ERROR_SUCCESS;
    }
    if (rest.empty()) return ERROR_SUCCESS;
    auto parts = Split(rest);
    if (parts.back().empty()) {
        out.trailingSeparator = true;
        parts.pop_back();
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto& c = parts[i];
        if (options.validateNames && (c.empty() || c == u"." || c == u"..")) return ERROR_INVALID_NAME;
        bool last = i + 1 == parts.size();
        if (DWORD e = CheckComponent(c, last && options.wildcardsInLast, options.validateNames)) return e;
        out.components.push_back(c);
    }
    return ERROR_SUCCESS;
}

}  // namespace

namespace detail {

DWORD ParseWindowsPath(std::u16string_view path, ParsedPath& out, const ParseOptions& options) {
    out = ParsedPath{};
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\')
        return ParseVerbatim(path, out, options);

    std::u16string s(path);
    std::replace(s.begin(), s.end(), u'/', u'\\');
    out.trailingSeparator = s.back() == u'\\';

    std::vector<std::u16string> base;
    std::u16string rest;
    auto fromCurrent = [&](bool keepComponents) -> DWORD {
        ParsedPath cwd;
        DWORD e = ParseWindowsPath(CurrentDirectory(), cwd, ParseOptions{false, 32767, false});
        if (e) return e;
        out.kind = cwd.kind;
        out.drive = cwd.drive;
        out.server = cwd.server;
        out.share = cwd.share;
        if (keepComponents) base = cwd.components;
        return ERROR_SUCCESS;
    };

    if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
        bool deviceDrive = false;
        if (s.size() >= 4 && (s[2] == u'.' || s[2] == u'?') && s[3] == u'\\') {
            std::u16string dev = s.substr(4);
            if (StartsNoCase(dev, u"pipe\\")) {
                out.kind = RootKind::Pipe;
                out.full = u"\\\\.\\" + dev;
                return ERROR_SUCCESS;
            }
            if (dev.size() >= 2 && IsLetter(dev[0]) && dev[1] == u':') {
                if (dev.size() == 2) {
                    out.kind = RootKind::Device;
                    out.full = s;
                    return ERROR_SUCCESS;
                }
                if (dev[2] != u'\\') return ERROR_INVALID_NAME;
                out.kind = RootKind::Drive;
                out.drive = UpperAscii(dev[0]);
                rest = dev.substr(3);
                deviceDrive = true;
            } else if (StartsNoCase(dev, u"UNC\\")) {
                s = u"\\\\" + dev.substr(4);
            } else {
                out.kind = RootKind::Device;
                out.full = s;
                return ERROR_SUCCESS;
            }
        }
        if (!deviceDrive) {
            std::u16string body = s.substr(2);
            size_t a = body.find(u'\\');
            if (a == 0 || a == std::u16string::npos) return ERROR_BAD_PATHNAME;
            size_t b = body.find(u'\\', a + 1);
            out.kind = RootKind::Unc;
            out.server = body.substr(0, a);
            out.share = body.substr(a + 1, b == std::u16string::npos ? std::u16string::npos : b - a - 1);
            if (out.share.empty()) return ERROR_BAD_PATHNAME;
            if (DWORD e = CheckComponent(out.server, false, options.validateNames)) return e;
            if (DWORD e = CheckComponent(out.share, false, options.validateNames)) return e;
            rest = b == std::u16string::npos ? std::u16string() : body.substr(b + 1);
        }
    } else if (s.size() >= 2 && IsLetter(s[0]) && s[1] == u':') {
        out.kind = RootKind::Drive;
        out.drive = UpperAscii(s[0]);
        if (s.size() >= 3 && s[2] == u'\\') {
            rest = s.substr(3);
        } else {
            ParsedPath cwd;
            if (DWORD e = ParseWindowsPath(CurrentDirectory(), cwd, ParseOptions{false, 32767, false})) return e;
            if (cwd.kind == RootKind::Drive && cwd.drive == out.drive) base = cwd.components;
            rest = s.substr(2);
        }
    } else if (s[0] == u'\\') {
        if (DWORD e = fromCurrent(false)) return e;
        rest = s.substr(1);
    } else {
        if (DWORD e = fromCurrent(true)) return e;
        rest = s;
    }

    // Components: empty ones collapse, "." and ".." resolve, trailing dots and blanks go.
    auto parts = Split(rest);
    size_t lastNonEmpty = parts.size();
    for (size_t i = parts.size(); i-- > 0;)
        if (!parts[i].empty()) {
            lastNonEmpty = i;
            break;
        }
    std::vector<std::u16string> comps = std::move(base);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::u16string seg = parts[i];
        if (seg.empty()) continue;
        if (seg == u".") continue;
        if (seg == u"..") {
            if (!comps.empty()) comps.pop_back();
            continue;
        }
        if (seg.size() >= 2 && seg.back() == u'.' && seg[seg.size() - 2] != u'.') seg.pop_back();
        if (i == lastNonEmpty && !out.trailingSeparator) {
            while (!seg.empty() && (seg.back() == u'.' || seg.back() == u' ')) seg.pop_back();
            if (seg.empty()) continue;
        }
        comps.push_back(std::move(seg));
    }
    for (size_t i = 0; i < comps.size(); ++i)
        if (DWORD e = CheckComponent(comps[i], i + 1 == comps.size() && options.wildcardsInLast, options.validateNames))
            return e;
    out.components = std::move(comps);
    BuildFull(out);
    if (out.full.size() >= options.maxLength) return ERROR_FILENAME_EXCED_RANGE;
    return ERROR_SUCCESS;
}

bool ToUtf8(std::u16string_view in, std::string& out) {
    auto converted = textcodec::Utf16ToUtf8(in, textcodec::BadInput::Refuse);
    out = std::move(converted.text);
    return converted.ok;
}

bool ToUtf16(std::string_view in, std::u16string& out) {
    auto converted = textcodec::Utf8ToUtf16(in, textcodec::BadInput::Refuse);
    out = std::move(converted.text);
    return converted.ok;
}

std::u16string ToU16(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

int FindEntry(const std::string& dir, std::u16string_view name, const std::string& utf8Name, std::string& found,
              struct stat* st) {
    struct stat local {};
    struct stat* s = st ? st : &local;
    std::string exact = dir + "/" + utf8Name;
    if (::lstat(exact.c_str(), s) == 0) {
        found = utf8Name;
        return 0;
    }
    int err = errno;
    if (err != ENOENT) return err;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno == EACCES ? EACCES : ENOENT;
    std::string best;
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        // An entry whose name is no UTF-8 has no Windows name: it matches none.
        std::u16string wide;
        if (ToUtf16(n, wide) && EqualNoCase(wide, name) && (best.empty() || n < best)) best = n;
    }
    ::closedir(d);
    if (best.empty()) return ENOENT;
    if (::lstat((dir + "/" + best).c_str(), s) != 0) return errno;
    found = best;
    return 0;
}

void EnsureSystemDrive(const std::string& driveDir) {
    static std::mutex lock;
    static std::set<std::string> done;
    std::lock_guard<std::mutex> g(lock);
    struct stat st {};
    if (done.count(driveDir) && ::stat(driveDir.c_str(), &st) == 0) return;
    static const char* const kFolders[] = {
        "Windows/System32/config/systemprofile/AppData/Local",
        "Windows/System32/config/systemprofile/AppData/Roaming",
        "Windows/System32/wbem",
        "Windows/System32/drivers",
        "Windows/Temp",
        "ProgramData",
        "Program Files/Common Files",
        "Program Files (x86)/Common Files",
        "Users/Public",
    };
    ::mkdir(HostRoot().c_str(), 0755);
    ::mkdir(driveDir.c_str(), 0755);
    for (const char* f : kFolders) {
        std::string path = driveDir;
        std::string_view rel(f);
        size_t start = 0;
        while (start <= rel.size()) {
            size_t slash = rel.find('/', start);
            if (slash == std::string_view::npos) slash = rel.size();
            path += "/";
            path += rel.substr(start, slash - start);
            ::mkdir(path.c_str(), 0755);
            start = slash + 1;
        }
    }
    // The system libraries and programs that callers load or start by their
    // path (links to the simulated host's modules, which tests may remove).
    const struct {
        const char* path;
        const char* module;
    } kSystemModules[] = {
        {"/Windows/System32/wbem/wmiutils.dll", "/modules/libwmiutils.so"},
        {"/Windows/System32/mountvol.exe", "/modules/mountvol"},
    };
    for (const auto& m : kSystemModules) {
        const std::string path = driveDir + m.path;
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0)
            ::symlink((std::string(KORVO_BUILD_DIR) + m.module).c_str(), path.c_str());
    }
    done.insert(driveDir);
}

namespace {

bool IsLocalServer(std::u16string_view server) { return EqualNoCase(server, u"localhost") || server == u"127.0.0.1"; }

DWORD ResolveRoot(const ParsedPath& parsed, std::string& root, bool& driveRoot) {
    driveRoot = false;
    struct stat st {};
    auto driveDir = [&](char16_t letter) {
        std::string dir = hostroot::Drive(static_cast<char>(letter));
        if (letter == u'C') EnsureSystemDrive(dir);
        return dir;
    };
    if (parsed.kind == RootKind::Drive) {
        root = driveDir(parsed.drive);
        driveRoot = true;
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        return ERROR_SUCCESS;
    }
    if (parsed.kind != RootKind::Unc) return ERROR_FILE_NOT_FOUND;
    std::shared_ptr<ShareAccessHook> hook;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        hook = g_hook;
    }
    if (hook && *hook)
        if (DWORD e = (*hook)(parsed.server, parsed.share)) return e;
    if (IsLocalServer(parsed.server)) {
        const auto& sh = parsed.share;
        if (sh.size() == 2 && IsLetter(sh[0]) && sh[1] == u'$') {
            root = driveDir(UpperAscii(sh[0]));
            driveRoot = true;
            if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_BAD_NET_NAME;
            return ERROR_SUCCESS;
        }
        if (EqualNoCase(sh, u"ADMIN$")) {
            std::string c = driveDir(u'C');
            std::string found;
            if (FindEntry(c, u"Windows", "Windows", found, nullptr) != 0) return ERROR_BAD_NET_NAME;
            root = c + "/" + found;
            return ERROR_SUCCESS;
        }
    }
    std::string table = ShareTableDir();
    std::string server8, share8, found;
    if (!ToUtf8(parsed.server, server8) || !ToUtf8(parsed.share, share8)) return ERROR_INVALID_NAME;
    if (FindEntry(table, parsed.server, server8, found, &st) != 0) return ERROR_BAD_NETPATH;
    std::string serverDir = table + "/" + found;
    if (::stat(serverDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_BAD_NETPATH;
    if (FindEntry(serverDir, parsed.share, share8, found, &st) != 0) return ERROR_BAD_NET_NAME;
    root = serverDir + "/" + found;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_BAD_NET_NAME;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD Resolve(const ParsedPath& parsed, Resolved& out) {
    out = Resolved{};
    std::string cur;
    bool driveRoot = false;
    if (DWORD e = ResolveRoot(parsed, cur, driveRoot)) return e;
    const auto& comps = parsed.components;
    if (comps.empty()) {
        out.path = out.requested = cur;
        out.exists = true;
        out.isRoot = true;
        out.isDriveRoot = driveRoot;
        ::stat(cur.c_str(), &out.lst);
        return ERROR_SUCCESS;
    }
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
        std::string name8, found;
        if (!ToUtf8(comps[i], name8)) return ERROR_INVALID_NAME;
        struct stat st {};
        int r = FindEntry(cur, comps[i], name8, found, &st);
        if (r == EACCES) return ERROR_ACCESS_DENIED;
        if (r == ENAMETOOLONG) return ERROR_FILENAME_EXCED_RANGE;
        if (r != 0) return ERROR_PATH_NOT_FOUND;
        cur += "/" + found;
        if (S_ISLNK(st.st_mode) && ::stat(cur.c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
        if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    }
    std::string name8, found;
    if (!ToUtf8(comps.back(), name8)) return ERROR_INVALID_NAME;
    out.parent = cur;
    out.requested = cur + "/" + name8;
    int r = FindEntry(cur, comps.back(), name8, found, &out.lst);
    if (r == EACCES) return ERROR_ACCESS_DENIED;
    if (r == ENAMETOOLONG) return ERROR_FILENAME_EXCED_RANGE;
    if (r == 0) {
        out.exists = true;
        out.name = found;
        out.path = cur + "/" + found;
    } else {
        out.name = name8;
        out.path = out.requested;
    }
    return ERROR_SUCCESS;
}

DWORD ParseAndResolve(LPCWSTR path, ParsedPath& parsed, Resolved& out, const ParseOptions& options) {
    if (!path) return ERROR_INVALID_PARAMETER;
    if (DWORD e = ParseWindowsPath(path, parsed, options)) return e;
    if (parsed.kind == RootKind::Pipe || parsed.kind == RootKind::Device) return ERROR_FILE_NOT_FOUND;
    return Resolve(parsed, out);
}

}  // namespace detail

DWORD MapToHostPath(std::u16string_view windowsPath, std::string& linuxPath) {
    detail::ParsedPath parsed;
    detail::Resolved resolved;
    std::u16string text(windowsPath);
    if (DWORD e = detail::ParseAndResolve(text.c_str(), parsed, resolved)) return e;
    linuxPath = resolved.path;
    return ERROR_SUCCESS;
}

bool DriveExists(char16_t letter) {
    if (!IsLetter(letter)) return false;
    std::string linuxPath;
    return MapToHostPath(std::u16string(1, UpperAscii(letter)) + u":\\", linuxPath) == ERROR_SUCCESS;
}

DWORD HostDrives() {
    DWORD mask = 0;
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
        if (DriveExists(letter)) mask |= 1u << (letter - u'A');
    return mask;
}

bool MountPathExists(std::u16string_view mountPath) {
    std::string linuxPath;
    if (MapToHostPath(mountPath, linuxPath) != ERROR_SUCCESS) return false;
    struct stat st {};
    return ::stat(linuxPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DWORD VolumePathOf(std::u16string_view path, std::u16string& volumePath) {
    detail::ParsedPath parsed;
    detail::ParseOptions options;
    options.validateNames = false;
    options.maxLength = 32767;
    if (DWORD e = detail::ParseWindowsPath(path, parsed, options)) return e;
    if (parsed.kind == detail::RootKind::Unc) {
        volumePath = u"\\\\" + parsed.server + u"\\" + parsed.share + u"\\";
        return ERROR_SUCCESS;
    }
    if (parsed.kind != detail::RootKind::Drive) return ERROR_INVALID_NAME;
    // The mount folders of the drive that hold the path; the deepest one wins.
    std::size_t depth = 0;
    for (const auto& volume : volumetable::Read().Volumes())
        for (const auto& mount : volume.mountPaths) {
            if (mount.size() <= 3 || UpperAscii(mount[0]) != parsed.drive) continue;
            const std::vector<std::u16string> folders = Split(std::u16string_view(mount).substr(3, mount.size() - 4));
            if (folders.size() <= depth || folders.size() > parsed.components.size()) continue;
            if (std::equal(folders.begin(), folders.end(), parsed.components.begin(), EqualNoCase) &&
                MountPathExists(mount))
                depth = folders.size();
        }
    volumePath = (parsed.verbatim ? u"\\\\?\\" : u"") + std::u16string(1, parsed.drive) + u":\\";
    for (std::size_t i = 0; i < depth; ++i) volumePath += parsed.components[i] + u"\\";
    return ERROR_SUCCESS;
}

std::u16string WindowsPathOfHostPath(const std::string& linuxPath) {
    // The part of linuxPath below `folder`, when it lies there.
    auto below = [&](const std::string& folder, std::string& rest) {
        if (linuxPath.compare(0, folder.size(), folder) != 0) return false;
        if (linuxPath.size() > folder.size() && linuxPath[folder.size()] != '/') return false;
        rest = linuxPath.size() > folder.size() ? linuxPath.substr(folder.size() + 1) : std::string();
        return true;
    };
    std::string rest;
    std::u16string out;
    if (below(hostroot::Shares(), rest)) {
        if (rest.find('/') == std::string::npos) return {};  // a share, not just a server
        std::u16string tail;
        if (!detail::ToUtf16(rest, tail)) return {};  // no Windows name
        out = u"\\\\" + tail;
    } else {
        char drive = 0;
        for (char letter = 'A'; letter <= 'Z' && !drive; ++letter)
            if (below(hostroot::Drive(letter), rest)) drive = letter;
        std::u16string tail;
        if (!drive || !detail::ToUtf16(rest, tail)) return {};  // none, or no Windows name
        out = std::u16string(1, drive) + u":\\" + tail;
    }
    std::replace(out.begin(), out.end(), u'/', u'\\');
    return out;
}

DWORD ShownPathOfHostPath(const std::string& linuxPath, std::u16string& shown) {
    shown = WindowsPathOfHostPath(linuxPath);
    if (!shown.empty() || detail::ToUtf16(linuxPath, shown)) return ERROR_SUCCESS;
    return ERROR_NO_UNICODE_TRANSLATION;
}

std::string ShareTableDir() { return hostroot::Shares(); }

namespace {

constexpr const char* kProtocolAttr = "user.korvo.protocol";

// The folder of a share of the table (names found without regard to case).
DWORD ShareFolder(std::u16string_view server, std::u16string_view share, std::string& dir) {
    struct stat st {};
    std::string server8, share8, found;
    if (!detail::ToUtf8(server, server8) || !detail::ToUtf8(share, share8)) return ERROR_INVALID_NAME;
    const std::string table = ShareTableDir();
    if (detail::FindEntry(table, server, server8, found, &st) != 0) return ERROR_BAD_NETPATH;
    const std::string serverDir = table + "/" + found;
    if (detail::FindEntry(serverDir, share, share8, found, &st) != 0) return ERROR_BAD_NET_NAME;
    dir = serverDir + "/" + found;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_BAD_NET_NAME;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD SetShareProtocol(std::u16string_view server, std::u16string_view share, const ShareProtocol& protocol) {
    std::string dir;
    if (DWORD e = ShareFolder(server, share, dir)) return e;
    const std::string text = std::to_string(protocol.provider) + " " + std::to_string(protocol.major) + " " +
                             std::to_string(protocol.minor) + " " + std::to_string(protocol.revision);
    if (::setxattr(dir.c_str(), kProtocolAttr, text.data(), text.size(), 0) != 0) return detail::ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

DWORD GetShareProtocol(std::u16string_view server, std::u16string_view share, ShareProtocol& protocol) {
    std::string dir;
    if (DWORD e = ShareFolder(server, share, dir)) return e;
    protocol = ShareProtocol{};
    char text[64] = {};
    const ssize_t n = ::getxattr(dir.c_str(), kProtocolAttr, text, sizeof text - 1);
    if (n <= 0) return ERROR_SUCCESS;  // the default
    unsigned long provider = 0, major = 0, minor = 0, revision = 0;
    if (std::sscanf(text, "%lu %lu %lu %lu", &provider, &major, &minor, &revision) == 4) {
        protocol.provider = static_cast<DWORD>(provider);
        protocol.major = static_cast<WORD>(major);
        protocol.minor = static_cast<WORD>(minor);
        protocol.revision = static_cast<WORD>(revision);
    }
    return ERROR_SUCCESS;
}

void SetShareAccessHook(ShareAccessHook hook) {
    std::lock_guard<std::mutex> g(g_hookLock);
    g_hook = hook ? std::make_shared<ShareAccessHook>(std::move(hook)) : nullptr;
}

}  // namespace pal::files
