// The host settings commands in this process against a private HostSim: the
// machines of the host, its default folders, the memory reservation limits
// and the configuration versions, on hosts of several Windows releases.
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/osver/os_version.h"
#include "KorvoHvWmiProxy/impl/hv_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "Pal/registry/registry_store.h"
#include "Pal/sysinfo/hostfacts.h"
#include "Pal/wmi/wmi_faults.h"

namespace {

using hostsim::cim::CimType;
using hostsim::cim::Value;
using impl_test::pairs_t;
using M = wmiproxy::methods::CHvWmiMethods;

constexpr char16_t kMaximum[] =
    u"Msvm_MemorySettingData.InstanceID=\"Microsoft:Definition\\\\AE6D5F70-C284-43B5-AF60-718293A4B5C6\\\\Maximum\"";

// A configuration version the management service defines, by the text after
// "Version\" in its definition's id.
std::string VersionDefinition(const std::string& version) {
    return R"(<INSTANCE CLASSNAME="Msvm_SettingsDefineCapabilities">
<PROPERTY.REFERENCE NAME="GroupComponent"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_VirtualSystemManagementCapabilities"><KEYBINDING NAME="InstanceID"><KEYVALUE>Microsoft:HV-HOST01</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
<PROPERTY.REFERENCE NAME="PartComponent"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_VirtualSystemSettingData"><KEYBINDING NAME="InstanceID"><KEYVALUE>Microsoft:Definition\VirtualSystem\Version\)" +
           version + R"(</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE></INSTANCE>)";
}

class HostSettingsTest : public impl_test::CommandTest {
protected:
    void TearDown() override {
        ForgetOsVersion();
        impl_test::CommandTest::TearDown();
    }
    static void ForgetOsVersion() {
        pal::sysinfo::ForgetHostFacts();
        win::testing::ResetOsVersionCaches();
    }
    // The host's Windows release in its registry.
    static void UseWindows(int major, int minor, int build, const char* productType) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "Windows Registry Editor Version 5.00\r\n\r\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
                      "\"CurrentMajorVersionNumber\"=dword:%08x\r\n\"CurrentMinorVersionNumber\"=dword:%08x\r\n"
                      "\"CurrentBuildNumber\"=\"%d\"\r\n"
                      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\r\n"
                      "\"ProductType\"=\"%s\"\r\n",
                      major, minor, build, productType);
        std::string error;
        ASSERT_EQ(pal::registry::ImportRegText(text, &error), 0) << error;
        ForgetOsVersion();
    }
    static pairs_t Versions(std::initializer_list<std::pair<int, int>> versions) {
        pairs_t out;
        int i = 0;
        for (const auto& [major, minor] : versions) {
            out.emplace_back("Major-" + std::to_string(i), std::to_string(major));
            out.emplace_back("Minor-" + std::to_string(i++), std::to_string(minor));
        }
        return out;
    }
    static pairs_t Counted(pairs_t versions, bool countFirst) {
        const std::pair<std::string, std::string> count{"Count", std::to_string(versions.size() / 2)};
        versions.insert(countFirst ? versions.begin() : versions.end(), count);
        return versions;
    }
};

