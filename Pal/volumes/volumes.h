#pragma once
// The volumes of the host: each drive is one volume, known by its unique name
// "\\?\Volume{GUID}\". The names come from the host's volume table
// (HostRoot()/volumes.txt, one "<letter>|{guid}" line per drive, blank lines
// and lines starting with '#' ignored); a drive without a line has a name
// made from its letter. A drive exists as the file functions say.
#include <optional>
#include <string>
#include <string_view>

#include "Pal/base/wintypes.h"

// The unique name of the volume mounted at a mount point: a drive root
// ("X:\", also "\\?\X:\") or a unique name itself, each with its trailing
// backslash. ERROR_INVALID_PARAMETER for a text without that backslash or of
// another kind (a share), ERROR_FILE_NOT_FOUND for a drive that does not exist
// or a unique name of no drive, ERROR_NOT_A_REPARSE_POINT for a folder that is
// no mount point, ERROR_FILENAME_EXCED_RANGE for a buffer too small.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD bufferLength);

namespace pal::volumes {

// The unique name of drive `letter` ("\\?\Volume{...}\"), whether or not the drive exists.
std::u16string UniqueNameOfDrive(char16_t letter);
// Sets the name of a drive in the host's table (a GUID text in braces).
void SetDriveVolumeGuid(char16_t letter, const std::u16string& guid);

// The text of a volume table read: the GUID text of a drive's first line (in
// lower case, trailing blanks and carriage return dropped, bytes that are no
// UTF-8 replaced), or none when the drive has no line.
std::optional<std::u16string> GuidInTable(std::string_view table, char16_t letter);
// The table with every line of the drive replaced by one of the GUID given at
// its end.
std::string TableWithDrive(std::string_view table, char16_t letter, const std::u16string& guid);

}  // namespace pal::volumes
