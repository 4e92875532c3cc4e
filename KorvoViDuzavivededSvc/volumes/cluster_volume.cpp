#include "KorvoViDuzavivededSvc/volumes/cluster_volume.h"

#include <windows.h>
#include <clusapi.h>
#include <resapi.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/synch/locks.h"
#include "Basekit/win/osver/os_version.h"
#include "Basekit/win/process/clusapi_loader.h"
#include "KorvoViDuzavivededSvc/volumes/cluster_values.h"
#include "KorvoViDuzavivededSvc/volumes/volume_routines.h"

namespace win::cluster {
namespace {

constexpr int kResourceOpenAttempts = 3;
constexpr std::uint32_t kResourceOpenPauseMs = 325;
constexpr DWORD kValueBytes = 8192;

void RealPause(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::atomic<PauseFunction> g_pause{&RealPause};

logging::log_section_t& Log() { return logging::cli_section(); }

std::string U8(const std::u16string& text) { return util::WideToUtf8NoThrow(text); }

// ---------------------------------------------------------------- the cluster database

HRESOURCE OpenResourceWithRetry(HCLUSTER cluster, const std::u16string& name) {
    DWORD code = 0;
    for (int attempt = 1;; ++attempt) {
        LoadClusApi();
        if (HRESOURCE resource = ClusApi().OpenClusterResource(cluster, name.c_str())) return resource;
        code = GetLastError();
        Log().warning("Failed to open cluster resource '" + U8(name) + "'." + " Retrying...");
        if (attempt == kResourceOpenAttempts) break;
        g_pause.load()(kResourceOpenPauseMs);
    }
    throw exc::win_sys_exc_t("Failed to open cluster resource '" + U8(name) + "'.", code);
}

HKEY OpenSubKey(HKEY key, const std::u16string& name) {
    LoadClusApi();
    HKEY subKey = nullptr;
    if (ClusApi().ClusterRegOpenKey(key, name.c_str(), KEY_READ, &subKey) != ERROR_SUCCESS)
        throw exc::runtime_exc_t("Failed to open registru data base subkey '" + U8(name) + "'");
    return subKey;
}

// A value into a zeroed buffer of `capacity` bytes: the code of the query, and
// the returned bytes in `value`.
LONG QueryValue(HKEY key, const char16_t* name, DWORD capacity, std::vector<std::uint8_t>& value) {
    value.assign(capacity, 0);
    DWORD bytes = capacity;
    LoadClusApi();
    const LONG code = ClusApi().ClusterRegQueryValue(key, name, nullptr, value.data(), &bytes);
    if (code == ERROR_SUCCESS) value.resize(bytes);
    return code;
}

std::u16string ReadStringValue(HKEY key, const char16_t* name) {
    std::vector<std::uint8_t> value;
    const LONG code = QueryValue(key, name, kValueBytes, value);
    if (code == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return {};
    if (code != ERROR_SUCCESS) throw exc::runtime_exc_t("Failed to query registry key value");
    return win::cluster_volume::TextOfValue(value.data(), value.size());
}

void CloseKeys(std::initializer_list<HKEY> innermostFirst) {
    for (HKEY key : innermostFirst)
        if (key) DynClusterRegCloseKey(key);
}

std::u16string GetLocalizedResourceTypeName(HCLUSTER cluster, const std::u16string& commonName) {
    HKEY root = nullptr;
    HKEY types = nullptr;
    HKEY type = nullptr;
    std::u16string name;
    try {
        LoadClusApi();
        root = ClusApi().GetClusterKey(cluster, KEY_READ);
        if (!root) throw exc::runtime_exc_t("Failed to get root cluster data base key");
        types = OpenSubKey(root, u"ResourceTypes");
        type = OpenSubKey(types, commonName);
        name = ReadStringValue(type, u"Name");
        if (name.empty()) {
            Log().warning("Failed to resolve locale resource name for common resource name '" + U8(commonName) +
                          "': Forcing specified common name");
            name = commonName;
        }
    } catch (const std::exception&) {
        name = commonName;
    }
    CloseKeys({type, types, root});
    return name;
}

}  // namespace

void SetPause(PauseFunction pause) { g_pause.store(pause ? pause : &RealPause); }

}  // namespace win::cluster

namespace win::cluster_volume {
namespace {

using win::cluster::ClusApi;
using win::cluster::GetLocalizedResourceTypeName;
using win::cluster::LoadClusApi;
using win::cluster::Log;
using win::cluster::OpenResourceWithRetry;
using win::cluster::QueryValue;
using win::cluster::ReadStringValue;
using win::cluster::U8;

// Buffers of the cluster API calls.
constexpr DWORD kNameChars = 4096;
constexpr DWORD kValueBytes = win::cluster::kValueBytes;
constexpr DWORD kDiskVolumeInfoBytes = 65536;
constexpr DWORD kFileSystemNameLength = 64;
constexpr DWORD kVolumeNameLength = 260;

constexpr char16_t kPhysicalDisk[] = u"Physical Disk";

// ---------------------------------------------------------------- resutils.dll

std::atomic<bool> g_resutilsLoaded{false};
PCLUSTER_GET_VOLUME_NAME_FOR_VOLUME_MOUNT_POINT g_volumeNameForMountPoint = nullptr;
// Made at program start, before any thread can ask for a shared volume's name.
const std::shared_ptr<synch::CCriticalSection> g_resutilsLock = synch::CCriticalSection::Create();

void LoadResUtils() {
    if (g_resutilsLoaded.load(std::memory_order_acquire)) return;
    synch::CScopedLock guard(g_resutilsLock);
    if (g_resutilsLoaded.load(std::memory_order_relaxed)) return;
    Log().info("Loading resutils.dll ...");
    HMODULE module = LoadLibraryW(u"resutils.dll");
    if (!module) throw exc::win_sys_exc_t("Failed to load module resutils.dll", GetLastError());
    const FARPROC entry = GetProcAddress(module, "ClusterGetVolumeNameForVolumeMountPoint");
    if (!entry)
        throw exc::win_sys_exc_t("Failed to load method 'ClusterGetVolumeNameForVolumeMountPoint' from resutils.dll",
                                 GetLastError());
    g_volumeNameForMountPoint = reinterpret_cast<PCLUSTER_GET_VOLUME_NAME_FOR_VOLUME_MOUNT_POINT>(
        reinterpret_cast<void*>(entry));
    g_resutilsLoaded.store(true, std::memory_order_release);
}

std::u16string GetVolumeNameForMountPoint(const std::u16string& mountPoint) {
    LoadResUtils();
    WCHAR name[kVolumeNameLength] = {};
    if (!g_volumeNameForMountPoint(mountPoint.c_str(), name, kVolumeNameLength)) return {};
    return name;
}

// ---------------------------------------------------------------- the volumes of a resource

// A record of a volume of the device path: its file system, size and free space.
boost::shared_ptr<info> VolumeRecord(const std::u16string& devicePath, const std::u16string& driveType,
                                     const std::u16string& owner, bool quiet) {
    auto record = boost::make_shared<info>();
    record->device_path = devicePath;
    WCHAR fileSystem[kFileSystemNameLength] = {};
    if (GetVolumeInformationW(devicePath.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                              kFileSystemNameLength))
        record->file_system = fileSystem;
    const auto space = win::volume::GetSizeAndFreeSpace(devicePath, quiet);
    record->size = space.size;
    record->free_space = space.free_space;
    record->drive_type = driveType;
    record->owner = owner;
    return record;
}

void AddSharedVolumeByGuid(info_list& list, const std::vector<std::u16string>& tokens, const std::u16string& owner,
                           bool quiet) {
    const shared_volume_paths paths = SharedVolumeByGuid(tokens);
    auto record = VolumeRecord(paths.device_path, u"DRIVE_CSV", owner, quiet);
    record->mount_point = paths.mount_point;
    list.push_back(record);
}

void AddSharedVolumeByMountPoint(info_list& list, const std::vector<std::u16string>& tokens,
                                 const std::u16string& owner, bool quiet) {
    const shared_volume_paths paths = SharedVolumeByMountPoint(tokens);
    const std::u16string devicePath = GetVolumeNameForMountPoint(paths.mount_point);
    if (devicePath.empty()) {
        if (!quiet) Log().warning("Failed to get device path from disk info structure");
        return;
    }
    auto record = VolumeRecord(devicePath, u"DRIVE_CSV", owner, quiet);
    record->mount_point = paths.mount_point;
    list.push_back(record);
}

void AddDiskVolumes(info_list& list, HKEY key, const std::u16string& owner, bool quiet) {
    LoadClusApi();
    HKEY parameters = nullptr;
    if (ClusApi().ClusterRegOpenKey(key, u"Parameters", KEY_READ, &parameters) != ERROR_SUCCESS) {
        if (!quiet) Log().warning("Failed to open resource parameters key for read");
        return;
    }
    try {
        std::vector<std::uint8_t> value;
        if (const LONG code = QueryValue(parameters, u"DiskVolumeInfo", kDiskVolumeInfoBytes, value)) {
            if (!quiet)
                Log().warning("Failed to get 'DiskVolumeInfo' value (win error: " +
                              util::UInt32ToHex(static_cast<std::uint32_t>(code)) + ")");
            win::cluster::DynClusterRegCloseKey(parameters);
            return;
        }
        for (const GUID& guid : DiskVolumeGuids(value.data(), value.size())) {
            const std::u16string devicePath = u"\\\\?\\Volume" + util::GuidToWideString(guid) + u"\\";
            auto record = VolumeRecord(devicePath, u"DRIVE_CLUSTER_DISK", owner, quiet);
            record->mount_point = win::volume::GetMountPoint(devicePath, quiet);
            list.push_back(record);
        }
    } catch (...) {
        win::cluster::DynClusterRegCloseKey(parameters);
        throw;
    }
    LoadClusApi();
    if (ClusApi().ClusterRegCloseKey(parameters) != ERROR_SUCCESS && !quiet)
        Log().warning("Failed to close resource parameters key properly");
}

// Whether the resource is a cluster-shared volume, with the strings of its
// "VolumeNames" when it is.
bool ReadVolumeNames(HKEY key, std::vector<std::u16string>& names) {
    std::vector<std::uint8_t> value;
    LONG code = QueryValue(key, u"SharedVolumeStates", kValueBytes, value);
    if (code == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return false;
    if (code != ERROR_SUCCESS) throw exc::runtime_exc_t("Failed to query registry key 'SharedVolumeStates' value");
    if (!IsSharedVolumeState(value.data(), value.size())) return false;
    code = QueryValue(key, u"VolumeNames", kValueBytes, value);
    if (code == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return false;
    if (code != ERROR_SUCCESS) throw exc::runtime_exc_t("Failed to query registry key 'VolumeNames' value");
    names = SplitVolumeNames(value.data(), value.size());
    return true;
}

bool IsWindows61() {
    const std::uint32_t code = win::GetOsVersionCode();
    return code == 0x60100 || code == 0x60101;
}

// The volumes of an online disk resource whose key is open.
void AddResourceVolumes(info_list& list, HKEY key, const std::u16string& owner, bool quiet) {
    std::vector<std::u16string> names;
    if (!ReadVolumeNames(key, names)) {
        AddDiskVolumes(list, key, owner, quiet);
        return;
    }
    const bool byMountPoint = IsWindows61();
    for (const auto& name : names) {
        const std::vector<std::u16string> tokens = SplitTokens(name);
        if (byMountPoint)
            AddSharedVolumeByMountPoint(list, tokens, owner, quiet);
        else
            AddSharedVolumeByGuid(list, tokens, owner, quiet);
    }
}

void CollectResourceVolumes(info_list& list, HCLUSTER cluster, const std::u16string& name,
                            const std::u16string& commonType, const std::u16string& localizedType, bool quiet) {
    HRESOURCE resource = OpenResourceWithRetry(cluster, name);
    HKEY key = nullptr;
    try {
        std::vector<WCHAR> node(kNameChars, 0);
        std::vector<WCHAR> group(kNameChars, 0);
        DWORD nodeChars = kNameChars;
        DWORD groupChars = kNameChars;
        LoadClusApi();
        if (ClusApi().GetClusterResourceState(resource, node.data(), &nodeChars, group.data(), &groupChars) ==
            ClusterResourceOnline) {
            LoadClusApi();
            key = ClusApi().GetClusterResourceKey(resource, KEY_READ);
            if (!key) {
                if (!quiet)
                    Log().warning("Failed to open cluster resource key for read (resource: '" + U8(name) +
                                  "'): Forcing recource is offline");
                LoadClusApi();
                ClusApi().CloseClusterResource(resource);
                return;
            }
            const std::u16string type = ReadStringValue(key, u"Type");
            if (type == commonType || type == localizedType) AddResourceVolumes(list, key, node.data(), quiet);
            LoadClusApi();
            const LONG closed = ClusApi().ClusterRegCloseKey(key);
            key = nullptr;
            if (closed != ERROR_SUCCESS && !quiet)
                Log().warning("Failed to close cluster resource key properly (resource: '" + U8(name) + "')");
        }
    } catch (...) {
        if (key) win::cluster::DynClusterRegCloseKey(key);
        win::cluster::DynCloseClusterResource(resource);
        throw;
    }
    LoadClusApi();
    if (!ClusApi().CloseClusterResource(resource) && !quiet)
        Log().warning("Failed to close cluster resource '" + U8(name) + "' properly");
}

void EnumerateResources(info_list& list, HCLUSTER cluster, bool quiet) {
    LoadClusApi();
    HCLUSENUM resources = ClusApi().ClusterOpenEnum(cluster, CLUSTER_ENUM_RESOURCE);
    if (!resources) throw exc::runtime_exc_t("Failed to open cluster resource enumerator");
    try {
        const std::u16string commonType = kPhysicalDisk;
        const std::u16string localizedType = GetLocalizedResourceTypeName(cluster, commonType);
        LoadClusApi();
        const DWORD count = ClusApi().ClusterGetEnumCount(resources);
        for (DWORD index = 0; index < count; ++index) {
            const std::string skipping = "Failed to enumerate cluster resource with <index = " + std::to_string(index) +
                                         ">: Skipping it";
            std::vector<WCHAR> name(kNameChars, 0);
            DWORD nameChars = kNameChars;
            DWORD type = 0;
            LoadClusApi();
            if (ClusApi().ClusterEnum(resources, index, &type, name.data(), &nameChars) != ERROR_SUCCESS) {
                if (!quiet) Log().warning(skipping);
                continue;
            }
            try {
                CollectResourceVolumes(list, cluster, name.data(), commonType, localizedType, quiet);
            } catch (const std::exception& e) {
                if (!quiet) {
                    Log().warning(skipping);
                    Log().warning(e);
                }
            }
        }
    } catch (...) {
        win::cluster::DynClusterCloseEnum(resources);
        throw;
    }
    LoadClusApi();
    if (ClusApi().ClusterCloseEnum(resources) != ERROR_SUCCESS && !quiet)
        Log().warning("Failed to close cluster resource enumerator properly");
}

}  // namespace

info_list_ptr Enumerate(bool quiet) {
    auto list = boost::make_shared<info_list>();
    LoadClusApi();
    HCLUSTER cluster = ClusApi().OpenCluster(nullptr);
    if (!cluster) {
        if (!quiet) Log().warning("Failed to open cluster on localhost");
        return list;
    }
    try {
        EnumerateResources(*list, cluster, quiet);
    } catch (...) {
        win::cluster::DynCloseCluster(cluster);
        throw;
    }
    LoadClusApi();
    if (!ClusApi().CloseCluster(cluster) && !quiet) Log().warning("Failed to close cluster handle properly");
    return list;
}

info_list_ptr EnumerateNoThrow() {
    try {
        return Enumerate(true);
    } catch (const std::exception&) {
        return boost::make_shared<info_list>();
    }
}

info_ptr FindByDevicePath(const std::u16string& devicePath) {
    const auto volumes = Enumerate(false);
    for (const auto& volume : *volumes)
        if (volume->device_path == devicePath) return volume;
    return {};
}

}  // namespace win::cluster_volume
