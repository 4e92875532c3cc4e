// How machines and the host reach their switches, and switches created and
// deleted, end to end through the proxy program in standard-I/O mode. The
// outputs of a reply are read by xmllint and compared whole with the lines
// expected.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

using hostsim::cim::CimType;
using hostsim::cim::Value;

// This namespace is passed only to the direct calls into the simulated host. The proxy commands
// take no namespace, so what a test changes through it shows up in a reply only because the
// command reads the same host.
constexpr char16_t kV2[] = u"root\\virtualization\\v2";
// Machines are addressed by these IDs, not by display name. Gamma has the network connections to
// be listed, Beta has none, and "nobody" in the tests stands for a machine that does not exist.
constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char kBeta[] = "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
constexpr char kGamma[] = "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F";
constexpr char kGammaCheckpoint[] = "0F1E2D3C-4B5A-4697-8877-665544332211";
constexpr char kSwitch[] = "E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8";
// A relative path, without server or namespace, used to remove the switch. Its Name key repeats
// the value of kSwitch and has to change together with it.
constexpr char16_t kSwitchPath[] =
    u"Msvm_VirtualEthernetSwitch.CreationClassName=\"Msvm_VirtualEthernetSwitch\","
    u"Name=\"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8\"";
// A well-formed path whose switch the host does not have, so that the fetch of the object is what
// fails. One test expects this same text in the proxy's log, so the two must agree.
constexpr char16_t kGoneSwitchPath[] =
    u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualEthernetSwitch.CreationClassName="
    u"\"Msvm_VirtualEthernetSwitch\",Name=\"00000000-0000-4000-8000-00000000DEAD\"";
// Gamma's connection of its synthetic adapter, the first it enumerates.
constexpr char16_t kGammaConnection[] =
    u"Msvm_EthernetPortAllocationSettingData.InstanceID=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\\\"
    u"00000002-AB12-4C34-8D56-EF7890ABCDEF\\\\C\"";

// Gamma's three connections as the sample host has them: the synthetic and
// the emulated adapter connected to the external switch, and a second
// synthetic adapter switched off without a switch.
const std::string kGammaPorts =
    "<IsConnected-0 value=\"true\"/>\n"
    "<ClassName-0 value=\"Msvm_SyntheticEthernetPortSettingData\"/>\n"
    "<DeviceId-0 value=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\00000002-AB12-4C34-8D56-EF7890ABCDEF\"/>\n"
    "<Name-0 value=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\00000002-AB12-4C34-8D56-EF7890ABCDEF\"/>\n"
    "<SystemName-0 value=\"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8\"/>\n"
    "<MacAddress-0 value=\"00155D010A03\"/>\n"
    "<IsStaticMacAddress-0 value=\"false\"/>\n"
    "<IsConnected-1 value=\"true\"/>\n"
    "<ClassName-1 value=\"Msvm_EmulatedEthernetPortSettingData\"/>\n"
    "<DeviceId-1 value=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\E0000003-AB12-4C34-8D56-EF7890ABCDEF\"/>\n"
    "<Name-1 value=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\E0000003-AB12-4C34-8D56-EF7890ABCDEF\"/>\n"
    "<SystemName-1 value=\"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8\"/>\n"
    "<MacAddress-1 value=\"00155D010A03\"/>\n"
    "<IsStaticMacAddress-1 value=\"false\"/>\n"
    "<IsConnected-2 value=\"false\"/>\n"
    "<ClassName-2 value=\"Msvm_SyntheticEthernetPortSettingData\"/>\n"
    "<DeviceId-2 value=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\00000005-AB12-4C34-8D56-EF7890ABCDEF\"/>\n"
    "<Name-2 value=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\00000005-AB12-4C34-8D56-EF7890ABCDEF\"/>\n"
    "<SystemName-2 value=\"\"/>\n"
    "<MacAddress-2 value=\"\"/>\n"
    "<IsStaticMacAddress-2 value=\"false\"/>\n"
    "<EthernetPortsCount value=\"3\"/>\n";

