// A machine's device collection against a private HostSim: the readers of
// references, drives and images, media left out, and the images a machine's
// current configuration uses.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"

namespace {

using impl_test::pairs_t;
using D = wmiproxy::methods::CHvWmiDiskMethods;

// A machine of the sample host. The same id is part of the InstanceIDs of its settings,
// controllers and drives.
constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
// The InstanceID of that machine's SCSI controller: the machine's id and the controller's own id,
// joined by one backslash. In a WMI reference the same backslash would be doubled.
constexpr char16_t kAlphaScsi[] =
    u"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\D422512D-2BF2-4752-809D-7B82B5FCB1B4";

std::string U8(const std::u16string& s) { return util::WideToUtf8(s); }

class DiskCollectionTest : public impl_test::CommandTest {
protected:
    // Loads a further XML file from the variants folder beside the sample host's fixture. Tests
    // call it in the middle of a run, and more than once, to change what the host holds.
    void LoadVariant(const std::string& name) {
        std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/" + name);
        Load(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
};

TEST(DevParentPath, ASingleKeyReferenceGivesItsKeyValue) {
    // Besides the plain case, these cover a reference with two keys and a text without any key,
    // which both come back whole, four backslashes that shrink to two, and an empty value and an
    // empty text, which both give an empty result.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_ResourceAllocationSettingData.InstanceID=\"Microsoft:"
         u"A\\\\B\\\\0\"",
         u"Microsoft:A\\B\\0"},
        {u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"x\"",
         u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"x\""},
        {u"Microsoft:no reference", u"Microsoft:no reference"},
        {u"X.Key=\"a\\\\\\\\b\"", u"a\\\\b"},
        {u"X.Key=", u""},
        {u"", u""},
    };
    for (const auto& [reference, expected] : cases)
        EXPECT_EQ(D::GetDevParentPath(reference), expected) << U8(reference);
}

TEST(HostDriveNumber, IsTheTailOfTheDeviceIdBinding) {
    using Cut = D::DriveNumberCut;
    // The number counts only where the cut is kFound. In the other cases the 0 is a filler that
    // the loop doesn't compare.
    struct Case {
        std::u16string entry;
        Cut cut;
        std::int32_t number;
    };
    // The key is found in any letter case and among other keys, and a sign before the digits is
    // accepted. A tail that is empty or a word is kNoNumber, while a DeviceID without a backslash
    // or a reference without a DeviceID is kNoDeviceId.
    const Case cases[] = {
        {u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_DiskDrive.CreationClassName=\"Msvm_DiskDrive\",DeviceID="
         u"\"Microsoft:FF10\\\\1\",SystemCreationClassName=\"Msvm_ComputerSystem\"",
         Cut::kFound, 1},
        {u"Msvm_DiskDrive.deviceid=\"Microsoft:x\\\\-3\"", Cut::kFound, -3},
        {u"Msvm_DiskDrive.DeviceID=\"Microsoft:x\\\\+12\"", Cut::kFound, 12},
        {u"Msvm_DiskDrive.DeviceID=\"Microsoft:x\\\\none\"", Cut::kNoNumber, 0},
        {u"Msvm_DiskDrive.DeviceID=\"Microsoft:x\\\\\"", Cut::kNoNumber, 0},
        {u"Msvm_DiskDrive.DeviceID=\"Microsoft:x\\\\99999999999\"", Cut::kNoNumber, 0},
        {u"Msvm_DiskDrive.DeviceID=\"noslash\"", Cut::kNoDeviceId, 0},
        {u"Msvm_DiskDrive.Name=\"x\\\\1\"", Cut::kNoDeviceId, 0},
    };
    for (const auto& c : cases) {
        std::int32_t number = 0;
        EXPECT_EQ(D::HostDriveNumberOf(c.entry, number), c.cut) << U8(c.entry);
        if (c.cut == Cut::kFound) {
            EXPECT_EQ(number, c.number) << U8(c.entry);
        }
    }
}

TEST_F(DiskCollectionTest, AMachinesControllersDrivesAndImagesMediaLeftOut) {
    // The sample host's own state comes first: one controller, one drive and one image, linked to
    // each other by id.
    auto devices = D::CollectVmDiskDevices(
        Invoker(), wmiproxy::methods::CHvWmiUtilMethods::GetActualVmSettings(Invoker(), util::Utf8ToWide(kAlpha)));
    ASSERT_EQ(devices->Controllers().size(), 1u);
    EXPECT_EQ(devices->Controllers()[0]->BusType(), 2);
    EXPECT_EQ(devices->Controllers()[0]->Channel(), 0);
    ASSERT_EQ(devices->Disks().size(), 1u);
    // The drive names its parent by the bare InstanceID and not by a whole reference. The disk
    // lists pass this value to GetController, so another form would find no controller.
    EXPECT_EQ(devices->Disks()[0]->ParentId(), kAlphaScsi) << "the controller's InstanceID";
    EXPECT_EQ(devices->Disks()[0]->AddressOnParent(), 0);
    // A drive that holds an image has no host disk, which is shown by -1.
    EXPECT_EQ(devices->Disks()[0]->HostDriveNumber(), -1);
    ASSERT_EQ(devices->Extents().size(), 1u);
    // The image is tied to its drive in the same way as the drive to its controller, by the id of
    // the parent.
    EXPECT_EQ(devices->Extents()[0]->ParentId(), devices->Disks()[0]->Id());
    EXPECT_EQ(devices->Extents()[0]->VhdPaths(),
              std::vector<std::u16string>{u"C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx"});

    // A checkpoint with DVD, floppy and ISO media beside its disks.
    LoadVariant("snapshot-disks.xml");
    // The settings object of a checkpoint is passed in directly, which shows that the walk works
    // on whatever configuration it is given and not only on the current one.
    devices = D::CollectVmDiskDevices(
        Invoker(), Invoker()->GetObject(u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:5A95B0C7-0000-4000-8000-"
                                        u"0000000000D1\""));
    EXPECT_EQ(devices->Controllers().size(), 2u);
    EXPECT_EQ(devices->Disks().size(), 4u) << "no DVD or floppy drive";
    EXPECT_EQ(devices->Extents().size(), 4u) << "no DVD, floppy or ISO medium";
    // The count alone would still be right if an ISO file had taken the place of a disk image, so
    // the path of each image is looked at as well.
    for (const auto& extent : devices->Extents())
        EXPECT_NE(extent->VhdPaths().at(0).find(u".vhdx"), std::u16string::npos) << U8(extent->VhdPaths().at(0));

    // Without a settings object the call must fail with its own message and not return an empty
    // collection, which would look like a machine without disks.
    EXPECT_EQ(impl_test::Catch([&] { D::CollectVmDiskDevices(Invoker(), nullptr); }).message,
              "Failed to collect VM disk devices. There is no settings for the specified VM.");
}

TEST_F(DiskCollectionTest, APassThroughDriveCarriesItsHostDiskNumber) {
    LoadVariant("passthrough-disks.xml");
    // The drive is added through the real command, so its host resource has the form that the
    // product itself writes. The bus, unit, port and target are four different numbers, 0, 1, 2
    // and 3, so that two swapped fields would show.
    Run(&D::HviAddPassThroughDiskToVm, {{"VmId", kAlpha},
                                        {"ScsiBus", "0"},
                                        {"ScsiLogicalUnit", "1"},
                                        {"ScsiTargetId", "3"},
                                        {"ScsiPort", "2"},
                                        {"BusType", "2"},
                                        {"ChannelInstanceId", "d422512d-2bf2-4752-809d-7b82b5fcb1b4"},
                                        {"IdeChannelNumber", "0"},
                                        {"Port", "1"}});
    // And one whose host disk has no number.
    Load(R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"><DECLARATION><DECLGROUP>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_ResourceAllocationSettingData">
 <PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\D422512D-2BF2-4752-809D-7B82B5FCB1B4\0\5\D</VALUE></PROPERTY>
 <PROPERTY NAME="ResourceType" TYPE="uint16"><VALUE>17</VALUE></PROPERTY>
 <PROPERTY NAME="ResourceSubType" TYPE="string"><VALUE>Microsoft:Hyper-V:Physical Disk Drive</VALUE></PROPERTY>
 <PROPERTY NAME="AddressOnParent" TYPE="string"><VALUE>5</VALUE></PROPERTY>
 <PROPERTY.ARRAY NAME="HostResource" TYPE="string"><VALUE.ARRAY><VALUE>Msvm_DiskDrive.DeviceID="Microsoft:x\\none"</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>
</INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_VirtualSystemSettingDataComponent">
 <PROPERTY.REFERENCE NAME="GroupComponent" REFERENCECLASS="CIM_ManagedElement"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_VirtualSystemSettingData"><KEYBINDING NAME="InstanceID"><KEYVALUE>Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="PartComponent" REFERENCECLASS="CIM_ManagedElement"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_ResourceAllocationSettingData"><KEYBINDING NAME="InstanceID"><KEYVALUE>Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\D422512D-2BF2-4752-809D-7B82B5FCB1B4\0\5\D</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
</INSTANCE></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)");
    // The capture starts after the drives are set up, so the text searched below comes from the
    // collecting alone. The second drive's DeviceID ends in the word none, which can't be read as
    // a number.
    logging::scoped_log_capture_t capture;
    const auto devices = D::CollectVmDiskDevices(
        Invoker(), wmiproxy::methods::CHvWmiUtilMethods::GetActualVmSettings(Invoker(), util::Utf8ToWide(kAlpha)));
    const auto passThrough = devices->GetPassThroughDisks();
    // A drive without a host number still belongs to the collection. It is the disk lists that
    // leave it out, by testing for -1.
    ASSERT_EQ(passThrough.size(), 2u);
    std::set<std::int32_t> numbers;
    // The numbers are compared as a set because the order of the two drives doesn't matter here.
    // The size check above makes sure that no drive is there twice.
    for (const auto& disk : passThrough) numbers.insert(disk->HostDriveNumber());
    EXPECT_EQ(numbers, (std::set<std::int32_t>{1, -1}));
    EXPECT_NE(capture.text().find("Could not obtain drive number. Perhaps the disk is not accessible."),
              std::string::npos);
}

// Covers a machine whose image has no parent, one that runs on a differencing image, and a machine
// that doesn't exist.
TEST_F(DiskCollectionTest, TheUpperImagesOfAMachine) {
    EXPECT_EQ(Run(&D::HviGetVmUpperVhds, {{"VmId", kAlpha}}),
              (pairs_t{{"VhdPaths-0", "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx"}, {"VhdPathsCount", "1"}}));
    // Gamma's current configuration points at an avhdx file, the upper end of its chain. Only that
    // file is listed, and its parents are not.
    EXPECT_EQ(
        Run(&D::HviGetVmUpperVhds, {{"VmId", "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F"}}),
        (pairs_t{{"VhdPaths-0", "C:\\VMs\\Gamma\\Virtual Hard Disks\\Gamma_0F1E2D3C-4B5A-4697-8877-665544332211.avhdx"},
                 {"VhdPathsCount", "1"}}))
        << "the top of the chain";
    // The message names the id that was asked for and then the cause, here the empty answer to the
    // query.
    EXPECT_EQ(Fail(&D::HviGetVmUpperVhds, {{"VmId", "nobody"}}).message,
              "Failed to collect VM (ID: nobody) upper VHD disks. [WMI] Empty result.");
}

// Runs the full list twice: once with the image file missing, where it must fail, and once with an
// image and a pass-through drive, where the names, their order and the main values are checked.
TEST_F(DiskCollectionTest, TheDiskListOfAMachineWithAnImageAndAPassThroughDisk) {
    // The simulated host keeps its drive C: in the folder C under RootPath, so this is the file
    // behind the path C:\VMs\Alpha\Virtual Hard Disks\Alpha.vhdx.
    const std::string image = RootPath() + "/C/VMs/Alpha/Virtual Hard Disks/Alpha.vhdx";
    // The removal must report true. If the file had not been there, the failure below would say
    // nothing about a missing image.
    ASSERT_TRUE(std::filesystem::remove(image)) << "the sample host's image file";
    const std::string failed = Fail(&D::HviCollectVmDisks, {{"VmId", kAlpha}}).message;
    // Searching backwards from position 0 can only match at the start, so this compares the
    // beginning of the message and leaves its end open. The texts stand from the outermost step to
    // the innermost: the command, the list, the image entries and then the image itself.
    EXPECT_EQ(failed.rfind("Failed to collect VM (ID: " + std::string(kAlpha) +
                               ") disks. Failed to collect VM disks. Failed to get shared disk extents. Failed to get "
                               "virtual disk (path: 'C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx') setting data. ",
                           0),
              0u)
        << "no image file: " << failed;

    // Puts the image back, so that the second part of the test has a chain to read.
    std::ofstream(image) << "fixed 1024\n";
    LoadVariant("passthrough-disks.xml");
    Run(&D::HviAddPassThroughDiskToVm, {{"VmId", kAlpha},
                                        {"ScsiBus", "0"},
                                        {"ScsiLogicalUnit", "1"},
                                        {"ScsiTargetId", "3"},
                                        {"ScsiPort", "2"},
                                        {"BusType", "2"},
                                        {"ChannelInstanceId", "d422512d-2bf2-4752-809d-7b82b5fcb1b4"},
                                        {"IdeChannelNumber", "0"},
                                        {"Port", "1"}});
    const pairs_t list = Run(&D::HviCollectVmDisks, {{"IsSafe", "false"}, {"VmId", kAlpha}});
    std::vector<std::string> names;
    // The names are compared on their own and in order, since some values, such as the XML texts
    // and the new drive's id, aren't fixed by this test. The list pins the image before the
    // pass-through drive and the count at the very end.
    for (const auto& [name, value] : list) names.push_back(name);
    const std::vector<std::string> expected{"VmId-0",
                                            "DiskInfo-0_PortInfo_BusType",
                                            "DiskInfo-0_PortInfo_Channel",
                                            "DiskInfo-0_PortInfo_Port",
                                            "DiskInfo-0_PortInfo_ChannelInstanceId",
                                            "DiskInfo-0_IsSharedDisk",
                                            "DiskInfo-0_DiskWmiId",
                                            "DiskInfo-0_IsPassThgroughDisk",
                                            "DiskInfo-0_VhdInfo-0_XmlSettings-0",
                                            "DiskInfo-0_VhdInfo-0_XmlStates-0",
                                            "DiskInfo-0_VhdInfo-0_VhdRootPath-0",
                                            "DiskInfo-0_VhdInfo-0_VhdChainLength",
                                            "DiskInfo-0_VhdInfo_VhdDiskCount",
                                            "VmId-1",
                                            "DiskInfo-1_PortInfo_BusType",
                                            "DiskInfo-1_PortInfo_Channel",
                                            "DiskInfo-1_PortInfo_Port",
                                            "DiskInfo-1_PortInfo_ChannelInstanceId",
                                            "DiskInfo-1_IsSharedDisk",
                                            "DiskInfo-1_DiskWmiId",
                                            "DiskInfo-1_IsPassThgroughDisk",
                                            "DiskInfo-1_InstanceId",
                                            "DiskInfo-1_ScsiBus",
                                            "DiskInfo-1_ScsiLun",
                                            "DiskInfo-1_ScsiPort",
                                            "DiskInfo-1_ScsiTargetId",
                                            "DiskInfo-1_VhdInfo_VhdDiskCount",
                                            "DiskInfoCount"};
    EXPECT_EQ(names, expected);
    auto value = [&list](const std::string& name) {
        for (const auto& [n, v] : list)
            if (n == name) return v;
        return std::string("<none>");
    };
    EXPECT_EQ(value("DiskInfo-0_PortInfo_BusType"), "2");
    // The id comes back in braces and lower case, whatever its form in the controller's
    // InstanceID.
    EXPECT_EQ(value("DiskInfo-0_PortInfo_ChannelInstanceId"), "{d422512d-2bf2-4752-809d-7b82b5fcb1b4}");
    EXPECT_EQ(value("DiskInfo-0_IsSharedDisk"), "false");
    EXPECT_EQ(value("DiskInfo-0_VhdInfo-0_VhdRootPath-0"), "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx");
    EXPECT_EQ(value("DiskInfo-0_VhdInfo-0_VhdChainLength"), "1");
    EXPECT_EQ(value("DiskInfo-1_IsPassThgroughDisk"), "true");
    EXPECT_EQ(value("DiskInfo-1_PortInfo_Port"), "1");
    // Four one-digit values are joined and compared at once: bus 0, unit 1, port 2 and target 3
    // give 0123. Any two that are swapped change the text.
    EXPECT_EQ(value("DiskInfo-1_ScsiBus") + value("DiskInfo-1_ScsiLun") + value("DiskInfo-1_ScsiPort") +
                  value("DiskInfo-1_ScsiTargetId"),
              "0123");
    EXPECT_EQ(value("DiskInfoCount"), "2");
}

TEST_F(DiskCollectionTest, ASafeListOfAnUnknownMachineIsEmpty) {
    logging::scoped_log_capture_t capture;
    // In safe mode an unknown machine gives no error, only a count of 0 with no entries before it.
    EXPECT_EQ(Run(&D::HviCollectVmDisks, {{"IsSafe", "true"}, {"VmId", "nobody"}}), (pairs_t{{"DiskInfoCount", "0"}}));
    const std::string log = capture.text();
    // The cause is searched for from the position of the failure text onwards, which checks the
    // order of the two log lines as well as their presence.
    const auto at = log.find("Failed to collect VM (ID: nobody) disks.");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("[WMI] Empty result.", at), std::string::npos);
    // The two texts must not stand together in one line. That would mean the failure text had been
    // put before the cause a second time.
    EXPECT_EQ(log.find("disks. [WMI] Empty result."), std::string::npos) << "the cause alone: " << log;
    EXPECT_EQ(Fail(&D::HviCollectVmDisks, {{"VmId", "nobody"}}).message,
              "Failed to collect VM (ID: nobody) disks. [WMI] Empty result.")
        << "without IsSafe as with false";
}

