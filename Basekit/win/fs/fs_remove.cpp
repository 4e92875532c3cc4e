/*
 * Deletes, copies and moves files and folders, with an access check before the work and, for most
 * file operations, a session for the path that lives as a local until the work is done. A folder
 * tree is listed through CFileSearch and then removed from the bottom up with DeleteFile and
 * RemoveEmptyFolder. RemovePath and ListFolder make no access check of their own, so their callers
 * have to. Errors leave as exceptions that name the path, and some sharing violations also name
 * the processes holding the file. The only state shared between threads is the pause hook, guarded
 * by its mutex.
 */
#include "Basekit/win/fs/fs_remove.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_calls.h"
#include "Basekit/win/fs/fs_share_copy.h"
#include "Basekit/win/fs/win_filesystem.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/rm/restart_manager.h"

namespace win::fs {

using detail::U8;
namespace bf = boost::filesystem;

namespace {

// RemoveEmptyFolder pauses after each failed attempt, the last included, so a folder that stays
// non-empty costs 3 x 100 = 300 ms before the exception.
constexpr DWORD kRemoveAttempts = 3;
constexpr DWORD kRemoveRetryPauseMs = 100;

std::mutex g_pauseLock;
std::function<void(DWORD)> g_pause;

// The hook is copied under the lock and called outside it, so a long pause does not block
// SetRemoveRetryPause, and a hook may replace itself without a deadlock.
void Pause(DWORD milliseconds) {
    std::function<void(DWORD)> pause;
    {
        std::lock_guard<std::mutex> g(g_pauseLock);
        pause = g_pause;
    }
    if (pause)
        pause(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string Hex8(DWORD value) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08x", static_cast<unsigned>(value));
    return buf;
}

bool IsDots(const std::u16string& name) { return name == u"." || name == u".."; }

// An empty function means the default lookup of the locking processes.
std::string LockersText(const lockers_text_fn& lockers, const std::string& path) {
    return lockers ? lockers(path) : win::DescribeLockingProcesses(path);
}

}  // namespace

// An empty function brings back the real sleep.
void SetRemoveRetryPause(std::function<void(DWORD milliseconds)> pause) {
    std::lock_guard<std::mutex> g(g_pauseLock);
    g_pause = std::move(pause);
}

// Best effort: a missing path or a file that is not read-only is left alone, and a failure to
// clear is only logged, so the delete that follows reports the real error. The other attributes
// are kept, for example 00000021 becomes 00000020.
void ClearReadOnly(const std::u16string& path) {
    detail::CheckFilesAccess(path);
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_READONLY)) return;
    if (!SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
        const DWORD saved = GetLastError();
        logging::default_section().warning(
            util::Format("Failed to clear file attributes. Path: [{}], CurrentFlags: [{}], FlagsToClear: [{}]",
                         U8(path), Hex8(attrs), "00000001"));
        // Logging may change the thread's last error, so the code of the failed call is put back.
        SetLastError(saved);
    }
}

void DeleteFile(const std::u16string& path, bool clearReadOnly) {
    detail::CheckFilesAccess(path);
    auto session = detail::BeginFileOperation(path);
    if (clearReadOnly) ClearReadOnly(path);
    if (!DeleteFileW(path.c_str())) win::ThrowFileError("Failed to delete file: [%1].", path);
}

// Only two codes get special treatment: access denied may mean a read-only file, and a sharing
// violation is rethrown with the text about the lockers. Anything else leaves unchanged.
void RemovePath(const std::u16string& path, const lockers_text_fn& lockers) {
    try {
        bfs::remove(path);
    } catch (const bf::filesystem_error& e) {
        const int code = e.code().value();
        if (code == ERROR_ACCESS_DENIED) {
            // A read-only file: clear the attribute and try once more.
            boost::system::error_code ec;
            const bf::file_status st = bfs::status(path, ec);
            if (!ec && !(st.permissions() & bf::owner_write)) {
                bfs::permissions(path, static_cast<bf::perms>(st.permissions() | bf::owner_write), ec);
                if (!ec) {
                    // A failure of this second attempt leaves as its own exception; the handler
                    // around it does not see it, so no locker text is added.
                    bfs::remove(path);
                    return;
                }
            }
            throw;
        }
        if (code == ERROR_SHARING_VIOLATION) exc::rethrow_with_message(LockersText(lockers, U8(path)), e);
        throw;
    }
}

