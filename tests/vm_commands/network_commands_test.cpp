// The network commands end to end, through the proxy program in standard-I/O
// mode: a machine's adapter is connected to a switch, found again by its NIC
// and its channel, and shows in the machine's report and LAN end points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

using pairs_t = std::vector<std::pair<std::string, std::string>>;

// The ids have to match objects of the simulated host's data, since the commands look the machine
// and the switch up by them. The channel id is the tests' own choice: it is handed to the connect
// command first and only then searched for.
constexpr char kBeta[] = "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char kSwitch[] = "E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8";
constexpr char kChannel[] = "0000AAAA-1111-4222-8333-444455556666";

// Holds no state of its own. Run hands back a reply's outputs as name and value pairs in their
// order, while Command hands back the raw reply, which the helpers here parse again when a test
// needs a failure text or a nested list.
class NetworkCommandsEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    // The value goes in as it stands, with no XML escaping, so it must hold no quotes, ampersands
    // or angle brackets.
    static std::string Arg(const std::string& name, const std::string& value) {
        return "<" + name + " value=\"" + value + "\"/>";
    }
    // The failure text of a reply.
    static std::string Exception(const std::string& reply) {
        // EXPECT rather than ASSERT, because a gtest ASSERT can't return from a function with a
        // result. A wrong state is recorded and the text is still compared.
        EXPECT_EQ(State(reply), "ProcessingFailed") << reply;
        return util::WideToUtf8(wrap::CInvokeOutputArgs(util::Utf8ToWide(reply)).GetValueText("Hvi_Exception"));
    }
    // The items of a list output, joined by ",".
    static std::string Item(const std::string& reply, const std::string& name) {
        // Kept in a local because the elements walked below belong to its document.
        wrap::CInvokeOutputArgs parsed(util::Utf8ToWide(reply));
        std::string items;
        TiXmlElement* list = parsed.document->RootElement()->FirstChildElement(name.c_str());
        // A missing list and an empty one both give "", so a test that needs the list to be there
        // must look for its tag itself. Two items "a" and "b" give "a,b". Each item must have a
        // value attribute, as TinyXML returns null for a missing one.
        for (TiXmlElement* e = list ? list->FirstChildElement() : nullptr; e; e = e->NextSiblingElement())
            items += std::string(items.empty() ? "" : ",") + e->Attribute("value");
        return items;
    }
    // The outputs whose names begin with the prefix.
    static pairs_t Group(const pairs_t& outputs, const std::string& prefix) {
        pairs_t group;
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // order of the outputs is kept.
        std::copy_if(outputs.begin(), outputs.end(), std::back_inserter(group),
                     [&](const auto& o) { return o.first.rfind(prefix, 0) == 0; });
        return group;
    }
};

