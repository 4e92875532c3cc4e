#pragma once
// The volumes of the host, as the volume table of the host root describes
// them (Pal/volumetable/volumetable.h), in the table's order; after them each
// drive that exists and that no volume of the table is mounted at is a volume
// of its own (NTFS, fixed, with a GUID made from its letter). A volume's name
// is "\\?\Volume{guid}\" with the GUID in lower case; its mount paths are the
// table's that are there (a drive that exists, a mount folder that exists).
//
// A volume is known by its name, by one of its mount paths ("X:\",
// "X:\folder\", also after "\\?\") or by its device,
// "\\?\GLOBALROOT\Device\HarddiskVolumeN\"; each form ends in a backslash.
#include <string>
#include <string_view>

#include "Pal/base/wintypes.h"

using LPWCH = WCHAR*;
using PULARGE_INTEGER = ULARGE_INTEGER*;

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x00000008;

// The name of the volume at a mount point, in any of the forms above.
// ERROR_INVALID_PARAMETER for a text without the final backslash or of another
// kind (a share), ERROR_FILE_NOT_FOUND for a drive that does not exist or a
// name or device of no volume, ERROR_NOT_A_REPARSE_POINT for a folder that is
// no mount point, ERROR_FILENAME_EXCED_RANGE for a buffer too small.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD bufferLength);

// The search over the host's volumes, taken when it starts: the first name and
// a handle for FindNextVolumeW. ERROR_NO_MORE_FILES at the end (and from
// FindFirstVolumeW on a host without volumes), ERROR_FILENAME_EXCED_RANGE for
// a buffer too small (the search stays where it was).
HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD bufferLength);
BOOL FindNextVolumeW(HANDLE findVolume, LPWSTR volumeName, DWORD bufferLength);
BOOL FindVolumeClose(HANDLE findVolume);

// The mount paths of a volume named "\\?\Volume{guid}\", each with its final
// backslash, as a list of NUL-ended texts ended by one more NUL (the table's
// order; a volume without mount path gives the final NUL alone).
// `returnLength` gets the characters written, or with ERROR_MORE_DATA the
// characters needed. ERROR_INVALID_NAME for a text of another form (the final
// backslash missing), ERROR_FILE_NOT_FOUND for a name of no volume.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWCH volumePathNames, DWORD bufferLength,
                                      PDWORD returnLength);

// The label (empty), serial number, longest name, flags and file system of
// the volume at a mount point (the root of the current directory for null).
// ERROR_NOT_READY without media, ERROR_UNRECOGNIZED_VOLUME without a file
// system, ERROR_BAD_LENGTH for a buffer too small; the mount point's errors as
// GetVolumeNameForVolumeMountPointW gives them.
BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize);

// The bytes of the volume that holds a folder (a volume name or device too;
// the current directory for null), from the file system of the folder, or of
// the volume's first mount path (of the host root for a volume without one):
// available to the caller (f_bavail), in all (f_blocks) and free (f_bfree),
// each times f_frsize. ERROR_NOT_READY without media, ERROR_PATH_NOT_FOUND for
// a folder that is not there.
BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes);

// The table's drive type (DRIVE_UNKNOWN .. DRIVE_RAMDISK) of the volume at a
// mount point (the root of the current directory for null); DRIVE_NO_ROOT_DIR
// for a text that names no volume. The last error is left alone.
UINT GetDriveTypeW(LPCWSTR rootPathName);

// The drives that exist, bit 0 for A: and so on; 0 with the error on failure.
DWORD GetLogicalDrives();

namespace pal::volumes {

// The name of drive `letter`'s volume ("\\?\Volume{...}\"), whether or not the drive exists.
std::u16string UniqueNameOfDrive(char16_t letter);

// Cluster-shared volumes are the volumes of the table whose file system is
// "CSVFS", reached through their mount folders (C:\ClusterStorage\...).
// The mount path of the one that holds a path (in the table's spelling), or
// the empty text when the path lies on no cluster-shared volume.
std::u16string SharedVolumeMountOf(std::u16string_view path);
// The name of the cluster-shared volume mounted at a mount point: 0 and the
// name, ERROR_NOT_FOUND when none is mounted there, or the mount point's
// errors as GetVolumeNameForVolumeMountPointW gives them.
[[nodiscard]] DWORD SharedVolumeAt(std::u16string_view mountPoint, std::u16string& volumeName);

// ---- test seam ----

enum class VolumeCall {
    FindFirst,      // FindFirstVolumeW
    PathNames,      // GetVolumePathNamesForVolumeNameW
    Information,    // GetVolumeInformationW
    FreeSpace,      // GetDiskFreeSpaceExW
    LogicalDrives,  // GetLogicalDrives
    Media,          // the volume has no media: GetVolumeInformationW and GetDiskFreeSpaceExW fail
};

// The next `times` calls (-1: every one) on a volume whose name or argument
// contains `part` (without regard to case; empty: every volume) fail with
// `error`. A volume of the table fails its calls also by its "fail" field:
// "information", "freespace" and "pathnames" name the calls above.
void InjectFault(VolumeCall call, DWORD error, int times = -1, std::u16string part = {});
void ClearFaults();

}  // namespace pal::volumes
