#include "Pal/volumes/resutils.h"

#include <string>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/fileapi.h"
#include "Pal/loader/loader.h"
#include "Pal/volumes/volumes.h"

BOOL ClusterIsPathOnSharedVolume(LPCWSTR pathName) {
    if (!pathName) return pal::Fail(ERROR_INVALID_PARAMETER);
    const bool shared = !pal::volumes::SharedVolumeMountOf(pathName).empty();
    SetLastError(ERROR_SUCCESS);
    return shared ? TRUE : FALSE;
}

BOOL ClusterGetVolumePathName(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength) {
    // A shared volume's folder is a mount folder of the table, where the volume path stops.
    return GetVolumePathNameW(fileName, volumePathName, bufferLength);
}

BOOL ClusterGetVolumeNameForVolumeMountPoint(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD bufferLength) {
    if (!volumeMountPoint || !volumeName) return pal::Fail(ERROR_INVALID_PARAMETER);
    std::u16string name;
    if (DWORD e = pal::volumes::SharedVolumeAt(volumeMountPoint, name)) return pal::Fail(e);
    if (bufferLength < name.size() + 1) return pal::Fail(ERROR_FILENAME_EXCED_RANGE);
    name.copy(volumeName, name.size());
    volumeName[name.size()] = u'\0';
    return TRUE;
}

namespace {
pal::ExportRegistrar r1("resutils.dll", "ClusterIsPathOnSharedVolume", &ClusterIsPathOnSharedVolume);
pal::ExportRegistrar r2("resutils.dll", "ClusterGetVolumePathName", &ClusterGetVolumePathName);
pal::ExportRegistrar r3("resutils.dll", "ClusterGetVolumeNameForVolumeMountPoint",
                        &ClusterGetVolumeNameForVolumeMountPoint);
}  // namespace

void pal::volumes::detail::LinkResutils() {}
