// The host facts and file share commands against the sample host, called as
// a command processor calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/impl/host_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"

namespace {

using impl_test::Outcome;
using impl_test::pairs_t;
using M = wmiproxy::methods::CHostWmiMethods;
using hostsim::cim::CimType;
using hostsim::cim::Value;

constexpr char16_t kCimV2[] = u"root\\cimv2";
constexpr char16_t kSmb[] = u"Root\\Microsoft\\Windows\\smb";
constexpr char16_t kOs[] = u"Win32_OperatingSystem=@";
constexpr char16_t kCpu0[] = u"Win32_Processor.DeviceID=\"CPU0\"";
constexpr char16_t kCpu1[] = u"Win32_Processor.DeviceID=\"CPU1\"";
constexpr char kEnabledAdapter[] = "{7D1C5A3E-2B4F-4E6A-9C8D-1E2F3A4B5C6D}";
constexpr char kDisabledAdapter[] = "{9E8D7C6B-5A4F-4E3D-8C2B-1A0F9E8D7C6B}";

using P = std::pair<std::string, std::string>;

class HostFacts : public impl_test::CommandTest {
protected:
    void SetOn(const char16_t* ns, const std::u16string& path, const std::u16string& name, const Value& value) {
        ASSERT_EQ(Wmi().SetProperty(ns, path, name, value), hostsim::wbem::kOk) << util::WideToUtf8(path);
    }
    void Remove(const char16_t* ns, const std::u16string& path) {
        ASSERT_EQ(Wmi().RemoveInstance(ns, path), hostsim::wbem::kOk) << util::WideToUtf8(path);
    }
    void LoadInto(const char16_t* ns, const std::string& xml) { Load(xml, ns); }
    void LoadVariant(const std::string& name) {
        LoadInto(kCimV2, impl_test::ReadFile(hostsim::SampleHostFixtureDir() + "/../variants/" + name));
    }
    // Inputs given as the text of the InputArguments document.
    pairs_t RunXml(wmiproxy::WmiProxyCommandHandler handler, const std::string& inputs) {
        wrap::CInvokeInputArgs in(util::Utf8ToWide("<InputArguments>" + inputs + "</InputArguments>"));
        wrap::CInvokeOutputArgsBuilder out;
        wmiproxy::RunCommand(u"command", handler, in, out, context_);
        pairs_t result;
        for (TiXmlElement* e = out.root.element()->FirstChildElement(); e; e = e->NextSiblingElement()) {
            if (const char* v = e->Attribute("value")) {
                result.emplace_back(e->Value(), v);
                continue;
            }
            // A list as its item count and items: "2:a,b".
            std::string items;
            int count = 0;
            for (TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement(), ++count)
                items += std::string(count ? "," : "") + c->Attribute("value");
            result.emplace_back(e->Value(), std::to_string(count) + ":" + items);
        }
        return result;
    }
    Outcome FailXml(wmiproxy::WmiProxyCommandHandler handler, const std::string& inputs) {
        return impl_test::Catch([&] { RunXml(handler, inputs); });
    }
    static std::string Of(const pairs_t& outputs, const std::string& name) {
        for (const auto& [n, v] : outputs)
            if (n == name) return v;
        return "<none>";
    }
    static std::string Ids(std::initializer_list<const char*> ids) {
        std::string xml = "<deviceIds>";
        for (const char* id : ids) xml += std::string("<value Val=\"") + id + "\"/>";
        return xml + "</deviceIds>";
    }
};

TEST_F(HostFacts, TheSampleHostsFacts) {
    EXPECT_EQ(Run(&M::GetComputerSystemName), (pairs_t{{"CSName", "HV-HOST01"}}));
    EXPECT_EQ(Run(&M::GetMemoryCount), (pairs_t{{"memoryInKb", "268435456"}}));
    EXPECT_EQ(Run(&M::GetFreePhysicalMemory), (pairs_t{{"memoryInKb", "196083712"}}));
    EXPECT_EQ(Run(&M::GetOsFriendlyName), (pairs_t{{"friendlyName", "Microsoft Windows Server 2022 Datacenter"}}));
    EXPECT_EQ(Run(&M::GetLogicalProcessorsCount), (pairs_t{{"count", "32"}}));
    EXPECT_EQ(Run(&M::GetHostLogicalProcessorsMhz), (pairs_t{{"processorsMhz", "92800"}}));
    EXPECT_EQ(RunXml(&M::GetProcessorsFrequencies, ""), (pairs_t{{"frequencies", "2:2900,2900"}}));
    EXPECT_EQ(RunXml(&M::GetCoreCountOnProcessors, ""), (pairs_t{{"coreCountOnProcessors", "2:8,8"}}));
    EXPECT_EQ(Run(&M::GetDomainName), (pairs_t{{"isPartOfDomain", "true"}, {"domainName", "example.local"}}));
    EXPECT_EQ(Run(&M::TryGetOsVersion),
              (pairs_t{{"osVersion", "Microsoft Windows Server 2022 Datacenter 64-bit (10.0.20348 build:20348)"}}));
}

TEST_F(HostFacts, ProcessorSumsWithoutProcessorsAndWrappingIn32Bits) {
    // 65536 logical processors at 65537 MHz: 2^32 + 65536, kept as 65536.
    SetOn(kCimV2, kCpu0, u"NumberOfLogicalProcessors", Value::Unsigned(CimType::UInt32, 65536));
    SetOn(kCimV2, kCpu0, u"MaxClockSpeed", Value::Unsigned(CimType::UInt32, 65537));
    SetOn(kCimV2, kCpu1, u"NumberOfLogicalProcessors", Value::Unsigned(CimType::UInt32, 4294901776u));
    EXPECT_EQ(Run(&M::GetHostLogicalProcessorsMhz),
              (pairs_t{{"processorsMhz", std::to_string(static_cast<std::uint32_t>(65536u + 4294901776u * 2900u))}}));
    EXPECT_EQ(Run(&M::GetLogicalProcessorsCount), (pairs_t{{"count", "16"}}));  // 65536 + 4294901776 wraps

    Remove(kCimV2, kCpu0);
    Remove(kCimV2, kCpu1);
    EXPECT_EQ(Run(&M::GetLogicalProcessorsCount), (pairs_t{{"count", "0"}}));
    EXPECT_EQ(Run(&M::GetHostLogicalProcessorsMhz), (pairs_t{{"processorsMhz", "0"}}));
    EXPECT_EQ(RunXml(&M::GetProcessorsFrequencies, ""), (pairs_t{{"frequencies", "0:"}}));
    EXPECT_EQ(RunXml(&M::GetCoreCountOnProcessors, ""), (pairs_t{{"coreCountOnProcessors", "0:"}}));
}

TEST_F(HostFacts, WithoutAnOperatingSystemObject) {
    Remove(kCimV2, kOs);
    const struct {
        wmiproxy::WmiProxyCommandHandler handler;
        const char* failure;
    } cases[] = {
        {&M::GetComputerSystemName, "Failed to get computer system name. [WMI] Empty result."},
        {&M::GetMemoryCount, "Failed to get memory count. [WMI] Empty result."},
        {&M::GetFreePhysicalMemory, "Failed to get free physical memory. [WMI] Empty result."},
        {&M::GetOsFriendlyName, "Failed to get OS friendly name. [WMI] Empty result."},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Fail(c.handler);
        EXPECT_TRUE(outcome.tarn) << c.failure;
        EXPECT_EQ(outcome.message, c.failure);
    }
    EXPECT_EQ(Run(&M::TryGetOsVersion), (pairs_t{{"isOsFound", "false"}}));
}

TEST_F(HostFacts, OsVersionTrimsTheCaptionAndHasOneBlankWithoutArchitecture) {
    SetOn(kCimV2, kOs, u"Caption", Value::Text(u"Example OS   "));
    SetOn(kCimV2, kOs, u"Version", Value::Text(u"10.0.100"));
    SetOn(kCimV2, kOs, u"BuildNumber", Value::Text(u"100"));
    EXPECT_EQ(Run(&M::TryGetOsVersion), (pairs_t{{"osVersion", "Example OS 64-bit (10.0.100 build:100)"}}));
    SetOn(kCimV2, kOs, u"OSArchitecture", Value::Null(CimType::String));
    EXPECT_EQ(Run(&M::TryGetOsVersion), (pairs_t{{"osVersion", "Example OS (10.0.100 build:100)"}}));
    SetOn(kCimV2, kOs, u"Caption", Value::Text(u"   "));
    EXPECT_EQ(Run(&M::TryGetOsVersion), (pairs_t{{"osVersion", " (10.0.100 build:100)"}}));
}

TEST_F(HostFacts, OutOfADomainOnlyTheFlag) {
    SetOn(kCimV2, u"Win32_ComputerSystem.Name=\"HV-HOST01\"", u"PartOfDomain", Value::Boolean(false));
    EXPECT_EQ(Run(&M::GetDomainName), (pairs_t{{"isPartOfDomain", "false"}}));
}

TEST_F(HostFacts, VssProvidersWithAndWithoutTheProviderClass) {
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Run(&M::EnumVssProviders), (pairs_t{{"Count", "0"}})) << "the sample host has no VSS subsystem";
    EXPECT_NE(capture.text().find("Host doesn't have VSS subsystem, no shadow providers are available"),
              std::string::npos);
    LoadVariant("shadow-providers.xml");
    EXPECT_EQ(Run(&M::EnumVssProviders), (pairs_t{{"Name-0", "Microsoft Software Shadow Copy provider 1.0"},
                                                  {"Type-0", "1"},
                                                  {"CLSID-0", "{65EE1DBA-8FF4-4a58-AC1C-3470EE2F376A}"},
                                                  {"id-0", "{b5946137-7b9f-4925-af80-51abd60b20d5}"},
                                                  {"Name-1", "Sample Hardware Provider"},
                                                  {"Type-1", "3"},
                                                  {"CLSID-1", "{4e14fba2-2e22-11d1-9964-00c04fbbb345}"},
                                                  {"id-1", "{3f900f90-00e9-440e-873a-96ca5eb079e5}"},
                                                  {"Count", "2"}}));
    Remove(kCimV2, u"Win32_ShadowProvider.ID=\"{b5946137-7b9f-4925-af80-51abd60b20d5}\"");
    Remove(kCimV2, u"Win32_ShadowProvider.ID=\"{3f900f90-00e9-440e-873a-96ca5eb079e5}\"");
    EXPECT_EQ(Run(&M::EnumVssProviders), (pairs_t{{"Count", "0"}})) << "the class without instances";
}

