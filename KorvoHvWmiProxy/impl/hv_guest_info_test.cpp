// The guest information commands in this process against a private HostSim:
// the items of the running Alpha's exchange component, the rebuild of the
// address items from its adapter, the item reader and the address checks.
#include <cstdio>
#include <fstream>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/impl/hv_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"

namespace {

using hostsim::cim::CimType;
using hostsim::cim::Value;
using impl_test::pairs_t;
using M = wmiproxy::methods::CHvWmiMethods;

constexpr char16_t kAlphaKvp[] =
    u"Msvm_KvpExchangeComponent.CreationClassName=\"Msvm_KvpExchangeComponent\",DeviceID=\"Microsoft:6A1F4F0C-1E2D-"
    u"4B3A-9C8D-7E6F5A4B3C2D\\\\2A34B1C2-FD73-4043-8A5B-DD2159BC743F\",SystemCreationClassName=\"Msvm_ComputerSystem\","
    u"SystemName=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kAlphaGuestNetwork[] =
    u"Msvm_GuestNetworkAdapterConfiguration.InstanceID=\"Microsoft:GuestNetwork\\\\6A1F4F0C-1E2D-4B3A-9C8D-"
    u"7E6F5A4B3C2D\\\\00000001-AB12-4C34-8D56-EF7890ABCDEF\"";
const pairs_t kAlphaId = {{"VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"}};

// An item as the host hands out what a guest wrote.
std::u16string Item(const std::u16string& name, const std::u16string& data) {
    return u"<INSTANCE CLASSNAME=\"Msvm_KvpExchangeDataItem\"><PROPERTY NAME=\"Data\" TYPE=\"string\"><VALUE>" + data +
           u"</VALUE></PROPERTY><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" + name +
           u"</VALUE></PROPERTY><PROPERTY NAME=\"Source\" TYPE=\"uint16\"><VALUE>2</VALUE></PROPERTY></INSTANCE>";
}

// Alpha's outputs with the two address values as given.
pairs_t AlphaGuest(const std::string& ipv4, const std::string& ipv6) {
    return {{"Key-0", "FullyQualifiedDomainName"},
            {"Value-0", "alpha.lab.example"},
            {"Key-1", "OSName"},
            {"Value-1", "Windows Server 2022 Datacenter"},
            {"Key-2", "OSVersion"},
            {"Value-2", "10.0.20348"},
            {"Key-3", "NetworkAddressIPv4"},
            {"Value-3", ipv4},
            {"Key-4", "NetworkAddressIPv6"},
            {"Value-4", ipv6},
            {"Key-5", "IntegrationServicesVersion"},
            {"Value-5", "10.0.20348.1"},
            {"KvpCount", "6"},
            {"NoResult", "false"}};
}

class GuestInfoTest : public impl_test::CommandTest {
protected:
    // Alpha's guest items, (name, data) each.
    void SetGuestItems(const std::vector<std::pair<std::u16string, std::u16string>>& items) {
        std::vector<hostsim::cim::Scalar> texts;
        for (const auto& [name, data] : items) texts.emplace_back(Item(name, data));
        Set(kAlphaKvp, u"GuestIntrinsicExchangeItems", Value::Array(CimType::String, texts));
    }
    // Alpha's guest items with the two address items as given.
    void SetAddresses(const std::u16string& ipv4, const std::u16string& ipv6) {
        SetGuestItems({{u"FullyQualifiedDomainName", u"alpha.lab.example"},
                       {u"OSName", u"Windows Server 2022 Datacenter"},
                       {u"OSVersion", u"10.0.20348"},
                       {u"NetworkAddressIPv4", ipv4},
                       {u"NetworkAddressIPv6", ipv6},
                       {u"IntegrationServicesVersion", u"10.0.20348.1"}});
    }
    // An exchange component for Beta, whose settings have no adapters, and
    // one of the host's own (no machine's) with the same items.
    void LoadMoreComponents(const std::vector<std::u16string>& items) {
        std::string values;
        for (const auto& item : items) values += "<VALUE>" + Escaped(item) + "</VALUE>";
        auto component = [&](const std::string& system, const std::string& device) {
            return R"(<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_KvpExchangeComponent">
 <PROPERTY NAME="SystemCreationClassName" TYPE="string"><VALUE>Msvm_ComputerSystem</VALUE></PROPERTY>
 <PROPERTY NAME="SystemName" TYPE="string"><VALUE>)" +
                   system + R"(</VALUE></PROPERTY>
 <PROPERTY NAME="CreationClassName" TYPE="string"><VALUE>Msvm_KvpExchangeComponent</VALUE></PROPERTY>
 <PROPERTY NAME="DeviceID" TYPE="string"><VALUE>)" +
                   device + R"(</VALUE></PROPERTY>
 <PROPERTY.ARRAY NAME="GuestIntrinsicExchangeItems" TYPE="string"><VALUE.ARRAY>)" +
                   values + "</VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE></VALUE.OBJECT>";
        };
        Load("<CIM><DECLARATION><DECLGROUP>" + component("HV-HOST01", "Microsoft:HV-HOST01\\Kvp") +
             component("B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E", "Microsoft:B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\\Kvp") +
             R"(<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_SystemDevice">
 <PROPERTY.REFERENCE NAME="GroupComponent"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_ComputerSystem"><KEYBINDING NAME="CreationClassName"><KEYVALUE>Msvm_ComputerSystem</KEYVALUE></KEYBINDING><KEYBINDING NAME="Name"><KEYVALUE>B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="PartComponent"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_KvpExchangeComponent"><KEYBINDING NAME="CreationClassName"><KEYVALUE>Msvm_KvpExchangeComponent</KEYVALUE></KEYBINDING><KEYBINDING NAME="DeviceID"><KEYVALUE>Microsoft:B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\Kvp</KEYVALUE></KEYBINDING><KEYBINDING NAME="SystemCreationClassName"><KEYVALUE>Msvm_ComputerSystem</KEYVALUE></KEYBINDING><KEYBINDING NAME="SystemName"><KEYVALUE>B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
</INSTANCE></VALUE.OBJECT></DECLGROUP></DECLARATION></CIM>)");
    }
    static std::string Escaped(const std::u16string& text) {
        std::string out;
        for (char c : util::WideToUtf8(text)) out += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
        return out;
    }
    // A read of the machine's adapters fails with a WMI error.
    void FailAdapterReads() {
        hostsim::FaultRule rule;
        rule.operation = hostsim::Operation::ExecQuery;
        rule.textContains = u"Msvm_SyntheticEthernetPortSettingData";
        rule.result = WBEM_E_FAILED;
        rule.times = 0;
        ASSERT_EQ(Wmi().AddFault(rule), hostsim::wbem::kOk);
    }
};