TEST_F(DiskCollectionTest, ThePassThroughListUnderItsColonNames) {
    LoadVariant("passthrough-disks.xml");
    Run(&D::HviAddPassThroughDiskToVm, {{"VmId", kAlpha},
                                        {"ScsiBus", "0"},
                                        {"ScsiLogicalUnit", "1"},
                                        {"ScsiTargetId", "3"},
                                        {"ScsiPort", "2"},
                                        {"BusType", "2"},
                                        {"ChannelInstanceId", "d422512d-2bf2-4752-809d-7b82b5fcb1b4"},
                                        {"IdeChannelNumber", "0"},
                                        {"Port", "1"}});
    // Both modes must give the same list when nothing fails, as safe mode changes only how
    // failures are handled.
    for (const char* safe : {"false", "true"}) {
        const pairs_t list = Run(&D::HviCollectVmPathThroughDisks, {{"IsSafe", safe}, {"VmId", kAlpha}});
        // One drive gives 14 outputs: the machine id, four for the place, two flags, the drive's
        // id, four SCSI numbers, the inquiry text and the image count. The total at the end is the
        // fifteenth. The check also guards the fixed positions used below.
        ASSERT_EQ(list.size(), 15u) << safe;
        const pairs_t head{{"VmId-0", kAlpha},
                           {"DiskInfo-0:PortInfo:BusType", "2"},
                           {"DiskInfo-0:PortInfo:Channel", "0"},
                           {"DiskInfo-0:PortInfo:Port", "1"},
                           {"DiskInfo-0:PortInfo:ChannelInstanceId", "{d422512d-2bf2-4752-809d-7b82b5fcb1b4}"},
                           {"DiskInfo-0IsSharedDisk", "false"},
                           {"DiskInfo-0IsPassThgroughDisk", "true"}};
        EXPECT_EQ(pairs_t(list.begin(), list.begin() + 7), head);
        // Only the name is checked for this output, because the drive's id was made when it was
        // added. The outputs before and after it are compared in full.
        EXPECT_EQ(list[7].first, "DiskInfo-0InstanceId");
        EXPECT_EQ(pairs_t(list.begin() + 8, list.end()), (pairs_t{{"DiskInfo-0ScsiBus", "0"},
                                                                  {"DiskInfo-0ScsiLun", "1"},
                                                                  {"DiskInfo-0ScsiPort", "2"},
                                                                  {"DiskInfo-0ScsiTargetId", "3"},
                                                                  {"DiskInfo-0Inquiry", ""},
                                                                  {"DiskInfo-0:VhdInfo:VhdDiskCount", "0"},
                                                                  {"DiskInfoCount", "1"}}));
    }
    // This command needs IsSafe, whereas HviCollectVmDisks takes a missing one as false.
    EXPECT_TRUE(Fail(&D::HviCollectVmPathThroughDisks, {{"VmId", kAlpha}}).thrown) << "IsSafe is required";
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Run(&D::HviCollectVmPathThroughDisks, {{"IsSafe", "true"}, {"VmId", "nobody"}}),
              (pairs_t{{"DiskInfoCount", "0"}}));
    const std::string log = capture.text();
    // The level is part of the searched text, so a failure that safe mode swallows must appear as
    // a warning and not as an error.
    const auto at = log.find("WARN|Failed to collect VM (ID: nobody) path-through disks.");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("[WMI] Empty result.", at), std::string::npos) << log;
    EXPECT_EQ(log.find("disks. [WMI] Empty result."), std::string::npos) << "the cause alone: " << log;
    // With IsSafe set to false the same two texts come back joined in one message.
    EXPECT_EQ(Fail(&D::HviCollectVmPathThroughDisks, {{"IsSafe", "false"}, {"VmId", "nobody"}}).message,
              "Failed to collect VM (ID: nobody) path-through disks. [WMI] Empty result.");
}

