// The network commands run in this process against a private HostSim, as a
// command processor runs them: adapters and their connections, the lookup of
// a switch port by NIC, the switches of the host, LAN end points and the
// switch-port list.
#include <regex>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/network_methods.h"
#include "Pal/com/com_faults.h"

namespace {

using impl_test::kAlphaId;
using impl_test::kBetaId;
using impl_test::kGammaId;
using impl_test::pairs_t;
using impl_test::ReadFile;
using wmiproxy::methods::CHvWmiNetworkMethods;
using wmiproxy::methods::CHvWmiUtilMethods;
using M = CHvWmiNetworkMethods;

// This is the Name of the switch, not its display name: in the switch list it stands beside the
// ElementName "External Switch". The connect commands match on Name, so a display name would not
// do here.
constexpr char kSwitch[] = "E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8";
// The commands take the machine id as narrow text, while Devices and SwitchPorts take the wide
// kBetaId. Both must name the same machine, or a test would change one machine and examine
// another.
constexpr char kBeta[] = "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
// The two adapter classes serve both as the ClassName input of the port enumeration and, for the
// synthetic one, as the expected EthernetPortClassName column of the switch-port list.
constexpr char kSynthetic[] = "Msvm_SyntheticEthernetPortSettingData";
constexpr char kEmulated[] = "Msvm_EmulatedEthernetPortSettingData";

std::string U8(const std::u16string& text) { return util::WideToUtf8(text); }

// The tests change the host through commands (Run where success is expected, Fail where a failure
// is) and then read the settings objects back through Invoker(). A command that reports success
// without the right effect is therefore noticed.
class NetworkCommandsTest : public impl_test::CommandTest {
protected:
    // Injected COM faults are held outside the fixture object. They are cleared before the base
    // class tears down, so that a fault left over from a test that ended early reaches neither
    // that teardown nor the next test.
    void TearDown() override {
        pal::com::ClearComFaults();
        CommandTest::TearDown();
    }
    // Loading adds to what the host already holds and does not replace it: after the document with
    // a single switch in the quoting test, Beta is still there to be connected. The variants
    // directory is a sibling of the sample fixture's directory.
    void LoadVariant(const std::string& name) {
        Load(ReadFile(hostsim::SampleHostFixtureDir() + "/../variants/" + name));
    }
    // A synthetic adapter of Beta connected to the switch; its port name.
    std::string ConnectBeta(const std::string& adapter, const std::string& channel,
                            const std::string& switchName = kSwitch) {
        // Channel and MAC address are fixed in form here: the channel goes in without braces, and
        // the MAC address is non-empty so that the static flag takes effect. Two calls make two
        // adapters, even with the same channel.
        const auto out = Run(&M::HviConnectVmToVirtualSwitch, {{"VmId", kBeta},
                                                               {"AdapterName", adapter},
                                                               {"InstanceId", channel},
                                                               {"MacAddress", "00155D0000AA"},
                                                               {"StaticMacAddress", "true"},
                                                               {"VirtualSwitchName", switchName}});
        // A function that returns a value cannot use ASSERT, so the count is only expected here
        // and the next line guards the access. An empty result then fails the caller's later
        // checks instead of reading past the end.
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? std::string() : out[0].second;
    }
    // The settings objects of a class of a machine's current settings.
    std::vector<impl::wmi::managment_object_ptr> Devices(const std::u16string& vmId, const char16_t* className) {
        // The current settings are looked up again on each call, so the list shows the state after
        // the last command and not a snapshot from before it.
        auto settings = CHvWmiUtilMethods::GetActualVmSettings(Invoker(), vmId);
        auto all = Invoker()->GetAssociatorsByClass(settings, className);
        std::vector<impl::wmi::managment_object_ptr> devices;
        while (auto d = all->Next()) devices.push_back(d);
        // The objects stay in enumeration order. Tests that add adapters rely on it: the adapter
        // created first is at index 0 and a later one behind it.
        return devices;
    }
    // The "Name" that a connect command puts out is the InstanceID of the connection's settings
    // object, which is why it can be turned back into that object here.
    impl::wmi::managment_object_ptr Connection(const std::string& portName) {
        return CHvWmiUtilMethods::GetSwitchPortSettings(Invoker(), util::Utf8ToWide(portName));
    }
    // The NIC name and the channel are two independent ways to match an adapter. A test switches
    // one off by passing a text that matches nothing or an empty one.
    pairs_t Lookup(const std::string& vm, const std::string& nic, const std::string& channel) {
        return Run(&M::HviFindSwitchPortByNIC, {{"NICName", nic}, {"VmId", vm}, {"ChannelInstanceId", channel}});
    }
    // The switch-port list of a machine's current settings.
    pairs_t SwitchPorts(const std::u16string& vmId) {
        // This calls the helper with an output builder of its own instead of running a command.
        // The pairs are then read from the built XML in the order of writing, so a comparison with
        // a pairs_t checks the column order as well as the values.
        wrap::CInvokeOutputArgsBuilder out;
        M::CollectVmSwitchPorts(Invoker(), CHvWmiUtilMethods::GetActualVmSettings(Invoker(), vmId), out);
        pairs_t written;
        for (TiXmlElement* e = out.root.element()->FirstChildElement(); e; e = e->NextSiblingElement())
            written.emplace_back(e->Value(), e->Attribute("value"));
        return written;
    }
    // The NIC name is not a stored property but a part of the InstanceID. For
    // "Microsoft:C3D4E5F6-...\E0000003-AB12-4C34-8D56-EF7890ABCDEF" it is
    // "E0000003-AB12-4C34-8D56-EF7890ABCDEF".
    static std::string NicOf(const impl::wmi::managment_object_ptr& adapter) {
        return U8(CHvWmiUtilMethods::GetNicNameByInstanceId(adapter->GetString(u"InstanceID")));
    }
};

// One connection is made and followed in both directions: from the stored objects, adapter to
// connection to switch, and then from the NIC name and the channel back to the same port through
// the lookup commands.
TEST_F(NetworkCommandsTest, AConnectedAdapterIsFoundAgainByItsNicAndChannel) {
    const std::string port = ConnectBeta("Net A", "0000AAAA-1111-4222-8333-444455556666");
    const auto adapters = Devices(kBetaId, u"Msvm_SyntheticEthernetPortSettingData");
    ASSERT_EQ(adapters.size(), 1u);
    const auto& adapter = adapters[0];
    EXPECT_EQ(adapter->GetString(u"ElementName"), u"Net A");
    // The channel goes in bare and is stored with braces around it. The lookup further down still
    // takes the bare form.
    EXPECT_EQ(adapter->GetStringArray(u"VirtualSystemIdentifiers"),
              std::vector<std::u16string>{u"{0000AAAA-1111-4222-8333-444455556666}"});
    EXPECT_EQ(adapter->GetString(u"Address"), u"00155D0000AA");
    EXPECT_TRUE(adapter->GetBool(u"StaticMacAddress"));

    auto connection = Connection(port);
    // Parent holds the path of the adapter's settings object. It ties the connection to its
    // adapter, and nothing else in the connection checked here names the adapter.
    EXPECT_EQ(connection->GetString(u"Parent"), adapter->GetPath());
    const auto hosts = connection->GetStringArray(u"HostResource");
    ASSERT_EQ(hosts.size(), 1u);
    // HostResource holds an object path. The path is resolved and the Name of the object compared,
    // so the test does not depend on how the path is spelled.
    EXPECT_EQ(Invoker()->GetObject(hosts[0])->GetString(u"Name"), util::Utf8ToWide(kSwitch));
    EXPECT_EQ(connection->GetUInt16(u"EnabledState"), 2);  // the default's
    // The element name is a GUID made for the connection, different on each run, so only its form
    // can be checked: lower-case hexadecimal digits in braces.
    EXPECT_TRUE(std::regex_match(U8(connection->GetString(u"ElementName")),
                                 std::regex(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\})")))
        << U8(connection->GetString(u"ElementName"));

    // The NIC name matches nothing, so the answer comes from the channel alone. The id is given in
    // small letters although it was stored as "0000AAAA-...", which shows that letter case does
    // not matter.
    EXPECT_EQ(Lookup(kBeta, "nothing", "0000aaaa-1111-4222-8333-444455556666"), (pairs_t{{"Name", port}}));
    // This is the opposite case: an empty channel leaves the NIC name as the sole way to the port.
    // The switch lookup below takes the same inputs but answers with the switch's Name as
    // "SystemName".
    EXPECT_EQ(Lookup(kBeta, NicOf(adapter), ""), (pairs_t{{"Name", port}}));
    EXPECT_EQ(
        Run(&M::HviFindVirtualSwitchByNIC, {{"NICName", NicOf(adapter)}, {"VmId", kBeta}, {"ChannelInstanceId", ""}}),
        (pairs_t{{"SystemName", kSwitch}}));
    EXPECT_EQ(Run(&M::HviEnumVmEthernetPorts, {{"VmId", kBeta}, {"ClassName", kSynthetic}}),
              (pairs_t{{"Ports", U8(adapter->GetString(u"InstanceID"))}}));
    EXPECT_EQ(Run(&M::HviFindSwitchPortObjectPath, {{"Name", port}}),
              (pairs_t{{"ObjectPath", U8(connection->GetPath())}}));
    // An unknown port name is an answer and not a failure: the command succeeds with an empty
    // path, so a caller has to test for that.
    EXPECT_EQ(Run(&M::HviFindSwitchPortObjectPath, {{"Name", "no such port"}}), (pairs_t{{"ObjectPath", ""}}));
}

TEST_F(NetworkCommandsTest, AnEmptyMacKeepsTheDefaultsAndAnEmptyInstanceIdGivesEmptyBraces) {
    // StaticMacAddress is "true" on purpose while the MAC address is empty. Without an address the
    // flag is not applied either, and the settings object keeps the default's false.
    EXPECT_TRUE(Run(&M::HviAddSyntNetworkAdapterToVm, {{"VmId", kBeta},
                                                       {"AdapterName", "Plain"},
                                                       {"InstanceId", ""},
                                                       {"MacAddress", ""},
                                                       {"StaticMacAddress", "true"}})
                    .empty());
    // The emulated adapter gets an address with the same flag, so here both values must arrive.
    // The command takes no InstanceId, unlike the synthetic one.
    EXPECT_TRUE(
        Run(&M::HviAddEmulatedNetworkAdapterToVm,
            {{"VmId", kBeta}, {"AdapterName", "Old"}, {"MacAddress", "00155D0000EE"}, {"StaticMacAddress", "true"}})
            .empty());
    const auto synthetic = Devices(kBetaId, u"Msvm_SyntheticEthernetPortSettingData");
    ASSERT_EQ(synthetic.size(), 1u);
    // The braces are put around whatever id is given. An empty id therefore gives one entry "{}",
    // not an empty array and not an entry without text.
    EXPECT_EQ(synthetic[0]->GetStringArray(u"VirtualSystemIdentifiers"), std::vector<std::u16string>{u"{}"});
    EXPECT_EQ(synthetic[0]->GetString(u"Address"), u"");
    EXPECT_FALSE(synthetic[0]->GetBool(u"StaticMacAddress"));
    const auto emulated = Devices(kBetaId, u"Msvm_EmulatedEthernetPortSettingData");
    ASSERT_EQ(emulated.size(), 1u);
    EXPECT_EQ(emulated[0]->GetString(u"ElementName"), u"Old");
    EXPECT_EQ(emulated[0]->GetString(u"Address"), u"00155D0000EE");
    EXPECT_TRUE(emulated[0]->GetBool(u"StaticMacAddress"));
    // The sub-type shows that the new adapter was built from the default settings of the emulated
    // port and not from those of the synthetic one.
    EXPECT_EQ(emulated[0]->GetString(u"ResourceSubType"), u"Microsoft:Hyper-V:Emulated Ethernet Port");
}

TEST_F(NetworkCommandsTest, AnUnknownSwitchFailsAndLeavesTheNewAdapter) {
    // The message has two parts: the command's own text with machine, adapter and switch, then the
    // reason from the WMI lookup. Comparing the whole text fixes both the wording and the order.
    const auto failed = Fail(&M::HviConnectVmToVirtualSwitch, {{"VmId", kBeta},
                                                               {"AdapterName", "Net A"},
                                                               {"InstanceId", "1"},
                                                               {"MacAddress", ""},
                                                               {"StaticMacAddress", "false"},
                                                               {"VirtualSwitchName", "Nowhere"}});
    EXPECT_EQ(failed.message, "Failed to connect VM (ID: " + std::string(kBeta) +
                                  ") synthetic network adapter (name: 'Net A') to virtual switch (name: 'Nowhere'). "
                                  "[WMI] Empty result.");
    // The adapter is created before the switch is looked up, and it is not taken back when the
    // lookup fails. One adapter and no connection remain, so a caller that repeats the command
    // with a right name ends up with two adapters.
    EXPECT_EQ(Devices(kBetaId, u"Msvm_SyntheticEthernetPortSettingData").size(), 1u);
    EXPECT_TRUE(Devices(kBetaId, u"Msvm_EthernetPortAllocationSettingData").empty());
}

TEST_F(NetworkCommandsTest, AQuoteInASwitchNameIsMatchedLiterally) {
    // The Name holds both an apostrophe and a backslash, the two characters that need escaping in
    // a WQL string literal. The ElementName is a different text, so a match can only come from
    // Name.
    Load(R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"><DECLARATION><DECLGROUP>
      <NAMESPACEPATH><HOST>HV-HOST01</HOST><LOCALNAMESPACEPATH><NAMESPACE NAME="root"/><NAMESPACE NAME="virtualization"/><NAMESPACE NAME="v2"/></LOCALNAMESPACEPATH></NAMESPACEPATH>
      <VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_VirtualEthernetSwitch">
       <PROPERTY NAME="CreationClassName" TYPE="string"><VALUE>Msvm_VirtualEthernetSwitch</VALUE></PROPERTY>
       <PROPERTY NAME="Name" TYPE="string"><VALUE>Lab's \ switch</VALUE></PROPERTY>
       <PROPERTY NAME="ElementName" TYPE="string"><VALUE>Lab</VALUE></PROPERTY>
      </INSTANCE></VALUE.OBJECT></DECLGROUP></DECLARATION></CIM>)");
    // In the C++ literal the doubled backslash is one character, the same single backslash that
    // the raw XML above contains.
    const std::string port = ConnectBeta("Net", "1", "Lab's \\ switch");
    const auto hosts = Connection(port)->GetStringArray(u"HostResource");
    ASSERT_EQ(hosts.size(), 1u);
    // Finding the very same text again shows that the escaping serves the query alone and does not
    // alter which switch is connected.
    EXPECT_EQ(Invoker()->GetObject(hosts[0])->GetString(u"Name"), u"Lab's \\ switch");
    // A quote that would end the literal early matches no switch.
    EXPECT_EQ(Fail(&M::HviConnectVmToVirtualSwitch, {{"VmId", kBeta},
                                                     {"AdapterName", "Net"},
                                                     {"InstanceId", "2"},
                                                     {"MacAddress", ""},
                                                     {"StaticMacAddress", "false"},
                                                     {"VirtualSwitchName", "x' OR Name <> 'y"}})
                  .message.ends_with("[WMI] Empty result."),
              true);
}

TEST_F(NetworkCommandsTest, DisabledConnectionsNameNoSwitchAndAreSwitchedOff) {
    // The disabled commands take no switch name. They still put out the connection's InstanceID as
    // "Name", just as the connected ones do, so a caller can treat both results alike.
    const auto synthetic = Run(&M::HviConnectVmToDisabledVirtualSwitch, {{"VmId", kBeta},
                                                                         {"AdapterName", "Off"},
                                                                         {"InstanceId", "1"},
                                                                         {"MacAddress", ""},
                                                                         {"StaticMacAddress", "false"}});
    const auto emulated = Run(
        &M::HviConnectVmToDisabledVirtualSwitchByEmulatedAdapter,
        {{"VmId", kBeta}, {"AdapterName", "Off too"}, {"MacAddress", ""}, {"StaticMacAddress", "false"}});
    for (const auto& out : {synthetic, emulated}) {
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].first, "Name");
        auto connection = Connection(out[0].second);
        // No switch is written as an array with one empty entry, not as an empty array. Code that
        // tests whether an adapter is connected has to look at the entry and not at the array's
        // length.
        EXPECT_EQ(connection->GetStringArray(u"HostResource"), std::vector<std::u16string>{u""});
        // The state is 3 here, against the 2 that a connection to a switch keeps from the default
        // settings.
        EXPECT_EQ(connection->GetUInt16(u"EnabledState"), 3);
    }
    // The second result must hang on the emulated adapter. Both connections belong to the same
    // machine, so the Parent path is what tells them apart.
    EXPECT_EQ(Connection(emulated[0].second)->GetString(u"Parent"),
              Devices(kBetaId, u"Msvm_EmulatedEthernetPortSettingData").at(0)->GetPath());
    // Not connected: the switch-port list leaves both out.
    EXPECT_EQ(SwitchPorts(kBetaId), (pairs_t{{"SwitchPortsCount", "0"}}));
}

