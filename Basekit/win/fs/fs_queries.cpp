/*
 * Answers whether files and folders exist, creates missing folders and finds the temporary and
 * well-known directories, on wide paths. The existence checks begin with a search and fall back on
 * opening the object when the search finds nothing or, on a network path, is not proof enough;
 * other search errors are logged and thrown. The creating functions build on these checks and work
 * from the parent down. Where a function needs both, the access check comes before the share
 * session, and the session stays alive until the last disk call.
 */
#include "Basekit/win/fs/fs_queries.h"

#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_calls.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/security/privileges.h"

namespace win::fs {

namespace detail {

void CheckFilesAccess(const util::dual_string_t& path) { CBasekitCtx::Instance()->CheckFilesAccess(path); }

// The session ends with the returned object, so the caller must keep it in a local variable for as
// long as the operation runs.
share_session_t BeginFileOperation(const std::u16string& path) {
    return share_session_t(CBasekitCtx::Instance()->ShareImpersonation().BeginFileOperation(path));
}
share_session_t BeginFileOperationUtf8(const std::string& path) {
    return share_session_t(CBasekitCtx::Instance()->ShareImpersonation().BeginFileOperationUtf8(path));
}

// Used while an error is being reported, when a conversion failure must not take the place of that
// error.
std::string U8(const std::u16string& path) { return util::WideToUtf8NoThrow(path); }

}  // namespace detail

using detail::U8;

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string WithoutTrailingSeparator(const std::u16string& path) {
    if (!path.empty() && IsSeparator(path.back())) return path.substr(0, path.size() - 1);
    return path;
}

std::u16string UpToZero(const std::u16string& buffer) { return buffer.substr(0, buffer.find(u'\0')); }

// A share that its server does not have is a path that does not exist.
bool IsNotFoundCode(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_NO_MORE_FILES ||
           code == ERROR_BAD_NET_NAME;
}

bool StartsWith(const std::u16string& s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && std::u16string_view(s).substr(0, prefix.size()) == prefix;
}

// Takes the code as an argument, since logging or formatting could change the last error before it
// is read. The same exception is logged and thrown.
[[noreturn]] void ThrowSearchError(const char* pattern, const std::u16string& path, DWORD code) {
    exc::win_sys_exc_t e(code);
    logging::log_error_and_exception(util::FormatKeepError(pattern, U8(path)), e);
    throw e;
}

// The result of a search that found something: for a network path that is
// not a share root the object must also open.
bool ConfirmFound(bool net, bool root, const std::u16string& path) {
    if (net && !root) return OpenForAttributesCheck(ToLongPath(path));
    return true;
}

}  // namespace

std::u16string GetTempFolder() {
    DWORD needed = GetTempPathW(0, nullptr);
    std::u16string buffer(static_cast<size_t>(needed) + 1, u'\0');
    if (GetTempPathW(needed + 1, buffer.data()) == 0)
        throw exc::win_sys_exc_t("Cannot retrieve the path to the temporary directory. GetTempPath() failed.",
                                 GetLastError());
    return UpToZero(buffer);
}

std::u16string GetTempDirectory() {
    std::u16string buffer(261, u'\0');
    if (GetTempPathW(261, buffer.data()) == 0)
        throw exc::win_sys_exc_t("Failed to retrieve the path of the directory designated for temporary files.",
                                 GetLastError());
    return UpToZero(buffer);
}

// Maps the id to an environment variable, so the answer follows the environment of the process. An
// id outside the list is refused.
std::u16string GetKnownFolder(std::int32_t folderId) {
    const char16_t* variable = nullptr;
    switch (folderId) {
        case CSIDL_LOCAL_APPDATA: variable = u"%LOCALAPPDATA%"; break;
        case CSIDL_COMMON_APPDATA: variable = u"%ALLUSERSPROFILE%"; break;
        case CSIDL_WINDOWS: variable = u"%windir%"; break;
        case CSIDL_PROGRAM_FILES: variable = u"%ProgramFiles%"; break;
        case CSIDL_PROGRAM_FILESX86: variable = u"%ProgramFiles(x86)%"; break;
        case CSIDL_PROGRAM_FILES_COMMON: variable = u"%CommonProgramFiles%"; break;
        case CSIDL_PROGRAM_FILES_COMMONX86: variable = u"%CommonProgramFiles(x86)%"; break;
        default: throw exc::runtime_exc_t("Failed to get unknown folder %1", folderId);
    }
    // The size counts the terminating zero, which UpToZero cuts off again.
    DWORD size = ExpandEnvironmentStringsW(variable, nullptr, 0);
    if (size == 0) {
        DWORD code = GetLastError();
        throw exc::win_sys_exc_t("Failed to get required characters for variable '%1'", U8(variable), code);
    }
    std::u16string buffer(size, u'\0');
    if (ExpandEnvironmentStringsW(variable, buffer.data(), size) == 0) {
        DWORD code = GetLastError();
        throw exc::win_sys_exc_t("Failed to expand variable '%1'", U8(variable), code);
    }
    return UpToZero(buffer);
}

