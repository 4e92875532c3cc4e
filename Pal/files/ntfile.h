#pragma once
// The native file query of "ntdll.dll", which programs find by name
// (GetProcAddress of "ZwQueryInformationFile"); declared here for its types.
//
// Only FileNameInformation is answered: FILE_NAME_INFORMATION with the path
// of the object the handle is open on, every link on the way resolved, less
// its volume's mount point ("\VMs\disk.vhdx" for D:\VMs\disk.vhdx, "\a.vhdx"
// for C:\Mounts\Data\a.vhdx when a volume is mounted at C:\Mounts\Data\, "\"
// for a volume's root; "\server\share\..." on a share), "\" separators,
// without a NUL. STATUS_BUFFER_OVERFLOW when the name does not fit (the
// length and as much of the name as fits are written),
// STATUS_INFO_LENGTH_MISMATCH for a buffer smaller than the length field,
// STATUS_INVALID_INFO_CLASS for another class, STATUS_INVALID_HANDLE for a
// handle of no file, STATUS_OBJECT_PATH_NOT_FOUND for an object outside every
// drive and share of the host. The status block gets the status and the bytes
// written. The last error is left alone.
#include "Pal/base/wintypes.h"

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

enum FILE_INFORMATION_CLASS {
    FileNameInformation = 9,
};

struct FILE_NAME_INFORMATION {
    ULONG FileNameLength;  // bytes
    WCHAR FileName[1];
};

NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID fileInformation, ULONG length,
                                FILE_INFORMATION_CLASS fileInformationClass);
using PZW_QUERY_INFORMATION_FILE = NTSTATUS (*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

namespace pal::files::detail {
// Keeps the entries of "ntdll.dll" in every program that uses the file functions.
void LinkNtExports();
}  // namespace pal::files::detail