// Unlike DeleteFile without clearReadOnly, this also removes read-only files, through RemovePath.
// The session is opened for the folder part of the path.
void RemoveFile(const std::string& path, const lockers_text_fn& lockers) {
    detail::CheckFilesAccess(path);
    auto session = detail::BeginFileOperationUtf8(SplitPath(path).first);
    RemovePath(util::Utf8ToWideStrict(path, path), lockers);
}

CFileSearch::CFileSearch(const std::u16string& mask) {
    const bool prefixed = mask.size() >= 3 && mask.compare(0, 3, u"\\\\?") == 0;
    // The long-path prefix is added only when the folder part alone exceeds 256 characters: a
    // folder of 290 gets it, a folder of 250 with a 10-character name does not.
    if (mask.size() > 256 && !prefixed && SplitPathW(mask).first.size() > 256)
        mask_ = AddLongPathPrefix(mask);
    else
        mask_ = mask;
    folder_ = SplitPathW(mask_).first;
    // The first match is already in data_ after construction, so a loop reads Data() before it
    // calls Next().
    handle_ = FindFirstFileW(mask_.c_str(), &data_);
    if (handle_ != INVALID_HANDLE_VALUE) return;
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_NO_MORE_FILES) return;
    // A search that cannot start is logged and its code kept in error_, not thrown; finding
    // nothing leaves no such trace. Next(), in contrast, throws.
    logging::default_section().warning(
        util::FormatKeepError("File search operation has failed. Search mask: [%1].", util::WideToAnsiNoThrow(mask_)),
        exc::win_sys_exc_t(code));
    error_ = code;
}

CFileSearch::~CFileSearch() { CloseFindHandle(handle_); }

void CFileSearch::Next() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    if (FindNextFileW(handle_, &data_)) return;
    const DWORD code = GetLastError();
    // The code is read first because closing may change it, and the handle is closed before the
    // throw, so a further Next() does nothing.
    CloseFindHandle(handle_);
    if (code != ERROR_NO_MORE_FILES)
        throw exc::win_sys_exc_t("File search operation has failed. Search mask: [%1].", util::WideToAnsiNoThrow(mask_),
                                 code);
}

// Resetting the handle makes a second call harmless, as when the destructor runs after Next() has
// closed the search.
void CloseFindHandle(HANDLE& handle) {
    if (handle == INVALID_HANDLE_VALUE) return;
    FindClose(handle);
    handle = INVALID_HANDLE_VALUE;
}

// Results are appended, so the vectors keep what they held before. Links to folders carry the
// directory attribute and land in folders.
void ListFolder(const std::u16string& mask, std::vector<std::u16string>& folders, std::vector<std::u16string>& files) {
    const std::u16string folder = SplitPathW(mask).first;
    for (CFileSearch search(mask); !search.Ended(); search.Next()) {
        const std::u16string name(search.Data().cFileName);
        if (search.Data().dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // Without this test a recursive caller would descend into the same folder or its
            // parent.
            if (!IsDots(name)) folders.push_back(AppendPath(folder, name));
        } else {
            files.push_back(AppendPath(folder, name));
        }
    }
}

