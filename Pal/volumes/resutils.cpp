#include "Pal/volumes/resutils.h"

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/fileapi.h"
#include "Pal/loader/loader.h"

BOOL ClusterIsPathOnSharedVolume(LPCWSTR) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
}

BOOL ClusterGetVolumePathName(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength) {
    return GetVolumePathNameW(fileName, volumePathName, bufferLength);
}

BOOL ClusterGetVolumeNameForVolumeMountPoint(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD) {
    if (!volumeMountPoint || !volumeName) return pal::Fail(ERROR_INVALID_PARAMETER);
    return pal::Fail(ERROR_NOT_FOUND);
}

namespace {
pal::ExportRegistrar r1("resutils.dll", "ClusterIsPathOnSharedVolume", &ClusterIsPathOnSharedVolume);
pal::ExportRegistrar r2("resutils.dll", "ClusterGetVolumePathName", &ClusterGetVolumePathName);
pal::ExportRegistrar r3("resutils.dll", "ClusterGetVolumeNameForVolumeMountPoint",
                        &ClusterGetVolumeNameForVolumeMountPoint);
}  // namespace