// Adds what the tests of shared images need: files under the simulated C:\Shared folder and a way
// to read one field across all entries of a list.
class SharedDisksTest : public DiskCollectionTest {
protected:
    // The variant file only describes the images. Whether the file itself exists is decided here,
    // so a test can let one image fail by not writing it.
    void WriteImage(const std::string& name) {
        std::filesystem::create_directories(RootPath() + "/C/Shared");
        std::ofstream(RootPath() + "/C/Shared/" + name) << "fixed 1024\n";
    }
    // The value of each output whose name ends with the suffix, in order.
    static std::vector<std::string> Column(const pairs_t& list, const std::string& suffix) {
        std::vector<std::string> values;
        // The length is tested first, because for a name shorter than the suffix the subtraction
        // would wrap around to a huge position and compare would throw.
        for (const auto& [name, value] : list)
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                values.push_back(value);
        return values;
    }
};

constexpr char kBeta[] = "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
// The id of the drive at port 4 of Alpha's SCSI controller. It is the controller's id followed by
// three more parts, with the position in the middle one.
const std::string kAlphaPort4 = std::string("Microsoft:") + kAlpha + "\\D422512D-2BF2-4752-809D-7B82B5FCB1B4\\0\\4\\D";

TEST_F(SharedDisksTest, MachinesInTheOrderOfTheirIdsWithoutACheckpointsImage) {
    logging::scoped_log_capture_t capture;
    // The sample host knows the property but has no image that uses it. The result is the same as
    // on a host without the property, and only the log line checked next tells the two cases
    // apart.
    EXPECT_EQ(Run(&D::HviCollectAllSharedDisks, {}), (pairs_t{{"DiskInfoCount", "0"}})) << "no shared image";
    EXPECT_EQ(capture.text().find("SCSI-3"), std::string::npos);

    LoadVariant("shared-disks.xml");
    WriteImage("cluster.vhdx");
    WriteImage("quorum.vhdx");
    // This file is written on purpose. If it were missing, the image could be absent from the list
    // because its chain failed and not because only a checkpoint holds it.
    WriteImage("checkpoint-only.vhdx");
    const pairs_t list = Run(&D::HviCollectAllSharedDisks, {});
    // Entries 0 and 1 belong to Alpha and entry 2 to Beta, so the numbering runs on from one
    // machine to the next. Alpha comes first because its id begins with 6, which sorts before the
    // letter B.
    EXPECT_EQ(Column(list, "VmId-0"), std::vector<std::string>{kAlpha});
    EXPECT_EQ(Column(list, "VmId-1"), std::vector<std::string>{kAlpha});
    EXPECT_EQ(Column(list, "VmId-2"), std::vector<std::string>{kBeta}) << "met first, listed last";
    // The cluster image is listed twice, once for each machine that uses it. A shared image is an
    // entry per machine, not per file.
    EXPECT_EQ(
        Column(list, "_VhdRootPath-0"),
        (std::vector<std::string>{"C:\\Shared\\cluster.vhdx", "C:\\Shared\\quorum.vhdx", "C:\\Shared\\cluster.vhdx"}));
    // Read together with the channels below, Alpha's entries are at channel 0, port 4 and channel
    // 1, port 0. The channel therefore decides the order before the port does.
    EXPECT_EQ(Column(list, "_PortInfo_Port"), (std::vector<std::string>{"4", "0", "4"}));
    EXPECT_EQ(Column(list, "_PortInfo_Channel"), (std::vector<std::string>{"0", "1", "0"}))
        << "a controller's channel is its place among the machine's SCSI controllers";
    EXPECT_EQ(Column(list, "_IsSharedDisk"), (std::vector<std::string>{"true", "true", "true"}));
    EXPECT_EQ(Column(list, "DiskInfo-0_DiskWmiId"), std::vector<std::string>{kAlphaPort4}) << "the drive's id";
    EXPECT_EQ(list.front().first, "DiskInfo-0_VhdInfo-0_XmlSettings-0") << "the chain comes first";
    EXPECT_EQ(list.back(), (std::pair<std::string, std::string>{"DiskInfoCount", "3"}));
}

