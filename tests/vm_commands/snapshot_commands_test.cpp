// The checkpoint commands end to end: the proxy program in standard-I/O mode
// against a private HostSim, the road of a backup from a recovery checkpoint
// to its reference point, and a checkpoint's disks; the answers read by
// xmllint.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"
#include "tests/vm_commands/xpath_reply.h"

namespace {

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
// The quotes around the instance id are part of the WMI object path, so this value depends on Arg
// to escape them before it goes into a command.
constexpr char kBetaCheckpoint[] =
    "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:5A95B0C7-0000-4000-"
    "8000-0000000000D1\"";

// Builds one input element for a command. The value sits inside a double-quoted attribute, so each
// quote in it becomes &quot;, as in InstanceID="x" turning into InstanceID=&quot;x&quot;. No other
// character is escaped, so callers pass values without ampersands or angle brackets.
std::string Arg(const std::string& name, const std::string& value) {
    std::string escaped;
    for (char c : value) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    return "<" + name + " value=\"" + escaped + "\"/>";
}

// Wraps the reply reader so the tests can pick answers by output name: Value for a single text,
// Items for a list, Names for the output names. Each call builds a new reader on the fixture's
// root path, so no parsed reply is carried from one check to the next.
class SnapshotCommandsEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    std::string Value(const std::string& document, const std::string& output) {
        return proxy_e2e::XPathReply(RootPath()).Value(document, output);
    }
    std::vector<std::string> Names(const std::string& document) {
        return proxy_e2e::XPathReply(RootPath()).Names(document);
    }
    std::vector<std::string> Items(const std::string& document, const std::string& output) {
        return proxy_e2e::XPathReply(RootPath()).Items(document, output);
    }
    // Runs a command that is expected to succeed and returns its raw reply. The state check is an
    // EXPECT, so after a failure the test goes on with that reply and later checks may fail as a
    // consequence; the first message shows the cause.
    std::string Succeeded(const std::string& name, const std::string& inputs) {
        const std::string reply = Command(name, inputs);
        EXPECT_EQ(State(reply), "Succeeded") << name << ": " << reply;
        return reply;
    }
};

