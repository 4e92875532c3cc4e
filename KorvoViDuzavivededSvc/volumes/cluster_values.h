#pragma once
// The cluster database values of a "Physical Disk" resource that tell its
// volumes, read from the bytes that ClusterRegQueryValue returned (`bytes` of
// them; nothing past them is read):
//
//   "SharedVolumeStates"  UTF-16LE text up to the first NUL; the disk is a
//                         cluster-shared volume unless the text is "0"
//   "VolumeNames"         a multi-string, one non-empty string per shared
//                         volume, its tokens separated by single spaces
//   "DiskVolumeInfo"      u32 count at offset 0, entry i's volume GUID at
//                         32 + 40 * i (Windows' GUID layout)
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace win::cluster_volume {

// The UTF-16LE text of the bytes up to the first NUL character or their end.
std::u16string TextOfValue(const std::uint8_t* data, std::size_t bytes);

// "SharedVolumeStates": whether the disk is a cluster-shared volume.
bool IsSharedVolumeState(const std::uint8_t* data, std::size_t bytes);

// "VolumeNames": its non-empty strings, walked up to the end of the bytes (a
// last string without its NUL included).
std::vector<std::u16string> SplitVolumeNames(const std::uint8_t* data, std::size_t bytes);

// A string of "VolumeNames" split at every space: two spaces in a row give an
// empty token between them, a space at the very end no token after it.
std::vector<std::u16string> SplitTokens(const std::u16string& text);

// The paths of a cluster-shared volume that one string of "VolumeNames" names.
struct shared_volume_paths {
    std::u16string device_path;  // empty when the tokens do not tell it
    std::u16string mount_point;  // "C:\ClusterStorage\<folder>\"
};

// Windows other than 6.1: the last token is the volume GUID without braces,
// the fourth to the last but one are the folder. Fewer than five tokens throw
// exc::runtime_exc_t "Failed to parse cluster resource registry value
// <VolumeNames>: Unexpected format".
shared_volume_paths SharedVolumeByGuid(const std::vector<std::u16string>& tokens);

// Windows 6.1: the third to the last token are the folder; the device path is
// left to the cluster's resource utilities. Fewer than three tokens throw as
// above.
shared_volume_paths SharedVolumeByMountPoint(const std::vector<std::u16string>& tokens);

// "DiskVolumeInfo": the GUIDs of the entries whose 16 bytes lie within the
// returned bytes, in entry order (a count that the bytes hold only in part
// reads its missing bytes as 0).
std::vector<GUID> DiskVolumeGuids(const std::uint8_t* data, std::size_t bytes);

}  // namespace win::cluster_volume
