// The cluster shared volume commands end to end, through the proxy program in
// standard-I/O mode, on a host that is a node of the cluster fixture: the
// shared volumes and the SCSI address of their disks, the clustered
// partitions with their owners, backup state, moves and redirected access,
// the cluster's configuration store root and the deletion of a snapshot
// collection through its job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostSim/cluster/cluster.h"
#include "HostSim/host/host.h"
#include "tests/vm_commands/cluster_e2e.h"

namespace {

using cluster_e2e::Arg;
using cluster_e2e::ClusterEndToEnd;
using cluster_e2e::pairs_t;

constexpr char kVolume1[] = "C:\\ClusterStorage\\Volume1";
constexpr char kVolume2[] = "C:\\ClusterStorage\\Volume2";
// The form with the trailing backslash, as the cluster reports it; a device id may also come
// without it.
constexpr char kVolume2Name[] = "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000032}\\";

// Gives the bytes of a text value as the cluster database keeps them: low byte first, then a
// two-byte terminator. "Ge" becomes 47 00 65 00 00 00. The terminator is built with a count, since
// a literal of null characters would append nothing.
std::string Utf16Bytes(std::u16string_view text) {
    std::string bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes + std::string(2, '\0');
}

using ClusterVolumesEndToEnd = ClusterEndToEnd;

TEST_F(ClusterVolumesEndToEnd, SharedVolumesAndTheScsiAddressOfTheirDisks) {
    EXPECT_EQ(Run("HviCluGetCsvNames"), (pairs_t{{"CSVNames", std::string(kVolume1) + "|" + kVolume2}}));
    // The pairs are compared in order, so this also fixes the order in which the command writes
    // its outputs.
    const pairs_t scsi{{"ScsiBus", "1"}, {"ScsiLun", "5"}, {"ScsiPort", "3"}, {"ScsiTargetId", "4"}};
    std::string withoutBackslash = kVolume2Name;
    withoutBackslash.pop_back();
    // Both spellings of the id must lead to the same disk, so the comparison of volume names
    // cannot depend on the last backslash.
    for (const std::string& id : {std::string(kVolume2Name), withoutBackslash})
        EXPECT_EQ(Run("HviCluGetCSVDiskScsiID", Arg("DeviceId", id)), scsi) << id;
    // The first volume's name has no "Volume": it is passed over with a warning.
    EXPECT_NE(ProxyLog().find("Unable to check whether volume '\\\\?\\GLOBALROOT\\Device\\ClusterCsv1\\' matches to '" +
                              std::string(kVolume2Name) + "': invalid name of the CSV volume."),
              std::string::npos)
        << ProxyLog();

    // This id holds no volume GUID, so the command fails while reading the id, before any volume
    // is compared. The three sentences come from the three layers of the lookup.
    EXPECT_EQ(Exception("HviCluGetCSVDiskScsiID", Arg("DeviceId", "\\\\?\\Harddisk1\\")),
              "Failed to get CSV disk (ID: \\\\?\\Harddisk1\\) SCSI ID. Failed to get CSV cluster object for volume "
              "'\\\\?\\Harddisk1\\'. Unable to get volume UID by device ID.");
    // A well-formed GUID that belongs to no volume gets past the reading of the id and fails in
    // the search. Only the outer sentence is compared.
    EXPECT_EQ(
        Exception("HviCluGetCSVDiskScsiID", Arg("DeviceId", "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"))
            .rfind("Failed to get CSV disk", 0),
        0u);
}

TEST_F(ClusterVolumesEndToEnd, ClusteredPartitionsWithTheirOwnersAndSharedVolumes) {
    const pairs_t partitions = Run("HviCluEnumAllClusterVolumes", Arg("bListOwner", "true"));
    // The outputs are flat, with the partition's index at the end of each name. A shared volume
    // has eleven entries; G: has eight, because the three Csv entries are written only where IsCsv
    // is true. The count comes last.
    const pairs_t expected{
        {"Path-0", kVolume1},
        {"VolumeId-0", "{c0a1b2c3-0000-4000-8000-000000000031}"},
        {"FileSystem-0", "CSVFS"},
        {"TotalSizeByte-0", "104857600"},
        {"FreeSpaceByte-0", "41943040"},
        {"OwnerName-0", "HV-HOST01"},
        {"OwnerState-0", "0"},
        {"IsCsv-0", "true"},
        {"CsvMountPoint-0", kVolume1},
        {"CsvVolumePath-0", "\\\\?\\GLOBALROOT\\Device\\ClusterCsv1\\"},
        {"CsvOffset-0", "1048576"},
        {"Path-1", "G:"},
        {"VolumeId-1", "{c0a1b2c3-0000-4000-8000-000000000021}"},
        {"FileSystem-1", "NTFS"},
        {"TotalSizeByte-1", "536870912"},
        {"FreeSpaceByte-1", "268435456"},
        {"OwnerName-1", "HV-HOST01"},
        {"OwnerState-1", "0"},
        {"IsCsv-1", "false"},
        {"Path-2", kVolume2},
        {"VolumeId-2", "{c0a1b2c3-0000-4000-8000-000000000032}"},
        {"FileSystem-2", "CSVFS"},
        {"TotalSizeByte-2", "2147483648"},
        {"FreeSpaceByte-2", "0"},
        {"OwnerName-2", "HV-HOST01"},
        {"OwnerState-2", "0"},
        {"IsCsv-2", "true"},
        {"CsvMountPoint-2", kVolume2},
        {"CsvVolumePath-2", kVolume2Name},
        {"CsvOffset-2", "0"},
        {"ClusterVolumesCount", "3"},
    };
    EXPECT_EQ(partitions, expected);
    // The 0 in FreeSpaceByte-2 stands for a capacity that could not be read, not for a full
    // volume; the warning in the log is what tells the two apart.
    EXPECT_NE(ProxyLog().find("Failed to get cluster disk capacity"), std::string::npos) << "the free space of Volume2";

    // Without owners; a node whose state cannot be read is in state -1.
    pairs_t withoutOwners;
    // Drops OwnerName and OwnerState of each partition, six entries in all. The rest must stay the
    // same and in the same order when owners are not asked for.
    for (const auto& o : expected)
        if (o.first.rfind("Owner", 0) != 0) withoutOwners.push_back(o);
    EXPECT_EQ(Run("HviCluEnumAllClusterVolumes", Arg("bListOwner", "false")), withoutOwners);
    // Takes away the state of the first node, the owner of the listed partitions, so that the
    // command has an owner's name but no state for it.
    Sim().Engine().Cluster().With([](hostsim::cluster::State* state) { state->nodes[0].state.reset(); });
    const pairs_t unknown = Run("HviCluEnumAllClusterVolumes", Arg("bListOwner", "true"));
    // An equal size shows that the unreadable state is still written as an entry, and it guards
    // the index below: entry 6 is OwnerState-0, after the five entries on the volume and
    // OwnerName-0.
    ASSERT_EQ(unknown.size(), expected.size());
    EXPECT_EQ(unknown[6], (std::pair<std::string, std::string>{"OwnerState-0", "-1"}));
}

TEST_F(ClusterVolumesEndToEnd, BackupStateMovesAndRedirectedAccess) {
    EXPECT_EQ(Run("HviCluIsVolumeInBackupState", Arg("Name", kVolume1)), (pairs_t{{"IsInBackupState", "true"}}));
    EXPECT_EQ(Run("HviCluIsVolumeInBackupState", Arg("Name", kVolume2)), (pairs_t{{"IsInBackupState", "false"}}));
    // Changes the state between two commands for the same volume; the answer must follow, so the
    // command has to ask the cluster each time.
    Sim().Engine().Cluster().With([](hostsim::cluster::State* state) { state->sharedVolumes[0].backupState = 0; });
    EXPECT_EQ(Run("HviCluIsVolumeInBackupState", Arg("Name", kVolume1)), (pairs_t{{"IsInBackupState", "false"}}));
    // An unknown volume is an error and not "false", so a caller cannot take a mistyped name for a
    // volume that is not being backed up.
    EXPECT_EQ(Exception("HviCluIsVolumeInBackupState", Arg("Name", "C:\\ClusterStorage\\Volume9")),
              "failed to determine whether the volume (Name: 'C:\\ClusterStorage\\Volume9') is in backup state. [WMI] "
              "Empty result.");

    // Differs from the cluster's own spelling in case only. Every command that gets it must still
    // find Volume2.
    const std::string other = "c:\\clusterstorage\\VOLUME2";
    EXPECT_EQ(Run("HviCluMoveCVSToNewHost", Arg("MountPoint", other) + Arg("NewHost", "HV-HOST01")), pairs_t{});
    EXPECT_EQ(Run("HviCluTurnOffRedirectedAccess", Arg("MountPoint", other)), pairs_t{});
    Sim().Engine().Cluster().With([](hostsim::cluster::State* state) {
        // Moving the shared volume changes the owner of the disk resource behind it, which for
        // Volume2 is Cluster Disk 3.
        EXPECT_EQ(state->FindResource(u"Cluster Disk 3")->owner, u"HV-HOST01");
        EXPECT_FALSE(state->sharedVolumes[1].access[0].redirected);
    });
    // The previous check saw the flag cleared, so finding it set afterwards can only come from
    // this command.
    EXPECT_EQ(Run("HviCluTurnOnRedirectedAccess", Arg("MountPoint", other)), pairs_t{});
    Sim().Engine().Cluster().With(
        [](hostsim::cluster::State* state) { EXPECT_TRUE(state->sharedVolumes[1].access[0].redirected); });
    const auto calls = Sim().Engine().MethodCalls();
    // One call each for the move, the turning off and the turning on; the queries for the backup
    // state call no method.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].InText(u"HostName"), u"HV-HOST01");
    // The path carries the cluster's spelling of the name, not the lower-case input, with each
    // backslash doubled as WMI object paths require.
    EXPECT_EQ(calls[0].path, u"MSCluster_ClusterSharedVolume.Name=\"C:\\\\ClusterStorage\\\\Volume2\"");

    EXPECT_EQ(
        Exception("HviCluTurnOnRedirectedAccess", Arg("MountPoint", "X:\\")),
        "Failed to turn on redirected access for volume 'X:\\'. Cluster shared volume with mount point not found");
    // Both commands share the cause text and differ in the sentence before it, which for the move
    // names the mount point and the new host.
    EXPECT_EQ(Exception("HviCluMoveCVSToNewHost", Arg("MountPoint", "X:\\") + Arg("NewHost", "HV-HOST02")),
              "Failed to move CSV (Mount point: 'X:\\') owner to host 'HV-HOST02'. Cluster shared volume with mount "
              "point not found");
}

TEST_F(ClusterVolumesEndToEnd, TheConfigurationStoreRootNeverFailsAfterTheConnection) {
    // The unchanged fixture has the property, which shows that the empty answers below come from
    // the changes made to the cluster.
    EXPECT_EQ(Run("HviGetConfigStoreRootPathSafe"),
              (pairs_t{{"ConfigStoreRootPath", "C:\\ClusterStorage\\Volume1\\Hyper-V"}}));
    // The resource of another type: its private properties have no such property.
    Sim().Engine().Cluster().With([](hostsim::cluster::State* state) {
        // Rewrites the stored type directly in the cluster database. The resource still exists
        // under its name, so the lookup succeeds and only the property is missing.
        state->database.Find(u"Resources\\{5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f41}")
            ->SetValue({u"Type", 1, Utf16Bytes(u"Generic Service")});
    });
    EXPECT_EQ(Run("HviGetConfigStoreRootPathSafe"), (pairs_t{{"ConfigStoreRootPath", ""}}));
    // A missing property is an ordinary empty answer and writes no such message. This has to be
    // checked before the resource is deleted, because that case does write it.
    EXPECT_EQ(ProxyLog().find("forcing String.Empty"), std::string::npos);
    // No such resource.
    Sim().Engine().Cluster().With(
        [](hostsim::cluster::State* state) { state->DeleteResource(u"Virtual Machine Cluster WMI"); });
    EXPECT_EQ(Run("HviGetConfigStoreRootPathSafe"), (pairs_t{{"ConfigStoreRootPath", ""}}));
    // The reply is the same empty text as before; only the log shows that the lookup failed this
    // time.
    EXPECT_NE(ProxyLog().find("Failed to get 'ConfigStoreRootPath' property, forcing String.Empty: "),
              std::string::npos);
}

TEST_F(ClusterVolumesEndToEnd, ASnapshotCollectionIsDeletedThroughItsJob) {
    constexpr char16_t kHvCluster[] = u"root\\hypervcluster\\v2";
    const std::string collection = R"(<INSTANCE CLASSNAME="Msvm_SnapshotCollection">
        <PROPERTY NAME="CollectionID" TYPE="string"><VALUE>snap-1</VALUE></PROPERTY></INSTANCE>)";
    ASSERT_EQ(Wmi().LoadCimXml(kHvCluster, collection), hostsim::wbem::kOk);
    // The quotes are written as &quot; because Arg puts the text into an XML attribute as it is.
    // The command sees plain quotes, as the path in the error below shows.
    const std::string path = "Msvm_SnapshotCollection.CollectionID=&quot;snap-1&quot;";
    hostsim::JobScriptRule slow;
    slow.method = u"DestroySnapshot";
    // Gives the job a step to go through before it ends, so the command has to follow the job and
    // cannot rely on the first answer of the method.
    slow.script.steps.push_back({});
    ASSERT_EQ(Wmi().SetJobScript(slow), hostsim::wbem::kOk);
    EXPECT_EQ(Run("HviCluDeleteSnapshot", Arg("SnapshotPath", path)), pairs_t{});
    hostsim::cim::ObjectPtr gone;
    // Asks the engine itself, since a successful reply alone would not prove that the collection
    // is gone.
    EXPECT_EQ(Sim().Engine().GetObject(kHvCluster, u"Msvm_SnapshotCollection.CollectionID=\"snap-1\"", gone),
              hostsim::wbem::kNotFound);

    // The first deletion removed the collection, so it is loaded again; otherwise the second
    // command would fail for want of an object and not through its job.
    ASSERT_EQ(Wmi().LoadCimXml(kHvCluster, collection), hostsim::wbem::kOk);
    hostsim::JobScriptRule failing;
    failing.method = u"DestroySnapshot";
    // Here the method call starts a job, and it is the job that ends in failure, with its own code
    // and description.
    failing.script.finalState = 10;
    failing.script.errorCode = 32768;
    failing.script.errorDescription = u"The snapshot collection is in use.";
    ASSERT_EQ(Wmi().SetJobScript(failing), hostsim::wbem::kOk);
    const std::string error = Exception("HviCluDeleteSnapshot", Arg("SnapshotPath", path));
    EXPECT_EQ(
        error.rfind("Failed to delete clustered VM snapshot (path: 'Msvm_SnapshotCollection.CollectionID=\"snap-1\"').",
                    0),
        0u)
        << error;
    // The job's description must reach the caller after the command's own sentence. Its place is
    // left open, as other text may stand between them.
    EXPECT_NE(error.find("The snapshot collection is in use."), std::string::npos) << error;
}

}  // namespace