TEST_F(NetworkCommandsTest, AnEmulatedAdapterIsConnectedToTheSwitch) {
    const auto out = Run(&M::HviConnectVmToVirtualSwitchByEmulatedAdapter, {{"VmId", kBeta},
                                                                            {"AdapterName", "Legacy"},
                                                                            {"MacAddress", ""},
                                                                            {"StaticMacAddress", "false"},
                                                                            {"VirtualSwitchName", kSwitch}});
    // The output has the same shape as that of the synthetic command: one pair with the
    // connection's InstanceID, which the NIC lookup below has to return again.
    ASSERT_EQ(out.size(), 1u);
    const auto emulated = Devices(kBetaId, u"Msvm_EmulatedEthernetPortSettingData");
    ASSERT_EQ(emulated.size(), 1u);
    // An emulated-only machine is found by NIC name alone; the channel is ignored.
    EXPECT_EQ(Lookup(kBeta, NicOf(emulated[0]), "ignored"), (pairs_t{{"Name", out[0].second}}));
}

TEST_F(NetworkCommandsTest, AGuidThatCannotBeMadeFailsTheConnection) {
    // Making the GUID for the connection's element name is the step that fails. The fault is armed
    // before the command and is removed in TearDown if it is still there.
    pal::com::InjectComFault(pal::com::ComCall::CreateGuid, static_cast<HRESULT>(0x800706CBu), 1);
    const auto failed = Fail(&M::HviConnectVmToVirtualSwitch, {{"VmId", kBeta},
                                                               {"AdapterName", "n"},
                                                               {"InstanceId", "1"},
                                                               {"MacAddress", ""},
                                                               {"StaticMacAddress", "false"},
                                                               {"VirtualSwitchName", kSwitch}});
    // The system's text for the error code is produced by the same function the message uses, so
    // the expectation holds whatever language or wording the system gives.
    const std::string expected = "Failed to connect VM (ID: " + std::string(kBeta) +
                                 ") synthetic network adapter (name: 'n') to virtual switch (name: '" + kSwitch +
                                 "'). Failed to create GUID: " + tarn::exception::win_error(0x800706CBL);
    EXPECT_EQ(failed.message, expected);
    // The GUID is needed before the connection is added, so its failure leaves no half-made
    // connection among the machine's settings.
    EXPECT_TRUE(Devices(kBetaId, u"Msvm_EthernetPortAllocationSettingData").empty());
}

