#pragma once
// The volumes that the failover cluster of this node offers, each described
// once: the cluster-shared volumes (reached below C:\ClusterStorage) and the
// volumes of the other clustered "Physical Disk" resources, with the node that
// owns each. They come from the cluster API ("clusapi.dll", loaded by
// win::cluster::LoadClusApi), the cluster database values of the disk
// resources (cluster_values.h) and the volume functions of Windows; on
// Windows 6.1 a shared volume's device path comes from the cluster's resource
// utilities ("resutils.dll", loaded once per process).
//
//   const auto volumes = win::cluster_volume::Enumerate(false);
//   for (const auto& v : *volumes) use(v->device_path, v->mount_point, v->owner);
//
// Warnings and information lines go to the section "cli". Every enumeration
// opens and closes its own cluster, enumerator, resource and key handles.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace win::cluster_volume {

// One volume, never changed once made.
struct info {
    std::u16string device_path;    // "\\?\Volume{...}\"
    std::u16string mount_point;    // the folder or drive through which it is reached
    std::u16string file_system;    // "CSVFS", "NTFS" ...; empty when Windows cannot tell
    std::u16string drive_type;     // "DRIVE_CSV" or "DRIVE_CLUSTER_DISK"
    std::uint64_t size = 0;        // 0 when Windows cannot tell
    std::uint64_t free_space = 0;  // for the calling account; 0 when Windows cannot tell
    std::u16string owner;          // the node that owns the disk resource
};
using info_ptr = boost::shared_ptr<const info>;
using info_list = std::vector<info_ptr>;
using info_list_ptr = boost::shared_ptr<info_list>;

// The volumes of the cluster's online physical disk resources, in the order
// of the resource enumeration and within a resource in the order of its
// database value; a resource that fails adds what it added before failing.
// No node of a cluster gives an empty list (the warning "Failed to open
// cluster on localhost" unless `quiet`). The loader's failures and "Failed to
// open cluster resource enumerator" (exc::runtime_exc_t) are thrown. `quiet`
// keeps back the warnings but those of opening a resource ("Failed to open
// cluster resource '<name>'. Retrying...") and of the localised type name.
info_list_ptr Enumerate(bool quiet);

// Enumerate(true), or an empty list when that throws.
info_list_ptr EnumerateNoThrow();

// The first volume of Enumerate(false) whose device_path is exactly the text
// (case and final "\" included), or null.
info_ptr FindByDevicePath(const std::u16string& devicePath);

}  // namespace win::cluster_volume

namespace win::cluster {

// The two pauses (325 ms) between the three attempts at opening a resource go
// through this; tests replace it. Null restores the real sleep.
using PauseFunction = void (*)(std::uint32_t milliseconds);
void SetPause(PauseFunction pause);

}  // namespace win::cluster
