// The disks and network adapters of a planned machine end to end, through the
// proxy program in standard-I/O mode: a configuration with disk images, DVD
// drives, pass-through drives, adapters and fibre channel adapters is imported
// as a planned machine and put back together as a restore does; replies are
// read with xmllint and the changes read back from the simulated host.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/vm_commands/planned_vm_fixture.h"
#include "tests/vm_commands/xpath_reply.h"

namespace {

using namespace planned_e2e;

// The id written in the configuration. The import keeps it, so the instance ids below can be
// constants.
constexpr char kSigma[] = "6C1B2A3D-4E5F-4A70-8B9C-0D1E2F3A4B5C";
// The beginning of the InstanceID of the machine's settings. It repeats kSigma, so the two must be
// changed together.
constexpr char kPrefix[] = "Microsoft:6C1B2A3D-4E5F-4A70-8B9C-0D1E2F3A4B5C";
// Capitals and no braces, as the commands are given it. The reply on disk ports has the same id in
// small letters with braces, so tests convert before they compare.
constexpr char kScsi[] = "9A1B2C3D-0000-4000-8000-00000000A001";
// The commands take this id as VirtualSwitchName, and their log and failure texts print it as the
// switch's name.
constexpr char kSwitch[] = "E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8";
// No configuration in these tests has this id, so a lookup with it finds no machine.
constexpr char kUnknown[] = "00000000-0000-0000-0000-00000000dead";
// The connections of the configuration's adapters.
const std::string kFrontPort = std::string(kPrefix) + "\\A1000001-0000-4000-8000-0000000000A1\\C";
// A connection's id is the id of its adapter followed by \C. Commands that take a connection need
// the full form, and the adapter's own settings are found without the ending.
const std::string kLegacyPort = std::string(kPrefix) + "\\E1000001-0000-4000-8000-0000000000E1\\C";

// Used to name ids in other letters than the host stores. The lambda takes unsigned char because
// tolower is undefined for negative values, which a plain char can hold.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Each test starts from the freshly imported Sigma machine. The helpers read its objects from the
// simulated host, so results are checked apart from what the commands report.
class PlannedVmDevicesEndToEnd : public PlannedVmEndToEnd {
protected:
    void SetUp() override {
        PlannedVmEndToEnd::SetUp();
        PlaceConfig("planned-vm-devices.xml", "Restore/Sigma", "sigma.xml");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // machine that was not imported or has another id.
        ASSERT_EQ(ImportConfig("D:\\Restore\\Sigma\\sigma.xml", "", "false"), kSigma);
    }

    // The planned machine's objects of the class, by their InstanceID.
    std::vector<hostsim::cim::ObjectPtr> Of(const char16_t* cls) {
        // The percent sign matches what follows the machine's prefix, which keeps objects of other
        // machines out. The prefix holds no underscore, which LIKE would read as a wildcard.
        return Query(u"SELECT * FROM " + std::u16string(cls) + u" WHERE InstanceID LIKE \"" +
                     util::Utf8ToWide(kPrefix) + u"%\"");
    }
    // Queries anew on each call and compares the id letter for letter. A null result means the
    // object is absent, which the tests use to prove a removal.
    hostsim::cim::ObjectPtr One(const char16_t* cls, const std::string& instanceId) {
        for (const auto& o : Of(cls))
            if (Text(o, u"InstanceID") == instanceId) return o;
        return nullptr;
    }
    // The storage allocations' paths (HostResource as Text gives it) by InstanceID.
    std::vector<std::pair<std::string, std::string>> Media() {
        // Pairs of id and path, so that two readings taken before and after a command can be
        // compared element by element.
        std::vector<std::pair<std::string, std::string>> media;
        for (const auto& o : Of(u"Msvm_StorageAllocationSettingData"))
            media.emplace_back(Text(o, u"InstanceID").substr(sizeof kPrefix), Text(o, u"HostResource"));
        // Sorted by id, so the order in which the query returns the objects does not matter to a
        // comparison.
        std::sort(media.begin(), media.end());
        return media;
    }
    // Gives the raw reply for reading with xmllint, where Run gives pairs. The check is an EXPECT
    // because an ASSERT cannot be used in a function that returns a value.
    std::string Reply(const std::string& name, const std::string& inputs) {
        const std::string reply = Command(name, inputs);
        EXPECT_EQ(State(reply), "Succeeded") << name << "\n" << reply;
        return reply;
    }