TEST_F(GuestInfoTest, TheGuestItemsOfAMachine) {
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, kAlphaId), AlphaGuest("10.0.0.5", "fe80::1"));
    EXPECT_NE(capture.text().find("Getting VM guest info, VM ID '6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D'."),
              std::string::npos);
    EXPECT_EQ(capture.text().find("cannot be collected"), std::string::npos);

    // No machine, or one without an exchange component (Beta is off): no result, and no failure.
    EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, {{"VmId", "x' OR Name <> 'y"}}), (pairs_t{{"NoResult", "true"}}));
    EXPECT_NE(capture.text().find("Properties of the guest operating system cannot be collected."), std::string::npos);
    EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, {{"VmId", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"}}),
              (pairs_t{{"NoResult", "true"}}));
    EXPECT_EQ(Fail(&M::HviTryGetVmGuestInfo).message.rfind("Value of the argument 'VmId' is not defined.", 0), 0u);

    // A component whose guest wrote nothing.
    Set(kAlphaKvp, u"GuestIntrinsicExchangeItems", Value::Null(CimType::String, true));
    EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, kAlphaId), (pairs_t{{"KvpCount", "0"}, {"NoResult", "false"}}));

    // An item that is not XML: no result here, a failure for all machines.
    Set(kAlphaKvp, u"GuestIntrinsicExchangeItems",
        Value::Array(CimType::String, {Item(u"OSName", u"x"), std::u16string(u"<INSTANCE>")}));
    EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, kAlphaId), (pairs_t{{"NoResult", "true"}}));
    const auto all = Fail(&M::HviGetGuestInfoForAllVms);
    EXPECT_TRUE(all.tarn);
    EXPECT_TRUE(all.message.starts_with("Failed to collect VM guest info for all VMs. ")) << all.message;
}