// Each test first changes the simulated host through Wmi(), then sends a command to the proxy and
// passes the reply to Golden, Failure or Outputs. Golden and Failure also check the state of the
// reply, so a test that uses them need not check it again.
class NetworkPortsEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    // The value goes into the attribute as it stands, without escaping. A caller with a special
    // character must pass it already escaped, as the switch name Q&quot;uoted is further down.
    static std::string Arg(const std::string& name, const std::string& value) {
        return "<" + name + " value=\"" + value + "\"/>";
    }
    // Returns the proxy's error text from the Hvi_Exception output. A wrong state is only
    // recorded, not fatal, so the text is still returned and the comparison in the caller adds its
    // own message.
    std::string Failure(const std::string& reply) {
        EXPECT_EQ(State(reply), "ProcessingFailed") << reply;
        return util::WideToUtf8(wrap::CInvokeOutputArgs(util::Utf8ToWide(reply)).GetValueText("Hvi_Exception"));
    }
    // The reply's outputs, the proxy's own ("Hvi_...") left out, one element a
    // line as xmllint writes them; the empty text for none.
    std::string Golden(const std::string& reply) {
        // The fatal ASSERT form cannot be used in a method that returns a value, so a wrong state
        // is recorded and the outputs are still extracted.
        EXPECT_EQ(State(reply), "Succeeded") << reply;
        // Every call overwrites the same file. That works because the text is read back completely
        // before the method returns.
        const std::string file = RootPath() + "/golden.xml";
        // The temporary stream is closed at the end of this statement, so the whole reply is on
        // disk before xmllint opens it.
        std::ofstream(file) << reply;
        // The shell sees the XPath and the file name in single quotes, so the root path must not
        // contain one. When nothing matches, xmllint writes no elements and its message is
        // discarded, which gives the empty text.
        const std::string command = "xmllint --xpath '/OutputArguments/*[not(starts-with(name(), \"Hvi_\"))]' '" +
                                    file + "' 2>/dev/null";
        std::string text;
        if (FILE* p = popen(command.c_str(), "r")) {
            // A line longer than the buffer arrives in several pieces, and appending them restores
            // it, so the buffer size does not limit the length of a value.
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
            pclose(p);
        }
        return text;
    }
    // Adds the objects of a variant file to those already in the host; nothing is reset. The
    // method returns void because ASSERT_EQ needs that, and a fatal failure leaves this method
    // only, not the calling test.
    void LoadVariant(const char* name) {
        std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/" + name);
        const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        ASSERT_EQ(Wmi().LoadCimXml(kV2, xml, &error), hostsim::wbem::kOk) << error;
    }
    // The listing with the switch of an entry emptied.
    static std::string WithoutSwitch(std::string listing, int entry) {
        // The head ends just after the opening quote of the value, and everything up to the next
        // quote is cut: <SystemName-0 value="E4C1..."/> becomes <SystemName-0 value=""/>. The
        // entry must be in the listing, since a failed find is not handled. The listing is taken
        // by value, so the caller's text stays whole.
        const std::string head = "<SystemName-" + std::to_string(entry) + " value=\"";
        const std::size_t begin = listing.find(head) + head.size();
        return listing.replace(begin, listing.find('"', begin) - begin, "");
    }
    // With Safe set to true, a switch that cannot be fetched leaves its name empty; with false the
    // whole command fails. The tests below show that other errors are reported in both modes.
    std::string EthernetPorts(const char* vmId, bool safe) {
        return Command("HviCollectVmEthernetPorts", Arg("VmId", vmId) + Arg("Safe", safe ? "true" : "false"));
    }
};

// A machine without connections is a success with a count of zero, while an unknown machine is an
// error even in safe mode, because Safe does not cover the lookup of the machine.
TEST_F(NetworkPortsEndToEnd, AMachinesConnectionsAreListedWithTheirAdapters) {
    EXPECT_EQ(Golden(EthernetPorts(kGamma, false)), kGammaPorts);
    EXPECT_EQ(Golden(EthernetPorts(kBeta, true)), "<EthernetPortsCount value=\"0\"/>\n");
    EXPECT_EQ(Failure(EthernetPorts("nobody", true)),
              "Failed to collect VM (ID: nobody) ethernet ports. [WMI] Empty result.");
}