TEST_F(SharedDisksTest, AFailingEntryIsLoggedAndItsNumberTakenByTheNext) {
    LoadVariant("shared-disks.xml");
    // Only the cluster image gets a file. Alpha's quorum image, the second of the three entries,
    // therefore has no chain that could be read.
    WriteImage("cluster.vhdx");
    logging::scoped_log_capture_t capture;
    const pairs_t list = Run(&D::HviCollectAllSharedDisks, {});
    EXPECT_EQ(Column(list, "_VhdRootPath-0"),
              (std::vector<std::string>{"C:\\Shared\\cluster.vhdx", "C:\\Shared\\cluster.vhdx"}));
    // Beta's entry would be number 2 if all three worked. It moves up to 1, so the numbers stay
    // without a gap and agree with the count of 2.
    EXPECT_EQ(Column(list, "VmId-1"), std::vector<std::string>{kBeta}) << "Alpha's quorum image has no file";
    EXPECT_EQ(list.back(), (std::pair<std::string, std::string>{"DiskInfoCount", "2"}));
    const std::string log = capture.text();
    // The failure must be logged as an error, and the path of the image must follow it, so that
    // the log tells which disk is missing from the list.
    const auto at = log.find("ERR |Failed to get shared disks extents");
    ASSERT_NE(at, std::string::npos) << "an error line: " << log;
    EXPECT_NE(log.find("C:\\Shared\\quorum.vhdx", at), std::string::npos) << log;
}

TEST_F(SharedDisksTest, AHostWithoutPersistentReservationsSharesNothing) {
    LoadVariant("shared-disks.xml");
    // The second variant is loaded on top of the first. The host still has machines that share
    // images, so the empty list must come from the missing property.
    LoadVariant("storage-without-reservations.xml");
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Run(&D::HviCollectAllSharedDisks, {}), (pairs_t{{"DiskInfoCount", "0"}}));
    // The log line is what explains the zero to whoever reads it, since the output alone looks
    // like that of a host with nothing shared.
    EXPECT_NE(capture.text().find("SCSI-3 Persistent reservations are not supported by target host. No disk sharing "
                                  "is possible."),
              std::string::npos);
}

}  // namespace
