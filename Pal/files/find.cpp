// Directory searches.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/internal.h"

using namespace pal::files::detail;
using pal::files::FileOp;

namespace {

class FindObject : public pal::KernelObject {
public:
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
    std::u16string mask;
};

// A search of FindFirstFileNameW.
class FileNameSearch : public pal::KernelObject {
public:
    std::vector<std::u16string> names;
    size_t next = 0;
};

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

// Case-insensitive match of "*" (any run) and "?" (one unit).
bool Match(std::u16string_view pattern, std::u16string_view name) {
    size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == u'?' || pal::files::FoldCase(pattern[p]) == pal::files::FoldCase(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

bool Fill(const std::string& path, std::string_view name, WIN32_FIND_DATAW& data) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    data = WIN32_FIND_DATAW{};
    DWORD tag = 0;
    data.dwFileAttributes = AttributesOf(path, st, &tag);
    data.dwReserved0 = tag;
    FillTimes(path, st, data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime);
    ULONGLONG size = S_ISREG(st.st_mode) ? static_cast<ULONGLONG>(st.st_size) : 0;
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    std::u16string wide;
    if (!ToUtf16(name, wide)) return false;  // no Windows name: not listed
    if (wide.size() >= MAX_PATH) wide.resize(MAX_PATH - 1);
    std::copy(wide.begin(), wide.end(), data.cFileName);
    return true;
}

std::u16string Folded(const WCHAR* s) {
    std::u16string out;
    for (; *s; ++s) out += pal::files::FoldCase(*s);
    return out;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData) {
    if (!fileName || !findFileData) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string text(fileName);
    if (text.empty() || IsSep(text.back())) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    ParsedPath parsed;
    ParseOptions options;
    options.wildcardsInLast = true;
    if (DWORD e = ParseWindowsPath(text, parsed, options)) {
        Fail(e);
        return INVALID_HANDLE_VALUE;
    }
    if (parsed.kind == RootKind::Pipe || parsed.kind == RootKind::Device || parsed.components.empty()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (DWORD e = TakeFault(FileOp::Find, parsed.full)) {
        Fail(e);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string pattern = parsed.components.back();
    if (pattern == u"*.*") pattern = u"*";
    ParsedPath folderPath = parsed;
    folderPath.components.pop_back();
    Resolved folder;
    if (DWORD e = Resolve(folderPath, folder)) {
        Fail(e);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    if (!folder.exists || ::stat(folder.path.c_str(), &st) != 0) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISDIR(st.st_mode)) {
        Fail(ERROR_DIRECTORY);  // the folder to search is a file
        return INVALID_HANDLE_VALUE;
    }

    auto search = std::make_shared<FindObject>();
    search->mask = parsed.full;
    const bool wild = pattern.find_first_of(u"*?") != std::u16string::npos;
    if (!wild) {
        std::string name8, found;
        if (!ToUtf8(pattern, name8)) {
            Fail(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
        int r = FindEntry(folder.path, pattern, name8, found, nullptr);
        WIN32_FIND_DATAW data;
        if (r == EACCES) {
            Fail(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (r != 0 || !Fill(folder.path + "/" + found, found, data)) {
            Fail(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        search->entries.push_back(data);
    } else {
        DIR* d = ::opendir(folder.path.c_str());
        if (!d) {
            Fail(errno == EACCES ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string_view n(e->d_name);
            if ((n == "." || n == "..") && folder.isRoot) continue;  // drive and share roots have neither
            std::u16string wide;
            if (ToUtf16(n, wide) && Match(pattern, wide)) names.emplace_back(n);
        }
        ::closedir(d);
        for (const auto& n : names) {
            WIN32_FIND_DATAW data;
            if (Fill(folder.path + "/" + n, n, data)) search->entries.push_back(data);
        }
        // The order of an NTFS folder: "." and ".." first, then by upper-cased name.
        std::stable_sort(search->entries.begin(), search->entries.end(),
                         [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
                             auto rank = [](const WIN32_FIND_DATAW& x) {
                                 std::u16string_view n(x.cFileName);
                                 return n == u"." ? 0 : n == u".." ? 1 : 2;
                             };
                             int ra = rank(a), rb = rank(b);
                             if (ra != rb) return ra < rb;
                             return Folded(a.cFileName) < Folded(b.cFileName);
                         });
    }
    if (search->entries.empty()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *findFileData = search->entries[0];
    search->next = 1;
    HANDLE h = pal::InsertHandle(search);
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData) {
    auto search = pal::ReferenceHandleAs<FindObject>(findFile);
    if (!search) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!findFileData) return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD e = TakeFault(FileOp::FindNext, search->mask)) return Fail(e);
    if (search->next >= search->entries.size()) return Fail(ERROR_NO_MORE_FILES);
    *findFileData = search->entries[search->next++];
    return TRUE;
}

BOOL FindClose(HANDLE findFile) {
    if ((!pal::ReferenceHandleAs<FindObject>(findFile) && !pal::ReferenceHandleAs<FileNameSearch>(findFile)) ||
        !pal::RemoveHandle(findFile))
        return pal::Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

namespace {

// The Linux folder at the root of the drive or share of a Windows path, links resolved.
DWORD RootFolderOf(const std::u16string& windowsPath, std::string& root) {
    ParsedPath parsed;
    if (DWORD e = ParseWindowsPath(windowsPath, parsed)) return e;
    parsed.components.clear();
    Resolved resolved;
    if (DWORD e = Resolve(parsed, resolved)) return e;
    std::unique_ptr<char, decltype(&::free)> real(::realpath(resolved.path.c_str(), nullptr), &::free);
    if (!real) return ERROR_PATH_NOT_FOUND;
    root = real.get();
    return ERROR_SUCCESS;
}

// Every name of the object `path` leads to on its own drive or share: the
// entries of that root's tree (symbolic links not followed, other file systems
// not entered) that are the same inode. A name that is no valid text has no
// Windows name and is not listed.
[[nodiscard]] DWORD FileNames(const std::u16string& path, std::vector<std::u16string>& names) {
    ParsedPath parsed;
    Resolved resolved;
    if (DWORD e = ParseAndResolve(path.c_str(), parsed, resolved)) return e;
    if (parsed.kind == RootKind::Pipe || parsed.kind == RootKind::Device) return ERROR_FILE_NOT_FOUND;
    if (!resolved.exists) return ERROR_FILE_NOT_FOUND;
    OpenRequest request;
    request.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    request.disposition = OPEN_EXISTING;
    request.flags = FILE_FLAG_BACKUP_SEMANTICS;
    OpenedFile opened;
    if (DWORD e = OpenFileObject(parsed, resolved, request, opened)) return e;
    struct stat target {};
    if (::fstat(opened.object->fd, &target) != 0) return ErrorFromErrno(errno);
    std::u16string real;
    if (DWORD e = RealWindowsPath(*opened.object, real)) return e;
    std::string root;
    if (DWORD e = RootFolderOf(real, root)) return e;
    struct stat rootStat {};
    if (::lstat(root.c_str(), &rootStat) != 0) return ErrorFromErrno(errno);
    // Folders still to read, each with its Windows path from the root.
    std::vector<std::pair<std::string, std::u16string>> folders{{root, u""}};
    while (!folders.empty()) {
        auto [folder, shown] = std::move(folders.back());
        folders.pop_back();
        DIR* d = ::opendir(folder.c_str());
        if (!d) continue;  // a folder that cannot be read holds no name that can be found
        while (dirent* e = ::readdir(d)) {
            const std::string_view n(e->d_name);
            if (n == "." || n == "..") continue;
            std::u16string wide;
            if (!ToUtf16(n, wide)) continue;
            const std::string child = folder + "/" + std::string(n);
            struct stat st {};
            if (::lstat(child.c_str(), &st) != 0) continue;
            const std::u16string name = shown + u"\\" + wide;
            if (S_ISDIR(st.st_mode) && st.st_dev == rootStat.st_dev) folders.emplace_back(child, name);
            if (!S_ISLNK(st.st_mode) && st.st_dev == target.st_dev && st.st_ino == target.st_ino) names.push_back(name);
        }
        ::closedir(d);
    }
    if (names.empty()) return ERROR_FILE_NOT_FOUND;
    std::sort(names.begin(), names.end());
    return ERROR_SUCCESS;
}

// Copies a name out: ERROR_MORE_DATA with the size needed when it does not fit.
[[nodiscard]] DWORD CopyName(const std::u16string& name, LPDWORD stringLength, PWSTR linkName) {
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (!linkName || *stringLength < needed) {
        *stringLength = needed;
        return ERROR_MORE_DATA;
    }
    std::copy(name.begin(), name.end(), linkName);
    linkName[name.size()] = 0;
    *stringLength = needed;
    return ERROR_SUCCESS;
}

}  // namespace

HANDLE FindFirstFileNameW(LPCWSTR fileName, DWORD flags, LPDWORD stringLength, PWSTR linkName) {
    if (!fileName || flags != 0 || !stringLength) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_shared<FileNameSearch>();
    if (DWORD e = FileNames(fileName, search->names)) {
        Fail(e);
        return INVALID_HANDLE_VALUE;
    }
    if (DWORD e = CopyName(search->names[0], stringLength, linkName)) {
        Fail(e);
        return INVALID_HANDLE_VALUE;
    }
    search->next = 1;
    return pal::InsertHandle(search);
}

BOOL FindNextFileNameW(HANDLE findStream, LPDWORD stringLength, PWSTR linkName) {
    auto search = pal::ReferenceHandleAs<FileNameSearch>(findStream);
    if (!search) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!stringLength) return Fail(ERROR_INVALID_PARAMETER);
    if (search->next >= search->names.size()) return Fail(ERROR_HANDLE_EOF);
    if (DWORD e = CopyName(search->names[search->next], stringLength, linkName)) return Fail(e);
    ++search->next;
    return TRUE;
}
