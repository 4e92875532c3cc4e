// Copying and moving files.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/internal.h"

using namespace pal::files::detail;
using pal::files::FileOp;

namespace {

void SyncPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Copies an existing file over a target that the caller has checked, keeping
// share modes: the source is read while others may read it, the target is
// written exclusively. Removes a half-written target on failure.
DWORD CopyResolved(const ParsedPath& srcParsed, Resolved& src, const ParsedPath& dstParsed, Resolved& dst,
                   bool failIfExists, CopyProgress* progress) {
    OpenedFile openedSource, openedTarget;
    if (DWORD e = OpenFileObject(
            srcParsed, src,
            OpenRequest{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN},
            openedSource))
        return e;
    if (DWORD e = OpenFileObject(dstParsed, dst,
                                 OpenRequest{GENERIC_WRITE | DELETE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS, 0},
                                 openedTarget))
        return e;
    auto& source = openedSource.object;
    auto& target = openedTarget.object;
    HANDLE hs = nullptr, ht = nullptr;
    if (progress && progress->routine) {
        hs = pal::InsertHandle(source);
        ht = pal::InsertHandle(target);
        progress->sourceHandle = hs;
        progress->targetHandle = ht;
    }
    DWORD e = CopyOpenFile(*source, *target, progress);
    if (hs) pal::RemoveHandle(hs);
    if (ht) pal::RemoveHandle(ht);
    if (e) target->deleteOnClose = true;  // the partial copy goes with the handle
    return e;
}

}  // namespace

BOOL CopyFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, LPPROGRESS_ROUTINE progressRoutine, LPVOID data,
                 LPBOOL cancel, DWORD copyFlags) {
    ParsedPath srcParsed, dstParsed;
    Resolved src, dst;
    if (DWORD e = ParseAndResolve(existingFileName, srcParsed, src)) return Fail(e);
    if (!src.exists) return Fail(ERROR_FILE_NOT_FOUND);
    if (DWORD e = ParseAndResolve(newFileName, dstParsed, dst)) return Fail(e);
    if (DWORD e = TakeFault(FileOp::Copy, srcParsed.full)) return Fail(e);
    if (DWORD e = TakeFault(FileOp::Copy, dstParsed.full)) return Fail(e);
    struct stat st {};
    if (::stat(src.path.c_str(), &st) != 0) return Fail(ErrorFromErrno(errno));
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    const bool failIfExists = copyFlags & COPY_FILE_FAIL_IF_EXISTS;
    if (dst.exists) {
        if (failIfExists) return Fail(ERROR_FILE_EXISTS);
        struct stat dt {};
        if (dst.isRoot || (::stat(dst.path.c_str(), &dt) == 0 && S_ISDIR(dt.st_mode))) return Fail(ERROR_ACCESS_DENIED);
        if (IsReadOnly(dst.path, dst.lst)) return Fail(ERROR_ACCESS_DENIED);
        if (dt.st_dev == st.st_dev && dt.st_ino == st.st_ino) return Fail(ERROR_SHARING_VIOLATION);
    }
    CopyProgress progress{progressRoutine, data, cancel, nullptr, nullptr};
    if (DWORD e = CopyResolved(srcParsed, src, dstParsed, dst, failIfExists, &progress)) return Fail(e);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    return CopyFileExW(existingFileName, newFileName, nullptr, nullptr, nullptr,
                       failIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (!newFileName || (flags & MOVEFILE_DELAY_UNTIL_REBOOT)) return Fail(ERROR_INVALID_PARAMETER);
    ParsedPath srcParsed, dstParsed;
    Resolved src, dst;
    if (DWORD e = ParseAndResolve(existingFileName, srcParsed, src)) return Fail(e);
    if (!src.exists) return Fail(ERROR_FILE_NOT_FOUND);
    if (src.isRoot) return Fail(ERROR_ACCESS_DENIED);
    if (DWORD e = ParseAndResolve(newFileName, dstParsed, dst)) return Fail(e);
    if (DWORD e = TakeFault(FileOp::Move, srcParsed.full)) return Fail(e);
    if (DWORD e = TakeFault(FileOp::Move, dstParsed.full)) return Fail(e);
    if (dst.isRoot) return Fail(ERROR_ACCESS_DENIED);

    const bool srcIsDir = S_ISDIR(src.lst.st_mode);
    const bool sameObject = dst.exists && dst.lst.st_dev == src.lst.st_dev && dst.lst.st_ino == src.lst.st_ino;
    if (dst.exists && !sameObject) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(dst.lst.st_mode) || srcIsDir) return Fail(ERROR_ACCESS_DENIED);
        if (IsReadOnly(dst.path, dst.lst)) return Fail(ERROR_ACCESS_DENIED);
        ShareGate targetGate(dst.path);
        if (targetGate.DeleteBlocked()) return Fail(ERROR_ACCESS_DENIED);
    }
    // The gate keeps new opens of the source out until it is renamed; a copy opens the
    // source itself, so the gate goes before that.
    std::optional<ShareGate> sourceGate(std::in_place, src.path);
    if (sourceGate->DeleteBlocked()) return Fail(ERROR_SHARING_VIOLATION);

    // The new name as written (a move onto the same object only changes the spelling).
    const std::string target = (dst.exists && !sameObject) ? dst.path : dst.requested;
    const bool crossDevice = TakeFault(FileOp::CrossDevice, srcParsed.full) != ERROR_SUCCESS ||
                             TakeFault(FileOp::CrossDevice, dstParsed.full) != ERROR_SUCCESS;
    int err = 0;
    if (crossDevice)
        err = EXDEV;
    else if (::rename(src.path.c_str(), target.c_str()) != 0)
        err = errno;
    if (err == 0) {
        if (target != dst.requested && !sameObject) ::rename(target.c_str(), dst.requested.c_str());
        if (flags & MOVEFILE_WRITE_THROUGH) SyncPath(dst.requested);
        return TRUE;
    }
    if (err != EXDEV) return Fail(err == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(err));
    sourceGate.reset();

    // Another file system: files are copied and the source removed, when allowed.
    if (srcIsDir || !(flags & MOVEFILE_COPY_ALLOWED)) return Fail(ERROR_NOT_SAME_DEVICE);
    if (S_ISLNK(src.lst.st_mode)) {
        char link[4096];
        ssize_t n = ::readlink(src.path.c_str(), link, sizeof(link) - 1);
        if (n < 0) return Fail(ErrorFromErrno(errno));
        link[n] = 0;
        if (dst.exists) ::unlink(dst.path.c_str());
        if (::symlink(link, dst.requested.c_str()) != 0) return Fail(ErrorFromErrno(errno));
    } else {
        if (dst.exists && dst.path != dst.requested) ::unlink(dst.path.c_str());
        if (DWORD e = CopyResolved(srcParsed, src, dstParsed, dst, false, nullptr)) return Fail(e);
        if (flags & MOVEFILE_WRITE_THROUGH) SyncPath(dst.path);
    }
    if (::unlink(src.path.c_str()) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
}

BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
    return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}
