#pragma once
// The cluster-shared-volume path functions of "resutils.dll". The host is no
// cluster node: no path lies on a shared volume, so ClusterIsPathOnSharedVolume
// answers FALSE, ClusterGetVolumePathName gives a path's ordinary mount point,
// and ClusterGetVolumeNameForVolumeMountPoint knows no shared volume
// (ERROR_NOT_FOUND). The functions are also entered under "resutils.dll" for
// callers that look them up by name.
#include "Pal/base/wintypes.h"

BOOL ClusterIsPathOnSharedVolume(LPCWSTR pathName);
BOOL ClusterGetVolumePathName(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength);
BOOL ClusterGetVolumeNameForVolumeMountPoint(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD bufferLength);

using PCLUSTER_GET_VOLUME_NAME_FOR_VOLUME_MOUNT_POINT = BOOL (*)(LPCWSTR volumeMountPoint, LPWSTR volumeName,
                                                                 DWORD bufferLength);