TEST_F(NetworkCommandsTest, AdaptersAreDeletedByIdInAnyCase) {
    // Gamma: synthetic adapters 2, 4 and 5, one emulated adapter.
    const std::u16string four = u"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\00000004-ab12-4c34-8d56-ef7890abcdef";
    const std::string gamma = U8(kGammaId);
    // An id that matches no adapter is no failure. The count of three below proves that nothing
    // was removed in its place.
    EXPECT_TRUE(
        Run(&M::HviDeleteSyntNetworkAdapterFromVm, {{"VmId", gamma}, {"DeviceId", "Microsoft:nothing"}}).empty());
    EXPECT_EQ(Devices(kGammaId, u"Msvm_SyntheticEthernetPortSettingData").size(), 3u);
    // The id is given with small hexadecimal letters, while the lookup tests name Gamma's adapters
    // in capitals. The deletion has to match it regardless of case, and it removes one adapter of
    // the three.
    EXPECT_TRUE(Run(&M::HviDeleteSyntNetworkAdapterFromVm, {{"VmId", gamma}, {"DeviceId", U8(four)}}).empty());
    const auto left = Devices(kGammaId, u"Msvm_SyntheticEthernetPortSettingData");
    ASSERT_EQ(left.size(), 2u);
    for (const auto& adapter : left)
        EXPECT_EQ(adapter->GetString(u"InstanceID").find(u"00000004"), std::u16string::npos);

    // Deleting the emulated adapters must leave the other class alone: the two synthetic adapters
    // that remain after the step above are still there afterwards.
    EXPECT_TRUE(Run(&M::HviDeleteAllEmulatedEthernetPortsForVm, {{"VmId", gamma}}).empty());
    EXPECT_TRUE(Devices(kGammaId, u"Msvm_EmulatedEthernetPortSettingData").empty());
    EXPECT_EQ(Devices(kGammaId, u"Msvm_SyntheticEthernetPortSettingData").size(), 2u);
    // Beta has no emulated adapter, and that counts as success. An unknown machine, checked next,
    // does fail, because its settings cannot be found at all.
    EXPECT_TRUE(Run(&M::HviDeleteAllEmulatedEthernetPortsForVm, {{"VmId", kBeta}}).empty());
    EXPECT_EQ(Fail(&M::HviDeleteAllEmulatedEthernetPortsForVm, {{"VmId", "nobody"}}).message,
              "Failed to delete all VM (ID: nobody) emulated network adapters. [WMI] Empty result.");
}

