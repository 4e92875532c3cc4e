// Cluster shared volumes and the clustered disk partitions: names, the SCSI
// address behind a volume, owners and backup state, moves and redirected
// access; the cluster's configuration store root and the deletion of a
// snapshot collection of clustered machines.
#include <string>
#include <vector>

#include "Basekit/runtime/wcase.h"
#include "Basekit/win/wmi/wmi_method.h"
#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

// The code here takes TotalSize and FreeSpace of a partition to be in MiB; multiplying by this
// gives the bytes that the enumeration writes out.
constexpr std::uint64_t kBytesPerMiB = 1048576;
// Used for the association lookup and for fetching the class object. The queries in these methods
// spell the class name out inside their own text, so a change here has to be made there too.
constexpr char16_t kCsvClass[] = u"MSCluster_ClusterSharedVolume";

// Compares by upper-casing both sides, so mount points that differ only in letter case count as
// the same volume. GetCSVByMountPoint depends on this, since its caller may spell the path
// differently from the cluster.
bool SameText(const std::u16string& a, const std::u16string& b) { return util::ToUpperW(a) == util::ToUpperW(b); }

// Numbers leave these commands as decimal text, through AddString, so a 64-bit byte count keeps
// all its digits.
std::string Decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace

bool CHvWmiClusterMethods::TryGetVolumeID(const std::u16string& volumeName, std::u16string& id) {
    try {
        std::u16string name = volumeName;
        // One closing backslash is dropped, because otherwise the same volume written with and
        // without it would give two different ids.
        if (!name.empty() && name.back() == u'\\') name.pop_back();
        // The search runs on the upper-cased copy, while the id is cut from the name itself and
        // keeps the letter case it came with.
        const std::u16string upper = util::ToUpperW(name);
        const auto at = upper.find(u"VOLUME");
        if (at == std::u16string::npos) return false;
        // Skips the six letters of the word found: with the word at position 4, the id starts at
        // position 10.
        id = name.substr(at + 6);
        return true;
    } catch (const std::exception& e) {
        hwp_section().warning(e);
        return false;
    }
}

// Finds the shared volume by reading them all and comparing ids from TryGetVolumeID, not by a
// WHERE clause, because the caller's spelling of the name may differ from the cluster's in prefix
// or closing backslash. Both a name without an id and a search without a match end in an exception
// that carries the volume name.
managment_object_ptr CHvWmiClusterMethods::GetCsvMor(const wmi_invoker_ptr& wmi, const std::u16string& volumeName) {
    try {
        Log("Getting CSV cluster object for volume '" + U8(volumeName) + "'.");
        std::u16string wanted;
        // Checked before the query: without an id to look for, no volume could be matched.
        if (!TryGetVolumeID(volumeName, wanted)) TARN_THROW("Unable to get volume UID by device ID.");
        auto all = wmi->ExecQuery(u"SELECT * FROM MSCluster_ClusterSharedVolume");
        while (managment_object_ptr csv = all->Next()) {
            const std::u16string name = csv->GetString(u"VolumeName");
            std::u16string id;
            if (!TryGetVolumeID(name, id)) {
                // One shared volume with an unusable name is logged and passed over, so that it
                // can't stop the search from reaching the wanted one.
                hwp_section().warning("Unable to check whether volume '" + U8(name) + "' matches to '" +
                                      U8(volumeName) + "': invalid name of the CSV volume.");
                continue;
            }
            if (id == wanted) return csv;
        }
        TARN_THROW("CSV cluster object not found.");
    } catch (...) {
        TARN_RETHROW("Failed to get CSV cluster object for volume '" + U8(volumeName) + "'.");
    }
}

