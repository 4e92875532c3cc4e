// Open files: CreateFileW, reading, writing and the queries on file handles.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/internal.h"
#include "Pal/files/ntfile.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/pipes/namedpipe.h"
#include "Pal/sync/objects.h"
#include "Pal/sync/synchapi.h"

namespace pal::files::detail {

namespace {

void SignalEvent(HANDLE event) {
    if (event) pal::SignalEventHandle(event, true);
}

void ResetEventOf(OVERLAPPED* ov) {
    if (ov && ov->hEvent) pal::SignalEventHandle(ov->hEvent, false);
}

ULONGLONG OffsetOf(const OVERLAPPED* ov) { return (static_cast<ULONGLONG>(ov->OffsetHigh) << 32) | ov->Offset; }

// Reads up to n bytes at `offset` (or at the file position for -1); errno on failure.
int ReadAll(int fd, void* buffer, DWORD n, long long offset, DWORD& done) {
    done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < n) {
        ssize_t r = offset >= 0 ? ::pread(fd, p + done, n - done, offset + done) : ::read(fd, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) break;
        done += static_cast<DWORD>(r);
    }
    return 0;
}

int WriteAll(int fd, const void* buffer, DWORD n, long long offset, DWORD& done) {
    done = 0;
    auto* p = static_cast<const char*>(buffer);
    while (done < n) {
        ssize_t r = offset >= 0 ? ::pwrite(fd, p + done, n - done, offset + done) : ::write(fd, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<DWORD>(r);
    }
    return 0;
}

}  // namespace

FileObject::~FileObject() {
    if (deleteOnClose) {
        struct stat st {};
        if (::lstat(hostPath.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
            if (S_ISDIR(st.st_mode))
                ::rmdir(hostPath.c_str());
            else
                ::unlink(hostPath.c_str());
        }
    }
    if (fd >= 0) ::close(fd);
}

DWORD FileObject::Read(void* buffer, DWORD toRead, DWORD* bytesRead, OVERLAPPED* ov) {
    if (isDirectory) return ERROR_INVALID_FUNCTION;
    if (pathOnly || !types.read) return ERROR_ACCESS_DENIED;
    if (overlapped && !ov) return ERROR_INVALID_PARAMETER;
    if (DWORD e = TakeFault(pal::files::FileOp::Read, windowsPath)) return e;
    DWORD done = 0;
    if (!ov) {
        if (int err = ReadAll(fd, buffer, toRead, -1, done)) return ErrorFromErrno(err);
        if (bytesRead) *bytesRead = done;
        return ERROR_SUCCESS;
    }
    ULONGLONG offset = OffsetOf(ov);
    DWORD error = ERROR_SUCCESS;
    if (offset > static_cast<ULONGLONG>(INT64_MAX)) {
        error = ERROR_HANDLE_EOF;
    } else if (int err = ReadAll(fd, buffer, toRead, static_cast<long long>(offset), done)) {
        error = ErrorFromErrno(err);
    } else if (done == 0 && toRead > 0) {
        error = ERROR_HANDLE_EOF;
    }
    if (overlapped) {
        ResetEventOf(ov);
        StoreOverlappedResult(ov, error, done);
        SignalEvent(ov->hEvent);
        return ERROR_IO_PENDING;
    }
    // A synchronous handle with a position in the record: the file pointer follows the read.
    if (error == ERROR_SUCCESS) ::lseek(fd, static_cast<off_t>(offset + done), SEEK_SET);
    StoreOverlappedResult(ov, error, done);
    SignalEvent(ov->hEvent);
    if (bytesRead) *bytesRead = done;
    return error;
}

DWORD FileObject::Write(const void* buffer, DWORD toWrite, DWORD* bytesWritten, OVERLAPPED* ov) {
    if (isDirectory) return ERROR_INVALID_FUNCTION;
    if (pathOnly || !types.write) return ERROR_ACCESS_DENIED;
    if (overlapped && !ov) return ERROR_INVALID_PARAMETER;
    if (DWORD e = TakeFault(pal::files::FileOp::Write, windowsPath)) return e;
    DWORD done = 0;
    if (!ov) {
        if (int err = WriteAll(fd, buffer, toWrite, -1, done)) {
            if (bytesWritten) *bytesWritten = done;
            return ErrorFromErrno(err);
        }
        if (bytesWritten) *bytesWritten = done;
        return ERROR_SUCCESS;
    }
    long long offset;
    if (ov->Offset == 0xFFFFFFFF && ov->OffsetHigh == 0xFFFFFFFF) {
        struct stat st {};
        ::fstat(fd, &st);
        offset = st.st_size;  // the end of the file
    } else {
        ULONGLONG o = OffsetOf(ov);
        if (o > static_cast<ULONGLONG>(INT64_MAX)) return ERROR_INVALID_PARAMETER;
        offset = static_cast<long long>(o);
    }
    DWORD error = ERROR_SUCCESS;
    if (int err = WriteAll(fd, buffer, toWrite, offset, done)) error = ErrorFromErrno(err);
    if (overlapped) {
        ResetEventOf(ov);
        StoreOverlappedResult(ov, error, done);
        SignalEvent(ov->hEvent);
        return ERROR_IO_PENDING;
    }
    if (error == ERROR_SUCCESS) ::lseek(fd, static_cast<off_t>(offset + done), SEEK_SET);
    StoreOverlappedResult(ov, error, done);
    SignalEvent(ov->hEvent);
    if (bytesWritten) *bytesWritten = done;
    return error;
}

DWORD FileObject::Flush() {
    if (pathOnly || !types.write) return ERROR_ACCESS_DENIED;
    if (::fsync(fd) != 0) return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

DWORD OpenFileObject(const ParsedPath& parsed, Resolved& resolved, const OpenRequest& req, OpenedFile& opened) {
    const DWORD flags = req.flags;
    const bool backup = flags & FILE_FLAG_BACKUP_SEMANTICS;
    const bool openReparse = flags & FILE_FLAG_OPEN_REPARSE_POINT;
    const bool deleteOnClose = flags & FILE_FLAG_DELETE_ON_CLOSE;
    DWORD access = req.access;
    if (deleteOnClose) access |= DELETE;
    const AccessTypes types = AccessTypesOf(access);
    const DWORD disposition = req.disposition;
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
    const bool writesData = types.write || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if (disposition == TRUNCATE_EXISTING && !types.write) return ERROR_INVALID_PARAMETER;

    auto obj = std::make_shared<FileObject>();
    bool existed = false;
    bool created = false;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            // The object came or went between the look-up and the open: look again.
            if (DWORD e = Resolve(parsed, resolved)) return e;
            if (attempt > 8) return ERROR_SHARING_VIOLATION;
        }
        if (resolved.exists) {
            existed = true;
            struct stat st = resolved.lst;
            const bool isLink = S_ISLNK(st.st_mode);
            if (isLink && !openReparse && ::stat(resolved.path.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
            if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
            int oflags = O_CLOEXEC;
            if (isLink && openReparse) {
                oflags |= O_PATH | O_NOFOLLOW;
                obj->pathOnly = true;
            } else if (S_ISDIR(st.st_mode)) {
                if (!backup || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)
                    return ERROR_ACCESS_DENIED;
                oflags |= O_RDONLY | O_DIRECTORY;
                obj->isDirectory = true;
            } else {
                if ((writesData || deleteOnClose) && IsReadOnly(resolved.path, st)) return ERROR_ACCESS_DENIED;
                oflags |= (writesData ? O_RDWR : O_RDONLY) | O_NONBLOCK;
            }
            int fd = ::open(resolved.path.c_str(), oflags);
            if (fd < 0 && errno == EACCES && !types.Any()) {
                fd = ::open(resolved.path.c_str(), O_PATH | O_CLOEXEC);
                obj->pathOnly = true;
            }
            if (fd < 0) {
                if (errno == ENOENT) continue;
                return ErrorFromErrno(errno);
            }
            if (!obj->pathOnly && !obj->isDirectory) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            obj->fd = fd;
            break;
        }
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return ERROR_FILE_NOT_FOUND;
        if (parsed.trailingSeparator) return ERROR_INVALID_NAME;
        int fd = ::open(resolved.requested.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
        }
        obj->fd = fd;
        created = true;
        resolved.path = resolved.requested;
        break;
    }

    struct stat st {};
    ::fstat(obj->fd, &st);
    obj->device = st.st_dev;
    obj->inode = st.st_ino;
    obj->access = access;
    obj->types = types;
    obj->overlapped = flags & FILE_FLAG_OVERLAPPED;
    obj->deleteOnClose = deleteOnClose;
    obj->openReparsePoint = openReparse;
    obj->hostPath = resolved.path;
    obj->windowsPath = parsed.full;

    if (!obj->pathOnly) {
        if (DWORD e = AcquireShareAccess(obj->fd, types, req.share)) {
            if (created) ::unlink(resolved.path.c_str());
            obj->deleteOnClose = false;
            return e;
        }
    }
    if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        if (::ftruncate(obj->fd, 0) != 0) {
            obj->deleteOnClose = false;
            return ErrorFromErrno(errno);
        }
    }
    if (created || (existed && disposition == CREATE_ALWAYS)) {
        // A new or overwritten file takes the attributes asked for, plus the archive bit.
        DWORD attrs = (flags & kSettableAttributes) | FILE_ATTRIBUTE_ARCHIVE;
        ::fstat(obj->fd, &st);
        StoreAttributes(obj->hostPath, st, attrs);
    }
    if (flags & FILE_FLAG_WRITE_THROUGH && !obj->pathOnly && !obj->isDirectory)
        ::fcntl(obj->fd, F_SETFL, ::fcntl(obj->fd, F_GETFL) | O_DSYNC);
    opened.object = std::move(obj);
    opened.alreadyExists = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    return ERROR_SUCCESS;
}

namespace {

// The real folder of a Linux path, links resolved; empty when it does not exist.
std::string RealFolder(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    return real ? std::string(real.get()) : std::string();
}

// Whether `path` is `folder` or lies below it; `rest` receives the part below.
bool Below(const std::string& path, const std::string& folder, std::string& rest) {
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
    if (path.size() > folder.size() && path[folder.size()] != '/') return false;
    rest = path.size() > folder.size() ? path.substr(folder.size() + 1) : std::string();
    return true;
}

}  // namespace

DWORD RealWindowsPath(const FileObject& file, std::u16string& path) {
    // The object itself, every link on the way resolved; then the drive or share whose real folder holds it
    // (the deepest one, when one drive's folder lies in another's).
    const std::string real = RealFolder("/proc/self/fd/" + std::to_string(file.fd));
    std::u16string prefix;
    std::string rest;
    std::size_t matched = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string drive = RealFolder(pal::hostroot::Drive(letter));
        std::string below;
        if (drive.size() >= matched && Below(real, drive, below)) {
            matched = drive.size() + 1;
            prefix = std::u16string(1, static_cast<char16_t>(letter)) + u":\\";
            rest = below;
        }
    }
    const std::string shares = RealFolder(pal::hostroot::Shares());
    std::string below;
    if (shares.size() >= matched && Below(real, shares, below) && below.find('/') != std::string::npos) {
        prefix = u"\\\\";
        rest = below;
    } else if (prefix.empty()) {
        return ERROR_PATH_NOT_FOUND;  // outside every drive and share of the host
    }
    std::u16string tail;
    if (!ToUtf16(rest, tail)) return ERROR_NO_UNICODE_TRANSLATION;
    path = prefix + tail;
    std::replace(path.begin(), path.end(), u'/', u'\\');
    return ERROR_SUCCESS;
}

DWORD CopyOpenFile(FileObject& source, FileObject& target, CopyProgress* progress) {
    struct stat st {};
    if (::fstat(source.fd, &st) != 0) return ErrorFromErrno(errno);
    LARGE_INTEGER total{};
    total.QuadPart = st.st_size;
    LARGE_INTEGER moved{};
    bool quiet = !progress || !progress->routine;
    auto report = [&](DWORD reason) -> DWORD {
        if (progress && progress->cancel && *progress->cancel) return ERROR_REQUEST_ABORTED;
        if (quiet) return ERROR_SUCCESS;
        DWORD r = progress->routine(total, moved, total, moved, 1, reason, progress->sourceHandle,
                                    progress->targetHandle, progress->data);
        if (r == PROGRESS_QUIET) quiet = true;
        if (r == PROGRESS_CANCEL || r == PROGRESS_STOP) return ERROR_REQUEST_ABORTED;
        return ERROR_SUCCESS;
    };
    if (DWORD e = report(CALLBACK_STREAM_SWITCH)) return e;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        DWORD got = 0, put = 0;
        if (int err = ReadAll(source.fd, buffer.data(), static_cast<DWORD>(buffer.size()), -1, got))
            return ErrorFromErrno(err);
        if (got == 0) break;
        if (int err = WriteAll(target.fd, buffer.data(), got, -1, put)) return ErrorFromErrno(err);
        moved.QuadPart += got;
        if (DWORD e = report(CALLBACK_CHUNK_FINISHED)) return e;
    }
    // The copy keeps the source's attributes and last-write time.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1] = st.st_mtim;
    ::futimens(target.fd, times);
    struct stat sst {
    }, tst{};
    ::lstat(source.hostPath.c_str(), &sst);
    ::fstat(target.fd, &tst);
    StoreAttributes(target.hostPath, tst, AttributesOf(source.hostPath, sst));
    return ERROR_SUCCESS;
}

}  // namespace pal::files::detail