TEST_F(NetworkCommandsTest, EthernetPortsAreListedByAPlainClassName) {
    // A machine without adapters of the class gives an empty "Ports" value; the output itself is
    // still written.
    EXPECT_EQ(Run(&M::HviEnumVmEthernetPorts, {{"VmId", kBeta}, {"ClassName", kEmulated}}), (pairs_t{{"Ports", ""}}));
    EXPECT_EQ(
        Run(&M::HviEnumVmEthernetPorts, {{"VmId", U8(kGammaId)}, {"ClassName", kEmulated}}),
        (pairs_t{{"Ports", "Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\E0000003-AB12-4C34-8D56-EF7890ABCDEF"}}));
    EXPECT_EQ(Fail(&M::HviEnumVmEthernetPorts, {{"VmId", "nobody"}, {"ClassName", kEmulated}}).message,
              "Failed to collect VM (ID: nobody) ethernet ports. [WMI] Empty result.");

    // Any query would fail here; a class name that is no plain name is refused first.
    hostsim::FaultRule broken;
    // With the query operation broken, a name that got past the check would bring the query's
    // error text into the message. The expected text names the class instead, so the check must
    // have come first.
    broken.operation = hostsim::Operation::ExecQuery;
    broken.result = static_cast<HRESULT>(0x80041032);
    ASSERT_EQ(Wmi().AddFault(broken), hostsim::wbem::kOk);
    // The names fail for different reasons: a space, an apostrophe, no characters at all, and a
    // whole clause. In "Msvm_X'" the letters and the underscore pass, then the apostrophe makes
    // the name invalid; the empty one is refused before a character is looked at.
    for (const char* name : {"Msvm_Synthetic EthernetPortSettingData", "Msvm_X'", "", "Msvm_X WHERE 1=1"}) {
        EXPECT_EQ(Fail(&M::HviEnumVmEthernetPorts, {{"VmId", kBeta}, {"ClassName", name}}).message,
                  "Failed to collect VM (ID: " + std::string(kBeta) + ") ethernet ports. Invalid WMI class name '" +
                      name + "'.")
            << name;
    }
}

