// A machine's disk list end to end: the proxy program in standard-I/O mode
// against a private HostSim with the disk-list, shared-disk and pass-through
// variants; the answers compared with golden documents by xmllint's canonical
// form (and by python3's expat where output names hold colons).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "tests/vm_commands/golden_reply.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"
#include "tests/vm_commands/xpath_reply.h"

namespace {

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
// On the host without a variant. Epsilon and Zeta below are used after disk-list.xml has been
// loaded.
constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char kEpsilon[] = "E5F6A7B8-C9D0-4E1F-8A2B-3C4D5E6F7081";
constexpr char kZeta[] = "F6A7B8C9-D0E1-4F2A-9B3C-4D5E6F708192";

using proxy_e2e::Arg;

// Tests load variants into the host, put image files under the test's root where a command needs
// to read them, and run commands through Succeeded or Failure. Whole replies are compared by
// Golden; single names and values are read by XPath. Host, files and log persist within a test, so
// later steps see what earlier ones left, and checks that a log text is absent must come before
// the step that writes it.
class DiskListEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    // Loads add to what the host already holds, so a test can stack variants or change the host
    // halfway. A failed assertion leaves this helper but not the calling test.
    void LoadVariant(const std::string& name) {
        std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/" + name);
        const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        ASSERT_EQ(Wmi().LoadCimXml(kV2, xml, &error), hostsim::wbem::kOk) << name << ": " << error;
    }
    void WriteFile(const std::string& folder, const std::string& name) {
        // Drive C: of the host is the folder C under the test's root: VMs/Epsilon with scsi1.vhdx
        // stands for C:\VMs\Epsilon\scsi1.vhdx. The folder is given with forward slashes.
        std::filesystem::create_directories(RootPath() + "/C/" + folder);
        std::ofstream(RootPath() + "/C/" + folder + "/" + name) << "fixed 1048576\n";
    }
    std::string Succeeded(const std::string& name, const std::string& inputs) {
        const std::string reply = Command(name, inputs);
        // Not fatal, so the reply is returned even after a failure, and the checks that follow may
        // fail only as a result of this one.
        EXPECT_EQ(State(reply), "Succeeded") << name << ": " << reply;
        return reply;
    }
    std::string Failure(const std::string& document) {
        // The error text is returned whatever the state was, so the caller's comparison still
        // shows what the reply held.
        EXPECT_EQ(State(document), "ProcessingFailed") << document;
        return util::WideToUtf8(wrap::CInvokeOutputArgs(util::Utf8ToWide(document)).GetValueText("Hvi_Exception"));
    }
    // Epsilon's images: a chain of three on IDE made by the commands, the
    // SCSI ones as plain files.
    void EpsilonImages() {
        std::filesystem::create_directories(RootPath() + "/C/VMs/Epsilon");
        // The base has to come first: middle.avhdx names it as parent, and top.avhdx names middle.
        // Made in another order, a child would refer to an image that is not there yet.
        Succeeded("HviCreateDisk", Arg("PhysicalSectorSize", "4096") + Arg("LogicalSectorSize", "512") +
                                       Arg("DiskSize", "1073741824") + Arg("DiskType", "3") +
                                       Arg("DiskPath", "C:\\VMs\\Epsilon\\base.vhdx") + Arg("Format", "3"));
        for (const auto& [path, parent] :
             {std::pair<const char*, const char*>{"C:\\VMs\\Epsilon\\middle.avhdx", "C:\\VMs\\Epsilon\\base.vhdx"},
              {"C:\\VMs\\Epsilon\\top.avhdx", "C:\\VMs\\Epsilon\\middle.avhdx"}})
            Succeeded("HviCreateVirtualHardDisk", Arg("BlockSIzeMb", "2") + Arg("DiskSize", "0") +
                                                      Arg("DiskType", "4") + Arg("DiskFormat", "3") +
                                                      Arg("DiskPath", path) + Arg("ParenPath", parent));
        // These names match the SCSI entries of Epsilon in disk-list.xml. The two scsi0 files
        // belong to one entry, the image of two files.
        for (const char* name : {"scsi1.vhdx", "scsi0-a.vhdx", "scsi0-b.vhdx"}) WriteFile("VMs/Epsilon", name);
    }
    proxy_e2e::GoldenReply Golden() const { return proxy_e2e::GoldenReply(RootPath()); }
    proxy_e2e::XPathReply XPath() const { return proxy_e2e::XPathReply(RootPath()); }
    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        // Moves on by one character after a match, so overlapping matches count too: "aa" is found
        // twice in "aaa". The log messages counted here cannot overlap themselves.
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(DiskListEndToEnd, AMachinesDisksWithTheirPlacesChainsAndPassThroughDisk) {
    // The same pair of variants, in the same order, serves the test that adds pass-through disks.
    LoadVariant("passthrough-disks.xml");
    LoadVariant("disk-list.xml");
    EpsilonImages();
    const std::string list = Succeeded("HviCollectVmDisks", Arg("VmId", kEpsilon));
    // The IDE chain of three, SCSI channel 1 before channel 0 as the images
    // were met, the image of two files, then the pass-through disk of host
    // disk 1; no DVD, ISO or floppy, nor the drive without a host disk number.
    EXPECT_TRUE(Golden().Matches(list, "epsilon-disks.xml"));
    // The drive without a host disk number is left out with one warning and does not fail the
    // list.
    EXPECT_EQ(Count(ProxyLog(), "Could not obtain drive number. Perhaps the disk is not accessible."), 1u);

    // An empty list still carries its count, and nothing else. The line after it shows the same
    // answer with IsSafe left out.
    EXPECT_EQ(XPath().Names(Succeeded("HviCollectVmDisks", Arg("IsSafe", "false") + Arg("VmId", kZeta))),
              std::vector<std::string>{"DiskInfoCount"})
        << "no storage";
    EXPECT_EQ(XPath().Value(Command("HviCollectVmDisks", Arg("VmId", kZeta)), "DiskInfoCount"), "0");
}

TEST_F(DiskListEndToEnd, FailuresOfTheDiskListAndItsSafeMode) {
    LoadVariant("disk-list.xml");
    // No image files: the first image entry fails.
    const std::string failure = Failure(Command("HviCollectVmDisks", Arg("VmId", kEpsilon)));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check. The lowest cause, which follows the prefix, is left open.
    EXPECT_EQ(failure.rfind("Failed to collect VM (ID: " + std::string(kEpsilon) +
                                ") disks. Failed to collect VM disks. Failed to get shared disk extents. Failed to get "
                                "virtual disk (path: 'C:\\VMs\\Epsilon\\top.avhdx') setting data. ",
                            0),
              0u)
        << failure;

    // In safe mode an unknown machine gives a successful reply with no disks, and the error moves
    // to the log.
    const std::string safe = Succeeded("HviCollectVmDisks", Arg("IsSafe", "true") + Arg("VmId", "nobody"));
    EXPECT_TRUE(Golden().Matches(safe, "no-disks.xml"));
    const std::string log = ProxyLog();
    const auto warned = log.find("Failed to collect VM (ID: nobody) disks.");
    ASSERT_NE(warned, std::string::npos) << log;
    // The search starts at the warning, so the cause has to follow it and not merely occur
    // somewhere earlier in the log.
    EXPECT_NE(log.find("[WMI] Empty result.", warned), std::string::npos) << log;
    // Compared as a whole: without safe mode the same two texts, warning and cause, form the
    // reply's error.
    EXPECT_EQ(Failure(Command("HviCollectVmDisks", Arg("VmId", "nobody"))),
              "Failed to collect VM (ID: nobody) disks. [WMI] Empty result.")
        << "IsSafe absent is false";
}

TEST_F(DiskListEndToEnd, ThePassThroughListInBothModes) {
    LoadVariant("disk-list.xml");
    // No image files are made in this test, yet both modes succeed: this list does not depend on
    // the virtual disks that make HviCollectVmDisks fail without them.
    for (const char* safe : {"false", "true"}) {
        const std::string list = Succeeded("HviCollectVmPathThroughDisks", Arg("IsSafe", safe) + Arg("VmId", kEpsilon));
        EXPECT_TRUE(Golden().Matches(list, "epsilon-passthrough.txt")) << safe;
    }
    // Each list read its drive without a number once.
    EXPECT_EQ(Count(ProxyLog(), "Could not obtain drive number. Perhaps the disk is not accessible."), 2u);
    // Here a missing IsSafe is an error, whereas HviCollectVmDisks takes it as false.
    EXPECT_NE(Failure(Command("HviCollectVmPathThroughDisks", Arg("VmId", kEpsilon))).find("IsSafe"), std::string::npos)
        << "IsSafe is required";
    EXPECT_TRUE(Golden().Matches(
        Succeeded("HviCollectVmPathThroughDisks", Arg("IsSafe", "true") + Arg("VmId", "nobody")), "no-disks.xml"));
}

TEST_F(DiskListEndToEnd, TheSharedDisksOfEveryMachine) {
    LoadVariant("shared-disks.xml");
    for (const char* name : {"cluster.vhdx", "quorum.vhdx", "checkpoint-only.vhdx"}) WriteFile("Shared", name);
    // Alpha's two, then Beta's one; not the checkpoint's; the drive's id as
    // the disk's WMI id.
    EXPECT_TRUE(Golden().Matches(Succeeded("HviCollectAllSharedDisks", ""), "shared-disks.xml"));
    // Has to be checked before the last variant is loaded, since that step writes the SCSI-3
    // message to the same log.
    EXPECT_EQ(ProxyLog().find("SCSI-3"), std::string::npos);

    // Takes the file from under one of Alpha's two shared disks while its settings stay on the
    // host.
    std::filesystem::remove(RootPath() + "/C/Shared/quorum.vhdx");
    const std::string without = Succeeded("HviCollectAllSharedDisks", "");
    // With all files present Alpha held numbers 0 and 1 and Beta 2. The failing entry uses up no
    // number, so Beta moves to 1 and the count drops from 3 to 2.
    EXPECT_EQ(XPath().Value(without, "VmId-1"), "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E")
        << "Alpha's failing entry gives its number to Beta's";
    EXPECT_EQ(XPath().Value(without, "DiskInfoCount"), "2");
    EXPECT_NE(ProxyLog().find("Failed to get shared disks extents"), std::string::npos);

    // The machines and the remaining files are still there. What changes is the host's support for
    // reservations, and that alone empties the list.
    LoadVariant("storage-without-reservations.xml");
    EXPECT_TRUE(Golden().Matches(Succeeded("HviCollectAllSharedDisks", ""), "no-disks.xml"));
    EXPECT_NE(ProxyLog().find(
                  "SCSI-3 Persistent reservations are not supported by target host. No disk sharing is possible."),
              std::string::npos);
}

TEST_F(DiskListEndToEnd, TheUpperImagesInTheOrderTheyAreMet) {
    // No image files are written, so the command must take the paths from the machine's settings
    // without opening the images.
    LoadVariant("disk-list.xml");
    const std::string upper = Succeeded("HviGetVmUpperVhds", Arg("VmId", kEpsilon));
    // The count comes last, after the numbered paths. Four entries come from three images: the IDE
    // chain gives just its top, and the image of two files gives both.
    EXPECT_EQ(XPath().Names(upper),
              (std::vector<std::string>{"VhdPaths-0", "VhdPaths-1", "VhdPaths-2", "VhdPaths-3", "VhdPathsCount"}));
    EXPECT_EQ(XPath().Value(upper, "VhdPaths-0"), "C:\\VMs\\Epsilon\\top.avhdx");
    EXPECT_EQ(XPath().Value(upper, "VhdPaths-1"), "C:\\VMs\\Epsilon\\scsi1.vhdx");
    EXPECT_EQ(XPath().Value(upper, "VhdPaths-2"), "C:\\VMs\\Epsilon\\scsi0-a.vhdx");
    EXPECT_EQ(XPath().Value(upper, "VhdPaths-3"), "C:\\VMs\\Epsilon\\scsi0-b.vhdx");
    EXPECT_EQ(XPath().Value(upper, "VhdPathsCount"), "4");
    EXPECT_EQ(XPath().Value(Succeeded("HviGetVmUpperVhds", Arg("VmId", kZeta)), "VhdPathsCount"), "0");
}

TEST_F(DiskListEndToEnd, PassThroughDisksOntoControllersNamedLooselyAndTheirFailures) {
    LoadVariant("passthrough-disks.xml");
    LoadVariant("disk-list.xml");
    // Four plain numbers are easy to swap: the order is bus, logical unit, target, port. So
    // address(0, 1, 3, 2) means unit 1 on target 3 behind port 2.
    const auto address = [](int bus, int lun, int target, int port) {
        return Arg("ScsiBus", std::to_string(bus)) + Arg("ScsiLogicalUnit", std::to_string(lun)) +
               Arg("ScsiTargetId", std::to_string(target)) + Arg("ScsiPort", std::to_string(port));
    };
    // Epsilon's first SCSI controller, in capitals and without braces.
    Succeeded("HviAddPassThroughDiskToVm", Arg("VmId", kEpsilon) + address(0, 1, 3, 2) + Arg("BusType", "2") +
                                               Arg("ChannelInstanceId", "5D0A3F6E-7C21-4B8E-9F4A-1D2C3B4A5961") +
                                               Arg("IdeChannelNumber", "0") + Arg("Port", "7"));
    struct Case {
        // Everything the command gets apart from VmId and Port, which the loop below adds alike
        // for each case.
        std::string inputs;
        std::string cause;
    };
    // The first two cases use the host disk address that was just added with success, so their
    // failure lies with the place in the machine. The last two change the address and fail with
    // other causes.
    const Case cases[] = {
        {address(0, 1, 3, 2) + Arg("IsIdeBus", "true") + Arg("ChannelInstanceId", "") + Arg("IdeChannelNumber", "1"),
         "VM port was not found."},
        {address(0, 1, 3, 2) + Arg("BusType", "3") + Arg("ChannelInstanceId", "") + Arg("IdeChannelNumber", "0"),
         "VM port was not found."},
        {address(9, 9, 9, 9) + Arg("BusType", "2") + Arg("ChannelInstanceId", "") + Arg("IdeChannelNumber", "0"),
         "[WMI] Empty result."},
        {address(0, 0, 0, 1) + Arg("BusType", "1") + Arg("ChannelInstanceId", "") + Arg("IdeChannelNumber", "0"),
         "Cannot find host disk"},
    };
    // The error text is compared in full, so the cause must be the last part of it and nothing may
    // follow.
    for (const auto& c : cases)
        EXPECT_EQ(Failure(Command("HviAddPassThroughDiskToVm", Arg("VmId", kEpsilon) + c.inputs + Arg("Port", "5"))),
                  "Failed to add passthrough disk to VM (ID: " + std::string(kEpsilon) + "). " + c.cause);

    // Zeta's IDE controllers: one whose Address does not read, passed over,
    // then channel 1, with a drive of host disk 3, whose SCSI address has no
    // port.
    const std::string zeta = std::string("Microsoft:") + kZeta;
    // Links a resource to Zeta's settings object. Loading the resource alone would put it on the
    // host without making it part of the machine.
    const auto component = [&zeta](const std::string& id) {
        return "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingDataComponent\"><PROPERTY.REFERENCE "
               "NAME=\"GroupComponent\" REFERENCECLASS=\"CIM_ManagedElement\"><VALUE.REFERENCE><INSTANCENAME "
               "CLASSNAME=\"Msvm_VirtualSystemSettingData\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>" +
               zeta +
               "</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE><PROPERTY.REFERENCE "
               "NAME=\"PartComponent\" REFERENCECLASS=\"CIM_ManagedElement\"><VALUE.REFERENCE><INSTANCENAME "
               "CLASSNAME=\"Msvm_ResourceAllocationSettingData\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>" +
               id +
               "</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE></INSTANCE></"
               "VALUE.OBJECT>";
    };
    // The properties are inserted as finished XML, so they must come from the property helper or
    // be written out by hand, as the array below is.
    const auto resource = [](const std::string& id, const std::string& properties) {
        return "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\"><PROPERTY NAME=\"InstanceID\" "
               "TYPE=\"string\"><VALUE>" +
               id + "</VALUE></PROPERTY>" + properties + "</INSTANCE></VALUE.OBJECT>";
    };
    // The value is not escaped, which is why the quotes inside the Parent path below are written
    // as entities.
    const auto property = [](const std::string& name, const std::string& type, const std::string& value) {
        return "<PROPERTY NAME=\"" + name + "\" TYPE=\"" + type + "\"><VALUE>" + value + "</VALUE></PROPERTY>";
    };
    std::string xml;
    // IDE-X has the address "one", which is no number, and is placed ahead of IDE-1, whose address
    // is 1.
    for (const auto& [id, at] : {std::pair<std::string, std::string>{zeta + "\\IDE-X", "one"}, {zeta + "\\IDE-1", "1"}})
        xml += resource(id, property("ResourceType", "uint16", "5") +
                                property("ResourceSubType", "string", "Microsoft:Hyper-V:Emulated IDE Controller") +
                                property("Address", "string", at)) +
               component(id);
    // The drive's own InstanceID has single backslashes. In the Parent path the same key appears
    // inside quotes, where WMI paths double each backslash. With single ones there, the path would
    // not name the IDE-1 controller.
    xml += resource(
               zeta + "\\IDE-1\\1\\D",
               property("ResourceType", "uint16", "17") +
                   property("ResourceSubType", "string", "Microsoft:Hyper-V:Physical Disk Drive") +
                   property(
                       "Parent", "string",
                       "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_ResourceAllocationSettingData.InstanceID=&quot;" +
                           std::string("Microsoft:") + kZeta + "\\\\IDE-1&quot;") +
                   property("AddressOnParent", "string", "1") +
                   "<PROPERTY.ARRAY NAME=\"HostResource\" TYPE=\"string\"><VALUE.ARRAY><VALUE>Msvm_DiskDrive."
                   "CreationClassName=&quot;Msvm_DiskDrive&quot;,DeviceID=&quot;Microsoft:FF10A3C0-0000-4000-8000-"
                   "000000000003\\\\3&quot;</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>") +
           component(zeta + "\\IDE-1\\1\\D");
    std::string error;
    ASSERT_EQ(Wmi().LoadCimXml(kV2,
                               "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><DECLARATION><DECLGROUP>" + xml +
                                   "</DECLGROUP></DECLARATION></CIM>",
                               &error),
              hostsim::wbem::kOk)
        << error;
    // Succeeds in spite of IDE-X. The drive loaded above sits at address 1 of the same controller,
    // so port 0 is free.
    Succeeded("HviAddPassThroughDiskToVm", Arg("VmId", kZeta) + address(0, 1, 3, 2) + Arg("IsIdeBus", "true") +
                                               Arg("ChannelInstanceId", "") + Arg("IdeChannelNumber", "1") +
                                               Arg("Port", "0"));
    // The controller that does not read would fail the list.
    ASSERT_EQ(Wmi().RemoveInstance(kV2, u"Msvm_ResourceAllocationSettingData.InstanceID=\"Microsoft:" +
                                            util::Utf8ToWide(kZeta) + u"\\\\IDE-X\""),
              hostsim::wbem::kOk);
    const std::string list = Succeeded("HviCollectVmDisks", Arg("VmId", kZeta));
    EXPECT_TRUE(Golden().Matches(list, "zeta-disks.xml"));
    // A host disk without a SCSI port is noted in the log and still listed, as the successful
    // reply above shows.
    EXPECT_NE(ProxyLog().find("Disk property SCSIPort was not found."), std::string::npos);
}

TEST_F(DiskListEndToEnd, TheMachineReportBeginsWithItsDiskList) {
    const std::string report = Succeeded("HviGetVmInfo", Arg("VmId", kAlpha));
    const std::vector<std::string> names = XPath().Names(report);
    // Fatal, because the checks below read names up to index 14 and would run past the end of a
    // shorter list.
    ASSERT_GT(names.size(), 14u);
    EXPECT_EQ(names[0], "VmId-0");
    EXPECT_EQ(names[12], "DiskInfo-0_VhdInfo_VhdDiskCount");
    // The disk list takes positions 0 to 13 and closes with its count. The machine's own fields
    // begin at 14, so an output added to the disk list shifts these numbers.
    EXPECT_EQ(names[13], "DiskInfoCount");
    EXPECT_EQ(names[14], "VmId");
    EXPECT_EQ(XPath().Value(report, "DiskInfo-0_VhdInfo-0_VhdRootPath-0"),
              "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx");
    EXPECT_EQ(XPath().Value(report, "DiskInfoCount"), "1");
}

}  // namespace