TEST_F(NetworkPortsEndToEnd, ASwitchThatIsNotThereIsEmptyWhenSafeAndFailsOtherwise) {
    const std::string failure = "Failed to collect VM (ID: " + std::string(kGamma) + ") ethernet ports. ";
    // Only the switch name is expected to go. IsConnected-0 stays true, so a connection counts as
    // connected even when its switch is not named or not found.
    const std::string emptied = WithoutSwitch(kGammaPorts, 0);
    // The third case puts the path of the missing switch in second place. If that entry were
    // fetched, the unsafe call would fail, so its success shows that only the first entry counts.
    struct Case {
        const char* what;
        Value hostResource;
        bool failsUnsafe;  // the fetch of the switch fails, so that only a safe call succeeds
    } cases[] = {
        {"no host resource", Value::Null(CimType::String, true), false},
        {"no entry", Value::Array(CimType::String, {}), false},
        {"an empty first entry", Value::Array(CimType::String, {std::u16string(), std::u16string(kGoneSwitchPath)}),
         false},
        {"a switch that is not there", Value::Array(CimType::String, {std::u16string(kGoneSwitchPath)}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round overwrites the same property of the same connection, so the cases do not
        // build on each other. The value of the last case stays in place for the checks after the
        // loop.
        ASSERT_EQ(Wmi().SetProperty(kV2, kGammaConnection, u"HostResource", c.hostResource), hostsim::wbem::kOk);
        EXPECT_EQ(Golden(EthernetPorts(kGamma, true)), emptied);
        const std::string unsafe = EthernetPorts(kGamma, false);
        // Searching backwards from position 0 matches only at the start, so this is a prefix test.
        // The cause that follows the prefix is left open.
        if (c.failsUnsafe)
            EXPECT_EQ(Failure(unsafe).rfind(failure, 0), 0u) << Failure(unsafe);
        else
            EXPECT_EQ(Golden(unsafe), emptied);
    }

    // A switch removed from the host: every connection to it loses its name.
    ASSERT_EQ(Wmi().RemoveInstance(kV2, kSwitchPath), hostsim::wbem::kOk);
    // Entry 0 still names the missing switch from the last case, and entry 1 has now lost its own.
    // Entry 2 never had a switch, so all three names are empty.
    EXPECT_EQ(Golden(EthernetPorts(kGamma, true)), WithoutSwitch(emptied, 1));
    EXPECT_EQ(Failure(EthernetPorts(kGamma, false)).rfind(failure, 0), 0u);
}

// Being connected is derived from EnabledState, and no substitute is made up for a null. Safe
// forgives only a missing switch, so both modes must give the same error.
TEST_F(NetworkPortsEndToEnd, AConnectionWithoutStateFailsInBothModes) {
    ASSERT_EQ(Wmi().SetProperty(kV2, kGammaConnection, u"EnabledState", Value::Null(CimType::UInt16)),
              hostsim::wbem::kOk);
    for (bool safe : {true, false}) {
        // Type 1 is VT_NULL, the variant type of the null set above. WMI hands over a uint16 as
        // VT_I4, which is why that type is expected for a 16-bit property.
        EXPECT_EQ(Failure(EthernetPorts(kGamma, safe)),
                  "Failed to collect VM (ID: " + std::string(kGamma) +
                      ") ethernet ports. Unexpected type '1' of the property 'enabledState'. Expected: 'VT_I4'.");
    }
}

// The list has one entry for each connection, not for each distinct switch. Gamma's two adapters
// on the same switch give it twice, and the third adapter, without a switch, adds nothing, so the
// count is 2.
TEST_F(NetworkPortsEndToEnd, NetworksListEachConnectionToASwitch) {
    const std::string gamma = Arg("VmId", kGamma);
    const std::string twice =
        "<Name-0 value=\"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8\"/>\n"
        "<ElementName-0 value=\"External Switch\"/>\n"
        "<Name-1 value=\"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8\"/>\n"
        "<ElementName-1 value=\"External Switch\"/>\n"
        "<NetworksCount value=\"2\"/>\n";
    EXPECT_EQ(Golden(Command("HviCollectVmNetworks", gamma)), twice);
    EXPECT_EQ(Golden(Command("HviCollectVmNetworks", Arg("VmId", kBeta))), "<NetworksCount value=\"0\"/>\n");

    // The first connection names a switch that is not there: two warnings,
    // and the next switch takes its index.
    ASSERT_EQ(Wmi().SetProperty(kV2, kGammaConnection, u"HostResource",
                                Value::Array(CimType::String, {std::u16string(kGoneSwitchPath)})),
              hostsim::wbem::kOk);
    EXPECT_EQ(Golden(Command("HviCollectVmNetworks", gamma)),
              "<Name-0 value=\"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8\"/>\n"
              "<ElementName-0 value=\"External Switch\"/>\n"
              "<NetworksCount value=\"1\"/>\n");
    const std::string log = ProxyLog();
    const std::size_t warning = log.find("Can't get switch port for network interface");
    ASSERT_NE(warning, std::string::npos) << log;
    // The cause follows as a warning of its own, its lines continued.
    const std::size_t nextLine = log.find('\n', warning);
    ASSERT_NE(nextLine, std::string::npos);
    // The cause has to follow directly, so only the 600 characters after the warning's line are
    // searched; a match elsewhere in the log would not count. A shorter rest is simply taken
    // whole.
    const std::string cause = log.substr(nextLine + 1, 600);
    EXPECT_NE(cause.find("| WARN| Error code: 0x80041002"), std::string::npos) << cause;
    EXPECT_NE(
        cause.find("Failed to get object '\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualEthernetSwitch."
                   "CreationClassName=\"Msvm_VirtualEthernetSwitch\",Name=\"00000000-0000-4000-8000-00000000DEAD\"'."),
        std::string::npos)
        << cause;

    // A missing switch is only logged, but a missing machine still fails the command.
    EXPECT_EQ(Failure(Command("HviCollectVmNetworks", Arg("VmId", "nobody"))),
              "Failed to collect VM (ID: nobody) networks. [WMI] Empty result.");
}

TEST_F(NetworkPortsEndToEnd, SwitchPortsOfTheMachineOrOfItsSnapshot) {
    // The empty SnapshotId selects the machine's current settings instead of a checkpoint.
    const auto current = Outputs(Command("HviCollectVmSwitchPorts", Arg("VmId", kGamma) + Arg("SnapshotId", "")));
    // Two ports with 20 outputs each and the final count make 2 * 20 + 1 = 41. The check is fatal
    // because the fixed indices below would otherwise reach past the end. The adapter without a
    // switch has no port here.
    ASSERT_EQ(current.size(), 41u);
    EXPECT_EQ(current[0], (std::pair<std::string, std::string>{"SwitchName-0", kSwitch}));
    // Index 1 holds the ID of the first port, and index 1 + 20 = 21 that of the second. The
    // backslashes are single in the value, whereas the object path in kGammaConnection needs them
    // doubled.
    EXPECT_EQ(current[1].second,
              "Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\00000002-AB12-4C34-8D56-EF7890ABCDEF\\C");
    EXPECT_EQ(current[21].second,
              "Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\E0000003-AB12-4C34-8D56-EF7890ABCDEF\\C");
    EXPECT_EQ(current.back(), (std::pair<std::string, std::string>{"SwitchPortsCount", "2"}));

    // A checkpoint that exists but has no switch ports is a success with zero; an ID that matches
    // no checkpoint is an error that names both the machine and the snapshot.
    EXPECT_EQ(Golden(Command("HviCollectVmSwitchPorts", Arg("VmId", kGamma) + Arg("SnapshotId", kGammaCheckpoint))),
              "<SwitchPortsCount value=\"0\"/>\n");
    EXPECT_EQ(Failure(Command("HviCollectVmSwitchPorts", Arg("VmId", kGamma) + Arg("SnapshotId", "unknown"))),
              "Failed to collect VM (ID: " + std::string(kGamma) +
                  ") snapshot (ID: unknown) switch ports. Failed to get snapshot settings with id 'unknown': VM '" +
                  kGamma + "' doesn't have snapshot configurations.");
}

TEST_F(NetworkPortsEndToEnd, HostEthernetPortsOfAClass) {
    LoadVariant("host-ethernet-ports.xml");
    // Only ports of the requested class are listed, and the numbering starts at 0 for each
    // command. A port that is not connected keeps its device ID and MAC address but has an empty
    // Name and SystemName.
    EXPECT_EQ(Golden(Command("HviEnumHostEthernetPorts", Arg("EthernetPortClassName", "Msvm_ExternalEthernetPort"))),
              "<IsConnected-0 value=\"true\"/>\n"
              "<DeviceId-0 value=\"HOSTNIC-0001\"/>\n"
              "<Name-0 value=\"B2000001-0000-4000-8000-000000000001\"/>\n"
              "<SystemName-0 value=\"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8\"/>\n"
              "<MacAddress-0 value=\"00155D0F0001\"/>\n"
              "<IsStaticMacAddress-0 value=\"true\"/>\n"
              "<IsConnected-1 value=\"false\"/>\n"
              "<DeviceId-1 value=\"HOSTNIC-0002\"/>\n"
              "<Name-1 value=\"\"/>\n"
              "<SystemName-1 value=\"\"/>\n"
              "<MacAddress-1 value=\"00155D0F0002\"/>\n"
              "<IsStaticMacAddress-1 value=\"true\"/>\n"
              "<EthernetPortsCount value=\"2\"/>\n");
    EXPECT_EQ(Golden(Command("HviEnumHostEthernetPorts", Arg("EthernetPortClassName", "Msvm_InternalEthernetPort"))),
              "<IsConnected-0 value=\"false\"/>\n"
              "<DeviceId-0 value=\"HOSTNIC-0003\"/>\n"
              "<Name-0 value=\"\"/>\n"
              "<SystemName-0 value=\"\"/>\n"
              "<MacAddress-0 value=\"00155D0F0003\"/>\n"
              "<IsStaticMacAddress-0 value=\"true\"/>\n"
              "<EthernetPortsCount value=\"1\"/>\n");

    // This comes last because the host keeps what is loaded. The external class, listed without
    // error above, now fails as a whole instead of leaving out the one port that cannot be
    // resolved.
    LoadVariant("host-ethernet-port-without-endpoint.xml");
    EXPECT_EQ(Failure(Command("HviEnumHostEthernetPorts", Arg("EthernetPortClassName", "Msvm_ExternalEthernetPort"))),
              "Failed to collect host ethernet ports. [WMI] Empty result.");
}

TEST_F(NetworkPortsEndToEnd, AClassNameThatIsNoPlainNameIsRefusedBeforeAnyQuery) {
    // Every query would fail: the refusal comes first.
    hostsim::FaultRule queries;
    queries.operation = hostsim::Operation::ExecQuery;
    // If a query ran before the name was checked, the command would fail with this error, and the
    // exact comparison of the message below would not match.
    queries.result = static_cast<HRESULT>(0x80041001);
    queries.times = 0;
    ASSERT_EQ(Wmi().AddFault(queries), hostsim::wbem::kOk);
    // The names hold a space, a quote, a whole condition, and nothing at all. Each is repeated
    // unchanged in the message.
    for (const char* name : {"Msvm_External EthernetPort", "Msvm_ExternalEthernetPort'", "Msvm_X WHERE 1=1", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Failure(Command("HviEnumHostEthernetPorts", Arg("EthernetPortClassName", name))),
                  "Failed to collect host ethernet ports. Invalid WMI class name '" + std::string(name) + "'.");
    }
}

TEST_F(NetworkPortsEndToEnd, SwitchesAreCreatedByDisplayNameAndDeletedByName) {
    // The only output of a creation is the generated Name of the new switch. With no output the
    // lambda returns an empty text instead of reading out[0], and the length check below then
    // stops the test.
    auto create = [&](const std::string& name) {
        const auto out = Outputs(Command("HviCreateVirtualSwitch", Arg("VirtualSwitchName", name)));
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? std::string() : out[0].second;
    };
    const std::string first = create("Lab");
    // Display names need not be unique: the second "Lab" is a separate switch, told apart only by
    // its generated Name, a GUID text of 36 characters.
    const std::string second = create("Lab");
    ASSERT_EQ(first.size(), 36u) << first;
    EXPECT_NE(first, second);
    const std::string both =
        "<ElementName-0 value=\"External Switch\"/>\n"
        "<Name-0 value=\"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8\"/>\n"
        "<ElementName-1 value=\"Lab\"/>\n"
        "<Name-1 value=\"" +
        first +
        "\"/>\n"
        "<ElementName-2 value=\"Lab\"/>\n"
        "<Name-2 value=\"" +
        second + "\"/>\n<VirtualSwitchesCount value=\"3\"/>\n";
    EXPECT_EQ(Golden(Command("HviGetVirtualSwitches", "")), both);

    // The display name is no switch's Name.
    EXPECT_EQ(Failure(Command("HviDeleteVirtualSwitch", Arg("VirtualSwitchName", "Lab"))),
              "Failed to delete virtual switch (name: 'Lab'). [WMI] Empty result.");
    // Deletion goes by the generated Name and returns no outputs of its own, hence the empty text.
    EXPECT_EQ(Golden(Command("HviDeleteVirtualSwitch", Arg("VirtualSwitchName", first))), "");
    // Only the first "Lab" is gone. The second moves up from index 2 to 1, since indices are
    // positions in the reply and not lasting identifiers.
    EXPECT_EQ(Golden(Command("HviGetVirtualSwitches", "")),
              "<ElementName-0 value=\"External Switch\"/>\n"
              "<Name-0 value=\"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8\"/>\n"
              "<ElementName-1 value=\"Lab\"/>\n"
              "<Name-1 value=\"" +
                  second + "\"/>\n<VirtualSwitchesCount value=\"2\"/>\n");
}

TEST_F(NetworkPortsEndToEnd, ANameWithAQuoteDeletesExactlyThatSwitch) {
    // The names load as Q, Q"uoted and Q\". The first is what would remain if the quote ended the
    // name early, and the last has a backslash before its quote, so faulty quoting in the query
    // could hit a neighbour or nothing.
    for (const char* name : {"Q", "Q&quot;uoted", "Q\\&quot;"}) {
        // The name is pasted into the XML as it stands, which is why the loop spells the quote as
        // &quot;. The parser turns it back into a plain quote in the stored property.
        const std::string instance =
            std::string(
                "<INSTANCE CLASSNAME=\"Msvm_VirtualEthernetSwitch\">"
                "<PROPERTY NAME=\"CreationClassName\" TYPE=\"string\"><VALUE>Msvm_VirtualEthernetSwitch</VALUE>"
                "</PROPERTY><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>") +
            name +
            "</VALUE></PROPERTY><PROPERTY NAME=\"ElementName\" TYPE=\"string\"><VALUE>Quote</VALUE></PROPERTY>"
            "</INSTANCE>";
        std::string error;
        ASSERT_EQ(Wmi().LoadCimXml(kV2, instance, &error), hostsim::wbem::kOk) << error;
    }
    EXPECT_EQ(Golden(Command("HviDeleteVirtualSwitch", Arg("VirtualSwitchName", "Q&quot;uoted"))), "");
    const auto left = Outputs(Command("HviGetVirtualSwitches", ""));
    std::vector<std::string> names;
    // The prefix test at position 0 takes Name-0, Name-1 and so on, but passes over ElementName-0,
    // which contains "Name-" further in, and the count.
    for (const auto& [name, value] : left)
        if (name.rfind("Name-", 0) == 0) names.push_back(value);
    EXPECT_EQ(names, (std::vector<std::string>{kSwitch, "Q", "Q\\\""}));
}

TEST_F(NetworkPortsEndToEnd, AFailingJobOfTheSwitchServiceIsReported) {
    hostsim::JobScriptRule failing;
    // The rule applies to this one method of the service. The job's own description returns in the
    // reply below, which shows that creating a switch goes through DefineSystem and waits for the
    // outcome of its job.
    failing.className = u"Msvm_VirtualEthernetSwitchManagementService";
    failing.method = u"DefineSystem";
    failing.script.finalState = 10;
    failing.script.errorCode = 32768;
    failing.script.errorDescription = u"The switch could not be made.";
    ASSERT_EQ(Wmi().SetJobScript(failing), hostsim::wbem::kOk);
    EXPECT_EQ(Failure(Command("HviCreateVirtualSwitch", Arg("VirtualSwitchName", "Lab"))),
              "Failed to create virtual switch (name: 'Lab'). Job failed ('The switch could not be made.'). Error "
              "code: '32768'.");
    // The failed job must leave no switch behind, so the list is the same as before the command.
    EXPECT_EQ(Golden(Command("HviGetVirtualSwitches", "")),
              "<ElementName-0 value=\"External Switch\"/>\n"
              "<Name-0 value=\"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8\"/>\n"
              "<VirtualSwitchesCount value=\"1\"/>\n");
}

}  // namespace