TEST_F(SnapshotCommandsEndToEnd, ARecoveryCheckpointBecomesAReferencePointWithAnIdPerDisk) {
    const std::string created = Succeeded(
        "HviCreateVmRecoverySnapshot",
        Arg("VmId", kAlpha) + Arg("ConsistencyLevel", "65537") + Arg("SnapshotType", "32768"));
    EXPECT_EQ(Names(created), std::vector<std::string>{"SnapshotInstanceId"});
    const std::string instance = Value(created, "SnapshotInstanceId");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. It has to be an ASSERT because an empty id would be found in any path, and the path
    // check further down would then prove nothing.
    ASSERT_EQ(instance.rfind("Microsoft:", 0), 0u) << created;
    EXPECT_NE(ProxyLog().find("Consistency level: Application consistent"), std::string::npos);

    const std::string listed = Succeeded("HviEnumVmSnapshots", Arg("VmId", kAlpha));
    // The vectors are compared whole, so an additional, missing or reordered output fails here.
    // Per-checkpoint outputs carry a zero-based suffix, and the count comes last.
    EXPECT_EQ(Names(listed),
              (std::vector<std::string>{"SnapshotWmiPath-0", "SnapshotConfigurationId-0", "SnapshotElementName-0",
                                        "SnapshotParentPath-0", "SnapshotDateTime-0", "VmId-0", "SnapshotsCount"}));
    EXPECT_EQ(Value(listed, "SnapshotsCount"), "1");
    EXPECT_EQ(Value(listed, "VmId-0"), kAlpha);
    EXPECT_EQ(Value(listed, "SnapshotParentPath-0"), "");
    // This listed path, not the instance id, is the input of the disk commands and of the
    // conversion below.
    const std::string path = Value(listed, "SnapshotWmiPath-0");
    EXPECT_NE(path.find(instance), std::string::npos) << path;

    const std::string disks = Succeeded("HviEnumVmSnapshotDisks", Arg("SnapshotPath", path));
    EXPECT_EQ(Items(disks, "Disks"), std::vector<std::string>{"C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx"});
    const std::string places = Succeeded("HviEnumVmSnapshotDisksEx", Arg("SnapshotPath", path));
    EXPECT_EQ(Names(places), (std::vector<std::string>{"DiskPath-0", "BusType-0", "Channel-0", "Port-0",
                                                       "ChannelInstanceId-0", "DiskInfoCount"}));
    EXPECT_EQ(Value(places, "BusType-0"), "2");
    EXPECT_EQ(Value(places, "ChannelInstanceId-0"), "{d422512d-2bf2-4752-809d-7b82b5fcb1b4}");

    const std::string point = Succeeded("HviConvertSnapshotToReferencePoint", Arg("SnapshotPath", path));
    EXPECT_EQ(Names(point),
              (std::vector<std::string>{"RpInstanceId", "RpVirtualSystemIdentifier", "RpType", "RpConsistencyLevel",
                                        "RpWmiPath", "ElementName", "RpRctIdentifiers", "RpDiskIdentifiers"}));
    EXPECT_EQ(Value(point, "RpVirtualSystemIdentifier"), kAlpha);
    // The checkpoint was requested with level 65537, yet its reference point reports 1.
    EXPECT_EQ(Value(point, "RpConsistencyLevel"), "1");
    // This path starts directly at the class name, unlike the checkpoint paths used as inputs in
    // the other tests, which start with host and namespace.
    EXPECT_EQ(Value(point, "RpWmiPath").rfind("Msvm_VirtualSystemReferencePoint.InstanceID=", 0), 0u);
    const auto rct = Items(point, "RpRctIdentifiers");
    // Stops the test before rct[0] is read from an empty list.
    ASSERT_EQ(rct.size(), 1u) << "Alpha has one disk";
    EXPECT_EQ(rct[0].rfind("rctX:", 0), 0u);
    EXPECT_EQ(Items(point, "RpDiskIdentifiers").size(), 1u);

    // The checkpoint is gone.
    const std::string after = Succeeded("HviEnumVmSnapshots", Arg("VmId", kAlpha));
    // A machine without checkpoints still gets a successful reply, holding the count and no
    // indexed outputs.
    EXPECT_EQ(Names(after), std::vector<std::string>{"SnapshotsCount"});
    EXPECT_EQ(Value(after, "SnapshotsCount"), "0");
}

TEST_F(SnapshotCommandsEndToEnd, AnIncrementalBackupReadsTheRangesWrittenSinceTheReferencePoint) {
    const std::string instance = Value(
        Succeeded("HviCreateVmRecoverySnapshot",
                  Arg("VmId", kAlpha) + Arg("ConsistencyLevel", "1") + Arg("SnapshotType", "32768")),
        "SnapshotInstanceId");
    // Assembles the full path from the returned instance id instead of listing the checkpoints, so
    // the host name here must match that of the simulated host.
    const std::string path = "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData.InstanceID=\"" +
                             instance + "\"";
    const auto rct = Items(Succeeded("HviConvertSnapshotToReferencePoint", Arg("SnapshotPath", path)),
                           "RpRctIdentifiers");
    ASSERT_EQ(rct.size(), 1u);
    // The guest writes three ranges after the reference point.
    ASSERT_EQ(Wmi().WriteDiskRanges(u"C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx",
                                    {{65536, 4096}, {0, 512}, {1048576, 65536}}),
              hostsim::wbem::kOk);
    // The identifier from the conversion marks the point from which changes are counted. The size
    // is 10 GiB, well beyond the last written byte range, which ends at 1048576 + 65536 = 1114112.
    const std::string changes = Succeeded("HviGetVirtualDiskChanges",
                                          Arg("DiskPath", "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx") +
                                              Arg("DiskSize", "10737418240") + Arg("RctId", rct[0]));
    EXPECT_EQ(Names(changes), (std::vector<std::string>{"Offsets", "Lengths"}));
    // The ranges were written in the order 65536, 0, 1048576 but come back sorted by offset.
    // Offsets and lengths are parallel lists: entry 0 is 512 bytes at 0, entry 1 is 4096 bytes at
    // 65536. Gaps separate the three ranges, so none of them touch.
    EXPECT_EQ(Items(changes, "Offsets"), (std::vector<std::string>{"0", "65536", "1048576"}));
    EXPECT_EQ(Items(changes, "Lengths"), (std::vector<std::string>{"512", "4096", "65536"}));
}