// Two volumes that are no volumes of the table: one whose size is null, one
// whose device id holds no GUID.
constexpr char kOddVolumes[] = R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"><DECLARATION><DECLGROUP>
<VALUE.OBJECT><INSTANCE CLASSNAME="Win32_Volume">
 <PROPERTY NAME="DeviceID" TYPE="string"><VALUE>\\?\Volume{d0d0d0d0-0000-4000-8000-00000000000a}\</VALUE></PROPERTY>
 <PROPERTY NAME="Name" TYPE="string"><VALUE>G:\</VALUE></PROPERTY>
 <PROPERTY NAME="DriveType" TYPE="uint32"><VALUE>3</VALUE></PROPERTY>
</INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Win32_Volume">
 <PROPERTY NAME="DeviceID" TYPE="string"><VALUE>\\?\Volumeless\</VALUE></PROPERTY>
 <PROPERTY NAME="DriveType" TYPE="uint32"><VALUE>3</VALUE></PROPERTY>
 <PROPERTY NAME="Capacity" TYPE="uint64"><VALUE>1024</VALUE></PROPERTY>
 <PROPERTY NAME="FreeSpace" TYPE="uint64"><VALUE>512</VALUE></PROPERTY>
</INSTANCE></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)";

TEST_F(HostFacts, LocalVolumesFromTheVolumeTable) {
    const pairs_t volumes = Run(&M::EnumLocalVolumes);
    ASSERT_EQ(Of(volumes, "Count"), "5");
    ASSERT_EQ(volumes.size(), 5u * 7 + 1);
    EXPECT_EQ(volumes[0], (P{"devicePath-0", "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000001}\\"}));
    EXPECT_EQ(volumes[1], (P{"mountPoint-0", "C:\\"}));
    EXPECT_EQ(volumes[2], (P{"fileSystemType-0", "NTFS"}));
    EXPECT_EQ(volumes[3], (P{"driveType-0", "3"}));
    EXPECT_NE(Of(volumes, "size-0"), "0");
    EXPECT_EQ(volumes[6], (P{"isBootVolume-0", "true"}));
    EXPECT_EQ(Of(volumes, "isBootVolume-1"), "false");
    EXPECT_EQ(Of(volumes, "driveType-2"), "5");
    EXPECT_EQ(Of(volumes, "fileSystemType-2"), "") << "a CD drive without media has no file system";
    // The recovery partition has no mount path: its device path stands for it.
    EXPECT_EQ(Of(volumes, "mountPoint-4"), "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000005}\\");
}

