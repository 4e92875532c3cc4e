/*
 * Carries out file operations with Win32 calls and turns their last-error codes into Boost error
 * codes or exceptions. A failing call's code is first sorted by IsNotFound where a missing path is
 * an ordinary answer, and otherwise goes out through an error_code parameter or through Throw. The
 * throwing status wraps the other one, create_directory asks status what stands in its way, and
 * remove_all empties a folder before handing it to remove. The last error must be read before
 * another system call can replace it, which is why several functions store it first.
 */
#include "Basekit/win/fs/win_filesystem.h"

#include <vector>

#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/win_sys_exc.h"

namespace win::fs::bfs {

namespace bf = boost::filesystem;

namespace {

class win32_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override { return exc::get_win32_error_text(static_cast<DWORD>(code)); }
};

// The conversion that does not throw is used because this runs while an exception is being built:
// a name with broken UTF-16 must not hide the real error.
bf::path ToPath(const std::u16string& p) { return bf::path(util::WideToUtf8NoThrow(p)); }

// The caller passes the code in, because the path conversions done here could change the thread's
// last error.
[[noreturn]] void Throw(const char* operation, const std::u16string& p, DWORD code) {
    throw bf::filesystem_error(operation, ToPath(p), win32_error(code));
}

[[noreturn]] void Throw(const char* operation, const std::u16string& p1, const std::u16string& p2, DWORD code) {
    throw bf::filesystem_error(operation, ToPath(p1), ToPath(p2), win32_error(code));
}

// Codes by which Windows says that a path does not exist.
bool IsNotFound(DWORD code) {
    // The list is wider than the two plain "not found" codes: a drive that is not ready or a
    // malformed name also reads as a missing path, not as a failure.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_NOT_READY:
        case ERROR_INVALID_PARAMETER:
        case ERROR_BAD_PATHNAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return true;
        default: return false;
    }
}

std::u16string Child(const std::u16string& folder, const std::u16string& name) {
    std::u16string base = folder;
    // One trailing separator is dropped, so "C:\a\" and "C:\a" both give "C:\a\*" for the name
    // "*".
    if (!base.empty() && (base.back() == u'\\' || base.back() == u'/')) base.pop_back();
    return base + u"\\" + name;
}

}  // namespace

const boost::system::error_category& win32_category() noexcept {
    // An error_code refers to its category and does not copy it, so the object must be a single
    // one that lives on. The local static is built on first use, safely across threads.
    static const win32_category_t category;
    return category;
}

boost::system::error_code win32_error(DWORD code) noexcept {
    return boost::system::error_code(static_cast<int>(code), win32_category());
}

bf::file_status status(const std::u16string& p, boost::system::error_code& ec) noexcept {
    ec.clear();
    DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (IsNotFound(code)) return bf::file_status(bf::file_not_found, bf::no_perms);
        ec = win32_error(code);
        return bf::file_status(bf::status_error);
    }
    // The attributes read so far belong to the link itself. Opening the path without the
    // reparse-point flag leads to the target; access 0 is enough to query attributes, and backup
    // semantics are needed to open a folder.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        // Follow the link to what it names.
        HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            // A link whose target is gone therefore reads as file_not_found, although the link
            // exists.
            if (IsNotFound(code)) return bf::file_status(bf::file_not_found, bf::no_perms);
            ec = win32_error(code);
            return bf::file_status(bf::status_error);
        }
        BY_HANDLE_FILE_INFORMATION info{};
        BOOL ok = GetFileInformationByHandle(h, &info);
        // Saved before CloseHandle, which may overwrite the last error. The value has meaning only
        // when the query failed.
        DWORD code = GetLastError();
        CloseHandle(h);
        if (!ok) {
            ec = win32_error(code);
            return bf::file_status(bf::status_error);
        }
        attrs = info.dwFileAttributes;
    }
    // In octal terms a read-only path gives 0444 and any other 0666. Execute bits are not
    // reported, not even for folders.
    bf::perms prms = (attrs & FILE_ATTRIBUTE_READONLY)
                         ? static_cast<bf::perms>(bf::owner_read | bf::group_read | bf::others_read)
                         : static_cast<bf::perms>(bf::owner_read | bf::owner_write | bf::group_read | bf::group_write |
                                                  bf::others_read | bf::others_write);
    return bf::file_status((attrs & FILE_ATTRIBUTE_DIRECTORY) ? bf::directory_file : bf::regular_file, prms);
}