    // Most inputs in these tests begin with this element, and further arguments are appended to it
    // as text.
    const std::string vm_ = Arg("VmId", kSigma);
    // Replies read by xmllint, in a file of the test's host root.
    proxy_e2e::XPathReply Xml() const { return proxy_e2e::XPathReply(RootPath()); }
};

// One configuration seen through two commands. The port list works from the machine's settings
// alone, while the list of pass-through drives also looks up the host's disks, so a missing host
// disk matters just to the second.
TEST_F(PlannedVmDevicesEndToEnd, WhereTheDisksSit) {
    // Every attached image's place, then the pass-through drives with a host
    // disk number (host disk 7 too: no host lookup here). The SCSI controller's
    // id as it stores it, braces included.
    const std::string ports = Reply("HviCollectPlannedVmDisksPortInfo", Arg("IsSafe", "false") + vm_);
    ASSERT_EQ(Xml().Value(ports, "PortInfoCount"), "6");
    const std::vector<std::string> names = Xml().Names(ports);
    // Six places of four values and the count at the end: 6 * 4 + 1 = 25.
    ASSERT_EQ(names.size(), 25u);
    // A set leaves the order of the places open. A place reported twice would make the set smaller
    // than the six expected and fail the comparison.
    std::set<std::tuple<std::string, std::string, std::string, std::string>> places;
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        // The names, unlike the places, have a fixed order. For i = 2 they are at 8 to 11:
        // BusType2, Channel2, Port2 and ChannelInstanceId2.
        EXPECT_EQ(names[4 * i], "BusType" + n);
        EXPECT_EQ(names[4 * i + 1], "Channel" + n);
        EXPECT_EQ(names[4 * i + 2], "Port" + n);
        EXPECT_EQ(names[4 * i + 3], "ChannelInstanceId" + n);
        places.emplace(Xml().Value(ports, "BusType" + n), Xml().Value(ports, "Channel" + n),
                       Xml().Value(ports, "Port" + n), Xml().Value(ports, "ChannelInstanceId" + n));
    }
    EXPECT_EQ(names.back(), "PortInfoCount");
    // The form in which the controller's id is stored, as opposed to the form in kScsi.
    const std::string scsi = "{" + Lower(kScsi) + "}";
    // Bus type 1 is an IDE place, told by channel and port with an empty instance id. Bus type 2
    // is a SCSI place, with channel 0 and the controller's id. The last two rows are the
    // pass-through drives, at IDE 0:1 and at SCSI port 3.
    EXPECT_EQ(places,
              (std::set<std::tuple<std::string, std::string, std::string, std::string>>{{"1", "0", "0", ""},
                                                                                        {"1", "1", "0", ""},
                                                                                        {"2", "0", "0", scsi},
                                                                                        {"2", "0", "1", scsi},
                                                                                        {"1", "0", "1", ""},
                                                                                        {"2", "0", "3", scsi}}));
    EXPECT_NE(ProxyLog().find("Collecting planned VM (ID: " + std::string(kSigma) + ") disks port information."),
              std::string::npos);

    // Safe: host disk 7, which the host lacks, is left out and host disk 1
    // takes index 0.
    const std::string safe = Reply("HviCollectPlannedVmPathThroughDisks", Arg("IsSafe", "true") + vm_);
    const std::string p = "DiskInfo-0";
    // The names are compared as a list, so their order counts, and the spelling IsPassThgroughDisk
    // is part of the reply that is expected.
    EXPECT_EQ(
        Xml().Names(safe),
        (std::vector<std::string>{"VmId-0", p + "_PortInfo_BusType", p + "_PortInfo_Channel", p + "_PortInfo_Port",
                                  p + "_PortInfo_ChannelInstanceId", p + "_IsSharedDisk", p + "_DiskWmiId",
                                  p + "_IsPassThgroughDisk", p + "_InstanceId", p + "_ScsiBus", p + "_ScsiLun",
                                  p + "_ScsiPort", p + "_ScsiTargetId", p + "_VhdInfo_VhdDiskCount", "DiskInfoCount"}));
    // Reads the pairs from the same reply, so names and values are checked on one run of the
    // command.
    const pairs_t values = Outputs(safe);
    // The instance id ends in \0\1\P, which agrees with channel 0 and port 1 above it. The four
    // Scsi values come from the host disk, not from the drive's place in the machine.
    EXPECT_EQ(values,
              (pairs_t{{"VmId-0", kSigma},
                       {p + "_PortInfo_BusType", "1"},
                       {p + "_PortInfo_Channel", "0"},
                       {p + "_PortInfo_Port", "1"},
                       {p + "_PortInfo_ChannelInstanceId", ""},
                       {p + "_IsSharedDisk", "false"},
                       {p + "_DiskWmiId", ""},
                       {p + "_IsPassThgroughDisk", "true"},
                       {p + "_InstanceId", std::string(kPrefix) + "\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\0\\1\\P"},
                       {p + "_ScsiBus", "0"},
                       {p + "_ScsiLun", "1"},
                       {p + "_ScsiPort", "2"},
                       {p + "_ScsiTargetId", "3"},
                       {p + "_VhdInfo_VhdDiskCount", "0"},
                       {"DiskInfoCount", "1"}}));
    // Not safe, the same drive fails the command.
    const std::string failed = Exception("HviCollectPlannedVmPathThroughDisks", Arg("IsSafe", "false") + vm_);
    EXPECT_EQ(failed.rfind("Failed to collect planned VM (ID: " + std::string(kSigma) + ") path-through disks. ", 0), 0u)
        << failed;
    // The reason comes from the lookup of host disk 7, which finds nothing.
    EXPECT_NE(failed.find("[WMI] Empty result."), std::string::npos) << failed;

    // An unknown planned machine: safe gives no outputs at all.
    const std::string unknown = Arg("VmId", kUnknown);
    EXPECT_TRUE(Run("HviCollectPlannedVmPathThroughDisks", Arg("IsSafe", "true") + unknown).empty());
    // Looked up before the unsafe call that follows, since that one fails with a text that begins
    // the same way.
    EXPECT_EQ(ProxyLog().find("Failed to collect planned VM (ID: " + std::string(kUnknown)), std::string::npos)
        << "no warning either";
    EXPECT_EQ(Exception("HviCollectPlannedVmPathThroughDisks", Arg("IsSafe", "false") + unknown),
              "Failed to collect planned VM (ID: " + std::string(kUnknown) + ") path-through disks. " + kNotFound);
}