TEST_F(GuestInfoTest, TheAddressItemsAndTheirRebuild) {
    struct Case {
        const char16_t* ipv4;
        const char16_t* ipv6;
        const char* expectedV4;
        const char* expectedV6;
    };
    // Adapter reads fail here, so a case that reads them has no result.
    const Case kept[] = {
        {u"192.168.1.20", u"", "192.168.1.20", ""},
        {u"0.0.0.0;10.0.0.5", u"x", "0.0.0.0;10.0.0.5", "x"},
        {u"10.0.0.5;", u"x", "10.0.0.5;", "x"},
        {u"nothing", u"fe80::1%4", "nothing", "fe80::1%4"},
        {u"0.0.0.0", u"::ffff:10.0.0.5", "0.0.0.0", "::ffff:10.0.0.5"},
    };
    FailAdapterReads();
    for (const Case& c : kept) {
        SetAddresses(c.ipv4, c.ipv6);
        EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, kAlphaId), AlphaGuest(c.expectedV4, c.expectedV6))
            << util::WideToUtf8(c.ipv4);
    }
    SetAddresses(u"0.0.0.0", u"*.1");
    EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, kAlphaId), (pairs_t{{"NoResult", "true"}}));
    Wmi().ClearScripts();

    // Neither holds an address: both come from Alpha's adapter, whatever the guest wrote.
    SetAddresses(u"0.0.0.0", u"*.1;0.5");
    EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, kAlphaId), AlphaGuest(";10.0.0.5", ";fe80::1"));

    // Only one of the two items: as the guest wrote it.
    SetGuestItems({{u"NetworkAddressIPv4", u"0.0.0.0"}});
    EXPECT_EQ(
        Run(&M::HviTryGetVmGuestInfo, kAlphaId),
        (pairs_t{{"Key-0", "NetworkAddressIPv4"}, {"Value-0", "0.0.0.0"}, {"KvpCount", "1"}, {"NoResult", "false"}}));
    // The names in any case; the last item of a name is the one rebuilt.
    SetGuestItems({{u"networkaddressipv4", u"-"}, {u"NETWORKADDRESSIPV6", u"-"}, {u"NetworkAddressIPv4", u"x"}});
    EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, kAlphaId), (pairs_t{{"Key-0", "networkaddressipv4"},
                                                                {"Value-0", "-"},
                                                                {"Key-1", "NETWORKADDRESSIPV6"},
                                                                {"Value-1", ";fe80::1"},
                                                                {"Key-2", "NetworkAddressIPv4"},
                                                                {"Value-2", ";10.0.0.5"},
                                                                {"KvpCount", "3"},
                                                                {"NoResult", "false"}}));

    // A machine without adapters: both empty.
    LoadMoreComponents({Item(u"NetworkAddressIPv4", u"none"), Item(u"NetworkAddressIPv6", u"none")});
    EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, {{"VmId", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"}}),
              (pairs_t{{"Key-0", "NetworkAddressIPv4"},
                       {"Value-0", ""},
                       {"Key-1", "NetworkAddressIPv6"},
                       {"Value-1", ""},
                       {"KvpCount", "2"},
                       {"NoResult", "false"}}));

    // The kind of the adapter chooses the families it gives.
    SetAddresses(u"0.0.0.0", u"*.1");
    Set(kAlphaGuestNetwork, u"IPAddresses",
        Value::Array(CimType::String,
                     {std::u16string(u"10.0.0.5"), std::u16string(u"0.0.0.0"), std::u16string(u"fe80::1"),
                      std::u16string(u"*.3"), std::u16string(u"192.168.1.7"), std::u16string(u"bad")}));
    const std::vector<std::pair<std::uint64_t, pairs_t>> kinds = {
        {4096, AlphaGuest(";10.0.0.5;192.168.1.7", "")},
        {4097, AlphaGuest("", ";fe80::1")},
        {4098, AlphaGuest(";10.0.0.5;192.168.1.7", ";fe80::1")},
        {7, AlphaGuest("", "")},
    };
    for (const auto& [kind, expected] : kinds) {
        Set(kAlphaGuestNetwork, u"ProtocolIFType", Value::Unsigned(CimType::UInt16, kind));
        EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, kAlphaId), expected) << kind;
    }

    // An adapter the guest reports nothing of fails the rebuild.
    ASSERT_EQ(Wmi().RemoveInstance(impl_test::kV2, kAlphaGuestNetwork), hostsim::wbem::kOk);
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Run(&M::HviTryGetVmGuestInfo, kAlphaId), (pairs_t{{"NoResult", "true"}}));
    EXPECT_NE(capture.text().find("Failed to get VM guest IP addresses from network adapter configuration. [WMI] "
                                  "Empty result."),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(Fail(&M::HviGetGuestInfoForAllVms).message,
              "Failed to collect VM guest info for all VMs. Failed to get VM guest IP addresses from network adapter "
              "configuration. [WMI] Empty result.");
}