// First step from a shared volume towards its disk. Takes the first associated partition and
// throws when there is none, so callers may use the result without a null check.
managment_object_ptr CHvWmiClusterMethods::GetPartitionMORByCsv(const wmi_invoker_ptr& wmi,
                                                                const managment_object_ptr& csv) {
    try {
        managment_object_ptr partition = wmi->GetAssociatorsByClass(csv, u"MSCluster_DiskPartition")->Next();
        if (!partition) TARN_THROW("There is no instances of MSCluster_DiskPartition associated with CSV object.");
        return partition;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Second step, from partition to disk, with the same promise of a non-null result. Both the owner
// lookup and the SCSI address lookup go through it.
managment_object_ptr CHvWmiClusterMethods::GetClusterDiskMORByPartition(const wmi_invoker_ptr& wmi,
                                                                        const managment_object_ptr& partition) {
    try {
        managment_object_ptr disk = wmi->GetAssociatorsByClass(partition, u"MSCluster_Disk")->Next();
        if (!disk) TARN_THROW("There is no instances of MSCluster_Disk associated with disk partition.");
        return disk;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Reaches the owning node through a chain of associations: partition, disk, cluster resource,
// resource group, node. A missing link anywhere is an exception, because without the node there is
// no owner name to give.
void CHvWmiClusterMethods::GetClusterVolumeOwnerInfo(const wmi_invoker_ptr& wmi, const managment_object_ptr& partition,
                                                     std::u16string& ownerName, std::int32_t& ownerState) {
    try {
        managment_object_ptr disk = GetClusterDiskMORByPartition(wmi, partition);
        managment_object_ptr resource = wmi->GetAssociatorsByClass(disk, u"MSCluster_Resource")->NextOrThrow();
        managment_object_ptr group = GetGroup(wmi, resource);
        managment_object_ptr node = wmi->GetAssociatorsByClass(group, u"MSCluster_Node")->NextOrThrow();
        ownerName = node->GetString(u"Name");
        // The state is optional where the name isn't: if it can't be read, the owner is still
        // reported, with -1 as its state.
        try {
            ownerState = node->GetInt32(u"State");
        } catch (const std::exception&) {
            ownerState = -1;
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// Tells whether a partition lies under a shared volume and, if so, where. An ordinary clustered
// disk has no such association, which is a normal answer and not an error: the result is false and
// the three outputs are reset, so nothing from an earlier partition can linger in them.
bool CHvWmiClusterMethods::FindCsvInfo(const wmi_invoker_ptr& wmi, const managment_object_ptr& partition,
                                       std::u16string& mountPoint, std::u16string& volumePath, std::uint64_t& offset) {
    try {
        managment_object_ptr csv = wmi->GetAssociatorsByClass(partition, kCsvClass)->Next();
        if (!csv) {
            mountPoint.clear();
            volumePath.clear();
            offset = 0;
            return false;
        }
        mountPoint = csv->GetString(u"Name");
        volumePath = csv->GetString(u"VolumeName");
        offset = csv->GetUInt64(u"VolumeOffset");
        return true;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Counterpart of GetCsvMor for callers that know the mount point and not the volume id. It reads
// all shared volumes and compares with SameText. Never returns null: a mount point without a match
// is an exception.
managment_object_ptr CHvWmiClusterMethods::GetCSVByMountPoint(const wmi_invoker_ptr& wmi,
                                                              const std::u16string& mountPoint) {
    try {
        Log("Get CSV by mount point '" + U8(mountPoint) + "'");
        auto all = wmi->ExecQuery(u"SELECT * FROM MSCluster_ClusterSharedVolume");
        while (managment_object_ptr csv = all->Next())
            if (SameText(csv->GetString(u"Name"), mountPoint)) return csv;
        TARN_THROW("Cluster shared volume with mount point not found");
    } catch (...) {
        TARN_RETHROW();
    }
}

// The names written are the Name property, the same value that GetCSVByMountPoint and FindCsvInfo
// treat as the mount point. With no shared volumes the list is written empty.
void CHvWmiClusterMethods::HviCluGetCsvNames(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    Guarded(HVI_HERE, "Failed to get CSV names.", [&] {
        Log("Getting CSV names.");
        std::vector<std::u16string> names;
        auto all = wmi->ExecQuery(u"SELECT * FROM MSCluster_ClusterSharedVolume");
        while (managment_object_ptr csv = all->Next()) names.push_back(csv->GetString(u"Name"));
        out.AddWStringList("CSVNames", names);
    });
}

// DeviceId is a volume name with an id in it, as TryGetVolumeID expects, not a mount point. The
// address belongs to the disk, so the lookup goes from the shared volume to its partition and on
// to the disk.
void CHvWmiClusterMethods::HviCluGetCSVDiskScsiID(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string deviceId = in.GetWString("DeviceId");
    const std::string text = "CSV disk (ID: " + U8(deviceId) + ") SCSI ID.";
    Guarded(HVI_HERE, "Failed to get " + text, [&] {
        Log("Getting " + text);
        managment_object_ptr csv = GetCsvMor(wmi, deviceId);
        managment_object_ptr disk = GetClusterDiskMORByPartition(wmi, GetPartitionMORByCsv(wmi, csv));
        out.AddString("ScsiBus", Decimal(disk->GetUInt32(u"ScsiBus")));
        out.AddString("ScsiLun", Decimal(disk->GetUInt32(u"ScsiLUN")));
        out.AddString("ScsiPort", Decimal(disk->GetUInt32(u"ScsiPort")));
        out.AddString("ScsiTargetId", Decimal(disk->GetUInt32(u"ScsiTargetID")));
    });
}

// Lists every clustered partition, shared volume or not, as flat outputs whose names end in the
// partition's number: Path-0, Path-1 and so on. ClusterVolumesCount tells the reader how many
// numbers to expect. The CSV outputs exist only where IsCsv is true, and the owner outputs only
// when bListOwner was set.
void CHvWmiClusterMethods::HviCluEnumAllClusterVolumes(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const bool listOwner = in.GetBool("bListOwner");
    Guarded(HVI_HERE, "Failed to enumerate cluster volumes.", [&] {
        Log("Enumerating cluster volumes.");
        auto partitions = wmi->ExecQuery(u"SELECT * FROM MSCluster_DiskPartition");
        // Declared outside the loop because its final value is the count: after partitions 0, 1
        // and 2 it stands at 3.
        std::size_t i = 0;
        for (; managment_object_ptr partition = partitions->Next(); ++i) {
            const std::string n = "-" + std::to_string(i);
            const std::u16string path = partition->GetString(u"Path");
            const std::u16string volumeId = partition->GetString(u"VolumeGuid");
            const std::u16string fileSystem = partition->GetString(u"FileSystem");
            std::uint64_t total = 0, free = 0;
            try {
                // Widened to 64 bits before the multiplication. A partition of 4096 MiB is
                // 4294967296 bytes, which a 32-bit product would wrap to 0.
                total = std::uint64_t{partition->GetUInt32(u"TotalSize")} * kBytesPerMiB;
                free = std::uint64_t{partition->GetUInt32(u"FreeSpace")} * kBytesPerMiB;
            } catch (const std::exception& e) {
                // A partition whose capacity can't be read stays in the list. Both sizes are 0 if
                // TotalSize failed; if only FreeSpace failed, the total is kept.
                hwp_section().warning("Failed to get cluster disk capacity", e);
            }
            out.AddWString("Path" + n, path);
            out.AddWString("VolumeId" + n, volumeId);
            out.AddWString("FileSystem" + n, fileSystem);
            out.AddString("TotalSizeByte" + n, Decimal(total));
            out.AddString("FreeSpaceByte" + n, Decimal(free));
            // Asked for separately because it costs a walk over several associations for each
            // partition. Unlike the capacity, a failed owner lookup isn't caught here and ends the
            // whole enumeration.
            if (listOwner) {
                std::u16string owner;
                std::int32_t state = -1;
                GetClusterVolumeOwnerInfo(wmi, partition, owner, state);
                out.AddWString("OwnerName" + n, owner);
                out.AddString("OwnerState" + n, std::to_string(state));
            }
            std::u16string mountPoint, volumePath;
            std::uint64_t offset = 0;
            const bool csv = FindCsvInfo(wmi, partition, mountPoint, volumePath, offset);
            out.AddBool("IsCsv" + n, csv);
            if (csv) {
                out.AddWString("CsvMountPoint" + n, mountPoint);
                out.AddWString("CsvVolumePath" + n, volumePath);
                out.AddString("CsvOffset" + n, Decimal(offset));
            }
        }
        out.AddString("ClusterVolumesCount", std::to_string(i));
    });
}

// Here the name is matched by the query itself, and a volume that doesn't exist is an error, not a
// false answer.
void CHvWmiClusterMethods::HviCluIsVolumeInBackupState(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string name = in.GetWString("Name");
    const std::string text = "the volume (Name: '" + U8(name) + "') is in backup state.";
    Guarded(HVI_HERE, "failed to determine whether " + text, [&] {
        Log("Determining whether " + text);
        managment_object_ptr csv =
            wmi->ExecQuery(u"SELECT * FROM MSCluster_ClusterSharedVolume WHERE Name = " + Quoted(name))->NextOrThrow();
        // Only the value 1 is reported as true; any other state gives false.
        out.AddBool("IsInBackupState", csv->GetUInt32(u"BackupState") == 1);
    });
}

// Addresses the volume by mount point and the new owner by host name. The method runs on the
// volume's instance, with parameters built from its class.
void CHvWmiClusterMethods::HviCluMoveCVSToNewHost(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string mountPoint = in.GetWString("MountPoint");
    const std::u16string host = in.GetWString("NewHost");
    const std::string text = "CSV (Mount point: '" + U8(mountPoint) + "') owner to host '" + U8(host) + "'.";
    Guarded(HVI_HERE, "Failed to move " + text, [&] {
        Log("Moving " + text);
        managment_object_ptr csv = GetCSVByMountPoint(wmi, mountPoint);
        // A method's in-parameters come from the class object: an instance has none to give.
        managment_object_ptr params = wmi->GetObject(kCsvClass)->GetMethodInParameters(u"MoveToNewHost");
        params->SetString(u"HostName", host);
        wmi->ExecMethod(csv, u"MoveToNewHost", params);
    });
}

namespace {

// Shared body of the two commands below, which differ only in the method called and the word in
// the messages. The volume is found by mount point, and the method is called without parameters.
void RedirectedAccess(const wmiproxy::methods::input_t& in, wmiproxy::methods::context_ptr context, bool on) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string mountPoint = in.GetWString("MountPoint");
    const std::string what = std::string(on ? "on" : "off") + " redirected access for volume '" + U8(mountPoint) + "'.";
    Guarded(HVI_HERE, "Failed to turn " + what, [&] {
        Log("Turning " + what);
        managment_object_ptr csv = CHvWmiClusterMethods::GetCSVByMountPoint(wmi, mountPoint);
        wmi->ExecMethod(csv, on ? u"TurnOnRedirectedAccess" : u"TurnOffRedirectedAccess", nullptr);
    });
}

}  // namespace

void CHvWmiClusterMethods::HviCluTurnOffRedirectedAccess(const input_t& in, output_t&, context_ptr context) {
    RedirectedAccess(in, context, false);
}

void CHvWmiClusterMethods::HviCluTurnOnRedirectedAccess(const input_t& in, output_t&, context_ptr context) {
    RedirectedAccess(in, context, true);
}

// Answers with an empty path where the value can't be had, so ConfigStoreRootPath is written even
// after a failed lookup. The connection is opened outside the try block, so a failure there still
// reaches the caller.
void CHvWmiClusterMethods::HviGetConfigStoreRootPathSafe(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    std::u16string root;
    try {
        managment_object_ptr resource =
            wmi->ExecQuery(
                   u"SELECT PrivateProperties FROM MSCluster_Resource WHERE Name='Virtual Machine Cluster "
                   u"WMI'")
                ->NextOrThrow();
        managment_object_ptr properties = resource->GetObject(u"PrivateProperties");
        // A missing property leaves the path empty without a warning; only an exception is logged.
        if (properties->HasProperty(u"ConfigStoreRootPath")) root = properties->GetString(u"ConfigStoreRootPath");
    } catch (const std::exception& e) {
        hwp_section().warning(std::string("Failed to get 'ConfigStoreRootPath' property, forcing String.Empty: ") +
                              e.what());
        root.clear();
    }
    out.AddWString("ConfigStoreRootPath", root);
}

// Works in the Hyper-V cluster namespace, unlike the commands above, which use the failover
// cluster's own.
void CHvWmiClusterMethods::HviCluDeleteSnapshot(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiHyperVClusterV2();
    const std::u16string path = in.GetWString("SnapshotPath");
    const std::string text = "clustered VM snapshot (path: '" + U8(path) + "').";
    Guarded(HVI_HERE, "Failed to delete " + text, [&] {
        Log("Deleting " + text);
        managment_object_ptr service = wmi->ExecQuery(u"SELECT * FROM Msvm_CollectionSnapshotService")->NextOrThrow();
        managment_object_ptr params =
            wmi->GetObject(u"Msvm_CollectionSnapshotService")->GetMethodInParameters(u"DestroySnapshot");
        params->SetString(u"AffectedSnapshotCollection", path);
        // ExecMethod only hands back the method's result. CheckReturnValue turns a failure
        // reported in it into an exception, so without this line a refused deletion would look
        // like a success.
        impl::wmi::CheckReturnValue(wmi, wmi->ExecMethod(service, u"DestroySnapshot", params), u"DestroySnapshot");
    });
}

}  // namespace wmiproxy::methods