TEST_F(NetworkCommandsEndToEnd, AConnectedAdapterIsFoundAndReported) {
    const pairs_t connected = Run("HviConnectVmToVirtualSwitch",
                                  Arg("VmId", kBeta) + Arg("AdapterName", "Restored NIC") +
                                      Arg("InstanceId", kChannel) + Arg("MacAddress", "00155D0000AA") +
                                      Arg("StaticMacAddress", "true") + Arg("VirtualSwitchName", kSwitch));
    // Must stop the test when it fails, since the next lines index the first output.
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].first, "Name");
    const std::string port = connected[0].second;
    // Only the start of the port's name is known beforehand: the machine's id and one backslash.
    // The whole name is kept to compare with what the later commands answer.
    EXPECT_EQ(port.rfind("Microsoft:B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\\", 0), 0u) << port;

    // The adapter was named "Restored NIC", so the name given here matches nothing and the channel
    // id alone has to lead to the port.
    const std::string byChannel = Arg("NICName", "unknown") + Arg("VmId", kBeta) + Arg("ChannelInstanceId", kChannel);
    EXPECT_EQ(Run("HviFindSwitchPortByNIC", byChannel), (pairs_t{{"Name", port}}));
    EXPECT_EQ(Run("HviFindVirtualSwitchByNIC", byChannel), (pairs_t{{"SystemName", kSwitch}}));

    const pairs_t endPoints = Run("HviGetVmLanEndPoints", Arg("VmId", kBeta));
    // One adapter takes ten outputs, at 0 to 9, and the count comes last at 10.
    ASSERT_EQ(endPoints.size(), 11u);
    EXPECT_EQ(endPoints[0], (std::pair<std::string, std::string>{"IsConnected-0", "true"}));
    EXPECT_EQ(endPoints[1], (std::pair<std::string, std::string>{"MacAddress-0", "00155D0000AA"}));
    EXPECT_EQ(endPoints[9], (std::pair<std::string, std::string>{"PortSystemName-0", kSwitch}));
    EXPECT_EQ(endPoints[10], (std::pair<std::string, std::string>{"VmLANEndPointCount", "1"}));

    const pairs_t report = Run("HviGetVmInfo", Arg("VmId", kBeta));
    const auto first = std::find_if(report.begin(), report.end(),
                                    [](const auto& o) { return o.first == "SwitchName-0"; });
    ASSERT_NE(first, report.end());
    // Twenty outputs for the one port, at 0 to 19, then the count of ports at 20. The check above
    // keeps the range from starting at the end of the report.
    const pairs_t group(first, first + 21);
    EXPECT_EQ(group[0], (std::pair<std::string, std::string>{"SwitchName-0", kSwitch}));
    EXPECT_EQ(group[1], (std::pair<std::string, std::string>{"PortName-0", port}));
    EXPECT_EQ(group[3], (std::pair<std::string, std::string>{"EthernetPortClassName-0",
                                                             "Msvm_SyntheticEthernetPortSettingData"}));
    // The channel id went in bare and is reported in braces.
    EXPECT_EQ(group[4],
              (std::pair<std::string, std::string>{"ChannelInstanceId-0", std::string("{") + kChannel + "}"}));
    EXPECT_EQ(group[11], (std::pair<std::string, std::string>{"AllowMacSpoofing-0", "false"}));
    EXPECT_EQ(group[19], (std::pair<std::string, std::string>{"ProtectedNetwork-0", "1"}));
    EXPECT_EQ(group[20], (std::pair<std::string, std::string>{"SwitchPortsCount", "1"}));

    // The same lookup with the id in braces, the form the report uses, finds nothing: the search
    // takes the bare form. The name in the failure text is the one passed in.
    const std::string failed = Command(
        "HviFindSwitchPortByNIC",
        Arg("NICName", "lost") + Arg("VmId", kBeta) + Arg("ChannelInstanceId", "{" + std::string(kChannel) + "}"));
    EXPECT_EQ(State(failed), "ProcessingFailed");
    EXPECT_EQ(Exception(failed),
              "Failed to find switch port by NIC (name: 'lost'). No NIC was found in VM configuration.");
}

