// Pass-through disks end to end: the proxy program in standard-I/O mode
// against a private HostSim with the host disks of the pass-through variant;
// what the command adds is read back from the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"
#include "tests/vm_commands/xpath_reply.h"

namespace {

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
// The query in Resources spells this ID out again in wide text, so the two have to be changed
// together.
constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";

// The value is not escaped, so it must already be valid attribute text.
std::string Arg(const std::string& name, const std::string& value) { return "<" + name + " value=\"" + value + "\"/>"; }

// Commands go through the proxy, but Resources asks the simulated host directly. A disk therefore
// counts as attached only if the host really has it, whatever the reply says.
class PassThroughEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    // The disks are loaded after the base class has set up and before any command is sent. A fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        ProxyEndToEnd::SetUp();
        std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/passthrough-disks.xml");
        const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        ASSERT_EQ(Wmi().LoadCimXml(kV2, xml, &error), hostsim::wbem::kOk) << error;
    }
    // Four plain integers are easy to swap: the order is bus, logical unit, target, port.
    // Address(0, 1, 3, 2) thus means bus 0, unit 1, target 3 and port 2.
    static std::string Address(int bus, int lun, int target, int port) {
        return Arg("ScsiBus", std::to_string(bus)) + Arg("ScsiLogicalUnit", std::to_string(lun)) +
               Arg("ScsiTargetId", std::to_string(target)) + Arg("ScsiPort", std::to_string(port));
    }
    std::string Failure(const std::string& document) {
        EXPECT_EQ(State(document), "ProcessingFailed") << document;
        return util::WideToUtf8(wrap::CInvokeOutputArgs(util::Utf8ToWide(document)).GetValueText("Hvi_Exception"));
    }
    // Alpha's resources of the sub-type.
    std::vector<hostsim::cim::ObjectPtr> Resources(const char16_t* subType) {
        // The enumerator stays null if the query yields none, so it is tested before use. The
        // failed expectation is then recorded and the result is empty.
        std::shared_ptr<hostsim::client::Enumerator> e;
        std::vector<hostsim::cim::ObjectPtr> found, matched;
        EXPECT_EQ(Wmi().ExecQuery(kV2,
                                  u"associators of {Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-"
                                  u"4B3A-9C8D-7E6F5A4B3C2D\"} where resultClass = Msvm_ResourceAllocationSettingData",
                                  e),
                  hostsim::wbem::kOk);
        if (e) e->Next(1000, hostsim::client::kInfinite, found);
        // Resources that lack the sub-type, or have it null, are skipped before the text is read.
        for (const auto& r : found)
            if (const auto* v = r->Find(u"ResourceSubType"); v && !v->IsNull() && v->AsText() == subType)
                matched.push_back(r);
        return matched;
    }
};

TEST_F(PassThroughEndToEnd, AHostDiskIsAttachedAtAScsiPortAndFailuresAddNothing) {
    const std::string added = Command("HviAddPassThroughDiskToVm",
                                      Arg("VmId", kAlpha) + Address(0, 1, 3, 2) + Arg("BusType", "2") +
                                          Arg("ChannelInstanceId", "d422512d-2bf2-4752-809d-7b82b5fcb1b4") +
                                          Arg("IdeChannelNumber", "0") + Arg("Port", "3"));
    ASSERT_EQ(State(added), "Succeeded") << added;
    // Adding a disk returns no data of its own, so the effect has to be read back from the host.
    EXPECT_TRUE(Outputs(added).empty());
    const auto drives = Resources(u"Microsoft:Hyper-V:Physical Disk Drive");
    ASSERT_EQ(drives.size(), 1u);
    // The Port argument ends up as the drive's address on its controller, stored as text.
    EXPECT_EQ(drives[0]->Find(u"AddressOnParent")->AsText(), u"3");
    const auto& host = drives[0]->Find(u"HostResource")->Elements();
    ASSERT_EQ(host.size(), 1u);
    // The drive refers to the host disk by a path. Finding this ID in it shows that the SCSI
    // address selected the right disk.
    EXPECT_NE(std::get<std::u16string>(host[0]).find(u"FF10A3C0-0000-4000-8000-000000000001"), std::u16string::npos);

    // The second case uses the address of the disk that was attached above, so the disk can be
    // found and the lookup of the machine's port is what fails. The bus is given either as BusType
    // or as IsIdeBus.
    struct Case {
        std::string inputs;
        std::string cause;
    };
    const Case cases[] = {
        {Address(0, 0, 0, 1) + Arg("IsIdeBus", "false") +
             Arg("ChannelInstanceId", "d422512d-2bf2-4752-809d-7b82b5fcb1b4"),
         "Cannot find host disk"},
        {Address(0, 1, 3, 2) + Arg("IsIdeBus", "true") + Arg("ChannelInstanceId", ""), "VM port was not found."},
        {Address(7, 7, 7, 7) + Arg("BusType", "2") + Arg("ChannelInstanceId", ""), "[WMI] Empty result."},
    };
    for (const auto& c : cases) {
        const std::string failure = Failure(
            Command("HviAddPassThroughDiskToVm",
                    Arg("VmId", kAlpha) + c.inputs + Arg("IdeChannelNumber", "1") + Arg("Port", "4")));
        EXPECT_NE(failure.find("Failed to add passthrough disk to VM (ID: " + std::string(kAlpha) + "). " + c.cause),
                  std::string::npos)
            << failure;
    }
    // Still the one drive from the successful call: none of the failed commands left a partly
    // added resource behind.
    EXPECT_EQ(Resources(u"Microsoft:Hyper-V:Physical Disk Drive").size(), 1u);
}