TEST_F(HostFacts, AVolumeWithoutSizeIsSkippedAndTheIndexesHaveNoGaps) {
    LoadInto(kCimV2, kOddVolumes);
    logging::scoped_log_capture_t capture;
    const pairs_t volumes = Run(&M::EnumLocalVolumes);
    EXPECT_NE(capture.text().find("Failed to extract [CWinLocalVolumeInfo] from [CManagmentObjectPtr]."),
              std::string::npos);
    // The volume without a size writes nothing; the one without a GUID is
    // still a volume to list.
    EXPECT_EQ(Of(volumes, "Count"), "6");
    ASSERT_EQ(volumes.size(), 6u * 7 + 1);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(volumes[i * 7].first, "devicePath-" + std::to_string(i));
    EXPECT_EQ(volumes[0].second, "\\\\?\\Volumeless\\");
    EXPECT_EQ(volumes[1], (P{"mountPoint-0", "\\\\?\\Volumeless\\"})) << "no name: the device path";
    EXPECT_EQ(Of(volumes, "devicePath-1"), "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000001}\\");
    for (const auto& [name, value] : volumes) EXPECT_EQ(value.find("d0d0d0d0"), std::string::npos) << name;
}

TEST_F(HostFacts, FindLocalVolume) {
    LoadInto(kCimV2, kOddVolumes);
    logging::scoped_log_capture_t capture;
    for (const char* id : {"\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000002}\\",
                           "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000002}",
                           "\\\\?\\Volume{C0A1B2C3-0000-4000-8000-000000000002}"}) {
        const pairs_t found = Run(&M::FindLocalVolume, {{"deviceId", id}});
        ASSERT_EQ(found.size(), 8u) << id;
        EXPECT_EQ(found[0], (P{"devicePath-0", "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000002}\\"}));
        EXPECT_EQ(found[1], (P{"mountPoint-0", "D:\\"}));
        EXPECT_EQ(found.back(), (P{"isFound", "true"}));
    }
    // The volume without a GUID is passed over with a warning.
    EXPECT_NE(capture.text().find("WMI Win32_Volume object has invalid DeviceID: \\\\?\\Volumeless\\"),
              std::string::npos)
        << capture.text();
    EXPECT_NE(capture.text().find("Failed to parse volume DeviceID - \\\\?\\Volumeless\\"), std::string::npos);
    EXPECT_EQ(Run(&M::FindLocalVolume, {{"deviceId", "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-0000000000ff}\\"}}),
              (pairs_t{{"isFound", "false"}}));
    // A volume that matches but cannot be written ends the search unfound.
    EXPECT_EQ(Run(&M::FindLocalVolume, {{"deviceId", "\\\\?\\Volume{d0d0d0d0-0000-4000-8000-00000000000a}"}}),
              (pairs_t{{"isFound", "false"}}));
    const Outcome noVolume = Fail(&M::FindLocalVolume, {{"deviceId", "C:\\"}});
    EXPECT_TRUE(noVolume.tarn);
    EXPECT_EQ(noVolume.message, "Failed to find local volume. Invalid volume device ID");
    EXPECT_EQ(Fail(&M::FindLocalVolume, {{"deviceId", "\\\\?\\Volume{nope}"}}).message,
              "Failed to find local volume. Invalid volume device ID");
}

