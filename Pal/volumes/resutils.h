#pragma once
// The cluster-shared-volume path functions of "resutils.dll", answered from
// the cluster-shared volumes of the host's volume table (Pal/volumes/volumes.h):
// ClusterIsPathOnSharedVolume tells whether a path lies on one,
// ClusterGetVolumePathName gives a path's mount point (a shared volume's
// folder, or an ordinary volume's), ClusterGetVolumeNameForVolumeMountPoint
// the name of the shared volume at its folder (ERROR_NOT_FOUND at any other
// mount point). "resutils.dll" is no file of the host: the functions are
// entered under that name in the loader, which makes the module known and
// wins over a module file of that name.
#include "Pal/base/wintypes.h"

BOOL ClusterIsPathOnSharedVolume(LPCWSTR pathName);
BOOL ClusterGetVolumePathName(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength);
BOOL ClusterGetVolumeNameForVolumeMountPoint(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD bufferLength);

using PCLUSTER_GET_VOLUME_NAME_FOR_VOLUME_MOUNT_POINT = BOOL (*)(LPCWSTR volumeMountPoint, LPWSTR volumeName,
                                                                 DWORD bufferLength);

namespace pal::volumes::detail {
// Keeps the entries of "resutils.dll" in every program that uses the volume functions.
void LinkResutils();
}  // namespace pal::volumes::detail
