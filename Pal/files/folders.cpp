// Folders, deletion and attributes by path.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/internal.h"

using namespace pal::files::detail;
using pal::files::FileOp;

namespace {

// The Win32 limit of a folder path without "\\?\": room for an 8.3 name below it.
constexpr DWORD kMaxDirectoryPath = MAX_PATH - 12;

}  // namespace

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    ParsedPath parsed;
    Resolved resolved;
    ParseOptions options;
    options.maxLength = kMaxDirectoryPath;
    if (DWORD e = ParseAndResolve(pathName, parsed, resolved, options)) return Fail(e);
    if (DWORD e = TakeFault(FileOp::CreateDirectory, parsed.full)) return Fail(e);
    if (resolved.exists) return Fail(ERROR_ALREADY_EXISTS);
    if (::mkdir(resolved.requested.c_str(), 0777) != 0) {
        if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
        if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
        return Fail(ErrorFromErrno(errno));
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    ParsedPath parsed;
    Resolved resolved;
    if (DWORD e = ParseAndResolve(pathName, parsed, resolved)) return Fail(e);
    if (DWORD e = TakeFault(FileOp::RemoveDirectory, parsed.full)) return Fail(e);
    if (!resolved.exists) return Fail(ERROR_FILE_NOT_FOUND);
    if (resolved.isRoot) return Fail(ERROR_ACCESS_DENIED);
    const auto& lst = resolved.lst;
    if (S_ISLNK(lst.st_mode)) {
        // A link to a folder (or one whose target is gone) is removed itself; its target stays.
        struct stat target {};
        if (::stat(resolved.path.c_str(), &target) == 0 && !S_ISDIR(target.st_mode)) return Fail(ERROR_DIRECTORY);
        if (::unlink(resolved.path.c_str()) != 0) return Fail(ErrorFromErrno(errno));
        return TRUE;
    }
    if (!S_ISDIR(lst.st_mode)) return Fail(ERROR_DIRECTORY);
    if (IsReadOnly(resolved.path, lst)) return Fail(ERROR_ACCESS_DENIED);
    ShareGate gate(resolved.path);
    if (gate.DeleteBlocked()) return Fail(ERROR_SHARING_VIOLATION);
    if (::rmdir(resolved.path.c_str()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
        return Fail(ErrorFromErrno(errno));
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
    ParsedPath parsed;
    Resolved resolved;
    if (DWORD e = ParseAndResolve(fileName, parsed, resolved)) return Fail(e);
    if (DWORD e = TakeFault(FileOp::Delete, parsed.full)) return Fail(e);
    if (!resolved.exists) return Fail(ERROR_FILE_NOT_FOUND);
    const auto& lst = resolved.lst;
    if (resolved.isRoot || S_ISDIR(lst.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (S_ISLNK(lst.st_mode)) {
        struct stat target {};
        if (::stat(resolved.path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return Fail(ERROR_ACCESS_DENIED);
        if (::unlink(resolved.path.c_str()) != 0) return Fail(ErrorFromErrno(errno));
        return TRUE;
    }
    if (IsReadOnly(resolved.path, lst)) return Fail(ERROR_ACCESS_DENIED);
    ShareGate gate(resolved.path);
    if (gate.DeleteBlocked()) return Fail(ERROR_SHARING_VIOLATION);
    if (::unlink(resolved.path.c_str()) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    ParsedPath parsed;
    Resolved resolved;
    if (DWORD e = ParseAndResolve(fileName, parsed, resolved)) {
        Fail(e);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (DWORD e = TakeFault(FileOp::GetAttributes, parsed.full)) {
        Fail(e);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (!resolved.exists) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(resolved.path, resolved.lst);
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, LPVOID fileInformation) {
    if (infoLevel != GetFileExInfoStandard || !fileInformation) return Fail(ERROR_INVALID_PARAMETER);
    ParsedPath parsed;
    Resolved resolved;
    if (DWORD e = ParseAndResolve(fileName, parsed, resolved)) return Fail(e);
    if (DWORD e = TakeFault(FileOp::GetAttributes, parsed.full)) return Fail(e);
    if (!resolved.exists) return Fail(ERROR_FILE_NOT_FOUND);
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation);
    *data = WIN32_FILE_ATTRIBUTE_DATA{};
    const auto& st = resolved.lst;
    data->dwFileAttributes = AttributesOf(resolved.path, st);
    FillTimes(resolved.path, st, data->ftCreationTime, data->ftLastAccessTime, data->ftLastWriteTime);
    ULONGLONG size = S_ISREG(st.st_mode) ? static_cast<ULONGLONG>(st.st_size) : 0;
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) {
    ParsedPath parsed;
    Resolved resolved;
    if (DWORD e = ParseAndResolve(fileName, parsed, resolved)) return Fail(e);
    if (DWORD e = TakeFault(FileOp::SetAttributes, parsed.full)) return Fail(e);
    if (!resolved.exists) return Fail(ERROR_FILE_NOT_FOUND);
    if (!StoreAttributes(resolved.path, resolved.lst, fileAttributes))
        return Fail(errno == ENOTSUP ? ERROR_NOT_SUPPORTED : ErrorFromErrno(errno));
    return TRUE;
}