TEST_F(HostFacts, DiskDrives) {
    // Bus 0, unit 1, port 2, target 3: drive 1, whose port is 2 and target 3.
    EXPECT_EQ(Run(&M::GetDiskDriveByScsiId,
                  {{"scsiBus", "0"}, {"scsiLogicalUnit", "1"}, {"scsiPort", "2"}, {"scsiTargetId", "3"}}),
              (pairs_t{{"DriveNumber", "1"},
                       {"SCSIBus", "0"},
                       {"SCSILogicalUnit", "1"},
                       {"SCSIPort", "2"},
                       {"SCSITargetId", "3"}}));
    EXPECT_EQ(Fail(&M::GetDiskDriveByScsiId,
                   {{"scsiBus", "0"}, {"scsiLogicalUnit", "1"}, {"scsiPort", "3"}, {"scsiTargetId", "2"}})
                  .message,
              "Failed to get disk drive by SsciId. [WMI] Empty result.");
    EXPECT_EQ(Run(&M::GetDiskDriveByNumber, {{"driveNumber", "2"}}), (pairs_t{{"DriveNumber", "2"},
                                                                              {"SCSIBus", "0"},
                                                                              {"SCSILogicalUnit", "0"},
                                                                              {"SCSIPort", "2"},
                                                                              {"SCSITargetId", "4"}}));
    EXPECT_EQ(Fail(&M::GetDiskDriveByNumber, {{"driveNumber", "7"}}).message,
              "Failed to get disk drive by number. [WMI] Empty result.");
    EXPECT_EQ(Fail(&M::GetDiskDriveByNumber)
                  .message.rfind("Failed to get disk drive by number. Value of the argument 'driveNumber' is not "
                                 "defined.",
                                 0),
              0u);

    // The caller escapes the id's backslashes for WQL.
    EXPECT_EQ(Run(&M::GetDiskScsiID, {{"DiskId", "\\\\\\\\.\\\\PHYSICALDRIVE1"}}),
              (pairs_t{{"SCSIBus", "0"}, {"SCSILogicalUnit", "1"}, {"SCSIPort", "2"}, {"SCSITargetId", "3"}}));
    EXPECT_EQ(Fail(&M::GetDiskScsiID, {{"DiskId", "\\\\\\\\.\\\\PHYSICALDRIVE9"}}).message,
              "Failed to find disk the specified ID. [WMI] Empty result.");
}

