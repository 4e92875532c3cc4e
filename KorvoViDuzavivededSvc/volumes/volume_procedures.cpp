#include "KorvoViDuzavivededSvc/volumes/volume_procedures.h"

#include <windows.h>

#include <string>
#include <vector>

#include "Basekit/runtime/exceptions.h"
#include "KorvoViDuzavivededSvc/volumes/local_volume.h"

namespace hvprocs {

void LocalVolumeManager::Enumerate(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    std::vector<std::u16string> devicePaths, mountPoints, fileSystems, driveTypes;
    std::vector<std::uint64_t> freeSpaces, sizes;
    std::vector<bool> bootVolumes;
    const auto volumes = win::local_volume::Enumerate(false);
    for (const auto& v : *volumes) {
        devicePaths.push_back(v->device_path);
        mountPoints.push_back(v->mount_point);
        fileSystems.push_back(v->file_system);
        driveTypes.push_back(v->drive_type);
        freeSpaces.push_back(v->free_space);
        sizes.push_back(v->size);
        bootVolumes.push_back(v->is_boot_volume);
    }
    output.AddWStringList("DevicePath__ARRAY", devicePaths);
    output.AddWStringList("MountPoint__ARRAY", mountPoints);
    output.AddWStringList("FileSystemType__ARRAY", fileSystems);
    output.AddWStringList("DriveType__ARRAY", driveTypes);
    output.AddUInt64List("FreeSpace__ARRAY", freeSpaces);
    output.AddUInt64List("Size__ARRAY", sizes);
    output.AddBoolList("IsBootVolume__ARRAY", bootVolumes);
}

void LocalVolumeManager::FindByDevicePath(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const auto volume = win::local_volume::FindByDevicePath(input.GetWString("DevicePath"));
    if (!volume) {
        output.AddWString("NotFound", u"true");
        return;
    }
    output.AddWString("DevicePath", volume->device_path);
    output.AddWString("MountPoint", volume->mount_point);
    output.AddWString("FileSystemType", volume->file_system);
    output.AddWString("DriveType", volume->drive_type);
    output.AddString("FreeSpace", std::to_string(volume->free_space));
    output.AddString("Size", std::to_string(volume->size));
    output.AddBool("IsBootVolume", volume->is_boot_volume);
}

void LocalVolumeManager::GetLogicalDrives(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    const DWORD mask = ::GetLogicalDrives();
    if (mask == 0) {
        const DWORD code = GetLastError();
        throw exc::win_sys_exc_t("Failed to get logical drives", code);
    }
    output.AddString("Mask", std::to_string(mask));
}

std::span<const SLocalProcedure> VolumeProcedures() {
    using G = EProcedureGroup;
    static constexpr SLocalProcedure kRows[] = {
        {u"LocalVolumeManager.Enumerate", G::LocalVolumeManager, &LocalVolumeManager::Enumerate},
        {u"LocalVolumeManager.FindByDevicePath", G::LocalVolumeManager, &LocalVolumeManager::FindByDevicePath},
        {u"LocalVolumeManager.GetLogicalDrives", G::LocalVolumeManager, &LocalVolumeManager::GetLogicalDrives},
    };
    return kRows;
}

}  // namespace hvprocs