TEST_F(PassThroughEndToEnd, TheDiskListHoldsTheImageWithItsChainAndThePassThroughDisk) {
    // The directory C under the root serves as drive C:, as the path expected in the reply shows.
    // The image must exist before the list is requested, because its chain is read from the file.
    std::filesystem::create_directories(RootPath() + "/C/VMs/Alpha/Virtual Hard Disks");
    std::ofstream(RootPath() + "/C/VMs/Alpha/Virtual Hard Disks/Alpha.vhdx") << "fixed 1024\n";
    ASSERT_EQ(State(Command("HviAddPassThroughDiskToVm",
                            Arg("VmId", kAlpha) + Address(0, 1, 3, 2) + Arg("BusType", "2") +
                                Arg("ChannelInstanceId", "d422512d-2bf2-4752-809d-7b82b5fcb1b4") +
                                Arg("IdeChannelNumber", "0") + Arg("Port", "3"))),
              "Succeeded");
    const std::string list = Command("HviCollectVmDisks", Arg("VmId", kAlpha));
    ASSERT_EQ(State(list), "Succeeded") << list;
    const proxy_e2e::XPathReply reply(RootPath());
    // The image is entry 0 and the pass-through disk entry 1.
    EXPECT_EQ(reply.Value(list, "DiskInfoCount"), "2");
    EXPECT_EQ(reply.Value(list, "DiskInfo-0_VhdInfo-0_VhdRootPath-0"),
              "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx");
    EXPECT_EQ(reply.Value(list, "DiskInfo-0_VhdInfo-0_VhdChainLength"), "1");
    EXPECT_EQ(reply.Value(list, "DiskInfo-0_VhdInfo_VhdDiskCount"), "1");
    // The output name is spelled this way in the reply, and the lookup must match it exactly.
    EXPECT_EQ(reply.Value(list, "DiskInfo-1_IsPassThgroughDisk"), "true");
    // The two values of 3 have different sources: this one is the Port argument, the next is the
    // target in Address(0, 1, 3, 2).
    EXPECT_EQ(reply.Value(list, "DiskInfo-1_PortInfo_Port"), "3");
    EXPECT_EQ(reply.Value(list, "DiskInfo-1_ScsiTargetId"), "3");
    // A pass-through disk has no image file, so its count is present but zero.
    EXPECT_EQ(reply.Value(list, "DiskInfo-1_VhdInfo_VhdDiskCount"), "0");

    // In safe mode an unknown machine gives a successful, empty list. Comparing all output names
    // shows that nothing but the count is returned.
    const std::string safe = Command("HviCollectVmDisks", Arg("IsSafe", "true") + Arg("VmId", "nobody"));
    ASSERT_EQ(State(safe), "Succeeded") << safe;
    EXPECT_EQ(reply.Names(safe), std::vector<std::string>{"DiskInfoCount"});
    EXPECT_EQ(reply.Value(safe, "DiskInfoCount"), "0");
}

}  // namespace