TEST_F(HostFacts, ADiskIdThatWouldEndTheLiteralIsRefusedBeforeAnyQuery) {
    const std::uint32_t before = Sim().Engine().QueryCount(kCimV2, u"Win32_DiskDrive");
    for (const char* id : {"x\" OR Index=0 OR DeviceID=\"", "\\\\\\\\.\\\\PHYSICALDRIVE1\\", "\\", "a\\\\\\"}) {
        const Outcome refused = Fail(&M::GetDiskScsiID, {{"DiskId", id}});
        EXPECT_TRUE(refused.tarn) << id;
        EXPECT_EQ(refused.message.rfind("Failed to find disk the specified ID. The disk ID '", 0), 0u)
            << refused.message;
        EXPECT_NE(refused.message.find("cannot be looked up"), std::string::npos) << refused.message;
    }
    EXPECT_EQ(Sim().Engine().QueryCount(kCimV2, u"Win32_DiskDrive"), before) << "nothing was queried";
    // An even run of backslashes at the end is an escaped backslash.
    EXPECT_EQ(wmiproxy::methods::DiskByIdQuery(u"a\\\\"), u"SELECT * FROM Win32_DiskDrive WHERE DeviceID=\"a\\\\\"");
}

TEST_F(HostFacts, AdaptersByDeviceIds) {
    EXPECT_EQ(RunXml(&M::GetVirtualNetworkAdapterConfigurationsByDeviceIds, "<deviceIds/>"),
              (pairs_t{{"arrayLength", "0"}}));
    // Named twice (once in lower case): written twice.
    const pairs_t twice = RunXml(
        &M::GetVirtualNetworkAdapterConfigurationsByDeviceIds,
        Ids({kEnabledAdapter, "7d1c5a3e-2b4f-4e6a-9c8d-1e2f3a4b5c6d", "{00000000-0000-4000-8000-000000000000}"}));
    ASSERT_EQ(twice.size(), 2u * 13 + 1);
    EXPECT_EQ(twice[0], (P{"adapterId-0", kEnabledAdapter}));
    EXPECT_EQ(twice[13], (P{"adapterId-1", kEnabledAdapter}));
    EXPECT_EQ(twice.back(), (P{"arrayLength", "2"}));
    EXPECT_EQ(pairs_t(twice.begin(), twice.begin() + 13),
              (pairs_t{{"adapterId-0", kEnabledAdapter},
                       {"enabled-0", "true"},
                       {"notFilteredIpAddresses-0", "2:192.168.10.21,fe80::1c2d:3e4f:5a6b:7c8d"},
                       {"notFilteredNetMasks-0", "2:255.255.255.0,64"},
                       {"notFilteredGateways-0", "1:192.168.10.1"},
                       {"nonFilteredDnsAddresses-0", "2:192.168.10.2,192.168.10.3"},
                       {"winsAddresses-0", "2:192.168.10.4,192.168.10.5"},
                       {"dhcpEnabled-0", "false"},
                       {"dhcpServerAddress-0", ""},
                       {"macAddress-0", "00:15:5D:0A:0B:0C"},
                       {"dnsDomain-0", "example.local"},
                       {"dnsHostName-0", "hv-host01"},
                       {"dnsSuffices-0", "2:example.local,lab.example.local"}}));

    const Outcome notGuid = FailXml(&M::GetVirtualNetworkAdapterConfigurationsByDeviceIds,
                                    Ids({kEnabledAdapter, "not-a-guid"}));
    EXPECT_TRUE(notGuid.tarn);
    EXPECT_EQ(notGuid.message.rfind("Failed to get virtual network adapter configuratin by device Ids. ", 0), 0u)
        << notGuid.message;
    EXPECT_NE(notGuid.message.find("Failed to convert string [not-a-guid] to UUID."), std::string::npos)
        << notGuid.message;
}

TEST_F(HostFacts, AllAdaptersOrTheEnabledOnes) {
    const pairs_t enabled = RunXml(&M::GetVirtualNetworkAdapterConfigurations, "<enabledOnly value=\"true\"/>");
    EXPECT_EQ(enabled.back(), (P{"arrayLength", "1"}));
    EXPECT_EQ(enabled[0], (P{"adapterId-0", kEnabledAdapter}));

    const pairs_t all = RunXml(&M::GetVirtualNetworkAdapterConfigurations, "<enabledOnly value=\"false\"/>");
    ASSERT_EQ(all.size(), 2u * 13 + 1);
    // The adapter that is not IP-enabled: null lists are empty, and the two
    // null WINS servers are two empty entries.
    EXPECT_EQ(pairs_t(all.begin() + 13, all.end()), (pairs_t{{"adapterId-1", kDisabledAdapter},
                                                             {"enabled-1", "false"},
                                                             {"notFilteredIpAddresses-1", "0:"},
                                                             {"notFilteredNetMasks-1", "0:"},
                                                             {"notFilteredGateways-1", "0:"},
                                                             {"nonFilteredDnsAddresses-1", "0:"},
                                                             {"winsAddresses-1", "2:,"},
                                                             {"dhcpEnabled-1", "true"},
                                                             {"dhcpServerAddress-1", ""},
                                                             {"macAddress-1", "00:15:5D:0A:0B:0D"},
                                                             {"dnsDomain-1", ""},
                                                             {"dnsHostName-1", ""},
                                                             {"dnsSuffices-1", "0:"},
                                                             {"arrayLength", "2"}}));
}

