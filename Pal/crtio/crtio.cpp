/*
 * Opens a file by its Windows path with the POSIX open: the path is mapped to a host path, the CRT
 * flags are translated one by one, and a failure is both returned and left in errno.
 */
#include "Pal/crtio/crtio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"

errno_t _wsopen_s(int* fileHandle, LPCWSTR fileName, int openFlag, int shareFlag, int permissionMode) {
    if (!fileHandle) return EINVAL;
    *fileHandle = -1;
    // The sharing modes are 0x10 to 0x40 in steps of 0x10; 0x15 is within the range but has low
    // bits set and is refused.
    if (!fileName || shareFlag < _SH_DENYRW || shareFlag > _SH_DENYNO || (shareFlag & 0xF) != 0) return errno = EINVAL;
    std::string path;
    if (DWORD e = pal::files::MapToHostPath(fileName, path))
        return errno = (e == ERROR_ACCESS_DENIED ? EACCES : ENOENT);

    int flags = O_CLOEXEC;
    // Both bits together make 3, which is no access mode and ends in the default case.
    switch (openFlag & (_O_WRONLY | _O_RDWR)) {
        case _O_RDONLY: flags |= O_RDONLY; break;
        case _O_WRONLY: flags |= O_WRONLY; break;
        case _O_RDWR: flags |= O_RDWR; break;
        default: return errno = EINVAL;
    }
    if (openFlag & _O_APPEND) flags |= O_APPEND;
    if (openFlag & _O_CREAT) flags |= O_CREAT;
    if (openFlag & _O_TRUNC) flags |= O_TRUNC;
    if (openFlag & _O_EXCL) flags |= O_EXCL;
    // A new file without _S_IWRITE is read-only, as the CRT makes it.
    const mode_t mode = (permissionMode & _S_IWRITE) ? 0666 : 0444;
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) {
        // POSIX reports a directory opened for writing as EISDIR, the CRT as EACCES.
        const int err = errno == EISDIR ? EACCES : errno;
        return errno = err;
    }
    *fileHandle = fd;
    return 0;
}

int _close(int fileHandle) {
    if (fileHandle < 0) {
        errno = EBADF;
        return -1;
    }
    return ::close(fileHandle) == 0 ? 0 : -1;
}