void RemoveEmptyFolder(const std::u16string& path) {
    detail::CheckFilesAccess(path);
    for (DWORD attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        if (RemoveDirectoryW(path.c_str())) return;
        const DWORD code = GetLastError();
        // Only "not empty" is worth a retry: Windows keeps a deleted file's entry until its last
        // handle is closed, so the folder may become empty a moment later.
        if (code != ERROR_DIR_NOT_EMPTY) {
            SetLastError(code);
            win::ThrowFileError("Failed to delete existing empty subfolder: [%1].", path);
        }
        logging::default_section().info(
            util::FormatKeepError("Retrying remove directory '%1'. Retry number: '%2'.", U8(path), attempt));
        Pause(kRemoveRetryPauseMs);
    }
    // The code is given explicitly, since logging and pausing may have changed the last error.
    throw exc::win_sys_exc_t("Failed to delete existing empty subfolder: [%1].", U8(path), ERROR_DIR_NOT_EMPTY);
}

void DeleteFolderTree(const std::u16string& folder) {
    detail::CheckFilesAccess(folder);
    // A junction or a link to a folder goes by itself; what it leads to stays.
    const DWORD attrs = GetFileAttributesW(folder.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveEmptyFolder(folder);
        return;
    }
    std::vector<std::u16string> folders, files;
    // The listing is finished and its search handle closed before anything is deleted; an open
    // handle could hold up the removal of the folder itself.
    ListFolder(AppendPath(folder, u"*"), folders, files);
    // Read-only attributes are not cleared here, so such a file stops the whole deletion with an
    // exception, and what was deleted before it stays deleted.
    for (const auto& file : files) DeleteFile(file, false);
    for (const auto& sub : folders) DeleteFolderTree(sub);
    RemoveEmptyFolder(folder);
}

void DeleteFolder(const std::u16string& path) {
    std::u16string p = path;
    if (!p.empty() && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
    try {
        DeleteFolderTree(p);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("The specified directory cannot be removed: [%1].", U8(path), e);
    }
}

// The TRUE argument makes an existing target an error instead of overwriting it.
void CopyFile(const std::u16string& source, const std::u16string& target) {
    detail::CheckFilesAccess(source);
    detail::CheckFilesAccess(target);
    if (!CopyFileW(source.c_str(), target.c_str(), TRUE))
        win::ThrowFileError2("Failed to copy file: [%1] -> [%2].", source, target);
}

void CopyFileReplace(const std::string& source, const std::string& target) {
    detail::CheckFilesAccess(source);
    detail::CheckFilesAccess(target);
    if (detail::NeedSeparateShareSessions(source, target)) {
        // Each side under its own share's credentials, one after the other.
        {
            // The inner block ends the target's session before the copy across shares begins.
            auto targetSession = detail::BeginFileOperationUtf8(target);
            const std::u16string wideTarget = util::Utf8ToWideStrict(target, target);
            if (bf::exists(bfs::status(wideTarget))) RemovePath(wideTarget);
        }
        detail::CopyFileAcrossShares(source, target);
        return;
    }
    // Here both sessions are held together until the copy is done.
    auto sourceSession = detail::BeginFileOperationUtf8(source);
    auto targetSession = detail::BeginFileOperationUtf8(target);
    const std::u16string wideTarget = util::Utf8ToWideStrict(target, target);
    if (bf::exists(bfs::status(wideTarget))) RemovePath(wideTarget);
    bfs::copy_file(util::Utf8ToWideStrict(source, source), wideTarget);
}

void MoveFile(const std::string& source, const std::string& target, const lockers_text_fn& lockers) {
    detail::CheckFilesAccess(target);
    detail::CheckFilesAccess(source);
    auto session = detail::BeginFileOperationUtf8(SplitPath(target).first);
    // The inner handler adds the processes locking the source; the outer one then adds both paths
    // to any failure, including a failed UTF-8 conversion. Refusals of the access checks above
    // stay outside and pass without this text.
    try {
        try {
            bfs::rename(util::Utf8ToWideStrict(source, source), util::Utf8ToWideStrict(target, target));
        } catch (const bf::filesystem_error& e) {
            if (e.code().value() == ERROR_SHARING_VIOLATION) exc::rethrow_with_message(LockersText(lockers, source), e);
            throw;
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to rename file [%1] to [%2].", source, target, e);
    }
}

}  // namespace win::fs