// The shares' commands.
class FileShares : public HostFacts {
protected:
    pairs_t Find(const std::string& path, bool clustered) {
        return Run(&M::FindFileShareInfo, {{"smbPath", path}, {"isClusteredSmb", clustered ? "true" : "false"}});
    }
    pairs_t LocalPath(const std::string& path, bool clustered = false) {
        return Run(&M::GetLocalPathFromSmbPath, {{"smbPath", path}, {"isClusteredSmb", clustered ? "true" : "false"}});
    }
    Outcome LocalPathFails(const std::string& path) {
        return Fail(&M::GetLocalPathFromSmbPath, {{"smbPath", path}, {"isClusteredSmb", "false"}});
    }
    // A plain local share; its numbers 0 (a null number would fail every read of it).
    void AddShare(const std::string& name, const std::string& scope, const std::string& path) {
        std::string numbers;
        for (const char* n : {"AvailabilityType", "CachingMode", "CATimeout", "ConcurrentUserLimit", "CurrentUsers",
                              "FolderEnumerationMode", "ShareState", "ShareType", "SmbInstance"})
            numbers += std::string("<PROPERTY NAME=\"") + n + "\" TYPE=\"uint32\"><VALUE>0</VALUE></PROPERTY>";
        LoadInto(kSmb,
                 "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><DECLARATION><DECLGROUP><VALUE.OBJECT>"
                 "<INSTANCE CLASSNAME=\"MSFT_SmbShare\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" +
                     name + "</VALUE></PROPERTY><PROPERTY NAME=\"ScopeName\" TYPE=\"string\"><VALUE>" + scope +
                     "</VALUE></PROPERTY><PROPERTY NAME=\"Path\" TYPE=\"string\"><VALUE>" + path +
                     "</VALUE></PROPERTY>" + numbers + "</INSTANCE></VALUE.OBJECT></DECLGROUP></DECLARATION></CIM>");
    }
};

TEST_F(FileShares, AllSharesWithEveryProperty) {
    const pairs_t all = Run(&M::ShareGetAll);
    ASSERT_EQ(all.size(), 1u + 7 * 21);
    EXPECT_EQ(all[0], (P{"arrayLength", "7"}));
    // The third share, VMs, in the order of the record.
    EXPECT_EQ(pairs_t(all.begin() + 1 + 2 * 21, all.begin() + 1 + 3 * 21),
              (pairs_t{{"availabilityType-2", "0"},
                       {"cachingMode-2", "1"},
                       {"cATimeout-2", "0"},
                       {"concurrentUserLimit-2", "0"},
                       {"continuouslyAvailable-2", "false"},
                       {"currentUsers-2", "0"},
                       {"description-2", "Virtual machines"},
                       {"encryptData-2", "false"},
                       {"folderEnumerationMode-2", "1"},
                       {"name-2", "VMs"},
                       {"path-2", "D:\\Shares\\VMs"},
                       {"scoped-2", "false"},
                       {"scopeName-2", "*"},
                       {"securityDescriptor-2", "O:SYG:SYD:(A;;FA;;;BA)"},
                       {"shadowCopy-2", "false"},
                       {"shareState-2", "1"},
                       {"shareType-2", "0"},
                       {"smbInstance-2", "0"},
                       {"special-2", "false"},
                       {"temporary-2", "false"},
                       {"volume-2", "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000002}\\"}}));
    // Null texts and flags read as empty and false.
    AddShare("Bare", "*", "D:\\Bare");
    const pairs_t more = Run(&M::ShareGetAll);
    EXPECT_EQ(Of(more, "arrayLength"), "8");
    EXPECT_EQ(Of(more, "description-7"), "");
    EXPECT_EQ(Of(more, "special-7"), "false");
    // A null number fails the whole listing.
    SetOn(kSmb, u"MSFT_SmbShare.Name=\"VMs\",ScopeName=\"*\"", u"CachingMode", Value::Null(CimType::UInt32));
    EXPECT_EQ(Fail(&M::ShareGetAll).message.rfind("Failed to get all shares. ", 0), 0u);
}