// The steps share one machine, and later expectations rest on earlier removals. The pass-through
// list succeeds unsafe just because the drive on host disk 7 has been removed by then.
TEST_F(PlannedVmDevicesEndToEnd, DisksAttachedRenamedRemovedAndUnmounted) {
    // Attached on the SCSI controller named in capitals without braces; the
    // flag false when it is not given.
    EXPECT_TRUE(Run("HviAttachVhdToPlannedVm", vm_ + Arg("IsIdeController", "false") + Arg("IdeChannelNumber", "0") +
                                                   Arg("IdeChannelInstanceId", kScsi) + Arg("Port", "4") +
                                                   Arg("VhdPath", ImageFile("D:\\Restore\\Sigma\\Disks\\extra.vhdx")))
                    .empty());
    // The same controller on the next port, this time with the reservations flag, so the two media
    // differ in the property checked below.
    EXPECT_TRUE(
        Run("HviAttachVhdToPlannedVm", vm_ + Arg("IsIdeController", "false") + Arg("IdeChannelNumber", "0") +
                                           Arg("IdeChannelInstanceId", kScsi) + Arg("Port", "5") +
                                           Arg("VhdPath", ImageFile("D:\\Restore\\Sigma\\Disks\\shared2.vhdx")) +
                                           Arg("PersistentReservationsSupported", "true"))
            .empty());
    // Keyed by the medium's path in brackets. Media with the same path overwrite one another,
    // which does no harm here because the two paths looked up are new to the machine.
    std::map<std::string, std::string> reservations, drives;
    for (const auto& medium : Of(u"Msvm_StorageAllocationSettingData")) {
        reservations[Text(medium, u"HostResource")] = Text(medium, u"PersistentReservationsSupported");
        drives[Text(medium, u"HostResource")] = Text(medium, u"Parent");
    }
    // Compared with TRUE rather than FALSE, so a property that was not set passes as well. That
    // the medium exists follows from its drive being found below.
    EXPECT_NE(reservations["[D:\\Restore\\Sigma\\Disks\\extra.vhdx]"], "TRUE");
    EXPECT_EQ(reservations["[D:\\Restore\\Sigma\\Disks\\shared2.vhdx]"], "TRUE");
    const std::string extraDrive = drives["[D:\\Restore\\Sigma\\Disks\\extra.vhdx]"];
    ASSERT_FALSE(extraDrive.empty());
    hostsim::cim::ObjectPtr drive;
    // The Parent of a medium is the WMI path of its drive, so the drive can be fetched with it
    // directly.
    ASSERT_EQ(Wmi().GetObject(kV2, util::Utf8ToWide(extraDrive), drive), hostsim::wbem::kOk) << extraDrive;
    // The port that was given has become the drive's address on the controller, and the drive's
    // own Parent names that controller.
    EXPECT_EQ(Text(drive, u"AddressOnParent"), "4");
    EXPECT_NE(Text(drive, u"Parent").find("9A1B2C3D-0000-4000-8000-00000000A001"), std::string::npos);
    // This command is not in the table of unknown machines at the end, so its failure text is
    // checked here.
    EXPECT_EQ(Exception("HviAttachVhdToPlannedVm", Arg("VmId", kUnknown) + Arg("IsIdeController", "true") +
                                                       Arg("IdeChannelNumber", "0") + Arg("IdeChannelInstanceId", "") +
                                                       Arg("Port", "0") + Arg("VhdPath", "D:\\x.vhdx")),
              "Failed to attach VHD disk to planned VM (ID: " + std::string(kUnknown) + "). Planned VM not found.");

    // The first allocation of the path in other letters is renamed; the second
    // with that path, and the empty medium met before them, stay.
    const auto before = Media();
    // The old path is given with changed case, so the match must ignore case. The new path is
    // stored as it was given.
    EXPECT_EQ(Run("HviRenameVhdForPlannedVm", vm_ + Arg("OldPath", "d:\\restore\\sigma\\disks\\SHARED.VHDX") +
                                                  Arg("NewPath", ImageFile("E:\\Moved\\shared.vhdx"))),
              (pairs_t{{"IsRenamed", "true"}}));
    const auto after = Media();
    // The loop below pairs the two readings by index, which has a meaning just when nothing was
    // added or removed.
    ASSERT_EQ(after.size(), before.size());
    int renamed = 0, kept = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Skips entries whose id and path are both unchanged. What is left must have held the old
        // path and must now hold the new one.
        if (after[i] == before[i]) continue;
        EXPECT_EQ(before[i].second, "[D:\\Restore\\Sigma\\Disks\\shared.vhdx]") << before[i].first;
        EXPECT_EQ(after[i].second, "[E:\\Moved\\shared.vhdx]");
        ++renamed;
    }
    // The comparison adds 1 or 0. The result shows that a second allocation with the old path is
    // still there after the rename.
    for (const auto& medium : after) kept += medium.second == "[D:\\Restore\\Sigma\\Disks\\shared.vhdx]";
    EXPECT_EQ(renamed, 1);
    EXPECT_EQ(kept, 1);
    // A path that no medium has is an answer, not a failure: the command succeeds and says false.
    EXPECT_EQ(Run("HviRenameVhdForPlannedVm", vm_ + Arg("OldPath", "D:\\none.vhdx") + Arg("NewPath", "E:\\n.vhdx")),
              (pairs_t{{"IsRenamed", "false"}}));

    // Removed by SCSI place (host disk 7) and by IDE place (the image at IDE
    // 0:0 with its drive); then the pass-through list succeeds unsafe.
    EXPECT_TRUE(Run("HviRemoveDiskFromPlannedVm",
                    vm_ + Arg("IsIdeController", "false") + Arg("ChannelInstanceId", Lower(kScsi)) + Arg("Port", "3"))
                    .empty());
    EXPECT_TRUE(Run("HviRemoveDiskFromPlannedVm",
                    vm_ + Arg("IsIdeController", "true") + Arg("IdeBusNumber", "0") + Arg("Port", "0"))
                    .empty());
    // The place is logged as bus number and port, so IDE-[0:0] is built from the two inputs above.
    EXPECT_NE(ProxyLog().find("Removing virtual disk (port: IDE-[0:0]) from planned VM (ID: " + std::string(kSigma) +
                              ") configuration."),
              std::string::npos);
    // An instance id runs prefix, controller, channel, port and a closing letter. This is the part
    // shared by the objects on IDE channel 0.
    const std::string ide0 = std::string(kPrefix) + "\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\0";
    // The SCSI place has no channel in its id: the controller is followed by port 3 directly.
    EXPECT_EQ(One(u"Msvm_ResourceAllocationSettingData", std::string(kPrefix) + "\\" + kScsi + "\\3\\P"), nullptr);
    // Removing a disk takes out two objects, the drive ending in \D and the image in it ending in
    // \L.
    EXPECT_EQ(One(u"Msvm_ResourceAllocationSettingData", ide0 + "\\0\\D"), nullptr);
    EXPECT_EQ(One(u"Msvm_StorageAllocationSettingData", ide0 + "\\0\\L"), nullptr);
    EXPECT_NE(One(u"Msvm_ResourceAllocationSettingData", ide0 + "\\1\\P"), nullptr) << "the drive beside stays";
    // The same unsafe call would have failed before the removals. The remaining drive is the one
    // on host disk 1.
    EXPECT_EQ(Xml().Value(Reply("HviCollectPlannedVmPathThroughDisks", Arg("IsSafe", "false") + vm_), "DiskInfoCount"),
              "1");

    // The ISO image and the empty medium whose Parent is a DVD drive's path
    // exactly go; the image whose Parent names its drive in other letters and
    // the drives stay.
    EXPECT_TRUE(Run("HviUnmountAllIsoFromPlannedVm", vm_).empty());
    const std::string ide1 = std::string(kPrefix) + "\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\1";
    const std::string scsi = std::string(kPrefix) + "\\" + kScsi;
    EXPECT_EQ(One(u"Msvm_StorageAllocationSettingData", ide1 + "\\1\\I"), nullptr);
    EXPECT_EQ(One(u"Msvm_StorageAllocationSettingData", scsi + "\\2\\E"), nullptr);
    // The command compares a medium's Parent with the drives' paths letter for letter, so this ISO
    // image is not recognised as sitting in a DVD drive.
    EXPECT_NE(One(u"Msvm_StorageAllocationSettingData", scsi + "\\2\\I"), nullptr);
    EXPECT_NE(One(u"Msvm_ResourceAllocationSettingData", ide1 + "\\1\\D"), nullptr);
    EXPECT_NE(One(u"Msvm_ResourceAllocationSettingData", scsi + "\\2\\D"), nullptr);
    EXPECT_NE(One(u"Msvm_StorageAllocationSettingData", ide1 + "\\0\\L"), nullptr) << "disk images stay";

    // A planned machine without DVD drives: nothing to take out, its disk image stays.
    PlaceConfig("planned-vm-config.xml", "Restore/Omega", "omega.xml");
    // A second planned machine beside Sigma, imported into the same simulated host.
    const std::string omega = ImportConfig("D:\\Restore\\Omega\\omega.xml", "", "false");
    ASSERT_FALSE(omega.empty());
    // Counts the media of both machines, so a medium wrongly removed from Sigma would show as
    // well.
    const std::size_t media = Query(u"SELECT * FROM Msvm_StorageAllocationSettingData").size();
    EXPECT_TRUE(Run("HviUnmountAllIsoFromPlannedVm", Arg("VmId", omega)).empty());
    EXPECT_EQ(Query(u"SELECT * FROM Msvm_StorageAllocationSettingData").size(), media);
}