TEST_F(SnapshotCommandsEndToEnd, TheDisksOfACheckpointAreItsVirtualHardDisksInTheirPlaces) {
    std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/snapshot-disks.xml");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    ASSERT_EQ(Wmi().LoadCimXml(kV2, xml, &error), hostsim::wbem::kOk) << error;

    const std::string disks = Succeeded("HviEnumVmSnapshotDisks", Arg("SnapshotPath", kBetaCheckpoint));
    EXPECT_EQ(Items(disks, "Disks"),
              (std::vector<std::string>{
                  "C:\\VMs\\Beta\\Virtual Hard Disks\\Beta.vhdx", "C:\\VMs\\Beta\\Virtual Hard Disks\\Beta-mirror.vhdx",
                  "C:\\VMs\\Beta\\Virtual Hard Disks\\Data.vhdx", "C:\\VMs\\Beta\\Virtual Hard Disks\\Legacy.vhdx",
                  "C:\\VMs\\Beta\\Virtual Hard Disks\\Logs.vhdx"}));

    const std::string places = Succeeded("HviEnumVmSnapshotDisksEx", Arg("SnapshotPath", kBetaCheckpoint));
    // Four places stand against five paths in the plain list, because this command reports one
    // entry per disk and only the first image of a disk that has two. Beta-mirror.vhdx thus
    // appears in the list above but gets no entry here.
    EXPECT_EQ(Value(places, "DiskInfoCount"), "4");
    EXPECT_EQ(Value(places, "DiskPath-0"), "C:\\VMs\\Beta\\Virtual Hard Disks\\Beta.vhdx") << "the first image only";
    // Pairs of output index and expected channel. The two part ways after index 2, which is on the
    // other bus type: index 3 is therefore on channel 2.
    for (const auto& [disk, channel] :
         std::vector<std::pair<std::string, std::string>>{{"0", "0"}, {"1", "1"}, {"3", "2"}}) {
        EXPECT_EQ(Value(places, "BusType-" + disk), "2") << disk;
        EXPECT_EQ(Value(places, "Channel-" + disk), channel) << disk;
        EXPECT_EQ(Value(places, "ChannelInstanceId-" + disk), "{d422512d-2bf2-4752-809d-7b82b5fcb1b4}") << disk;
    }
    EXPECT_EQ(Value(places, "BusType-2"), "1");
    EXPECT_EQ(Value(places, "Channel-2"), "1");
    // The entry with bus type 1 has an empty channel instance id, whereas those with bus type 2
    // all share one.
    EXPECT_EQ(Value(places, "ChannelInstanceId-2"), "");

    // Calls Command directly because Succeeded would record a failure. An unknown machine is an
    // error that quotes the given id, unlike a known machine without checkpoints, which succeeds
    // with a count of 0.
    const std::string unknown = Command("HviEnumVmSnapshots", Arg("VmId", "nobody"));
    EXPECT_EQ(State(unknown), "ProcessingFailed");
    EXPECT_NE(unknown.find("Failed to collect VM (ID: nobody) snapshots. [WMI] Empty result."), std::string::npos)
        << unknown;
}

}  // namespace