// Gamma's synthetic adapters as this lookup sees them: 00000002 connected,
// 00000004 without connection, 00000005 connected to no switch; Beta's two
// adapters of one channel, both connected.
TEST_F(NetworkCommandsTest, TheNicLookupTakesANameAtOnceAndTheLastChannelMatch) {
    // Both adapters get the same channel, so a search by channel has two candidates and its choice
    // between them becomes visible.
    const std::string channel = "0000CCCC-1111-4222-8333-444455556666";
    const std::string first = ConnectBeta("First", channel);
    const std::string second = ConnectBeta("Second", channel);
    const auto adapters = Devices(kBetaId, u"Msvm_SyntheticEthernetPortSettingData");
    ASSERT_EQ(adapters.size(), 2u);
    const std::string firstNic = NicOf(adapters[0]), secondNic = NicOf(adapters[1]);
    // The table below depends on the first adapter in the list being the one of the first
    // connection. If the enumeration order were different, the expected ports would be swapped, so
    // the test stops here.
    ASSERT_EQ(Connection(first)->GetString(u"Parent"), adapters[0]->GetPath());

    const std::string noNic = "No NIC was found in VM configuration.";
    // Two traces: with NIC "none" and the shared channel, First sets the port and Second replaces
    // it, so Second is the answer. With First's NIC name the search ends at First, although Second
    // matches the channel too. An adapter that is found but has no switch leaves the port unset,
    // which counts as a failure.
    struct Case {
        std::string vm, nic, channel, port;  // empty port: the lookup fails
    } cases[] = {
        {kBeta, "none", channel, second},  // a channel match is replaced by a later one
        {kBeta, "none", "0000cccc-1111-4222-8333-444455556666", second},
        {kBeta, firstNic, channel, first},         // a name match ends the search
        {kBeta, secondNic, channel, second},       // a channel match, then a name match
        {kBeta, "NONE", "{" + channel + "}", ""},  // braces match nothing
        {U8(kGammaId), "00000002-ab12-4c34-8d56-ef7890abcdef", "",
         "Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\00000002-AB12-4C34-8D56-EF7890ABCDEF\\C"},
        {U8(kGammaId), "00000004-AB12-4C34-8D56-EF7890ABCDEF", "", ""},  // found, but not connected
        {U8(kGammaId), "00000005-AB12-4C34-8D56-EF7890ABCDEF", "", ""},  // connected to no switch
        {U8(kGammaId), "E0000003-AB12-4C34-8D56-EF7890ABCDEF", "x",
         "Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\E0000003-AB12-4C34-8D56-EF7890ABCDEF\\C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vm + " " + c.nic + " " + c.channel);
        // An adapter that was found without a usable connection and a NIC that does not exist give
        // the same text. A caller cannot tell the two apart by the message.
        if (c.port.empty()) {
            EXPECT_EQ(
                Fail(&M::HviFindSwitchPortByNIC, {{"NICName", c.nic}, {"VmId", c.vm}, {"ChannelInstanceId", c.channel}})
                    .message,
                "Failed to find switch port by NIC (name: '" + c.nic + "'). " + noNic);
        } else {
            EXPECT_EQ(Lookup(c.vm, c.nic, c.channel), (pairs_t{{"Name", c.port}}));
        }
    }
    // The machine is looked up before its adapters, so an unknown one fails with the WMI text and
    // not with the NIC text. The switch lookup has a failure text of its own.
    EXPECT_EQ(
        Fail(&M::HviFindVirtualSwitchByNIC, {{"NICName", "n"}, {"VmId", "nobody"}, {"ChannelInstanceId", ""}}).message,
        "Failed to find virtual switch by NIC (name: 'n'). [WMI] Empty result.");
}

TEST_F(NetworkCommandsTest, ExternalSwitchesAreThoseAPhysicalAdapterReaches) {
    const pairs_t none = {{"VirtualSwitchesCount", "0"}};
    // The sample host without a variant has no physical adapter leading to a switch. The count is
    // still written, as "0".
    EXPECT_EQ(Run(&M::HviGetExternalVirtualSwitches), none);
    LoadVariant("network-endpoints.xml");
    EXPECT_EQ(Run(&M::HviGetVirtualSwitches), (pairs_t{{"ElementName-0", "External Switch"},
                                                       {"Name-0", kSwitch},
                                                       {"ElementName-1", "Internal Switch"},
                                                       {"Name-1", "F5D2C3B4-6E7F-4081-92A3-B4C5D6E7F809"},
                                                       {"VirtualSwitchesCount", "2"}}));
    const pairs_t once = {{"ElementName-0", "External Switch"}, {"Name-0", kSwitch}, {"VirtualSwitchesCount", "1"}};
    // Of the two switches listed above, the internal one drops out. The rows are numbered anew
    // from 0, so an index in this list does not correspond to one in the full list.
    EXPECT_EQ(Run(&M::HviGetExternalVirtualSwitches), once);
    LoadVariant("network-second-uplink.xml");
    // The list has one row for each way from a physical adapter to a switch and does not merge
    // them. With a second uplink the same switch appears twice and the count is 2, so a caller
    // that wants distinct switches must compare the names.
    EXPECT_EQ(Run(&M::HviGetExternalVirtualSwitches), (pairs_t{{"ElementName-0", "External Switch"},
                                                               {"Name-0", kSwitch},
                                                               {"ElementName-1", "External Switch"},
                                                               {"Name-1", kSwitch},
                                                               {"VirtualSwitchesCount", "2"}}));
}

TEST_F(NetworkCommandsTest, LanEndPointsShowTheirAdapterAndSwitchPort) {
    EXPECT_EQ(Run(&M::HviGetVmLanEndPoints, {{"VmId", U8(kAlphaId)}}), (pairs_t{{"VmLANEndPointCount", "0"}}));
    LoadVariant("network-endpoints.xml");
    // An end point gives ten columns whether it is connected or not. The second one is not
    // connected, and its adapter and port columns are empty but present, so the row stays complete
    // and counts towards the total of 2.
    EXPECT_EQ(Run(&M::HviGetVmLanEndPoints, {{"VmId", U8(kAlphaId)}}),
              (pairs_t{{"IsConnected-0", "true"},
                       {"MacAddress-0", "00155D010A01"},
                       {"LANId-0", "{9C1A}"},
                       {"LANType-0", "1"},
                       {"SyntheticMacAddress-0", "00155D010A01"},
                       {"SyntheticResourceSubType-0", "Microsoft:Hyper-V:Synthetic Ethernet Port"},
                       {"EmulatedMacAddress-0", ""},
                       {"EmulatedResourceSubType-0", ""},
                       {"PortName-0", "00000001-AB12-4C34-8D56-EF7890ABCDEF"},
                       {"PortSystemName-0", kSwitch},
                       {"IsConnected-1", "false"},
                       {"MacAddress-1", "00155D010AFF"},
                       {"LANId-1", ""},
                       {"LANType-1", "0"},
                       {"SyntheticMacAddress-1", ""},
                       {"SyntheticResourceSubType-1", ""},
                       {"EmulatedMacAddress-1", ""},
                       {"EmulatedResourceSubType-1", ""},
                       {"PortName-1", ""},
                       {"PortSystemName-1", ""},
                       {"VmLANEndPointCount", "2"}}));
    // A connected end point whose connection reaches no switch port.
    ASSERT_EQ(Wmi().SetProperty(impl_test::kV2,
                                u"Msvm_LANEndpoint.CreationClassName=\"Msvm_LANEndpoint\",Name=\"Microsoft:A2000002-"
                                u"0000-4000-8000-000000000002\",SystemCreationClassName=\"Msvm_ComputerSystem\","
                                u"SystemName=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"",
                                u"Connected", hostsim::cim::Value::Boolean(true)),
              hostsim::wbem::kOk);
    // Once marked as connected, the second end point must have a switch port. The missing port
    // fails the whole command, including the row of the first end point, whereas the unconnected
    // state above left the columns empty.
    EXPECT_EQ(Fail(&M::HviGetVmLanEndPoints, {{"VmId", U8(kAlphaId)}}).message,
              "Failed to get VM (ID: " + U8(kAlphaId) + ") LAN end points. [WMI] Empty result.");
}

TEST_F(NetworkCommandsTest, TheSwitchPortListWritesTwentyColumnsPerConnectedAdapter) {
    // The three VLAN ids are 10, 7 and 12, and the first two weights are 80 and 100, so values
    // written under the wrong column would show. PortName is the connection's InstanceID: the
    // adapter's id with "\C" at the end. The channel keeps its braces here.
    EXPECT_EQ(SwitchPorts(kAlphaId),
              (pairs_t{{"SwitchName-0", kSwitch},
                       {"PortName-0",
                        "Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\00000001-AB12-4C34-8D56-EF7890ABCDEF\\C"},
                       {"NicName-0", "00000001-AB12-4C34-8D56-EF7890ABCDEF"},
                       {"EthernetPortClassName-0", kSynthetic},
                       {"ChannelInstanceId-0", "{00000001-ab12-4c34-8d56-ef7890abcdef}"},
                       {"VMQWeight-0", "80"},
                       {"ChimneyWeight-0", "100"},
                       {"SRIOWeight-0", "0"},
                       {"AccessVLanId-0", "10"},
                       {"NativeVLanId-0", "7"},
                       {"DefaultVLanId-0", "12"},
                       {"AllowMacSpoofing-0", "true"},
                       {"AllowTeaming-0", "false"},
                       {"EnableDhcpGuard-0", "false"},
                       {"EnableRouterGuard-0", "false"},
                       {"MonitorMode-0", "0"},
                       {"VirtualSubnetId-0", "0"},
                       {"BandwidthMinimum-0", "0"},
                       {"BandwidthMaximum-0", "0"},
                       {"ProtectedNetwork-0", "1"},
                       {"SwitchPortsCount", "1"}}));
}

TEST_F(NetworkCommandsTest, ASwitchPortIsRemovedByItsReference) {
    auto connection = Connection(
        "Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\00000001-AB12-4C34-8D56-EF7890ABCDEF\\C");
    // The reference is the object path of the connection's settings, not the "Name" that the
    // connect commands put out. A caller that has the name gets the path from
    // HviFindSwitchPortObjectPath.
    EXPECT_TRUE(Run(&M::HviRemoveSwitchPortByRef, {{"SwitchPortReference", U8(connection->GetPath())}}).empty());
    EXPECT_TRUE(Devices(kAlphaId, u"Msvm_EthernetPortAllocationSettingData").empty());
    // The local object still knows its path after the removal, which gives a well-formed reference
    // to something that no longer exists.
    const std::string gone = U8(connection->GetPath());
    const auto failed = Fail(&M::HviRemoveSwitchPortByRef, {{"SwitchPortReference", gone}});
    // Searching backwards from position 0 tests whether the message begins with the text. The part
    // after it is the reason from WMI and is left open. Two texts stand in front of it, the
    // command's and that of the removal step.
    EXPECT_EQ(failed.message.rfind("Removing switch port (reference: '" + gone +
                                       "'). Failed to remove switch port (reference: '" + gone + "'. ",
                                   0),
              0u)
        << failed.message;
}

TEST_F(NetworkCommandsTest, AConnectionBuildsTheHostsEndPointsAndItsRemovalTakesThemAway) {
    const std::string alpha = U8(kAlphaId);
    const auto out = Run(&M::HviConnectVmToVirtualSwitch, {{"VmId", alpha},
                                                           {"AdapterName", "Second"},
                                                           {"InstanceId", "0000BBBB-1111-4222-8333-444455556666"},
                                                           {"MacAddress", "00155D0000BB"},
                                                           {"StaticMacAddress", "true"},
                                                           {"VirtualSwitchName", kSwitch}});
    ASSERT_EQ(out.size(), 1u);
    // Alpha had one adapter before, so the new one is the second in enumeration order, and its NIC
    // name is needed for the port checks below.
    const auto adapters = Devices(kAlphaId, u"Msvm_SyntheticEthernetPortSettingData");
    ASSERT_EQ(adapters.size(), 2u);
    const std::string nic = NicOf(adapters[1]);
    // Alpha runs: its end point has the adapter's device behind it.
    EXPECT_EQ(Run(&M::HviGetVmLanEndPoints, {{"VmId", alpha}}),
              (pairs_t{{"IsConnected-0", "true"},
                       {"MacAddress-0", "00155D0000BB"},
                       {"LANId-0", ""},
                       {"LANType-0", ""},
                       {"SyntheticMacAddress-0", "00155D0000BB"},
                       {"SyntheticResourceSubType-0", "Microsoft:Hyper-V:Synthetic Ethernet Port"},
                       {"EmulatedMacAddress-0", ""},
                       {"EmulatedResourceSubType-0", ""},
                       {"PortName-0", nic},
                       {"PortSystemName-0", kSwitch},
                       {"VmLANEndPointCount", "1"}}));
    // A switched-off connection builds nothing.
    Run(&M::HviConnectVmToDisabledVirtualSwitch, {{"VmId", alpha},
                                                  {"AdapterName", "Off"},
                                                  {"InstanceId", "2"},
                                                  {"MacAddress", ""},
                                                  {"StaticMacAddress", "false"}});
    // The count is the last output, which is why the end of the list is enough to see that the
    // switched-off connection added no end point.
    EXPECT_EQ(Run(&M::HviGetVmLanEndPoints, {{"VmId", alpha}}).back(),
              (std::pair<std::string, std::string>{"VmLANEndPointCount", "1"}));
    // Beta is off: an end point, but no device behind it.
    ConnectBeta("Net", "3");
    const auto beta = Run(&M::HviGetVmLanEndPoints, {{"VmId", kBeta}});
    // Ten columns of one end point and the count make eleven. The two lines below rely on this
    // size when they read positions 4 and 5.
    ASSERT_EQ(beta.size(), 11u);
    EXPECT_EQ(beta[4], (std::pair<std::string, std::string>{"SyntheticMacAddress-0", ""}));
    EXPECT_EQ(beta[5], (std::pair<std::string, std::string>{"SyntheticResourceSubType-0", ""}));

    // The connection is found by the name that the connect command put out at the start, and its
    // path is the reference. The switched-off connection remains, but it has no end point to
    // count.
    EXPECT_TRUE(
        Run(&M::HviRemoveSwitchPortByRef, {{"SwitchPortReference", U8(Connection(out[0].second)->GetPath())}}).empty());
    EXPECT_EQ(Run(&M::HviGetVmLanEndPoints, {{"VmId", alpha}}), (pairs_t{{"VmLANEndPointCount", "0"}}));
    // The switch's own port object must be gone too. Its Name is the bare NIC name, unlike the
    // connection's InstanceID, so the query uses nic and not out[0].second.
    EXPECT_TRUE(Invoker()
                    ->ExecQuery(u"SELECT * FROM Msvm_EthernetSwitchPort WHERE Name = '" + util::Utf8ToWide(nic) + u"'")
                    ->Next() == nullptr);
}

TEST(NetworkDeviceIds, ALeadingMicrosoftInAnyCaseGoes) {
    // The prefix counts only with its colon and only at the beginning: "Microsoft" alone and
    // "xMicrosoft:ABC" stay whole. When nothing follows the colon the result is empty, and an
    // empty id is accepted.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"Microsoft:ABC", u"ABC"},
        {u"microsoft:ABC", u"ABC"},
        {u"MICROSOFT:", u""},
        {u"Microsoft", u"Microsoft"},
        {u"xMicrosoft:ABC", u"xMicrosoft:ABC"},
        {u"", u""},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(M::ParseDeviceId(id), expected) << U8(id);
}

TEST(NetworkFeatureIds, EachKnownKindHasItsGuidAndOthersAreRefused) {
    using T = wmiproxy::methods::SwitchPortFeatureType;
    // The kinds are plain integers here so that values outside the enumeration can go through the
    // same cast as the known ones below.
    const std::pair<int, std::u16string> known[] = {
        {1, u"998BEF4A-5D55-492A-9C43-8B2F5EAE9F2B"}, {2, u"24AD3CE1-69BD-4978-B2AC-DAAD389D699C"},
        {3, u"C885BFD1-ABB7-418F-8163-9F379C9F7166"}, {4, u"9940CD46-8B06-43BB-B9D5-93D50381FD56"},
        {5, u"776E0BA7-94A1-41C8-8F28-951F524251B5"}, {6, u"952C5004-4465-451C-8CB8-FA9AB382B773"},
    };
    for (const auto& [type, id] : known) EXPECT_EQ(M::GetPortFeatureId(static_cast<T>(type)), id) << type;
    // 0 and 7 lie directly beside the known range of 1 to 6, and -1 stands for negative values.
    // They must fail instead of giving an empty id, since an empty beginning would match whatever
    // FeatureId comes first.
    for (int type : {0, 7, -1}) {
        const auto outcome = impl_test::Catch([&] { M::GetPortFeatureId(static_cast<T>(type)); });
        EXPECT_TRUE(outcome.tarn) << type;
        EXPECT_EQ(outcome.message, "The given port feature type is unrecognized.") << type;
    }
}

TEST_F(NetworkCommandsTest, ADefaultFeatureSettingNeedsItsCapabilities) {
    // The id is the beginning of the capabilities' FeatureId, in any case.
    auto vlan = M::HviGetDefaultSwitchPortFeatureSetting(Invoker(), u"952c5004");
    // The object is used on the next line, so the test has to stop here if there is none. The
    // short id "952c5004" is the beginning of kind 6's GUID in small letters.
    ASSERT_TRUE(vlan);
    // The system property __CLASS names the class of the returned object, which shows that the id
    // led to the setting of the right feature.
    EXPECT_EQ(U8(vlan->GetString(u"__CLASS")), "Msvm_EthernetSwitchPortVlanSettingData");
    auto bandwidth = M::HviGetDefaultSwitchPortFeatureSetting(Invoker(), u"24AD3CE1-69BD-4978-B2AC-DAAD389D699C");
    EXPECT_EQ(U8(bandwidth->GetString(u"__CLASS")), "Msvm_EthernetSwitchPortBandwidthSettingData");

    // No capabilities begin with this id, so the function fails with a text of its own, "Feature
    // not found.", and not with the WMI text for an empty result.
    const auto missing = impl_test::Catch(
        [&] { M::HviGetDefaultSwitchPortFeatureSetting(Invoker(), u"00000000-0000-0000-0000-000000000000"); });
    EXPECT_EQ(missing.message,
              "Failed to get default switch port feature (ID: 00000000-0000-0000-0000-000000000000) settings. Feature "
              "not found.");
    // Capabilities without a setting tied to them.
    ASSERT_EQ(Wmi().RemoveInstance(impl_test::kV2, vlan->GetPath()), hostsim::wbem::kOk);
    // The capabilities are still found, but the setting tied to them was removed above. The
    // failure is therefore the empty WMI result, and the message repeats the id exactly as it was
    // passed in.
    const auto untied = impl_test::Catch([&] { M::HviGetDefaultSwitchPortFeatureSetting(Invoker(), u"952C5004"); });
    EXPECT_EQ(untied.message, "Failed to get default switch port feature (ID: 952C5004) settings. [WMI] Empty result.");
}

}  // namespace
