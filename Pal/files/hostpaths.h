#pragma once
// Where Windows paths live on the host, for the platform layer and for tests.
//
// Mapping rules (applied by every file function of the platform layer, and
// nowhere above it):
// - "X:\rest" maps to HostRoot()/X/rest (X upper-cased). Drive C always
//   exists and is given the folders of a Windows system on first use
//   (Windows\System32, Windows\Temp, ProgramData, Program Files ...); any other
//   drive exists when its folder HostRoot()/X exists (it may be a link to a
//   folder on another file system). Drive C also gets
//   Windows\System32\wbem\wmiutils.dll and Windows\System32\mountvol.exe on
//   first use, links to the simulated host's WMI utility module and mountvol
//   program (removing one makes it absent).
// - "\\server\share\rest" maps to the share table HostRoot()/unc/server/share/rest.
//   A missing server folder gives ERROR_BAD_NETPATH, a missing share folder
//   ERROR_BAD_NET_NAME. On the local names "localhost" and "127.0.0.1" the
//   administrative shares "X$" are the drives and "ADMIN$" is C:\Windows.
//   Before any access to a share the share access hook runs (see below).
// - Paths without "\\?\" are normalised as Win32 does: '/' is a separator,
//   doubled separators collapse, "." and ".." are resolved (never above the
//   root), a single trailing dot of a component and trailing dots and blanks of
//   the last component are removed, and relative paths start from the current
//   directory. Such a path must stay shorter than MAX_PATH
//   (ERROR_FILENAME_EXCED_RANGE otherwise).
// - "\\?\X:\..." and "\\?\UNC\server\share\..." are taken verbatim: no
//   normalisation, no length limit below 32767; "." and ".." components, empty
//   components and '/' are invalid names there. "\\.\X:\..." is normalised.
// - Names with characters that Windows forbids (control characters, < > : " | ? *)
//   give ERROR_INVALID_NAME; a component longer than 255 gives ERROR_FILENAME_EXCED_RANGE.
// - Each component is looked up by its exact name first; when that does not
//   exist, by a case-insensitive match among the folder's entries (Windows
//   case folding of Latin, Greek and Cyrillic letters). New names keep the
//   spelling they are given.
// - A missing folder on the way gives ERROR_PATH_NOT_FOUND, a missing last
//   component ERROR_FILE_NOT_FOUND.
// Links: a Linux symbolic link is a Windows link (reparse point, tag
// IO_REPARSE_TAG_SYMLINK, with FILE_ATTRIBUTE_DIRECTORY when it leads to a
// folder). Opening follows it unless FILE_FLAG_OPEN_REPARSE_POINT is given;
// attribute queries and searches report the link itself; RemoveDirectoryW and
// DeleteFileW remove the link, never its target.
// Attributes: FILE_ATTRIBUTE_READONLY of a file is the absence of the owner's
// write permission; the other settable attributes are kept in the extended
// attribute "user.korvo.attributes". DeleteFileW, MoveFileExW onto, and
// write opens of a read-only file fail with ERROR_ACCESS_DENIED.
#include <functional>
#include <string>
#include <string_view>

#include "Pal/base/wintypes.h"

namespace pal::files {

// The Linux path of a Windows path: the existing object (found without regard
// to case) or the place where it would be created. 0, or the Win32 error when
// the path is invalid or a folder on the way is missing.
[[nodiscard]] DWORD MapToHostPath(std::u16string_view windowsPath, std::string& linuxPath);

// The Windows path of a Linux path under a drive or share folder of the host
// root ("C:\..." or "\\server\share\..."), or an empty text.
std::u16string WindowsPathOfHostPath(const std::string& linuxPath);

// The path a program at a Linux path shows to Windows callers: its Windows path
// when it lies under a drive or share folder, else the Linux path itself.
// ERROR_NO_UNICODE_TRANSLATION when that path is no UTF-8 (a replaced path
// would name another file).
DWORD ShownPathOfHostPath(const std::string& linuxPath, std::u16string& shown);

// The share table folder: HostRoot()/unc.
std::string ShareTableDir();

// Called before any access below \\server\share with the server and share
// names as written; returns 0 to allow it or the Win32 error of the access
// (ERROR_ACCESS_DENIED, ERROR_LOGON_FAILURE ...). Share credentials plug in
// here. An empty function allows every access (the default).
using ShareAccessHook = std::function<DWORD(std::u16string_view server, std::u16string_view share)>;
void SetShareAccessHook(ShareAccessHook hook);

// The protocol a share of the share table answers with: by default SMB
// (WNNC_NET_SMB) dialect 3.1.1. Kept with the share's folder, so every process
// of the host sees it.
struct ShareProtocol {
    DWORD provider = 0x00020000;  // WNNC_NET_SMB
    WORD major = 3;
    WORD minor = 1;
    WORD revision = 1;
};
// 0, or the error of a share that is not in the table.
[[nodiscard]] DWORD SetShareProtocol(std::u16string_view server, std::u16string_view share,
                                     const ShareProtocol& protocol);
[[nodiscard]] DWORD GetShareProtocol(std::u16string_view server, std::u16string_view share, ShareProtocol& protocol);

// ---- drives and volumes ----

// Whether drive `letter` exists: its folder is there under the host root
// (drive C always is).
bool DriveExists(char16_t letter);
// The drives that exist: bit n for drive 'A' + n.
DWORD HostDrives();
// Whether a mount path of the host's volume table ("X:\" or "X:\folder\...\")
// is there: its drive exists and, for a mount folder, the folder does.
bool MountPathExists(std::u16string_view mountPath);
// The mount point of the volume that holds a path, as GetVolumePathNameW
// answers: the longest mount folder of the volume table that holds the path
// and is there ("C:\Mounts\Data\" for "C:\Mounts\Data\a.vhdx"), else the root
// of its drive ("D:\", "\\?\D:\" for a verbatim path) or of its share
// ("\\server\share\"). The path's own spelling is kept. 0, or the error of a
// path that is no file path.
[[nodiscard]] DWORD VolumePathOf(std::u16string_view path, std::u16string& volumePath);

// Upper-case folding of one UTF-16 unit as Windows compares names.
char16_t FoldCase(char16_t c);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

// ---- test seams ----

// File operations that a test can make fail.
enum class FileOp {
    Open,             // CreateFileW
    Find,             // FindFirstFileW
    FindNext,         // FindNextFileW
    GetAttributes,    // GetFileAttributesW, GetFileAttributesExW
    SetAttributes,    // SetFileAttributesW
    CreateDirectory,  // CreateDirectoryW
    RemoveDirectory,  // RemoveDirectoryW
    Delete,           // DeleteFileW
    Move,             // MoveFileExW
    Copy,             // CopyFileW, CopyFileExW
    CrossDevice,      // MoveFileExW finds source and target on different file systems
    Read,             // ReadFile on a file
    Write,            // WriteFile on a file
};

// The next `times` calls of `op` (every call for -1) whose normalised Windows
// path contains `pathPart` (without regard to case; an empty text matches all)
// fail with `error`. For CrossDevice the error is ignored: the rename takes the
// path of a move between two file systems.
void InjectFault(FileOp op, std::u16string pathPart, DWORD error, int times = -1);
void ClearFaults();

}  // namespace pal::files