void LogUnexpectedFileError(const std::u16string& path, DWORD code, const std::string& text) {
    // A missing path is an expected answer of an existence check and is not worth a warning.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NET_NAME) return;
    logging::default_section().warning(text + util::FormatKeepError(" path: [%1], code: [%2], descr: [%3]", U8(path),
                                                                    code, exc::get_win32_error_text(code)));
}

bool OpenForAttributesCheck(const std::u16string& path) {
    // Backup semantics are what lets CreateFileW open a folder; SYNCHRONIZE asks for no access to
    // the content.
    HANDLE h = CreateFileW(path.c_str(), SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD code = GetLastError();
    if (h != INVALID_HANDLE_VALUE && h != nullptr) {
        BY_HANDLE_FILE_INFORMATION info{};
        BOOL ok = GetFileInformationByHandle(h, &info);
        code = GetLastError();
        CloseHandle(h);
        if (ok) return true;
        LogUnexpectedFileError(path, code, "Unexpected error while getting file information by handle.");
        return false;
    }
    if (code == ERROR_SHARING_VIOLATION) return true;  // it exists and is held open
    LogUnexpectedFileError(path, code, "Unexpected error while opening file handle.");
    return false;
}

bool FileExists(const std::u16string& path) {
    detail::CheckFilesAccess(path);
    auto session = detail::BeginFileOperation(path);
    // FindFirstFileW does not accept a trailing backslash.
    const std::u16string p = WithoutTrailingSeparator(path);
    const bool root = IsShareRoot(p);
    const bool net = IsNetworkPath(p);
    // A share root is not an entry of any folder, so the search looks for its content: \\srv\share
    // becomes \\srv\share\* here.
    const std::u16string mask = root ? AppendPath(p, u"*") : p;

    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(mask.c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        FindClose(h);
        return ConfirmFound(net, root, path);
    }
    const DWORD code = GetLastError();
    if (IsNotFoundCode(code)) {
        if (OpenForAttributesCheck(ToLongPath(path))) return true;
        // An empty share root may have nothing to find; its attributes decide whether it exists.
        return root && GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    if (net) {
        // One more search for a network path, with the backup privilege
        // enabled for the calling thread's token for the length of the call.
        {
            auto privilege = win::privileges::CPrivilegeManager::Instance().AcquireBackupPrivilege(
                &win::privileges::OpenThreadTokenForAdjust, GetCurrentThreadId());
            h = FindFirstFileW(mask.c_str(), &data);
        }
        if (h != INVALID_HANDLE_VALUE) {
            FindClose(h);
            return ConfirmFound(net, root, path);
        }
    }
    // Reports the code of the first search, even when the repeated one failed differently.
    ThrowSearchError("Failed to check whether file '%1' exists.", path, code);
}

bool FileExists(const std::string& path) {
    detail::CheckFilesAccess(path);
    return FileExists(util::Utf8ToWideStrict(path, path));
}

bool FileExistsChecked(const std::u16string& path) {
    detail::CheckFilesAccess(path);
    return FileExists(path);
}

bool FolderExistsNoCheck(const std::u16string& path) {
    auto session = detail::BeginFileOperation(path);
    const std::u16string p = WithoutTrailingSeparator(path);
    // The search looks for an entry inside the path, which a folder has and a file does not.
    const std::u16string mask = AppendPath(p, u"*");
    const bool root = IsShareRoot(p);
    const bool unc = StartsWith(p, u"\\\\");

    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(mask.c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        FindClose(h);
        if (!unc || root) return true;
        return OpenForAttributesCheck(path);
    }
    const DWORD code = GetLastError();
    // The root of an empty drive has no "." entry, so finding nothing does not yet mean that there
    // is no folder; opening it decides.
    if (IsNotFoundCode(code)) return OpenForAttributesCheck(path);
    ThrowSearchError("Failed to check whether folder '%1' exists.", path, code);
}

bool FolderExists(const std::u16string& path) {
    detail::CheckFilesAccess(path);
    return FolderExistsNoCheck(path);
}

void CreateFolderRecursive(const std::u16string& path) {
    if (FolderExists(path)) return;
    if (path.size() == 3 && path[1] == u':' && path[2] == u'\\')
        throw exc::runtime_exc_t("Unable to create the specified mount point '%1'.", U8(path));
    auto [parent, name] = SplitPathW(path);
    CreateFolderRecursive(parent);
    const std::u16string full = AppendPath(parent, name);
    if (!CreateDirectoryW(full.c_str(), nullptr)) {
        DWORD code = GetLastError();
        // Another process may have created the folder since the check, which is as good as having
        // created it here.
        if (code != ERROR_ALREADY_EXISTS)
            throw exc::win_sys_exc_t("Failed to create folder. Folder path: [%1].", U8(full), code);
    }
}

void CreateFolder(const std::u16string& path) {
    try {
        detail::CheckFilesAccess(path);
        CreateFolderRecursive(path);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to create directory '%1'.", U8(path), e);
    }
}

void CreateFolderStrict(const std::u16string& path) {
    try {
        const std::u16string p = WithoutTrailingSeparator(path);
        if (FolderExistsNoCheck(p)) return;
        // What is left of a missing drive after its backslash is removed, such as C: alone. There
        // is no parent to climb to, so this single call decides.
        if (p.size() > 1 && p.back() == u':') {
            if (CreateDirectoryW(p.c_str(), nullptr)) return;
            DWORD code = GetLastError();
            throw exc::win_sys_exc_t("CreateDirectory(%1) function call failed.", U8(p), code);
        }
        const std::u16string parent = GetParentFolder(p);
        if (parent.empty()) throw exc::runtime_exc_t("Invalid folder path: [%1].", U8(p));
        if (StartsWith(p, u"\\\\")) {
            const size_t last = p.find_last_of(u"\\/");
            // True for a UNC path whose last separator is doubled, as in \\srv\share\\x, where an
            // empty name would have to be created.
            const bool doubled = last != std::u16string::npos && last > 0 && p[last] == u'\\' && p[last - 1] == u'\\';
            if (IsShareRoot(p) || doubled) throw exc::runtime_exc_t("Invalid folder path: [%1].", U8(p));
        }
        // The recursion runs inside the try block, so a failure collects one message for each
        // level it passes.
        CreateFolderStrict(parent);
        if (CreateDirectoryW(p.c_str(), nullptr)) return;
        DWORD code = GetLastError();
        // Accepted when the folder turned up in the meantime, but only after a fresh check
        // confirms it.
        if (code == ERROR_ALREADY_EXISTS && FolderExistsNoCheck(p)) return;
        throw exc::win_sys_exc_t("CreateDirectory(%1) function call failed.", U8(p), code);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Cannot create folder. Folder path: [%1].", U8(path), e);
    }
}

void CreateFolderPath(const std::u16string& path, const std::u16string& separators) {
    detail::CheckFilesAccess(path);
    auto session = detail::BeginFileOperation(path);
    const auto npos = std::u16string::npos;
    auto separatorFrom = [&](size_t pos) -> size_t {
        for (size_t i = pos; i < path.size(); ++i)
            if (separators.find(path[i]) != npos) return i;
        return npos;
    };
    auto startsNoCase = [&](std::u16string_view prefix) {
        if (path.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            char16_t a = path[i], b = prefix[i];
            if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
            if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
            if (a != b) return false;
        }
        return true;
    };

    // l: the first separator behind the part of the path that is never created.
    size_t l = separatorFrom(0);
    if (startsNoCase(u"\\\\") || startsNoCase(u"//")) {
        l = separatorFrom(2);
        if (l != npos) l = separatorFrom(l + 1);
        if (startsNoCase(u"\\\\?\\UNC\\") || startsNoCase(u"//?/UNC/")) {
            if (l != npos) l = separatorFrom(l + 1);
            if (l != npos) l = separatorFrom(l + 1);
        } else if (startsNoCase(u"\\\\?\\") || startsNoCase(u"//?/")) {
            if (l != npos) l = separatorFrom(l + 1);
        }
    }
    std::vector<std::u16string> candidates;
    for (size_t pos = l; pos != npos; pos = separatorFrom(pos + 1)) candidates.push_back(path.substr(0, pos + 1));

    size_t missingFrom = 0;  // candidates[missingFrom..] do not exist
    for (size_t i = candidates.size(); i-- > 0;) {
        if (FileExistsChecked(candidates[i])) {
            missingFrom = i + 1;
            break;
        }
    }
    for (size_t i = missingFrom; i < candidates.size(); ++i) CreateFolder(candidates[i]);
}

void CreateFolderPathUtf8(const std::string& path) { CreateFolderPath(util::Utf8ToWideStrict(path, path), u"\\/"); }

}  // namespace win::fs
