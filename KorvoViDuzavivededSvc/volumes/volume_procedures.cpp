#include "KorvoViDuzavivededSvc/volumes/volume_procedures.h"

#include <windows.h>

#include <string>
#include <type_traits>
#include <vector>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/process/clusapi_loader.h"
#include "KorvoViDuzavivededSvc/volumes/cluster_volume.h"
#include "KorvoViDuzavivededSvc/volumes/local_volume.h"

namespace hvprocs {
namespace {

void AddList(wrap::CInvokeOutputArgsBuilder& output, const char* name, const std::vector<std::u16string>& items) {
    output.AddWStringList(name, items);
}

void AddList(wrap::CInvokeOutputArgsBuilder& output, const char* name, const std::vector<bool>& items) {
    output.AddBoolList(name, items);
}

void AddScalar(wrap::CInvokeOutputArgsBuilder& output, const char* name, const std::u16string& value) {
    output.AddWString(name, value);
}

void AddScalar(wrap::CInvokeOutputArgsBuilder& output, const char* name, bool value) { output.AddBool(name, value); }

// The seven parallel lists of an enumeration, item k of each for volume k: the
// six that local and cluster volumes share, then the list of `last`.
template <class Volumes, class Last>
void WriteVolumeLists(wrap::CInvokeOutputArgsBuilder& output, const Volumes& volumes, const char* lastName, Last last) {
    std::vector<std::u16string> devicePaths, mountPoints, fileSystems, driveTypes;
    std::vector<std::uint64_t> freeSpaces, sizes;
    std::vector<std::decay_t<decltype(last(*volumes.front()))>> lasts;
    for (const auto& v : volumes) {
        devicePaths.push_back(v->device_path);
        mountPoints.push_back(v->mount_point);
        fileSystems.push_back(v->file_system);
        driveTypes.push_back(v->drive_type);
        freeSpaces.push_back(v->free_space);
        sizes.push_back(v->size);
        lasts.push_back(last(*v));
    }
    output.AddWStringList("DevicePath__ARRAY", devicePaths);
    output.AddWStringList("MountPoint__ARRAY", mountPoints);
    output.AddWStringList("FileSystemType__ARRAY", fileSystems);
    output.AddWStringList("DriveType__ARRAY", driveTypes);
    output.AddUInt64List("FreeSpace__ARRAY", freeSpaces);
    output.AddUInt64List("Size__ARRAY", sizes);
    AddList(output, lastName, lasts);
}

// The values of the volume a search found, the six shared ones and `last`;
// "NotFound" "true" for none.
template <class Volume, class Last>
void WriteFoundVolume(wrap::CInvokeOutputArgsBuilder& output, const Volume& volume, const char* lastName, Last last) {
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
    AddScalar(output, lastName, last(*volume));
}

bool BootVolumeOf(const win::local_volume::info& v) { return v.is_boot_volume; }
std::u16string OwnerOf(const win::cluster_volume::info& v) { return v.owner; }

}  // namespace

void LocalVolumeManager::Enumerate(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    WriteVolumeLists(output, *win::local_volume::Enumerate(false), "IsBootVolume__ARRAY", &BootVolumeOf);
}

void LocalVolumeManager::FindByDevicePath(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    WriteFoundVolume(output, win::local_volume::FindByDevicePath(input.GetWString("DevicePath")), "IsBootVolume",
                     &BootVolumeOf);
}

void LocalVolumeManager::GetLogicalDrives(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    const DWORD mask = ::GetLogicalDrives();
    if (mask == 0) {
        const DWORD code = GetLastError();
        throw exc::win_sys_exc_t("Failed to get logical drives", code);
    }
    output.AddString("Mask", std::to_string(mask));
}

void ClusterVolumeManager::IsClusterRolePresent(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    win::cluster::LoadClusApi();
    HCLUSTER cluster = win::cluster::ClusApi().OpenCluster(nullptr);
    if (cluster) win::cluster::DynCloseCluster(cluster);
    output.AddBool("Result", cluster != nullptr);
}

void ClusterVolumeManager::Enumerate(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    WriteVolumeLists(output, *win::cluster_volume::Enumerate(false), "Owner__ARRAY", &OwnerOf);
}

void ClusterVolumeManager::FindByDevicePath(const wrap::CInvokeInputArgs& input,
                                            wrap::CInvokeOutputArgsBuilder& output) {
    WriteFoundVolume(output, win::cluster_volume::FindByDevicePath(input.GetWString("DevicePath")), "Owner", &OwnerOf);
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

std::span<const SLocalProcedure> ClusterVolumeProcedures() {
    using G = EProcedureGroup;
    static constexpr SLocalProcedure kRows[] = {
        {u"ClusterVolumeManager.IsClusterRolePresent", G::ClusterVolumeManager,
         &ClusterVolumeManager::IsClusterRolePresent},
        {u"ClusterVolumeManager.Enumerate", G::ClusterVolumeManager, &ClusterVolumeManager::Enumerate},
        {u"ClusterVolumeManager.FindByDevicePath", G::ClusterVolumeManager, &ClusterVolumeManager::FindByDevicePath},
    };
    return kRows;
}

}  // namespace hvprocs