// Minimum and Maximum are read back as IOPSReservation and IOPSLimit. The test goes from no
// entries, through two entries that succeed, to one that fails and must leave the earlier values.
TEST_F(PlannedVmDevicesEndToEnd, QualityOfTheDisks) {
    // A count of 0 finds the machine and changes nothing.
    Sim().Engine().ClearMethodCalls();
    EXPECT_TRUE(Run("HviChangePlannedVmDiskQualitySettings", vm_ + Arg("Settings-Count", "0")).empty());
    EXPECT_TRUE(Calls().empty());
    // The machine is looked up even when there is nothing to change. The reason here repeats the
    // id and has no full stop, unlike the one other commands give.
    EXPECT_EQ(Exception("HviChangePlannedVmDiskQualitySettings", Arg("VmId", kUnknown) + Arg("Settings-Count", "0")),
              "Failed to change planned VM (ID: " + std::string(kUnknown) +
                  ") VHD disks quality setting. Planned VM (ID: " + kUnknown + ") not found");

    // An IDE entry by its bus number, a SCSI entry without one.
    EXPECT_TRUE(Run("HviChangePlannedVmDiskQualitySettings",
                    vm_ + Arg("Settings-Count", "2") + Arg("Settings-0-Minimum", "100") +
                        Arg("Settings-0-Maximum", "500") + Arg("Settings-0-IsIdeController", "true") +
                        Arg("Settings-0-IdeBusNumber", "1") + Arg("Settings-0-Port", "0") +
                        Arg("Settings-1-Minimum", "0") + Arg("Settings-1-Maximum", "300") +
                        Arg("Settings-1-IsIdeController", "false") + Arg("Settings-1-ChannelInstanceId", kScsi) +
                        Arg("Settings-1-Port", "0"))
                    .empty());
    // Bus number 1 and port 0 of the first entry become the \1\0 in the medium's id.
    const std::string ide1 = std::string(kPrefix) + "\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\1\\0\\L";
    // The second entry is found by the controller's id and port 0, though it was sent without a
    // bus number.
    const std::string scsi0 = std::string(kPrefix) + "\\" + kScsi + "\\0\\L";
    EXPECT_EQ(Text(One(u"Msvm_StorageAllocationSettingData", ide1), u"IOPSReservation"), "100");
    EXPECT_EQ(Text(One(u"Msvm_StorageAllocationSettingData", ide1), u"IOPSLimit"), "500");
    // A minimum of 0 is accepted and stored as 0, with a limit of 300 beside it.
    EXPECT_EQ(Text(One(u"Msvm_StorageAllocationSettingData", scsi0), u"IOPSReservation"), "0");
    EXPECT_EQ(Text(One(u"Msvm_StorageAllocationSettingData", scsi0), u"IOPSLimit"), "300");
    EXPECT_NE(ProxyLog().find("Changing planned VM (ID: " + std::string(kSigma) +
                              ") VHD disk (port: IDE-[1:0]) quality setting."),
              std::string::npos);

    // A failing entry carries the command's and the entry's failure texts.
    hostsim::FaultRule modify;
    // Makes the change of the resource return 32768, so the entry fails after its disk was found.
    modify.operation = hostsim::Operation::ExecMethod;
    modify.method = u"ModifyResourceSettings";
    modify.returnValue = 32768;
    ASSERT_EQ(Wmi().AddFault(modify), hostsim::wbem::kOk);
    const std::string failed = Exception("HviChangePlannedVmDiskQualitySettings",
                                         vm_ + Arg("Settings-Count", "1") + Arg("Settings-0-Minimum", "1") +
                                             Arg("Settings-0-Maximum", "2") +
                                             Arg("Settings-0-IsIdeController", "true") +
                                             Arg("Settings-0-IdeBusNumber", "1") + Arg("Settings-0-Port", "0"));
    const std::string id = kSigma;
    // The text of the whole command comes first and that of the entry second, with the place
    // IDE-[1:0] telling which entry failed. The final reason is left open.
    EXPECT_EQ(failed.rfind("Failed to change planned VM (ID: " + id +
                               ") VHD disks quality setting. Failed to change "
                               "planned VM (ID: " +
                               id + ") VHD disk (port: IDE-[1:0]) quality setting. ",
                           0),
              0u)
        << failed;
    // The refused entry asked for a limit of 2, so 500 is still the value from the successful
    // call.
    EXPECT_EQ(Text(One(u"Msvm_StorageAllocationSettingData", ide1), u"IOPSLimit"), "500");
}

