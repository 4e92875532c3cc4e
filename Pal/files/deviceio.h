#pragma once
// Control codes sent to an open file or device (DeviceIoControl). Each code
// is answered by the facility that knows its object; a code nobody answers
// fails with ERROR_INVALID_FUNCTION. Requests complete before the call
// returns; an OVERLAPPED record is not used. The file-system codes and their
// records are in Pal/files/fsctl.h (<winioctl.h>).
//
// A volume is opened as a device by its name without the final backslash,
// "\\?\Volume{guid}" (or "\\.\Volume{guid}"), for a volume of the host's
// volume table (Pal/volumetable/volumetable.h); its handle answers
// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS with the table's disks of the volume,
// one extent per disk number in the table's order, repeats kept (the offsets
// and lengths, which the table does not hold, are 0). A GUID that no volume of
// the table has gives ERROR_FILE_NOT_FOUND. The table's failures "open" (the
// open) and "extents" (the control) make those calls fail with their codes.
//
// DeviceIoControl: ERROR_INVALID_HANDLE for a handle that is not open,
// ERROR_INVALID_FUNCTION for a code the handle does not answer, and for the
// volume extents ERROR_INSUFFICIENT_BUFFER for an output smaller than
// VOLUME_DISK_EXTENTS, ERROR_MORE_DATA (NumberOfDiskExtents written, the
// bytes returned sizeof(VOLUME_DISK_EXTENTS)) for one too small for every
// extent. Success leaves the last error alone.
#include "Pal/base/ioobject.h"
#include "Pal/base/wintypes.h"

constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;

struct DISK_EXTENT {
    DWORD DiskNumber;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER ExtentLength;
};
using PDISK_EXTENT = DISK_EXTENT*;

struct VOLUME_DISK_EXTENTS {
    DWORD NumberOfDiskExtents;
    DISK_EXTENT Extents[1];
};
using PVOLUME_DISK_EXTENTS = VOLUME_DISK_EXTENTS*;

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