TEST_F(FileShares, LocalAndClusteredFileShares) {
    EXPECT_EQ(Run(&M::GetLocalFileShares), (pairs_t{{"arrayLength", "3"},
                                                    {"name-0", "ADMIN$"},
                                                    {"localPath-0", "C:\\Windows"},
                                                    {"type-0", "4"},
                                                    {"servername-0", ""},
                                                    {"name-1", "VMs"},
                                                    {"localPath-1", "D:\\Shares\\VMs"},
                                                    {"type-1", "0"},
                                                    {"servername-1", ""},
                                                    {"name-2", "Bob's VMs"},
                                                    {"localPath-2", "D:\\Shares\\Bob's VMs"},
                                                    {"type-2", "0"},
                                                    {"servername-2", ""}}));
    EXPECT_EQ(Run(&M::GetClusteredFileShares), (pairs_t{{"arrayLength", "2"},
                                                        {"name-0", "\\\\fs1\\data"},
                                                        {"localPath-0", "C:\\ClusterStorage\\Volume1\\data"},
                                                        {"type-0", "0"},
                                                        {"servername-0", "fs1"},
                                                        {"name-1", "\\\\sofs\\vmstore"},
                                                        {"localPath-1", "C:\\ClusterStorage\\Volume1\\vmstore"},
                                                        {"type-1", "0"},
                                                        {"servername-1", "sofs"}}));
    for (const char16_t* name : {u"ADMIN$", u"IPC$", u"VMs", u"Bob's VMs", u"Archive"})
        Remove(kSmb, u"MSFT_SmbShare.Name=\"" + std::u16string(name) + u"\",ScopeName=\"*\"");
    EXPECT_EQ(Run(&M::GetLocalFileShares), (pairs_t{{"arrayLength", "0"}}));
    Remove(kSmb, u"MSFT_SmbShare.Name=\"data\",ScopeName=\"fs1\"");
    Remove(kSmb, u"MSFT_SmbShare.Name=\"vmstore\",ScopeName=\"sofs\"");
    EXPECT_EQ(Run(&M::GetClusteredFileShares), (pairs_t{{"arrayLength", "0"}}));
    EXPECT_EQ(Run(&M::ShareGetAll), (pairs_t{{"arrayLength", "0"}}));
}

TEST_F(FileShares, TypeCodesFromTheShareTypeAndTheDollar) {
    AddShare("Typed", "*", "D:\\Typed");
    AddShare("Typed$", "*", "D:\\Typed$");
    const struct {
        std::uint32_t shareType;
        const char* plain;
        const char* dollar;
    } cases[] = {{0, "0", "4"}, {1, "1", "5"}, {2, "2", "6"}, {3, "3", "7"}, {4, "8", "8"}, {2147483648u, "8", "8"}};
    for (const auto& c : cases) {
        for (const char16_t* name : {u"Typed", u"Typed$"})
            SetOn(kSmb, u"MSFT_SmbShare.Name=\"" + std::u16string(name) + u"\",ScopeName=\"*\"", u"ShareType",
                  Value::Unsigned(CimType::UInt32, c.shareType));
        EXPECT_EQ(Of(Find("\\\\srv\\Typed\\a", false), "type"), c.plain) << c.shareType;
        EXPECT_EQ(Of(Find("\\\\srv\\Typed$\\a", false), "type"), c.dollar) << c.shareType;
    }
}

TEST_F(FileShares, FindingTheShareOfAPath) {
    EXPECT_EQ(Find("\\\\fs1\\data\\vm1\\disk.vhdx", true), (pairs_t{{"found", "true"},
                                                                    {"name", "\\\\fs1\\data"},
                                                                    {"localPath", "C:\\ClusterStorage\\Volume1\\data"},
                                                                    {"type", "0"},
                                                                    {"servername", "fs1"}}));
    // Not clustered: the scope "*", whatever server the path names.
    EXPECT_EQ(Find("\\\\fs1\\data\\vm1\\disk.vhdx", false), (pairs_t{{"found", "false"}}));
    EXPECT_EQ(
        Find("\\\\anyhost\\VMs\\vm1", false),
        (pairs_t{
            {"found", "true"}, {"name", "VMs"}, {"localPath", "D:\\Shares\\VMs"}, {"type", "0"}, {"servername", ""}}));
    EXPECT_EQ(Of(Find("\\\\?\\UNC\\fs1\\data\\vm1", true), "name"), "\\\\fs1\\data");
    EXPECT_EQ(Of(Find("\\\\srv\\Bob's VMs", false), "localPath"), "D:\\Shares\\Bob's VMs");
    EXPECT_EQ(Find("\\\\srv\\Missing\\x", false), (pairs_t{{"found", "false"}}));
    for (const char* path : {"\\\\srv", "\\\\?\\UNC\\srv", "\\\\?\\UNC\\srv\\", "", "\\\\"}) {
        const Outcome tooFew = Fail(&M::FindFileShareInfo, {{"smbPath", path}, {"isClusteredSmb", "false"}});
        EXPECT_TRUE(tooFew.tarn) << path;
        EXPECT_EQ(tooFew.message, std::string("Failed to find file share info. Failed to extract share folder from "
                                              "the specified path '") +
                                      path + "'.");
    }
    EXPECT_EQ(Fail(&M::FindFileShareInfo, {{"smbPath", "\\\\srv\\VMs"}})
                  .message.rfind("Failed to find file share info. Value of the argument 'isClusteredSmb' is not "
                                 "defined.",
                                 0),
              0u);
}