// Adapters and connections are added, read back, listed, switched off and removed in one run. The
// counts further down include what was added above, so a new adapter changes several expectations.
TEST_F(PlannedVmDevicesEndToEnd, TheNetworkAsARestoreRebuildsIt) {
    const std::string id = kSigma;
    // Used for the adapter that gets a fixed address. The other adapters are created with an empty
    // address.
    const std::string mac = Arg("MacAddress", "00155D0B0001") + Arg("StaticMacAddress", "true");
    EXPECT_TRUE(Run("HviAddSyntNetworkAdapterToPlannedVm",
                    vm_ + Arg("AdapterName", "Added") + Arg("InstanceId", "b0000001-0000-4000-8000-0000000000b1") + mac)
                    .empty());
    // An empty address together with the static flag is accepted.
    EXPECT_TRUE(Run("HviAddEmulatedNetworkAdapterToPlannedVm",
                    vm_ + Arg("AdapterName", "Added legacy") + Arg("MacAddress", "") + Arg("StaticMacAddress", "true"))
                    .empty());
    // The one output, Name, is the InstanceID of the new connection, not of its adapter. It is
    // used below to find the connection and as a DeviceId.
    const pairs_t connected = Run(
        "HviConnectPlannedVmToVirtualSwitch",
        vm_ + Arg("AdapterName", "Back") + Arg("InstanceId", "b0000002-0000-4000-8000-0000000000b2") +
            Arg("MacAddress", "") + Arg("StaticMacAddress", "false") + Arg("VirtualSwitchName", kSwitch));
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].first, "Name");
    // Creates an adapter and a connection as well, but no switch is named.
    const pairs_t disabled = Run(
        "HviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter",
        vm_ + Arg("AdapterName", "Off") + Arg("MacAddress", "") + Arg("StaticMacAddress", "false"));
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_NE(ProxyLog().find("Connecting planned VM (ID: " + id +
                              ") synthetic network adapter (name: Back) to virtual switch (name: '" + kSwitch + "')."),
              std::string::npos);
    EXPECT_NE(ProxyLog().find("Connecting planned VM (ID: " + id +
                              ") emulated network adapter (name: Off) to disabled virtual switch."),
              std::string::npos);

    // Read back: the adapters in the planned machine, the connections to
    // their adapters, one to the switch and one switched off.
    std::map<std::string, hostsim::cim::ObjectPtr> adapters;
    for (const char16_t* cls : {u"Msvm_SyntheticEthernetPortSettingData", u"Msvm_EmulatedEthernetPortSettingData"})
        for (const auto& a : Of(cls)) adapters[Text(a, u"ElementName")] = a;
    // The four commands above added one adapter each, so four come from the configuration: 4 + 4 =
    // 8.
    ASSERT_EQ(adapters.size(), 8u);
    // The id was given without braces and is stored with them.
    EXPECT_EQ(Text(adapters["Added"], u"VirtualSystemIdentifiers"), "[{b0000001-0000-4000-8000-0000000000b1}]");
    EXPECT_EQ(Text(adapters["Added"], u"Address"), "00155D0B0001");
    EXPECT_EQ(Text(adapters["Added"], u"StaticMacAddress"), "TRUE");
    const auto backPort = One(u"Msvm_EthernetPortAllocationSettingData", connected[0].second);
    const auto offPort = One(u"Msvm_EthernetPortAllocationSettingData", disabled[0].second);
    // Both connections are read from here on, so the test stops when one was not found by the
    // returned name.
    ASSERT_TRUE(backPort && offPort);
    // A connection points to its adapter by WMI path, which is how the adapter is found again from
    // a connection's id.
    EXPECT_EQ(Text(backPort, u"Parent"), U8(adapters["Back"]->Path()));
    EXPECT_NE(Text(backPort, u"HostResource").find(kSwitch), std::string::npos);
    EXPECT_EQ(Text(offPort, u"Parent"), U8(adapters["Off"]->Path()));
    // A connection that is switched off has no switch in HostResource, and its state is 3.
    EXPECT_EQ(Text(offPort, u"HostResource"), "[]");
    EXPECT_EQ(Text(offPort, u"EnabledState"), "3");

    // The new connection leads to its adapter as the imported ones do.
    EXPECT_TRUE(Run("HviPreserveMacAddressForPlannedVm", vm_ + Arg("DeviceId", connected[0].second) +
                                                             Arg("MacAddress", "00155D0B0002") + Arg("PortType", "3") +
                                                             Arg("Mode", "1"))
                    .empty());
    // Read again from the host, because the object in the map was fetched before the address was
    // changed.
    const auto back = One(u"Msvm_SyntheticEthernetPortSettingData", Text(adapters["Back"], u"InstanceID"));
    EXPECT_EQ(Text(back, u"Address"), "00155D0B0002");
    EXPECT_EQ(Text(back, u"StaticMacAddress"), "TRUE");

    // Nothing rolled back: the adapter of a connection to a missing switch stays.
    EXPECT_EQ(
        Exception("HviConnectPlannedVmToVirtualSwitchByEmulatedAdapter",
                  vm_ + Arg("AdapterName", "Orphan") + Arg("MacAddress", "") + Arg("StaticMacAddress", "false") +
                      Arg("VirtualSwitchName", "No'Switch")),
        "Failed to connect planned VM (ID: " + id +
            ") emulated network adapter (name: Orphan) to virtual switch (name: 'No'Switch'). [WMI] Empty result.");
    // Looks for the adapter by name among the emulated ones, since the failed command returned no
    // id to search with.
    bool orphan = false;
    for (const auto& a : Of(u"Msvm_EmulatedEthernetPortSettingData"))
        orphan = orphan || Text(a, u"ElementName") == "Orphan";
    EXPECT_TRUE(orphan);

    const std::string synthetic = Reply("HviEnumPlannedVmSyntEthernetPorts", vm_);
    // The order of the reply is not part of the check, so both lists are sorted before they are
    // compared.
    std::vector<std::string> ids = Xml().Items(synthetic, "PortsName");
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected;
    for (const auto& a : Of(u"Msvm_SyntheticEthernetPortSettingData")) expected.push_back(Text(a, u"InstanceID"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    // Added, Back and two from the configuration. Orphan is an emulated adapter and does not count
    // here.
    EXPECT_EQ(ids.size(), 4u);

    // The connected adapters only, synthetic first; eighteen columns each.
    const std::string ports = Reply("HviCollectPlannedVmSwitchPorts", vm_);
    const std::vector<std::string> names = Xml().Names(ports);
    const char* columns[] = {"SwitchName-",        "PortName-",        "NicName-",           "EthernetPortClassName-",
                             "ChannelInstanceId-", "VMQWeight-",       "ChimneyWeight-",     "SRIOWeight-",
                             "AccessVLanId-",      "NativeVLanId-",    "DefaultVLanId-",     "AllowMacSpoofing-",
                             "AllowTeaming-",      "EnableDhcpGuard-", "EnableRouterGuard-", "MonitorMode-",
                             "BandwidthMinimum-",  "BandwidthMaximum-"};
    // Three connected adapters with eighteen columns and the count: 3 * 18 + 1 = 55. Added, Off
    // and Orphan are among those left out.
    ASSERT_EQ(names.size(), 3u * 18 + 1);
    // For i = 20 the column is 20 % 18 = 2 and the port 20 / 18 = 1, so the name is NicName-1.
    for (std::size_t i = 0; i < 3 * 18; ++i) EXPECT_EQ(names[i], columns[i % 18] + std::to_string(i / 18)) << i;
    EXPECT_EQ(names.back(), "SwitchPortsCount");
    EXPECT_EQ(Xml().Value(ports, "SwitchPortsCount"), "3");
    // Ports 0 and 1 are the synthetic adapters and port 2 the emulated one, whose connection is
    // therefore known by name.
    EXPECT_EQ(Xml().Value(ports, "EthernetPortClassName-1"), "Msvm_SyntheticEthernetPortSettingData");
    EXPECT_EQ(Xml().Value(ports, "EthernetPortClassName-2"), "Msvm_EmulatedEthernetPortSettingData");
    EXPECT_EQ(Xml().Value(ports, "SwitchName-2"), kSwitch);
    EXPECT_EQ(Xml().Value(ports, "PortName-2"), kLegacyPort);
    EXPECT_EQ(Xml().Value(ports, "VMQWeight-0"), "100");

    std::vector<std::string> portNames = Xml().Items(Reply("HviCollectPlannedVmSwitchPortsNames", vm_), "PortNames");
    // The short list must give the same ports in the same order as the full one.
    EXPECT_EQ(portNames, (std::vector<std::string>{Xml().Value(ports, "PortName-0"), Xml().Value(ports, "PortName-1"),
                                                   kLegacyPort}));
    // Which of the two synthetic ports comes first is left open, so both are searched for in the
    // list.
    EXPECT_NE(std::find(portNames.begin(), portNames.end(), kFrontPort), portNames.end());
    EXPECT_NE(std::find(portNames.begin(), portNames.end(), connected[0].second), portNames.end());

    // A connection switched off by its id in other letters; an unknown one changes nothing.
    EXPECT_TRUE(Run("HviDisableNetworkForPlannedVm", vm_ + Arg("SwitchPortName", Lower(kFrontPort))).empty());
    EXPECT_EQ(Text(One(u"Msvm_EthernetPortAllocationSettingData", kFrontPort), u"EnabledState"), "3");
    Sim().Engine().ClearMethodCalls();
    // A port name that matches nothing succeeds without calling a method on the host.
    EXPECT_TRUE(Run("HviDisableNetworkForPlannedVm", vm_ + Arg("SwitchPortName", "nothing")).empty());
    EXPECT_TRUE(Calls().empty());

    // Fibre channel adapters: both removed, then none.
    EXPECT_EQ(Run("HviRemoveFibreChannelFromPlannedVm", vm_), (pairs_t{{"IsRemoved", "true"}}));
    EXPECT_TRUE(Of(u"Msvm_SyntheticFcPortSettingData").empty());
    EXPECT_EQ(Run("HviRemoveFibreChannelFromPlannedVm", vm_), (pairs_t{{"IsRemoved", "false"}}));

    // A synthetic adapter removed by its id in other letters; every emulated one.
    EXPECT_TRUE(Run("HviDeleteSyntNetworkAdapterFromPlannedVm",
                    vm_ + Arg("DeviceId", Lower(Text(adapters["Added"], u"InstanceID"))))
                    .empty());
    // One of the four synthetic adapters is gone.
    EXPECT_EQ(Of(u"Msvm_SyntheticEthernetPortSettingData").size(), 3u);
    // Takes imported and added adapters alike, including Off and Orphan, which have no switch.
    EXPECT_TRUE(Run("HviDeleteAllEmulatedEthernetPortsForPlannedVm", vm_).empty());
    EXPECT_TRUE(Of(u"Msvm_EmulatedEthernetPortSettingData").empty());
}

// DeviceId names a connection, PortType chooses where its adapter is looked for (3 synthetic, 2
// emulated), and Mode decides what happens to the address.
TEST_F(PlannedVmDevicesEndToEnd, MacAddressesSetBack) {
    // The connection's id without its \C, needed to read the adapter itself.
    const std::string front = std::string(kPrefix) + "\\A1000001-0000-4000-8000-0000000000A1";
    const std::string legacy = std::string(kPrefix) + "\\E1000001-0000-4000-8000-0000000000E1";
    // The rows run in order on the same machine, and the four for Front build on each other. Mode
    // 1 makes it static and keeps 00155D0A0001; mode 7 then finds it static and ignores the
    // address given; mode 1 with an address writes 00155DAAAAAA; mode 2 makes it dynamic and
    // empties the address.
    const struct {
        const char* portType;
        std::string deviceId;
        const char* mode;  // null: absent
        const char* mac;
        const char* cls;
        std::string adapter;
        const char* staticMac;
        const char* address;
        const char* logLine;
    } kRows[] = {
        // Front starts dynamic with 00155D0A0001.
        {"3", Lower(kFrontPort), "1", "", "syn", front, "TRUE", "00155D0A0001",
         "Mode = 'ForceStatic', Address = Not changed"},
        {"3", kFrontPort, "7", "00155DFFFFFF", "syn", front, "TRUE", "00155D0A0001",
         "Mode = 'AsIs', Address = Not changed"},
        {"3", kFrontPort, "1", "00155DAAAAAA", "syn", front, "TRUE", "00155DAAAAAA",
         "Mode = 'ForceStatic', Address = 00155DAAAAAA"},
        {"3", kFrontPort, "2", "", "syn", front, "FALSE", "", "Mode = 'ForceDynamic', Address = Reset"},
        // Legacy is dynamic: without a mode its address is reset.
        {"2", kLegacyPort, nullptr, "00155DFFFFFF", "emu", legacy, "FALSE", "",
         "Mode = 'AsIs', Address = Reset (current adapter mode is dynamic)"},
    };
    for (const auto& row : kRows) {
        // Cleared in each turn, so the single call checked below belongs to this row.
        Sim().Engine().ClearMethodCalls();
        // A null mode leaves the element out of the input altogether, which is a different case
        // from sending an unknown number such as 7.
        EXPECT_TRUE(Run("HviPreserveMacAddressForPlannedVm",
                        vm_ + Arg("DeviceId", row.deviceId) + Arg("MacAddress", row.mac) +
                            Arg("PortType", row.portType) + (row.mode ? Arg("Mode", row.mode) : std::string()))
                        .empty())
            << row.logLine;
        const char16_t* cls = std::string(row.cls) == "syn" ? u"Msvm_SyntheticEthernetPortSettingData"
                                                            : u"Msvm_EmulatedEthernetPortSettingData";
        // Looked up by the adapter's id, after the command, so it shows what was written.
        const auto adapter = One(cls, row.adapter);
        EXPECT_EQ(Text(adapter, u"StaticMacAddress"), row.staticMac) << row.logLine;
        EXPECT_EQ(Text(adapter, u"Address"), row.address) << row.logLine;
        EXPECT_EQ(Calls(), (std::vector<std::string>{"ModifyResourceSettings"})) << "written back in every mode";
        // The log keeps growing over the rows, but the five texts differ, so a line from an
        // earlier row cannot stand in for a later one.
        EXPECT_NE(ProxyLog().find(std::string("Restoring MAC address: ") + row.logLine), std::string::npos)
            << row.logLine;
    }
    // The connection of a synthetic adapter among the emulated ones, or none
    // at all: nothing is written.
    Sim().Engine().ClearMethodCalls();
    // Port type 2 searches the emulated adapters, so the connection of the synthetic Front is as
    // unknown there as a made-up name. Both succeed.
    for (const std::string& device : {kFrontPort, std::string("nothing")})
        EXPECT_TRUE(Run("HviPreserveMacAddressForPlannedVm",
                        vm_ + Arg("DeviceId", device) + Arg("MacAddress", "") + Arg("PortType", "2") + Arg("Mode", "2"))
                        .empty());
    EXPECT_TRUE(Calls().empty());
    // Port type 1 fails before any lookup, an unknown planned machine too.
    for (const std::string& vmId : {std::string(kSigma), std::string(kUnknown)})
        EXPECT_EQ(Exception("HviPreserveMacAddressForPlannedVm", Arg("VmId", vmId) + Arg("DeviceId", kFrontPort) +
                                                                     Arg("MacAddress", "") + Arg("PortType", "1")),
                  "Failed to preserve planned VM (ID: " + vmId + ") network adapter (ID: " + kFrontPort +
                      ") MAC address. Unknown ethernet port type.");
}

// A single connection that cannot be read fails the whole list; it is not left out of the reply.
TEST_F(PlannedVmDevicesEndToEnd, SwitchPortListThatFails) {
    // The connection of the first adapter does not read: the command's text,
    // then the records' text once, then the adapter that failed.
    hostsim::FaultRule connections;
    // The rule is narrowed by class and by a piece of the query text, so it strikes the query that
    // looks up a connection by its adapter and leaves queries without that text alone.
    connections.operation = hostsim::Operation::ExecQuery;
    connections.className = u"Msvm_EthernetPortAllocationSettingData";
    connections.textContains = u"where Parent";
    // The general WMI failure, WBEM_E_FAILED. The literal is too large for a signed 32-bit number,
    // hence the cast to HRESULT.
    connections.result = static_cast<HRESULT>(0x80041001);
    ASSERT_EQ(Wmi().AddFault(connections), hostsim::wbem::kOk);
    const std::string failed = Exception("HviCollectPlannedVmSwitchPorts", vm_);
    // Stops at the opening quote of the path, so the test does not depend on which adapter is read
    // first.
    EXPECT_EQ(failed.rfind("Failed to collect planned VM (ID: " + std::string(kSigma) +
                               ") switch ports. Failed to collect VM switch ports. Failed to process switch port "
                               "(WMI path: '",
                           0),
              0u)
        << failed;
}

// The inputs are otherwise complete, so the missing machine is the reason for the failure. Each
// row pairs a command with its own failure text.
TEST_F(PlannedVmDevicesEndToEnd, EveryCommandOnAnUnknownPlannedVm) {
    const std::string id = kUnknown;
    const std::string vm = Arg("VmId", id);
    // The place for the removal. It appears in the failure text as IDE-[0:0], because that text is
    // built from the inputs and not from a disk that was found.
    const std::string place = Arg("IsIdeController", "true") + Arg("IdeBusNumber", "0") + Arg("Port", "0");
    // Inputs of the commands for synthetic adapters, which take an InstanceId. Those for emulated
    // adapters below go without it.
    const std::string adapter = Arg("AdapterName", "n") + Arg("InstanceId", "i") + Arg("MacAddress", "") +
                                Arg("StaticMacAddress", "false");
    const std::string emulated = Arg("AdapterName", "n") + Arg("MacAddress", "") + Arg("StaticMacAddress", "false");
    const std::string sw = Arg("VirtualSwitchName", kSwitch);
    // The wording common to all the texts; the parts before and after it differ from command to
    // command.
    const std::string planned = "planned VM (ID: " + id + ")";
    // IsSafe does not hide a missing machine from the port information command, which fails here
    // although it is true. The list of pass-through drives, by contrast, succeeds with no outputs
    // in that case.
    const struct {
        const char* command;
        std::string inputs;
        std::string failure;
    } kRows[] = {
        {"HviCollectPlannedVmDisksPortInfo", Arg("IsSafe", "true"),
         "Failed to collect " + planned + " disks port information."},
        {"HviRenameVhdForPlannedVm", Arg("OldPath", "a") + Arg("NewPath", "b"),
         "Failed to rename " + planned + " virtual disk (source path: 'a', destination path: 'b')."},
        {"HviRemoveDiskFromPlannedVm", place,
         "Failed to remove virtual disk (port: IDE-[0:0]) from " + planned + " configuration."},
        {"HviUnmountAllIsoFromPlannedVm", "", "Failed to unmount " + planned + " ISO disks."},
        {"HviAddSyntNetworkAdapterToPlannedVm", adapter,
         "Failed to add synthetic network adapter (name: 'n') to " + planned + "."},
        {"HviAddEmulatedNetworkAdapterToPlannedVm", emulated,
         "Failed to add emulated network adapter (name: 'n') to " + planned + "."},
        {"HviConnectPlannedVmToVirtualSwitch", adapter + sw,
         "Failed to connect " + planned + " synthetic network adapter (name: n) to virtual switch (name: '" + kSwitch +
             "')."},
        {"HviConnectPlannedVmToVirtualSwitchByEmulatedAdapter", emulated + sw,
         "Failed to connect " + planned + " emulated network adapter (name: n) to virtual switch (name: '" + kSwitch +
             "')."},
        {"HviConnectPlannedVmToDisabledVirtualSwitch", adapter,
         "Failed to connect " + planned + " synthetic network adapter (name: n) to disabled virtual switch."},
        {"HviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter", emulated,
         "Failed to connect " + planned + " emulated network adapter (name: n) to disabled virtual switch."},
        {"HviDeleteAllEmulatedEthernetPortsForPlannedVm", "",
         "Failed to delete all " + planned + " emulated network adapters."},
        {"HviDeleteSyntNetworkAdapterFromPlannedVm", Arg("DeviceId", "d"),
         "Failed to remove " + planned + " synthetic network adapter (ID: d)."},
        {"HviEnumPlannedVmSyntEthernetPorts", "", "Failed to collect " + planned + " synthetic ethernet ports."},
        {"HviCollectPlannedVmSwitchPorts", "", "Failed to collect " + planned + " switch ports."},
        {"HviCollectPlannedVmSwitchPortsNames", "", "Failed to collect " + planned + " switch ports names."},
        {"HviDisableNetworkForPlannedVm", Arg("SwitchPortName", "s"),
         "Failed to disable " + planned + " network adapter (name: 's')."},
        {"HviPreserveMacAddressForPlannedVm", Arg("DeviceId", "d") + Arg("MacAddress", "") + Arg("PortType", "3"),
         "Failed to preserve " + planned + " network adapter (ID: d) MAC address."},
        {"HviPreserveMacAddressForPlannedVm", Arg("DeviceId", "d") + Arg("MacAddress", "") + Arg("PortType", "2"),
         "Failed to preserve " + planned + " network adapter (ID: d) MAC address."},
        {"HviRemoveFibreChannelFromPlannedVm", "", "Failed to remove " + planned + " fiber channel adapters."},
    };
    // The same reason closes each text, so a command that failed for another cause, or left out
    // its own text, would not match.
    for (const auto& row : kRows)
        EXPECT_EQ(Exception(row.command, vm + row.inputs), row.failure + " " + kNotFound) << row.command;
}

}  // namespace