bf::file_status status(const std::u16string& p) {
    boost::system::error_code ec;
    bf::file_status s = status(p, ec);
    if (ec) throw bf::filesystem_error("boost::filesystem::status", ToPath(p), ec);
    return s;
}

bool remove(const std::u16string& p) {
    DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (IsNotFound(code)) return false;
        Throw("boost::filesystem::remove", p, code);
    }
    // A link to a folder carries the directory attribute too, so it needs RemoveDirectoryW, which
    // takes away the link alone.
    BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
    if (!ok) {
        DWORD code = GetLastError();
        // The path can vanish between the attribute query and the deletion; that counts as nothing
        // removed.
        if (IsNotFound(code)) return false;
        Throw("boost::filesystem::remove", p, code);
    }
    return true;
}

void permissions(const std::u16string& p, bf::perms prms, boost::system::error_code& ec) noexcept {
    ec.clear();
    DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        // Unlike in status, a missing path is an error here, since there is nothing to change.
        ec = win32_error(GetLastError());
        return;
    }
    // One write bit of any class is enough to clear the attribute: owner_write alone makes the
    // file writable, as Windows has a single flag for all three classes. The other attributes are
    // kept.
    if (prms & (bf::owner_write | bf::group_write | bf::others_write))
        attrs &= ~FILE_ATTRIBUTE_READONLY;
    else
        attrs |= FILE_ATTRIBUTE_READONLY;
    if (!SetFileAttributesW(p.c_str(), attrs)) ec = win32_error(GetLastError());
}

void copy_file(const std::u16string& from, const std::u16string& to) {
    if (!CopyFileW(from.c_str(), to.c_str(), TRUE)) Throw("boost::filesystem::copy_file", from, to, GetLastError());
}

void rename(const std::u16string& from, const std::u16string& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        Throw("boost::filesystem::rename", from, to, GetLastError());
}

bool create_directory(const std::u16string& p) {
    if (CreateDirectoryW(p.c_str(), nullptr)) return true;
    // Kept before status runs, whose own system calls would replace it; the exception must carry
    // the reason why the creation failed.
    DWORD code = GetLastError();
    boost::system::error_code ec;
    // status follows links, so a link to a folder also counts as an existing folder. A plain file
    // of that name, or a failed query, leads to the exception with the creation's code.
    if (status(p, ec).type() == bf::directory_file) return false;
    Throw("boost::filesystem::create_directory", p, code);
}

std::uintmax_t remove_all(const std::u16string& p) {
    DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (IsNotFound(code)) return 0;
        Throw("boost::filesystem::remove_all", p, code);
    }
    std::uintmax_t count = 0;
    // Only a real folder is listed. A link to a folder goes straight to remove below, so the
    // target's content stays.
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // The names are gathered and the search handle closed before anything is deleted. The
        // listing is thus not disturbed by deletions, and a deeper call that throws leaves no
        // search handle open.
        std::vector<std::u16string> children;
        WIN32_FIND_DATAW data{};
        HANDLE h = FindFirstFileW(Child(p, u"*").c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            if (code != ERROR_FILE_NOT_FOUND) Throw("boost::filesystem::remove_all", p, code);
        } else {
            do {
                std::u16string name(data.cFileName);
                // Without this test the recursion would enter the folder itself again and climb
                // into its parent.
                if (name != u"." && name != u"..") children.push_back(Child(p, name));
            } while (FindNextFileW(h, &data));
            DWORD code = GetLastError();
            FindClose(h);
            // FindNextFileW also returns false on a real error; only this code means that the
            // listing is complete.
            if (code != ERROR_NO_MORE_FILES) Throw("boost::filesystem::remove_all", p, code);
        }
        // The first failure ends the whole run, and what was deleted before it stays deleted. A
        // folder with two files returns 2 + 1 = 3.
        for (const auto& child : children) count += remove_all(child);
    }
    if (remove(p)) ++count;
    return count;
}

}  // namespace win::fs::bfs