TEST_F(GuestInfoTest, AllMachinesAreNumberedWithoutGaps) {
    // The host's own component comes between Alpha's and Beta's and is passed over.
    LoadMoreComponents({Item(u"OSName", u" Windows Server 2019  Datacenter\n")});
    EXPECT_EQ(Run(&M::HviGetGuestInfoForAllVms), (pairs_t{{"Vm-0_Key-0", "FullyQualifiedDomainName"},
                                                          {"Vm-0_Value-0", "alpha.lab.example"},
                                                          {"Vm-0_Key-1", "OSName"},
                                                          {"Vm-0_Value-1", "Windows Server 2022 Datacenter"},
                                                          {"Vm-0_Key-2", "OSVersion"},
                                                          {"Vm-0_Value-2", "10.0.20348"},
                                                          {"Vm-0_Key-3", "NetworkAddressIPv4"},
                                                          {"Vm-0_Value-3", "10.0.0.5"},
                                                          {"Vm-0_Key-4", "NetworkAddressIPv6"},
                                                          {"Vm-0_Value-4", "fe80::1"},
                                                          {"Vm-0_Key-5", "IntegrationServicesVersion"},
                                                          {"Vm-0_Value-5", "10.0.20348.1"},
                                                          {"Vm-0_KvpCount", "6"},
                                                          {"Vm-0_VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"},
                                                          {"Vm-1_Key-0", "OSName"},
                                                          {"Vm-1_Value-0", " Windows Server 2019  Datacenter\n"},
                                                          {"Vm-1_KvpCount", "1"},
                                                          {"Vm-1_VmId", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"},
                                                          {"VmCount", "2"}}));
}

TEST_F(GuestInfoTest, TheMachineReportCarriesTheGuestItems) {
    const pairs_t report = Run(&wmiproxy::methods::CHvWmiVmMethods::HviGetVmInfo, kAlphaId);
    std::vector<std::string> names;
    for (const auto& [name, value] : report) names.push_back(name);
    const auto weight = std::find(names.begin(), names.end(), "Weight");
    ASSERT_NE(weight, names.end());
    const pairs_t guest(report.begin() + (weight - names.begin()) + 1, report.begin() + (weight - names.begin()) + 15);
    EXPECT_EQ(guest, AlphaGuest("10.0.0.5", "fe80::1"));
    // Alpha's one connected adapter: twenty switch-port outputs and their count.
    const auto next = static_cast<std::size_t>(weight - names.begin()) + 15;
    EXPECT_EQ(report.at(next).first, "SwitchName-0");
    EXPECT_EQ(report.at(next + 20), (std::pair<std::string, std::string>{"SwitchPortsCount", "1"}));
    EXPECT_EQ(report.at(next + 21).first, "SecureBootEnabled");
}

}  // namespace