TEST_F(FileShares, LocalPathOfAnSmbPath) {
    // Beside VMs, a share named as the file: the plain path's last component
    // is no share name.
    AddShare("disk.vhdx", "folder1", "E:\\Wrong");
    AddShare("disk.vhdx", "*", "E:\\Wrong");
    for (const char* path : {"\\\\?\\UNC\\srv\\VMs\\folder1\\disk.vhdx", "\\\\srv\\VMs\\folder1\\disk.vhdx",
                             "//srv//VMs/folder1\\\\disk.vhdx", "\\\\?\\unc\\srv\\VMs\\folder1\\disk.vhdx"})
        EXPECT_EQ(LocalPath(path), (pairs_t{{"localPathFromSmbPath", "D:\\Shares\\VMs\\folder1\\disk.vhdx"}})) << path;
    EXPECT_EQ(LocalPath("\\\\srv\\VMs"), (pairs_t{{"localPathFromSmbPath", "D:\\Shares\\VMs"}}));
    EXPECT_EQ(LocalPath("\\\\?\\UNC\\srv\\VMs\\"), (pairs_t{{"localPathFromSmbPath", "D:\\Shares\\VMs"}}));
    EXPECT_EQ(LocalPath("\\\\fs1\\data\\vm1\\disk.vhdx", true),
              (pairs_t{{"localPathFromSmbPath", "C:\\ClusterStorage\\Volume1\\data\\vm1\\disk.vhdx"}}));
    const Outcome missing = LocalPathFails("\\\\srv\\Missing\\x");
    EXPECT_TRUE(missing.tarn);
    EXPECT_EQ(missing.message, "Failed to get local path from smb path. Fileshare \\\\srv\\Missing\\x was not found");
    EXPECT_EQ(LocalPathFails("\\\\srv").message,
              "Failed to get local path from smb path. Failed to extract share folder from the specified path "
              "'\\\\srv'.");
    // A path that names no share, and a share of no folder, are refused rather than answered as a path.
    AddShare("x", "*", "D:\\Shares\\X");
    const struct {
        std::string path, failure;
    } refused[] = {
        {"C:\\x\\y", "Failed to extract share folder from the specified path 'C:\\x\\y'."},
        {"C:/x/y", "Failed to extract share folder from the specified path 'C:/x/y'."},
        {"\\x\\y\\z", "Failed to extract share folder from the specified path '\\x\\y\\z'."},
        {"\\\\?\\C:\\x\\y", "Failed to extract share folder from the specified path '\\\\?\\C:\\x\\y'."},
        {"\\\\HV-HOST01\\IPC$\\a", "Fileshare \\\\HV-HOST01\\IPC$\\a has no local folder"},
        {"\\\\HV-HOST01\\IPC$", "Fileshare \\\\HV-HOST01\\IPC$ has no local folder"},
    };
    for (const auto& r : refused) {
        const Outcome failed = LocalPathFails(r.path);
        EXPECT_TRUE(failed.tarn) << r.path;
        EXPECT_EQ(failed.message, "Failed to get local path from smb path. " + r.failure);
    }
    EXPECT_EQ(LocalPath("//srv/x/a"), (pairs_t{{"localPathFromSmbPath", "D:\\Shares\\X\\a"}}));
}

TEST(SmbPaths, ComponentsAndTheLocalJoin) {
    using wmiproxy::methods::JoinLocalPath;
    using wmiproxy::methods::SplitSmbPath;
    const auto plain = SplitSmbPath(u"\\\\srv\\vms\\dir\\disk.vhdx");
    EXPECT_EQ(plain.scope, u"srv");
    EXPECT_EQ(plain.share, u"vms");
    EXPECT_EQ(plain.rest, (std::vector<std::u16string>{u"dir", u"disk.vhdx"}));
    const auto extended = SplitSmbPath(u"\\\\?\\UNC\\srv\\vms\\dir");
    EXPECT_EQ(extended.scope, u"srv");
    EXPECT_EQ(extended.share, u"vms");
    EXPECT_EQ(extended.rest, (std::vector<std::u16string>{u"dir"}));
    EXPECT_EQ(JoinLocalPath(u"", {u"a", u"b"}), u"a\\b");
    EXPECT_EQ(JoinLocalPath(u"/srv/vms", {u"a"}), u"/srv/vms/a");
    EXPECT_EQ(JoinLocalPath(u"D:\\", {u"a"}), u"D:\\a");
}

}  // namespace
