#pragma once
// The volumes that Windows knows on the host, each described once: its
// device path, mount point, file system, drive type, size, free space and
// whether it is the system partition. The procedures of the local volume
// manager and the disk latency collector (quiet) read them.
//
//   const auto volumes = win::local_volume::Enumerate(false);
//   for (const auto& v : *volumes) use(v->device_path, v->mount_point);
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace win::local_volume {

// One volume, never changed once made.
struct info {
    std::u16string device_path;    // "\\?\Volume{...}\", as the volume search gives it, with its final "\"
    std::u16string mount_point;    // win::volume::GetMountPoint, device_path when there is none
    std::u16string file_system;    // empty when Windows cannot tell
    std::u16string drive_type;     // "DRIVE_FIXED", "DRIVE_CDROM" ... (DriveTypeText)
    std::uint64_t size = 0;        // 0 when Windows cannot tell
    std::uint64_t free_space = 0;  // for the calling account; 0 when Windows cannot tell
    bool is_boot_volume = false;   // the volume is the system partition
};
using info_ptr = boost::shared_ptr<const info>;
using info_list = std::vector<info_ptr>;
using info_list_ptr = boost::shared_ptr<info_list>;

// Every volume in the order of the volume search; an empty list (with the
// warning "Failed to enumerate local volumes (win errcode: <8 hex digits>)"
// on "cli" unless `quiet`) when the search cannot start. The warnings of the
// volume routines are written unless `quiet` too.
info_list_ptr Enumerate(bool quiet);

// The first volume of Enumerate(false) whose device_path is exactly the text
// (case and final "\" included), or null.
info_ptr FindByDevicePath(const std::u16string& devicePath);

// A new record of one volume; `systemPartition` is the system partition's
// volume name (GetSystemPartitionVolume).
info_ptr GetVolumeInfo(const std::u16string& volumeName, const std::u16string& systemPartition, bool quiet);

// The volume name of the system partition (HKLM "SYSTEM\Setup"
// "SystemPartition", a device below "\\?\GLOBALROOT"), or the empty text when
// it is not set or names no volume.
std::u16string GetSystemPartitionVolume();

// "DRIVE_NO_ROOT_DIR", "DRIVE_REMOVABLE", "DRIVE_FIXED", "DRIVE_REMOTE",
// "DRIVE_CDROM" and "DRIVE_RAMDISK" for GetDriveTypeW's 1 to 6,
// "DRIVE_UNKNOWN" for any other answer.
std::u16string DriveTypeText(std::uint32_t driveType);

}  // namespace win::local_volume