TEST_F(HostSettingsTest, TheMachinesOfTheHostOrTheHostItself) {
    const pairs_t machines = {{"VmId-0", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"},
                              {"Name-0", "Alpha"},
                              {"VmId-1", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"},
                              {"Name-1", "Beta"},
                              {"VmId-2", "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F"},
                              {"Name-2", "Gamma"},
                              {"InfoCount", "3"}};
    EXPECT_EQ(Run(&M::HviGetHostOrNodeInfo), machines);
    // A machine's name that cannot be read fails the list of machines.
    pal::wmi::InjectGetFault(u"ElementName", u"", WBEM_E_FAILED, 1);
    EXPECT_TRUE(Fail(&M::HviGetHostOrNodeInfo).message.starts_with("Failed to collect host VM names and IDs. "));
    pal::wmi::ClearGetFaults();

    for (const char16_t* id : {u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", u"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E",
                               u"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F"})
        ASSERT_EQ(Wmi().RemoveInstance(impl_test::kV2,
                                       u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"" +
                                           std::u16string(id) + u"\""),
                  hostsim::wbem::kOk);
    EXPECT_EQ(Run(&M::HviGetHostOrNodeInfo),
              (pairs_t{{"VmId-0", "HV-HOST01"}, {"Name-0", "HV-HOST01"}, {"InfoCount", "1"}}));
    // Here a value that cannot be read is logged and left empty.
    logging::scoped_log_capture_t capture;
    pal::wmi::InjectGetFault(u"Name", u"", WBEM_E_FAILED, 1);
    EXPECT_EQ(Run(&M::HviGetHostOrNodeInfo), (pairs_t{{"VmId-0", ""}, {"Name-0", ""}, {"InfoCount", "1"}}));
    pal::wmi::ClearGetFaults();
    EXPECT_NE(capture.text().find("Failed to get property 'Name' value."), std::string::npos) << capture.text();
}

TEST_F(HostSettingsTest, DefaultPaths) {
    EXPECT_EQ(Run(&M::HviGetHvDefaultPaths),
              (pairs_t{{"DefaultExternalDataRoot", "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V"},
                       {"DefaultVirtualHardDiskPath", "C:\\ProgramData\\Microsoft\\Windows\\Virtual Hard Disks"}}));
    ASSERT_EQ(Wmi().RemoveInstance(
                  impl_test::kV2, u"Msvm_VirtualSystemManagementServiceSettingData.InstanceID=\"Microsoft:HV-HOST01\""),
              hostsim::wbem::kOk);
    EXPECT_EQ(Fail(&M::HviGetHvDefaultPaths).message, "Failed to get Hyper-V default paths. [WMI] Empty result.");
}

TEST_F(HostSettingsTest, MemoryReservationLimits) {
    const pairs_t pool = {{"Max", "12582912"}, {"Min", "32"}, {"Increment", "2"}};
    const pairs_t host = {{"Max", "262144"}, {"Min", "32"}, {"Increment", "2"}};
    EXPECT_EQ(Run(&M::HviGetMemoryReservationLimits), pool);
    EXPECT_EQ(Run(&M::HviGetMemoryReservationLimits, {{"Is2015", "TRUE"}}), host);
    EXPECT_EQ(Run(&M::HviGetMemoryReservationLimits, {{"Is2015", "0"}}), pool);
    EXPECT_EQ(Run(&M::HviGetMemoryReservationLimits, {{"Is2015", "false"}}), pool);

    // The host's memory cannot be queried: a warning, and the pool's maximum.
    hostsim::FaultRule rule;
    rule.operation = hostsim::Operation::ExecQuery;
    rule.textContains = u"Msvm_Memory where";
    rule.result = WBEM_E_ACCESS_DENIED;
    ASSERT_EQ(Wmi().AddFault(rule), hostsim::wbem::kOk);
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Run(&M::HviGetMemoryReservationLimits, {{"Is2015", "true"}}), pool);
    EXPECT_NE(capture.text().find("Failed to get maximum memory from Msvm_Memory class."), std::string::npos);

    // Without a maximum in the pool.
    Set(kMaximum, u"Reservation", Value::Unsigned(CimType::UInt64, 0));
    EXPECT_EQ(Fail(&M::HviGetMemoryReservationLimits).message,
              "Failed to get Hyper-V host memory reservation limits. Unable to collect maximum limit for memory "
              "reservation.");
    EXPECT_EQ(Run(&M::HviGetMemoryReservationLimits, {{"Is2015", "true"}}), host);

    // A memory pool without capabilities.
    Load(
        R"(<INSTANCE CLASSNAME="Msvm_ResourcePool"><PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:Lonely</VALUE></PROPERTY>
<PROPERTY NAME="ResourceType" TYPE="uint16"><VALUE>4</VALUE></PROPERTY></INSTANCE>)");
    EXPECT_EQ(Fail(&M::HviGetMemoryReservationLimits, {{"Is2015", "true"}}).message,
              "Failed to get Hyper-V host memory reservation limits. Unable to collect allocation capabilities for "
              "virtual memory resource.");
}

TEST_F(HostSettingsTest, SupportedVersionsByHost) {
    // Hosts whose versions are fixed; "Count" first.
    UseWindows(6, 2, 9200, "ServerNT");
    ASSERT_EQ(win::GetOsVersionCode(), 0x60201u);
    EXPECT_EQ(Run(&M::HviGetSupportedVmVersions), Counted(Versions({{3, 0}, {4, 0}}), true));
    UseWindows(10, 0, 10586, "ServerNT");
    ASSERT_EQ(win::GetOsVersionCode(), 0xA0101u);
    EXPECT_EQ(Run(&M::HviGetSupportedVmVersions),
              Counted(Versions({{3, 0}, {4, 0}, {5, 0}, {6, 2}, {7, 0}, {7, 1}}), true));
    UseWindows(6, 2, 9200, "WinNT");
    ASSERT_EQ(win::GetOsVersionCode(), 0x60200u);
    const std::string workstation = Fail(&M::HviGetSupportedVmVersions).message;
    EXPECT_EQ(workstation, "Unsupported windows version: " + win::GetOsVersionText());
    EXPECT_NE(workstation.find("(6.2.9200)"), std::string::npos) << workstation;

    // Later hosts: the versions the management service defines, then 3.0 and
    // 4.0 beside 5.0; "Count" last.
    UseWindows(10, 0, 20348, "ServerNT");
    EXPECT_EQ(Run(&M::HviGetSupportedVmVersions), Counted(Versions({{5, 0}, {8, 0}, {3, 0}, {4, 0}}), false));
    logging::scoped_log_capture_t capture;
    Load(VersionDefinition("9.0'"));
    Load(VersionDefinition("10"));
    Load(VersionDefinition("4.0"));
    EXPECT_EQ(Run(&M::HviGetSupportedVmVersions), Counted(Versions({{5, 0}, {8, 0}, {9, 0}, {4, 0}, {3, 0}}), false));
    EXPECT_NE(capture.text().find("Failed to parse version string '10\"'. Skipping."), std::string::npos)
        << capture.text();
    // Without 5.0 nothing is added.
    auto links = Invoker()->ExecQuery(u"SELECT * FROM Msvm_SettingsDefineCapabilities");
    while (auto link = links->Next()) {
        if (!link->GetString(u"PartComponent").ends_with(u"Version\\\\5.0\"")) continue;
        ASSERT_EQ(Wmi().RemoveInstance(impl_test::kV2, link->GetRelPath()), hostsim::wbem::kOk);
    }
    EXPECT_EQ(Run(&M::HviGetSupportedVmVersions), Counted(Versions({{8, 0}, {9, 0}, {4, 0}}), false));
}

}  // namespace
