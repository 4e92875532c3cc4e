// The planned-machine commands called directly, on a planned machine imported
// from the configuration file of the fixtures: what their errors carry when
// the planned machine's settings are not what the commands expect.
#include <filesystem>

#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/planned_vm_methods.h"
#include "Pal/hostroot/hostroot.h"

namespace {

using impl_test::pairs_t;
using M = wmiproxy::methods::CHvWmiPlannedVmMethods;

// Imports a planned machine on the simulated host before each test, then calls the command
// handlers directly and compares their output or error text. Run is used where a command should
// succeed and Fail where it should not. The tests break the machine's settings or leave out
// arguments to see which failures carry the "Failed to" text.
class PlannedVmMethodsTest : public impl_test::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The fixture is copied to where the simulated drive D lies on disk, while the command
        // gets the Windows form "D:\\Restore\\omega.xml"; the two must keep naming the same file.
        const std::string folder = pal::hostroot::Drive('D', RootPath()) + "/Restore";
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(hostsim::SampleHostFixtureDir() + "/../variants/planned-vm-config.xml",
                                   folder + "/omega.xml");
        const pairs_t created = Run(
            &M::HviCreatePlannedVm,
            {{"ConfigFilePath", "D:\\Restore\\omega.xml"}, {"SnapshotFolder", ""}, {"GenNewId", "false"}});
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // without its machine.
        ASSERT_EQ(created, (pairs_t{{"VmId", kId}}));
    }
    static constexpr char kId[] = "5A7E0C1D-2B3F-4A60-9C8D-7E6F5A4B3C2D";
    // The four backslashes leave two in the string, which is how a WMI path escapes the single one
    // in the InstanceID.
    static constexpr char16_t kMemory[] =
        u"Msvm_MemorySettingData.InstanceID=\"Microsoft:5A7E0C1D-2B3F-4A60-9C8D-"
        u"7E6F5A4B3C2D\\\\4764334D-E001-4176-82EE-5594EC9B530E\"";
    static constexpr char16_t kSettings[] =
        u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:5A7E0C1D-2B3F-4A60-9C8D-7E6F5A4B3C2D\"";
};

TEST_F(PlannedVmMethodsTest, SettingsOfAnotherKindOrNoneFailUnderTheFailureText) {
    Set(kMemory, u"ResourceType", hostsim::cim::Value::Unsigned(hostsim::cim::CimType::UInt16, 5));
    EXPECT_EQ(Fail(&M::HviGetPlannedMemoryMb, {{"VmId", kId}}).message,
              "Failed to get planned VM (ID: " + std::string(kId) +
                  ") memory settings. Unknown type of memory. Msvm_MemorySettingData class");

    // Removed only after the memory case, so that the failure above stems from the changed
    // resource type alone.
    ASSERT_EQ(Wmi().RemoveInstance(impl_test::kV2, kSettings), hostsim::wbem::kOk);
    EXPECT_EQ(Fail(&M::HviSetPlannedVmName, {{"VmId", kId}, {"Name", "n"}}).message,
              "Failed to set planned VM (ID: " + std::string(kId) + ") name 'n'. Failed to find actual VM settings.");
    // The listing of checkpoints needs no current settings.
    EXPECT_EQ(Run(&M::HviEnumPlannedVmSnapshots, {{"VmId", kId}}).back(),
              (std::pair<std::string, std::string>{"SnapshotsCount", "3"}));
}

TEST_F(PlannedVmMethodsTest, ArgumentsAreReadBeforeTheLogLine) {
    // SnapshotFolder and GenNewId are left out. The error must lack the command's text, which
    // shows that it arose before Guarded was entered.
    const auto failure = Fail(&M::HviCreatePlannedVm, {{"ConfigFilePath", "D:\\Restore\\omega.xml"}});
    EXPECT_TRUE(failure.tarn);
    EXPECT_EQ(failure.message.find("Failed to create planned VM"), std::string::npos) << failure.message;
    EXPECT_EQ(Fail(&M::HviSetUserSnapshotModeForPlannedVm, {{"VmId", kId}, {"SnapshotType", "x"}})
                  .message.find("Failed to set planned VM"),
              std::string::npos);
}

}  // namespace