using namespace pal::files::detail;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    LinkNtExports();
    ParsedPath parsed;
    Resolved resolved;
    if (!fileName) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (DWORD e = ParseWindowsPath(fileName, parsed)) {
        Fail(e);
        return INVALID_HANDLE_VALUE;
    }
    if (parsed.kind == RootKind::Pipe) {
        HANDLE end = INVALID_HANDLE_VALUE;
        if (DWORD e = pal::OpenPipeClient(fileName, desiredAccess, flagsAndAttributes, end)) {
            Fail(e);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return end;
    }
    if (parsed.kind == RootKind::Device) {
        HANDLE device = INVALID_HANDLE_VALUE;
        if (DWORD e = OpenDevice(parsed, device)) {
            Fail(e);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return device;
    }
    if (DWORD e = TakeFault(pal::files::FileOp::Open, parsed.full)) {
        Fail(e);
        return INVALID_HANDLE_VALUE;
    }
    if (DWORD e = Resolve(parsed, resolved)) {
        Fail(e);
        return INVALID_HANDLE_VALUE;
    }
    if (resolved.isRoot && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    OpenedFile opened;
    if (DWORD e = OpenFileObject(
            parsed, resolved, OpenRequest{desiredAccess, shareMode, creationDisposition, flagsAndAttributes}, opened)) {
        Fail(e);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = pal::InsertHandle(opened.object);
    SetLastError(opened.alreadyExists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// ---- handle-generic I/O ----

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    if (bytesRead) *bytesRead = 0;
    auto obj = pal::ReferenceHandleAs<pal::IoObject>(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (DWORD e = obj->Read(buffer, bytesToRead, bytesRead, overlapped)) return pal::Fail(e);
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    if (bytesWritten) *bytesWritten = 0;
    auto obj = pal::ReferenceHandleAs<pal::IoObject>(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (DWORD e = obj->Write(buffer, bytesToWrite, bytesWritten, overlapped)) return pal::Fail(e);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto obj = pal::ReferenceHandleAs<pal::IoObject>(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (DWORD e = obj->Flush()) return pal::Fail(e);
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    auto obj = pal::ReferenceHandleAs<pal::IoObject>(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD e = obj->GetOverlappedResult(overlapped, bytesTransferred, wait)) return pal::Fail(e);
    return TRUE;
}

BOOL GetOverlappedResultEx(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, DWORD milliseconds, BOOL) {
    auto obj = pal::ReferenceHandleAs<pal::IoObject>(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!overlapped) return pal::Fail(ERROR_INVALID_PARAMETER);
    if (DWORD e = obj->GetOverlappedResultEx(overlapped, bytesTransferred, milliseconds)) return pal::Fail(e);
    return TRUE;
}

BOOL CancelIo(HANDLE file) {
    auto obj = pal::ReferenceHandleAs<pal::IoObject>(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    DWORD e = obj->CancelIo(nullptr);
    if (e == ERROR_NOT_FOUND) e = ERROR_SUCCESS;  // nothing was pending
    if (e) return pal::Fail(e);
    return TRUE;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    auto obj = pal::ReferenceHandleAs<pal::IoObject>(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (DWORD e = obj->CancelIo(overlapped)) return pal::Fail(e);
    return TRUE;
}

// ---- queries on open files ----

namespace {

std::shared_ptr<FileObject> FileOf(HANDLE file) { return pal::ReferenceHandleAs<FileObject>(file); }

}  // namespace

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    auto obj = FileOf(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (::fstat(obj->fd, &st) != 0) return Fail(ErrorFromErrno(errno));
    size->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod) {
    auto obj = FileOf(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (obj->pathOnly || obj->isDirectory) return Fail(ERROR_INVALID_FUNCTION);
    off_t base = 0;
    if (moveMethod == FILE_CURRENT) {
        base = ::lseek(obj->fd, 0, SEEK_CUR);
    } else if (moveMethod == FILE_END) {
        struct stat st {};
        ::fstat(obj->fd, &st);
        base = st.st_size;
    } else if (moveMethod != FILE_BEGIN) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    long long target = static_cast<long long>(base) + distance.QuadPart;
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    if (::lseek(obj->fd, static_cast<off_t>(target), SEEK_SET) < 0) return Fail(ErrorFromErrno(errno));
    if (newPosition) newPosition->QuadPart = target;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod) {
    LARGE_INTEGER d{};
    if (distanceHigh)
        d.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                           static_cast<DWORD>(distance));
    else
        d.QuadPart = distance;
    LARGE_INTEGER pos{};
    if (!SetFilePointerEx(file, d, &pos, moveMethod)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<ULONGLONG>(pos.QuadPart) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(pos.QuadPart & 0xFFFFFFFF);
}

BOOL SetEndOfFile(HANDLE file) {
    auto obj = FileOf(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (obj->pathOnly || obj->isDirectory || !obj->types.write) return Fail(ERROR_ACCESS_DENIED);
    off_t pos = ::lseek(obj->fd, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(obj->fd, pos) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    auto obj = FileOf(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!information) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (::fstat(obj->fd, &st) != 0) return Fail(ErrorFromErrno(errno));
    *information = BY_HANDLE_FILE_INFORMATION{};
    information->dwFileAttributes = AttributesOf(obj->hostPath, st);
    FillTimes(obj->hostPath, st, information->ftCreationTime, information->ftLastAccessTime,
              information->ftLastWriteTime);
    information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    information->nFileIndexHigh = static_cast<DWORD>(static_cast<ULONGLONG>(st.st_ino) >> 32);
    information->nFileIndexLow = static_cast<DWORD>(st.st_ino & 0xFFFFFFFF);
    return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID information,
                                  DWORD bufferSize) {
    auto obj = FileOf(file);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!information || infoClass != FileRemoteProtocolInfo) return Fail(ERROR_INVALID_PARAMETER);
    if (bufferSize < sizeof(FILE_REMOTE_PROTOCOL_INFO)) return Fail(ERROR_BAD_LENGTH);
    ParsedPath parsed;
    ParseOptions options;
    options.validateNames = false;
    options.maxLength = 32767;
    if (ParseWindowsPath(obj->windowsPath, parsed, options) != ERROR_SUCCESS || parsed.kind != RootKind::Unc)
        return Fail(ERROR_INVALID_PARAMETER);
    pal::files::ShareProtocol protocol;
    if (DWORD e = pal::files::GetShareProtocol(parsed.server, parsed.share, protocol)) return Fail(e);
    auto* info = static_cast<FILE_REMOTE_PROTOCOL_INFO*>(information);
    *info = FILE_REMOTE_PROTOCOL_INFO{};
    info->StructureVersion = 2;
    info->StructureSize = sizeof(FILE_REMOTE_PROTOCOL_INFO);
    info->Protocol = protocol.provider;
    info->ProtocolMajorVersion = protocol.major;
    info->ProtocolMinorVersion = protocol.minor;
    info->ProtocolRevision = protocol.revision;
    return TRUE;
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR filePath, DWORD size, DWORD flags) {
    auto obj = FileOf(file);
    if (!obj) {
        pal::Fail(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (flags != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string real;
    if (DWORD e = RealWindowsPath(*obj, real)) {
        Fail(e);
        return 0;
    }
    const std::u16string out = real.starts_with(u"\\\\") ? u"\\\\?\\UNC\\" + real.substr(2) : u"\\\\?\\" + real;
    if (!filePath || size < out.size() + 1) return static_cast<DWORD>(out.size() + 1);
    std::copy(out.begin(), out.end(), filePath);
    filePath[out.size()] = 0;
    return static_cast<DWORD>(out.size());
}
