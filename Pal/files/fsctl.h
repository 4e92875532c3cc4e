#pragma once
// File-system control codes of DeviceIoControl and the data they carry.
//
// FSCTL_GET_REPARSE_POINT, on a handle opened with FILE_FLAG_OPEN_REPARSE_POINT:
// the reparse data of a link (IO_REPARSE_TAG_SYMLINK, made from the Linux
// link: "\??\X:\..." for a link into a drive of the host, its text with the
// SYMLINK_FLAG_RELATIVE flag for a relative link that stays on its drive) or
// of a mount folder of the volume table (IO_REPARSE_TAG_MOUNT_POINT,
// "\??\Volume{guid}\"), in the documented layout:
//   0 tag (u32), 4 data length after this 8-byte header (u16), 6 reserved (u16),
//   8 substitute name offset, 10 its length, 12 print name offset, 14 its length
//   (u16 each, bytes, counted from the path buffer), then for a link the flags
//   (u32 at 16) and the path buffer at 20; for a mount point the path buffer at 16.
// A link's buffer holds the print name first and the substitute name after it,
// neither ended by a NUL; a mount point's the substitute name, then the print
// name (empty), each ended by a NUL. ERROR_MORE_DATA when the output buffer is
// smaller than the data (nothing is written), ERROR_NOT_A_REPARSE_POINT for
// any other object, ERROR_INVALID_REPARSE_DATA for a link whose target lies
// outside every drive of the host.
//
// FSCTL_IS_CSV_FILE, on a handle of a file or folder on a cluster-shared
// volume of the volume table: CSV_NAMESPACE_INFO with the disk number this
// node reaches the volume by (its "csvdevice" field; CSV_INVALID_DEVICE_NUMBER
// without a local device). ERROR_INVALID_FUNCTION for an object on any other
// volume, ERROR_INSUFFICIENT_BUFFER for an output smaller than the structure.
#include <cstdint>

#include "Pal/base/wintypes.h"

constexpr DWORD FSCTL_GET_REPARSE_POINT = 0x000900A8;
constexpr DWORD FSCTL_IS_CSV_FILE = 0x00090248;

// The largest reparse data the file system keeps, header included.
constexpr DWORD MAXIMUM_REPARSE_DATA_BUFFER_SIZE = 16 * 1024;
constexpr ULONG SYMLINK_FLAG_RELATIVE = 0x00000001;

constexpr DWORD CSV_INVALID_DEVICE_NUMBER = 0xFFFFFFFF;

struct CSV_NAMESPACE_INFO {
    DWORD Version;
    DWORD DeviceNumber;
    LARGE_INTEGER StartingOffset;
    DWORD SectorSize;
};
constexpr DWORD CSV_NAMESPACE_INFO_V1 = sizeof(CSV_NAMESPACE_INFO);
static_assert(sizeof(CSV_NAMESPACE_INFO) == 24);
