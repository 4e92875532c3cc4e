// Error codes, attributes, share modes and injected faults of the file functions.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <vector>

#include "Pal/base/faults.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/internal.h"

namespace pal::files::detail {

DWORD ErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EBUSY:
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return ERROR_DISK_FULL;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EIO: return ERROR_IO_DEVICE;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_GEN_FAILURE;
    }
}

// ---- attributes ----

namespace {

constexpr const char* kAttrName = "user.korvo.attributes";

// The stored attribute bits, or `fallback` when none are stored.
DWORD StoredAttributes(const std::string& path, DWORD fallback) {
    char buf[16] = {};
    ssize_t n = ::lgetxattr(path.c_str(), kAttrName, buf, sizeof(buf) - 1);
    if (n <= 0) return fallback;
    return static_cast<DWORD>(std::strtoul(buf, nullptr, 16));
}

}  // namespace

DWORD AttributesOf(const std::string& path, const struct stat& lst, DWORD* reparseTag) {
    DWORD attrs = 0;
    if (reparseTag) *reparseTag = 0;
    if (S_ISLNK(lst.st_mode)) {
        attrs = FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
        if (reparseTag) *reparseTag = IO_REPARSE_TAG_SYMLINK;
        return attrs;
    }
    if (S_ISDIR(lst.st_mode)) {
        attrs = FILE_ATTRIBUTE_DIRECTORY | (StoredAttributes(path, 0) & kSettableAttributes);
        return attrs;
    }
    attrs = StoredAttributes(path, FILE_ATTRIBUTE_ARCHIVE) & kSettableAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (!(lst.st_mode & S_IWUSR)) attrs |= FILE_ATTRIBUTE_READONLY;
    return attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
}

bool IsReadOnly(const std::string& path, const struct stat& lst) {
    if (S_ISLNK(lst.st_mode)) return false;
    return (AttributesOf(path, lst) & FILE_ATTRIBUTE_READONLY) != 0;
}

bool StoreAttributes(const std::string& path, const struct stat& lst, DWORD attributes) {
    attributes &= kSettableAttributes;
    if (S_ISLNK(lst.st_mode)) {
        if (attributes == 0) return true;
        errno = ENOTSUP;
        return false;
    }
    DWORD stored = attributes;
    DWORD fallback = 0;
    if (!S_ISDIR(lst.st_mode)) {
        mode_t mode = lst.st_mode & 07777;
        mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
        if (wanted != mode && ::chmod(path.c_str(), wanted) != 0) return false;
        stored &= ~FILE_ATTRIBUTE_READONLY;
        fallback = FILE_ATTRIBUTE_ARCHIVE;
    }
    if (stored == fallback) {
        if (::lremovexattr(path.c_str(), kAttrName) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
        return true;
    }
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08x", static_cast<unsigned>(stored));
    return ::lsetxattr(path.c_str(), kAttrName, buf, 8, 0) == 0;
}

FILETIME ToFileTime(const struct timespec& ts) {
    constexpr long long kEpochDelta = 116444736000000000LL;  // 1601-01-01 to 1970-01-01 in 100 ns
    long long ticks = static_cast<long long>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 + kEpochDelta;
    if (ticks < 0) ticks = 0;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
    return ft;
}

void FillTimes(const std::string& path, const struct stat& st, FILETIME& creation, FILETIME& access, FILETIME& write) {
    write = ToFileTime(st.st_mtim);
    access = ToFileTime(st.st_atim);
    creation = write;
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec ts {};
        ts.tv_sec = sx.stx_btime.tv_sec;
        ts.tv_nsec = sx.stx_btime.tv_nsec;
        creation = ToFileTime(ts);
    }
}

// ---- share modes ----
//
// Each open with read, write or delete access holds shared open-file-description
// locks on bytes far beyond any data: one byte per access type it has, and one
// per access type it does not share. A new open conflicts when a byte of the
// other kind is held by another open. Checking and taking the locks happens
// under an exclusive flock of the object, so two opens never pass each other.

namespace {

constexpr off_t kShareBase = 0x7FFFFFFF00000000LL;
enum Slot { kAccRead, kAccWrite, kAccDelete, kDenyRead, kDenyWrite, kDenyDelete };

bool Held(int fd, int slot) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareBase + slot;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

bool Take(int fd, int slot) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareBase + slot;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool LockGate(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    return true;
}

}  // namespace

AccessTypes AccessTypesOf(DWORD desiredAccess) {
    AccessTypes t;
    bool all = (desiredAccess & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0;
    t.read = all || (desiredAccess & (GENERIC_READ | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE));
    t.write = all || (desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA));
    t.del = all || (desiredAccess & DELETE);
    return t;
}

DWORD AcquireShareAccess(int fd, const AccessTypes& access, DWORD shareMode) {
    if (!access.Any()) return ERROR_SUCCESS;
    if (!LockGate(fd)) return ERROR_SUCCESS;  // an object that cannot be locked is not shared-checked
    bool conflict = (access.read && Held(fd, kDenyRead)) || (access.write && Held(fd, kDenyWrite)) ||
                    (access.del && Held(fd, kDenyDelete)) || (!(shareMode & FILE_SHARE_READ) && Held(fd, kAccRead)) ||
                    (!(shareMode & FILE_SHARE_WRITE) && Held(fd, kAccWrite)) ||
                    (!(shareMode & FILE_SHARE_DELETE) && Held(fd, kAccDelete));
    if (!conflict) {
        if (access.read) Take(fd, kAccRead);
        if (access.write) Take(fd, kAccWrite);
        if (access.del) Take(fd, kAccDelete);
        if (!(shareMode & FILE_SHARE_READ)) Take(fd, kDenyRead);
        if (!(shareMode & FILE_SHARE_WRITE)) Take(fd, kDenyWrite);
        if (!(shareMode & FILE_SHARE_DELETE)) Take(fd, kDenyDelete);
    }
    ::flock(fd, LOCK_UN);
    return conflict ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
}

ShareGate::ShareGate(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && !LockGate(fd_)) {
        ::close(fd_);
        fd_ = -1;
    }
}

ShareGate::~ShareGate() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

bool ShareGate::DeleteBlocked() const { return fd_ >= 0 && Held(fd_, kDenyDelete); }

bool ShareGate::AnyOpen() const {
    if (fd_ < 0) return false;
    for (int s = kAccRead; s <= kDenyDelete; ++s)
        if (Held(fd_, s)) return true;
    return false;
}

// ---- injected faults ----

namespace {

FaultTable<FileOp> g_faults;

bool ContainsNoCase(std::u16string_view hay, std::u16string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (EqualNoCase(hay.substr(i, needle.size()), needle)) return true;
    return false;
}

}  // namespace

DWORD TakeFault(FileOp op, std::u16string_view windowsPath) {
    const auto error = g_faults.Take(
        op, [windowsPath](const std::u16string& part) { return ContainsNoCase(windowsPath, part); });
    if (!error) return ERROR_SUCCESS;
    return op == FileOp::CrossDevice ? ERROR_NOT_SAME_DEVICE : *error;
}

}  // namespace pal::files::detail

namespace pal::files {

void InjectFault(FileOp op, std::u16string pathPart, DWORD error, int times) {
    detail::g_faults.Inject(op, error, times, std::move(pathPart));
}

void ClearFaults() { detail::g_faults.Clear(); }

}  // namespace pal::files
