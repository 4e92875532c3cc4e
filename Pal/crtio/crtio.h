#pragma once
// The C run-time's low-level file opening by Windows path (io.h, share.h,
// sys/stat.h of the Windows CRT). The descriptor it returns is an ordinary
// descriptor of this process, usable by libraries that take one (zlib's gzdopen).
// Sharing modes are accepted but not enforced against other opens.
#include "Pal/base/wintypes.h"

using errno_t = int;

constexpr int _O_RDONLY = 0x0000;
constexpr int _O_WRONLY = 0x0001;
constexpr int _O_RDWR = 0x0002;
constexpr int _O_APPEND = 0x0008;
constexpr int _O_CREAT = 0x0100;
constexpr int _O_TRUNC = 0x0200;
constexpr int _O_EXCL = 0x0400;
constexpr int _O_TEXT = 0x4000;
constexpr int _O_BINARY = 0x8000;

constexpr int _SH_DENYRW = 0x10;
constexpr int _SH_DENYWR = 0x20;
constexpr int _SH_DENYRD = 0x30;
constexpr int _SH_DENYNO = 0x40;

constexpr int _S_IREAD = 0x0100;
constexpr int _S_IWRITE = 0x0080;

// Opens `fileName` (a Windows path) with the CRT flags; 0 and the descriptor
// in *fileHandle, or an errno value (ENOENT, EACCES, EEXIST, EINVAL ...) with *fileHandle = -1.
errno_t _wsopen_s(int* fileHandle, LPCWSTR fileName, int openFlag, int shareFlag, int permissionMode);
int _close(int fileHandle);
