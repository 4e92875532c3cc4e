#include "KorvoViDuzavivededSvc/volumes/local_volume.h"

#include <windows.h>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/scoped_resource.h"
#include "Basekit/win/registry/reg_key.h"
#include "KorvoViDuzavivededSvc/volumes/volume_routines.h"

namespace win::local_volume {
namespace {

// The buffers of volume names.
constexpr DWORD kVolumeNameLength = 528;
constexpr DWORD kFileSystemNameLength = 64;

}  // namespace

std::u16string DriveTypeText(std::uint32_t driveType) {
    switch (driveType) {
        case DRIVE_NO_ROOT_DIR: return u"DRIVE_NO_ROOT_DIR";
        case DRIVE_REMOVABLE: return u"DRIVE_REMOVABLE";
        case DRIVE_FIXED: return u"DRIVE_FIXED";
        case DRIVE_REMOTE: return u"DRIVE_REMOTE";
        case DRIVE_CDROM: return u"DRIVE_CDROM";
        case DRIVE_RAMDISK: return u"DRIVE_RAMDISK";
        default: return u"DRIVE_UNKNOWN";
    }
}

std::u16string GetSystemPartitionVolume() {
    const auto key = win::win_reg_key_t::try_open_hklm_read64(u"SYSTEM\\Setup");
    std::u16string path = u"\\\\?\\GLOBALROOT" + win::RegGetWStringOr(key, u"SystemPartition", u"");
    if (path.back() != u'\\') path += u'\\';
    WCHAR name[kVolumeNameLength] = {};
    if (!GetVolumeNameForVolumeMountPointW(path.c_str(), name, kVolumeNameLength)) return {};
    return name;
}

info_ptr GetVolumeInfo(const std::u16string& volumeName, const std::u16string& systemPartition, bool quiet) {
    auto record = boost::make_shared<info>();
    record->device_path = volumeName;
    if (record->device_path.empty() || record->device_path.back() != u'\\') record->device_path += u'\\';
    const std::u16string& device = record->device_path;
    record->mount_point = win::volume::GetMountPoint(device, quiet);
    WCHAR fileSystem[kFileSystemNameLength] = {};
    if (GetVolumeInformationW(device.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, kFileSystemNameLength))
        record->file_system = fileSystem;
    record->drive_type = DriveTypeText(GetDriveTypeW(device.c_str()));
    const auto space = win::volume::GetSizeAndFreeSpace(device, quiet);
    record->size = space.size;
    record->free_space = space.free_space;
    record->is_boot_volume = device == systemPartition;
    return record;
}

info_list_ptr Enumerate(bool quiet) {
    auto volumes = boost::make_shared<info_list>();
    const std::u16string systemPartition = GetSystemPartitionVolume();
    WCHAR name[kVolumeNameLength] = {};
    const HANDLE first = FindFirstVolumeW(name, kVolumeNameLength);
    if (first == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (!quiet)
            logging::cli_section().warning(
                "Failed to enumerate local volumes (win errcode: " + util::UInt32ToHex(code) + ")");
        return volumes;
    }
    util::scoped_resource_t<HANDLE> search(FindVolumeClose, first);
    do {
        volumes->push_back(GetVolumeInfo(name, systemPartition, quiet));
    } while (FindNextVolumeW(search.get(), name, kVolumeNameLength));
    return volumes;
}

info_ptr FindByDevicePath(const std::u16string& devicePath) {
    const auto volumes = Enumerate(false);
    for (const auto& volume : *volumes)
        if (volume->device_path == devicePath) return volume;
    return {};
}

}  // namespace win::local_volume