TEST_F(NetworkCommandsEndToEnd, AdaptersAreAddedListedAndRemoved) {
    const std::string synthetic = Arg("ClassName", "Msvm_SyntheticEthernetPortSettingData");
    const std::string emulated = Arg("ClassName", "Msvm_EmulatedEthernetPortSettingData");
    const std::string none = Command("HviEnumVmEthernetPorts", Arg("VmId", kBeta) + synthetic);
    EXPECT_EQ(State(none), "Succeeded");
    // Item gives "" for a missing list too, so the tag is looked for apart from the items.
    EXPECT_NE(none.find("<Ports"), std::string::npos) << none;
    EXPECT_EQ(Item(none, "Ports"), "");

    // An unknown switch: the command fails, the new adapter stays.
    const std::string failed = Command("HviConnectVmToVirtualSwitch",
                                       Arg("VmId", kBeta) + Arg("AdapterName", "NIC") + Arg("InstanceId", kChannel) +
                                           Arg("MacAddress", "") + Arg("StaticMacAddress", "false") +
                                           Arg("VirtualSwitchName", "Nowhere"));
    EXPECT_EQ(Exception(failed), "Failed to connect VM (ID: " + std::string(kBeta) +
                                     ") synthetic network adapter (name: 'NIC') to virtual switch (name: 'Nowhere'). "
                                     "[WMI] Empty result.");
    const std::string ports = Command("HviEnumVmEthernetPorts", Arg("VmId", kBeta) + synthetic);
    // Serves as a single id further down, so it is read while the list has one item; a second one
    // would be joined on after a comma.
    const std::string adapter = Item(ports, "Ports");
    EXPECT_EQ(adapter.rfind("Microsoft:B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\\", 0), 0u) << ports;

    // Switched-off connections of both kinds answer their connection's name.
    const pairs_t off = Run("HviConnectVmToDisabledVirtualSwitch", Arg("VmId", kBeta) + Arg("AdapterName", "Off") +
                                                                       Arg("InstanceId", "1") + Arg("MacAddress", "") +
                                                                       Arg("StaticMacAddress", "false"));
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].first, "Name");
    EXPECT_EQ(
        Run("HviConnectVmToDisabledVirtualSwitchByEmulatedAdapter",
            Arg("VmId", kBeta) + Arg("AdapterName", "Old") + Arg("MacAddress", "") + Arg("StaticMacAddress", "false"))
            .size(),
        1u);
    // The report still runs through to its last output with the switched-off connections in place.
    EXPECT_EQ(Run("HviGetVmInfo", Arg("VmId", kBeta)).back().first, "StgPmControllerCount");

    // Removal by an id in another case; an unknown id removes nothing.
    std::string lower = adapter;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(
        Run("HviDeleteSyntNetworkAdapterFromVm", Arg("VmId", kBeta) + Arg("DeviceId", "Microsoft:none")).empty());
    EXPECT_TRUE(Run("HviDeleteSyntNetworkAdapterFromVm", Arg("VmId", kBeta) + Arg("DeviceId", lower)).empty());
    // Other adapters may remain in the list, so only the absence of this id is checked, in its
    // original case.
    EXPECT_EQ(Item(Command("HviEnumVmEthernetPorts", Arg("VmId", kBeta) + synthetic), "Ports").find(adapter),
              std::string::npos);
    EXPECT_TRUE(Run("HviDeleteAllEmulatedEthernetPortsForVm", Arg("VmId", kBeta)).empty());
    EXPECT_EQ(Item(Command("HviEnumVmEthernetPorts", Arg("VmId", kBeta) + emulated), "Ports"), "");

    // An unknown machine and a malformed class name fail with different causes; the space in the
    // class name is what makes it invalid.
    EXPECT_EQ(Exception(Command("HviEnumVmEthernetPorts", Arg("VmId", "nobody") + emulated)),
              "Failed to collect VM (ID: nobody) ethernet ports. [WMI] Empty result.");
    EXPECT_EQ(
        Exception(Command("HviEnumVmEthernetPorts", Arg("VmId", kBeta) + Arg("ClassName", "Msvm_X Y"))),
        "Failed to collect VM (ID: " + std::string(kBeta) + ") ethernet ports. Invalid WMI class name 'Msvm_X Y'.");
    // A port that isn't found is no failure here: the command succeeds with an empty path.
    EXPECT_EQ(Run("HviFindSwitchPortObjectPath", Arg("Name", "none")), (pairs_t{{"ObjectPath", ""}}));
}

TEST_F(NetworkCommandsEndToEnd, LanEndPointsAndExternalSwitches) {
    std::string error;
    for (const char* variant : {"network-endpoints.xml", "network-second-uplink.xml"}) {
        std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/" + variant);
        const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The variants are loaded on top of the sample host, and a failed load ends the test with
        // the parser's message.
        ASSERT_EQ(Wmi().LoadCimXml(u"root\\virtualization\\v2", xml, &error), hostsim::wbem::kOk) << error;
    }
    const pairs_t endPoints = Run("HviGetVmLanEndPoints", Arg("VmId", kAlpha));
    // Two adapters of ten outputs each and the count: 2 * 10 + 1 = 21.
    ASSERT_EQ(endPoints.size(), 21u);
    // The adapter without a connection is still listed and counted, with an empty port name and
    // IsConnected false.
    EXPECT_EQ(Group(endPoints, "PortName-"),
              (pairs_t{{"PortName-0", "00000001-AB12-4C34-8D56-EF7890ABCDEF"}, {"PortName-1", ""}}));
    EXPECT_EQ(Group(endPoints, "IsConnected-"), (pairs_t{{"IsConnected-0", "true"}, {"IsConnected-1", "false"}}));
    EXPECT_EQ(endPoints.back(), (std::pair<std::string, std::string>{"VmLANEndPointCount", "2"}));
    // The same switch comes twice, so the count is of entries and not of distinct switches.
    EXPECT_EQ(Run("HviGetExternalVirtualSwitches"), (pairs_t{{"ElementName-0", "External Switch"},
                                                             {"Name-0", kSwitch},
                                                             {"ElementName-1", "External Switch"},
                                                             {"Name-1", kSwitch},
                                                             {"VirtualSwitchesCount", "2"}}));
    // A connection with neither kind of port is reported in the log while the command itself goes
    // on.
    EXPECT_NE(ProxyLog().find("Neither emulated nor synthetic Ethernet port was found for VM connection."),
              std::string::npos);
}

}  // namespace
