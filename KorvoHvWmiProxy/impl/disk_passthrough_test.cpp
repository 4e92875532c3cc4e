// Pass-through disks against a private HostSim with the host disks of the
// pass-through variant: attaching one at a controller port, the failures that
// leave the machine unchanged, and a host disk's SCSI address.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"

namespace {

using impl_test::kV2;
using impl_test::pairs_t;
using D = wmiproxy::methods::CHvWmiDiskMethods;

// The machine used for the SCSI cases and most failures. It already has the SCSI controller whose
// id the tests pass in.
constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
// The machine that is given two IDE controllers by the test that needs them.
constexpr char kBeta[] = "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
// The path of the host disk expected at address "0,1,3,2". Four backslashes in the literal are two
// in the string, and those are the escaped form of the single one inside DeviceID.
constexpr char16_t kDisk1[] =
    u"Msvm_DiskDrive.CreationClassName=\"Msvm_DiskDrive\",DeviceID=\"Microsoft:FF10A3C0-0000-4000-8000-"
    u"000000000001\\\\1\",SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";

std::string U8(const std::u16string& s) { return util::WideToUtf8(s); }

// Loads the extra host disks before each test and supplies the two ends the tests need: Inputs
// builds a command's arguments, and Drives with Text reads the result back from the simulator
// without going through the code under test.
class PassThroughTest : public impl_test::CommandTest {
protected:
    // The base goes first and the variant is loaded afterwards into the virtualization namespace.
    // A failed assertion in SetUp keeps the test body from running, so no test works on half a
    // fixture.
    void SetUp() override {
        CommandTest::SetUp();
        std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/passthrough-disks.xml");
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function and not a string.
        const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        ASSERT_EQ(Wmi().LoadCimXml(kV2, xml, &error), hostsim::wbem::kOk) << error;
    }
    // The inputs of an attachment of the host disk at the SCSI address.
    static pairs_t Inputs(const char* vmId, const char* address, pairs_t place) {
        // The address is written in the order bus, logical unit, target, port. "0,1,3,2" thus
        // gives ScsiLogicalUnit 1, ScsiTargetId 3 and ScsiPort 2. Parts that do not scan stay 0.
        int bus = 0, lun = 0, target = 0, port = 0;
        std::sscanf(address, "%d,%d,%d,%d", &bus, &lun, &target, &port);
        // VmId must stay the first pair, since the failure test takes the machine's id from
        // inputs[0].
        pairs_t inputs{{"VmId", vmId},
                       {"ScsiBus", std::to_string(bus)},
                       {"ScsiLogicalUnit", std::to_string(lun)},
                       {"ScsiTargetId", std::to_string(target)},
                       {"ScsiPort", std::to_string(port)}};
        inputs.insert(inputs.end(), place.begin(), place.end());
        return inputs;
    }
    // Asks for the allocation settings associated with the machine's settings and keeps those with
    // the physical drive subtype, so controllers and other resources do not count.
    std::vector<hostsim::cim::ObjectPtr> Drives(const char* vmId) {
        std::shared_ptr<hostsim::client::Enumerator> e;
        std::vector<hostsim::cim::ObjectPtr> found, drives;
        EXPECT_EQ(
            Wmi().ExecQuery(kV2,
                            u"associators of {Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:" +
                                util::Utf8ToWide(vmId) + u"\"} where resultClass = Msvm_ResourceAllocationSettingData",
                            e),
            hostsim::wbem::kOk);
        // One call with a limit of 1000 objects stands in for a loop. The guard on the enumerator
        // matters because a failed EXPECT above does not end the function.
        if (e) e->Next(1000, hostsim::client::kInfinite, found);
        for (const auto& r : found) {
            const auto* sub = r->Find(u"ResourceSubType");
            if (sub && !sub->IsNull() && sub->AsText() == u"Microsoft:Hyper-V:Physical Disk Drive") drives.push_back(r);
        }
        return drives;
    }
    // Gives a property as text that can be compared directly. A missing or null one reads
    // "<null>", and an array gives its first element, which suits HostResource with its single
    // path; an empty array would throw at at(0).
    static std::string Text(const hostsim::cim::ObjectPtr& o, const char16_t* name) {
        const auto* v = o->Find(name);
        if (!v || v->IsNull()) return "<null>";
        if (v->IsArray()) return U8(std::get<std::u16string>(v->Elements().at(0)));
        return U8(v->AsText());
    }
};

// The id is passed in upper case and without braces. The test then follows the drive through its
// place, its parent, its host disk and the log.
TEST_F(PassThroughTest, AHostDiskGoesOnTheScsiControllerNamedInAnyCaseWithoutBraces) {
    logging::scoped_log_capture_t capture;
    EXPECT_TRUE(
        Run(&D::HviAddPassThroughDiskToVm, Inputs(kAlpha, "0,1,3,2",
                                                  {{"IsIdeBus", "false"},
                                                   {"ChannelInstanceId", "D422512D-2BF2-4752-809D-7B82B5FCB1B4"},
                                                   {"IdeChannelNumber", "0"},
                                                   {"Port", "1"}}))
            .empty());
    const auto drives = Drives(kAlpha);
    // Asserted and not just expected, because drives[0] is read in the lines below.
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(Text(drives[0], u"AddressOnParent"), "1");
    EXPECT_NE(Text(drives[0], u"Parent").find("D422512D-2BF2-4752-809D-7B82B5FCB1B4"), std::string::npos);
    // Searching backwards from position 0 can match at the start only, so this is a test for a
    // prefix. The literal stands for two backslashes before the host name.
    EXPECT_EQ(Text(drives[0], u"Parent").rfind("\\\\HV-HOST01\\root\\virtualization\\v2:", 0), 0u)
        << "the controller's full path";
    hostsim::cim::ObjectPtr disk;
    ASSERT_EQ(Wmi().GetObject(kV2, kDisk1, disk), hostsim::wbem::kOk);
    // HostResource must be the full path of the disk object itself, which ties the address
    // "0,1,3,2" to this disk.
    EXPECT_EQ(Text(drives[0], u"HostResource"), U8(disk->Path()));
    const std::string log = capture.text();
    EXPECT_NE(log.find("Adding passthrough disk to VM (ID: " + std::string(kAlpha) + ")."), std::string::npos);
    EXPECT_NE(log.find("Ignore channel number for SCSI controllers..."), std::string::npos);
    // The log shows the id as it was passed in, not the lowered form used for the comparison.
    EXPECT_NE(log.find("Hard drive object was created. SCSI controller instance id: "
                       "[D422512D-2BF2-4752-809D-7B82B5FCB1B4]"),
              std::string::npos);
}

// One unreadable controller must not end the search. With "one" and "1" as addresses and channel 1
// wanted, the drive has to end up on the second controller.
TEST_F(PassThroughTest, AnIdeControllerWhoseAddressDoesNotReadIsPassedOver) {
    // Beta gets two IDE controllers: one whose address is no number, then channel 1.
    std::string xml = "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><DECLARATION><DECLGROUP>";
    // Two instances are written for each address: the controller with ResourceType 5, and the
    // component object that links it to Beta's settings. Without the link the walk over the
    // settings' associated resources would not meet the controller.
    for (const char* address : {"one", "1"}) {
        const std::string id = std::string("Microsoft:") + kBeta + "\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\" + address;
        xml +=
            "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\"><PROPERTY NAME=\"InstanceID\" "
            "TYPE=\"string\"><VALUE>" +
            id +
            "</VALUE></PROPERTY><PROPERTY NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>5</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"Address\" TYPE=\"string\"><VALUE>" +
            address +
            "</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT><VALUE.OBJECT><INSTANCE "
            "CLASSNAME=\"Msvm_VirtualSystemSettingDataComponent\"><PROPERTY.REFERENCE NAME=\"GroupComponent\" "
            "REFERENCECLASS=\"CIM_ManagedElement\"><VALUE.REFERENCE><INSTANCENAME "
            "CLASSNAME=\"Msvm_VirtualSystemSettingData\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>Microsoft:" +
            std::string(kBeta) +
            "</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE><PROPERTY.REFERENCE "
            "NAME=\"PartComponent\" REFERENCECLASS=\"CIM_ManagedElement\"><VALUE.REFERENCE><INSTANCENAME "
            "CLASSNAME=\"Msvm_ResourceAllocationSettingData\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>" +
            id +
            "</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE></INSTANCE>"
            "</VALUE.OBJECT>";
    }
    Load(xml + "</DECLGROUP></DECLARATION></CIM>");
    // BusType 1 leads to the IDE branch, where the empty ChannelInstanceId plays no part and
    // IdeChannelNumber is compared with Address.
    Run(&D::HviAddPassThroughDiskToVm,
        Inputs(kBeta, "0,1,3,2",
               {{"BusType", "1"}, {"ChannelInstanceId", ""}, {"IdeChannelNumber", "1"}, {"Port", "0"}}));
    const auto drives = Drives(kBeta);
    ASSERT_EQ(drives.size(), 1u);
    // Parent is an object path, so the backslash before the channel appears doubled in the text
    // searched for.
    EXPECT_NE(Text(drives[0], u"Parent").find("83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\\\1"), std::string::npos)
        << Text(drives[0], u"Parent");
}

// Covers the ways an attachment can fail before the adding step, and checks for each the full
// message and that no provider method was called.
TEST_F(PassThroughTest, FailuresLeaveTheMachineUnchanged) {
    // Its id has braces and so would not match a controller, but the cases that use this place
    // fail earlier: at the disk query, at the pool search or at the machine lookup.
    const pairs_t scsi{{"IsIdeBus", "false"},
                       {"ChannelInstanceId", "{d422512d-2bf2-4752-809d-7b82b5fcb1b4}"},
                       {"IdeChannelNumber", "0"},
                       {"Port", "1"}};
    // The cause is the end of the message alone; the loop puts the common text with the machine's
    // id in front of it.
    struct Case {
        const char* what;
        pairs_t inputs;
        std::string cause;
    };
    // The address "0,0,0,1" gets past the drive number query and fails in the pools, unlike
    // "9,9,9,9". The id "d422512d" is the beginning of a real one and shows that whole ids are
    // compared.
    const Case cases[] = {
        {"no host disk at the address", Inputs(kAlpha, "9,9,9,9", scsi), "[WMI] Empty result."},
        {"a host disk no pool offers", Inputs(kAlpha, "0,0,0,1", scsi), "Cannot find host disk"},
        {"no IDE controller of the channel",
         Inputs(kAlpha, "0,1,3,2",
                {{"IsIdeBus", "true"}, {"ChannelInstanceId", ""}, {"IdeChannelNumber", "1"}, {"Port", "0"}}),
         "VM port was not found."},
        {"bus type 3",
         Inputs(kAlpha, "0,1,3,2",
                {{"BusType", "3"}, {"ChannelInstanceId", ""}, {"IdeChannelNumber", "0"}, {"Port", "0"}}),
         "VM port was not found."},
        {"another controller's id",
         Inputs(kAlpha, "0,1,3,2",
                {{"IsIdeBus", "false"}, {"ChannelInstanceId", "d422512d"}, {"IdeChannelNumber", "0"}, {"Port", "0"}}),
         "VM port was not found."},
        {"no such machine", Inputs("nobody", "0,1,3,2", scsi), "[WMI] Empty result."},
    };
    for (const auto& c : cases) {
        // Forgets the calls recorded so far, so the check at the end of the loop speaks for this
        // case alone.
        Sim().Engine().ClearMethodCalls();
        const auto failure = Fail(&D::HviAddPassThroughDiskToVm, c.inputs);
        EXPECT_EQ(failure.message, "Failed to add passthrough disk to VM (ID: " + c.inputs[0].second + "). " + c.cause)
            << c.what;
        // No recorded call means the failure came before the resources were to be added.
        EXPECT_TRUE(Sim().Engine().MethodCalls().empty()) << c.what;
    }
    EXPECT_TRUE(Drives(kAlpha).empty());
    // The bus type is an argument: without one there is no failure text in front.
    const auto noBus = Fail(
        &D::HviAddPassThroughDiskToVm,
        Inputs(kAlpha, "0,1,3,2", {{"ChannelInstanceId", ""}, {"IdeChannelNumber", "0"}, {"Port", "0"}}));
    EXPECT_EQ(noBus.message, "Failed to retrieve bus type from command input using '%arg%' argument name pattern");
}

// Translates both ways between address and drive number, then goes through a missing property, a
// null output and an unknown drive.
TEST_F(PassThroughTest, AHostDisksScsiAddressByItsDriveNumber) {
    auto cimv2 = impl::wmi::CWmiInvoker::Connect(u"root\\cimv2", wmiproxy::hwp_section());
    // 77 marks an output that was not written, as none of the expected address parts has that
    // value.
    std::uint32_t bus = 77;
    std::uint16_t lun = 77, port = 77, target = 77;
    // This method takes port before target, while GetDriveNumber below takes target before port.
    // Drive 1 therefore reads back as 0, 1, 2, 3 here and is asked for with 0, 1, 3, 2 there.
    D::GetDiskDrive(cimv2, 1, &bus, &lun, &port, &target);
    EXPECT_EQ(std::vector<int>({int(bus), lun, port, target}), std::vector<int>({0, 1, 2, 3}));
    EXPECT_EQ(D::GetDriveNumber(cimv2, 0, 1, 3, 2), 1);

    logging::scoped_log_capture_t capture;
    bus = 77, lun = 77, port = 77, target = 77;
    // Drive 3 has no SCSIPort: port keeps its 77, the other three are filled in, and the gap is
    // seen in the log and not as an exception.
    D::GetDiskDrive(cimv2, 3, &bus, &lun, &port, &target);
    EXPECT_EQ(std::vector<int>({int(bus), lun, port, target}), std::vector<int>({1, 0, 77, 5})) << "no port";
    EXPECT_NE(capture.text().find("Disk property SCSIPort was not found."), std::string::npos);

    // The null check comes before the query and outside the guarded part, so the message has no
    // prefix. The unknown drive 42 fails inside it and does have one.
    EXPECT_EQ(impl_test::Catch([&] { D::GetDiskDrive(cimv2, 3, &bus, &lun, nullptr, &target); }).message,
              "Input variable 'out_scsiPort' can't be NULL");
    EXPECT_EQ(impl_test::Catch([&] { D::GetDiskDrive(cimv2, 42, &bus, &lun, &port, &target); }).message,
              "Failed to parse path-through disk drive properties. [WMI] Empty result.");
}

}  // namespace
