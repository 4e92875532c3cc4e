// The guest information, host-only key-value item and host settings commands
// end to end, through the proxy program in standard-I/O mode; and the
// simulated crash of the address rebuild, recorded as a dump that the
// debugger reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Pal/registry/registry_store.h"
#include "tests/support/test_support.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

using pairs_t = std::vector<std::pair<std::string, std::string>>;

constexpr char kAlpha[] = "<VmId value=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"/>";

// Runs the commands against the simulated host and, where a test needs unusual guest data, changes
// the host's WMI objects directly through Wmi(). The item tests build on earlier steps, since a
// command's change stays on the host for the next one. The crash test replaces the proxy that the
// fixture started, so that a registry option set by the test takes effect.
class HvCommandsEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    // Builds the inputs that name a machine and one of its snapshots. Both values go into the XML
    // as they are, so they must hold no characters that need escaping.
    static std::string HostItems(const std::string& vm, const std::string& snapshot) {
        return "<VmId value=\"" + vm + "\"/><SnapshotConfigurationId value=\"" + snapshot + "\"/>";
    }
    // Alpha's guest items with two address items that hold no address.
    void SpoilAlphasAddresses() {
        std::vector<hostsim::cim::Scalar> items;
        for (const char16_t* name : {u"NetworkAddressIPv4", u"NetworkAddressIPv6"})
            items.emplace_back(
                u"<INSTANCE CLASSNAME=\"Msvm_KvpExchangeDataItem\"><PROPERTY NAME=\"Name\" "
                u"TYPE=\"string\"><VALUE>" +
                std::u16string(name) +
                u"</VALUE></PROPERTY><PROPERTY NAME=\"Data\" TYPE=\"string\"><VALUE>0.0.0.0</VALUE>"
                u"</PROPERTY></INSTANCE>");
        // Sets the whole property, so Alpha's other guest items are gone afterwards. The path must
        // match the object's keys exactly, and the backslash inside DeviceID is doubled because it
        // stands in a quoted key value. A failed ASSERT leaves only this helper; the calling test
        // goes on.
        ASSERT_EQ(Wmi().SetProperty(
                      u"root\\virtualization\\v2",
                      u"Msvm_KvpExchangeComponent.CreationClassName=\"Msvm_KvpExchangeComponent\",DeviceID="
                      u"\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\\\2A34B1C2-FD73-4043-8A5B-"
                      u"DD2159BC743F\",SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"6A1F4F0C-"
                      u"1E2D-4B3A-9C8D-7E6F5A4B3C2D\"",
                      u"GuestIntrinsicExchangeItems", hostsim::cim::Value::Array(hostsim::cim::CimType::String, items)),
                  hostsim::wbem::kOk);
    }
};

// The steps depend on their order: the item Tag exists only between the add and the delete, and
// the readings in between and after rely on that.
TEST_F(HvCommandsEndToEnd, HostItemsAreChangedAndReadBack) {
    const std::string tag = "<VmId value=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"/><Key value=\"Tag\"/>";
    // An empty list means that the command succeeded and had no outputs of its own. This value is
    // replaced before anything is read back, so the step shows only that escaped markup is
    // accepted.
    EXPECT_TRUE(Run("HviAddKvpHostItem", tag + "<Value value=\"a &amp; &lt;b&gt;\"/>").empty());
    // The spaces at both ends and the double space inside must survive, so a reading that trims or
    // collapses white space fails the next check.
    EXPECT_TRUE(Run("HviModifyKvpHostItem", tag + "<Value value=\"  two  words \"/>").empty());
    EXPECT_EQ(Run("HviGetVmHostKvps", HostItems("6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", "")),
              (pairs_t{{"Key-0", "BackupPolicy"},
                       {"Value-0", "nightly"},
                       {"Key-1", "Tag"},
                       {"Value-1", "  two  words "},
                       {"KvpCount", "2"}}));
    // The snapshot keeps its own items: "before upgrade" here, while the machine itself holds
    // "weekly" and an Owner, as the full list below shows.
    EXPECT_EQ(Run("HviGetVmHostKvps",
                  HostItems("C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F", "0F1E2D3C-4B5A-4697-8877-665544332211")),
              (pairs_t{{"Key-0", "BackupPolicy"}, {"Value-0", "before upgrade"}, {"KvpCount", "1"}}));
    // Machine and key are enough to delete; no value is sent.
    EXPECT_TRUE(Run("HviDeleteKvpHostItem", tag).empty());
    // Tag is gone and Vm-0 is back to one item. A snapshot is listed as an entry of its own, with
    // its ID in VmId, so two machines and one snapshot make a VmCount of 3.
    EXPECT_EQ(Run("HviGetAllVmHostKvps"), (pairs_t{{"Vm-0_Kvp-0_Key", "BackupPolicy"},
                                                   {"Vm-0_Kvp-0_Value", "nightly"},
                                                   {"Vm-0_KvpCount", "1"},
                                                   {"Vm-0_VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"},
                                                   {"Vm-1_Kvp-0_Key", "BackupPolicy"},
                                                   {"Vm-1_Kvp-0_Value", "weekly"},
                                                   {"Vm-1_Kvp-1_Key", "Owner"},
                                                   {"Vm-1_Kvp-1_Value", "Lab team"},
                                                   {"Vm-1_KvpCount", "2"},
                                                   {"Vm-1_VmId", "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F"},
                                                   {"Vm-2_Kvp-0_Key", "BackupPolicy"},
                                                   {"Vm-2_Kvp-0_Value", "before upgrade"},
                                                   {"Vm-2_KvpCount", "1"},
                                                   {"Vm-2_VmId", "0F1E2D3C-4B5A-4697-8877-665544332211"},
                                                   {"VmCount", "3"}}));
    // The ID is sent in braces and answered without them. Numbering starts again at 0, so the
    // entry that was Vm-2 in the full list is Vm-0 here.
    EXPECT_EQ(
        Run("HviGetForSnapshots", "<SnapshotIDs><value Val=\"{0F1E2D3C-4B5A-4697-8877-665544332211}\"/></SnapshotIDs>"),
        (pairs_t{{"Vm-0_Kvp-0_Key", "BackupPolicy"},
                 {"Vm-0_Kvp-0_Value", "before upgrade"},
                 {"Vm-0_KvpCount", "1"},
                 {"Vm-0_VmId", "0F1E2D3C-4B5A-4697-8877-665544332211"},
                 {"VmCount", "1"}}));

    // Command gives the raw reply, needed here because the state and the failure text are both
    // checked.
    const std::string unknown = Command("HviAddKvpHostItem",
                                        "<VmId value=\"gone\"/><Key value=\"k\"/><Value value=\"v\"/>");
    EXPECT_EQ(State(unknown), "ProcessingFailed");
    const std::string failure = util::WideToUtf8(
        wrap::CInvokeOutputArgs(util::Utf8ToWide(unknown)).GetValueText("Hvi_Exception"));
    // The message must name the key and the machine as they were sent. An unknown machine shows up
    // as a WMI query without results.
    EXPECT_NE(failure.find("Failed to add key-value pair (key: 'k') to VM (ID: gone). [WMI] Empty result."),
              std::string::npos)
        << failure;
}

TEST_F(HvCommandsEndToEnd, GuestInformationAndHostSettings) {
    const pairs_t guest = Run("HviTryGetVmGuestInfo", kAlpha);
    // Fatal, because the next check reads by position. Keys and values alternate from the start,
    // so Value-3 stands at 2 * 3 + 1 = 7.
    ASSERT_EQ(guest.size(), 14u);
    EXPECT_EQ(guest[7], (std::pair<std::string, std::string>{"Value-3", "10.0.0.5"}));
    EXPECT_EQ(guest.back(), (std::pair<std::string, std::string>{"NoResult", "false"}));
    // Just one machine yields guest information, although two machines have host items.
    EXPECT_EQ(Run("HviGetGuestInfoForAllVms").back(), (std::pair<std::string, std::string>{"VmCount", "1"}));
    const pairs_t report = Run("HviGetVmInfo", kAlpha);
    // The pair may stand anywhere in the report, but its number is fixed: the domain name must be
    // item 0.
    EXPECT_NE(std::find(report.begin(), report.end(),
                        std::pair<std::string, std::string>{"Key-0", "FullyQualifiedDomainName"}),
              report.end());

    EXPECT_EQ(Run("HviGetHostOrNodeInfo").back(), (std::pair<std::string, std::string>{"InfoCount", "3"}));
    EXPECT_EQ(Run("HviGetHvDefaultPaths").size(), 2u);
    EXPECT_EQ(Run("HviGetMemoryReservationLimits", "<Is2015 value=\"true\"/>"),
              (pairs_t{{"Max", "262144"}, {"Min", "32"}, {"Increment", "2"}}));
    // The versions are expected in exactly this order, 5.0, 8.0, 3.0, 4.0, which is not sorted.
    EXPECT_EQ(Run("HviGetSupportedVmVersions"), (pairs_t{{"Major-0", "5"},
                                                         {"Minor-0", "0"},
                                                         {"Major-1", "8"},
                                                         {"Minor-1", "0"},
                                                         {"Major-2", "3"},
                                                         {"Minor-2", "0"},
                                                         {"Major-3", "4"},
                                                         {"Minor-3", "0"},
                                                         {"Count", "4"}}));
}

TEST_F(HvCommandsEndToEnd, TheSimulatedCrashOfTheAddressRebuildIsRecorded) {
    // Checked before anything is set up, since the last checks depend on a readable backtrace.
    ASSERT_TRUE(korvo::test::LldbInstalled()) << "lldb reads the dumps; scripts/install-deps installs it";
    std::string error;
    // The option must be in the registry before the new proxy is started below.
    ASSERT_EQ(pal::registry::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n"
                                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded]\r\n"
                                           "\"DebugFailureSimulator\"=\"GetVmGuestIpCrash\"\r\n",
                                           &error),
              0)
        << error;
    // The program reads the option when it starts; the first one ends before
    // the second starts, which would hold its input open.
    proxy_.reset();
    proxy_ = std::make_unique<proxy_e2e::StdioProxy>();
    // With valid addresses nothing is rebuilt, and nothing crashes.
    EXPECT_EQ(Run("HviTryGetVmGuestInfo", kAlpha).back(), (std::pair<std::string, std::string>{"NoResult", "false"}));

    // Without a valid address the proxy has to rebuild the list, and that is the path on which the
    // option makes it crash.
    SpoilAlphasAddresses();
    int status = 0;
    // The program dies instead of answering, so this call waits for its end and fills in the wait
    // status.
    ASSERT_TRUE(EndsTheProgram("HviTryGetVmGuestInfo", kAlpha, status));
    // The signal number has a meaning only when a signal ended the process, hence the order of the
    // two tests.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    const std::string log = ProxyLog();
    EXPECT_NE(log.find("[DebugFailureSimulator] Fail simulation detected for option 'GetVmGuestIpCrash'"),
              std::string::npos)
        << log;
    const std::vector<std::string> dumps = Dumps();
    // One crash must leave exactly one dump; the check is fatal because dumps[0] is read next.
    ASSERT_EQ(dumps.size(), 1u) << log;
    EXPECT_EQ(dumps[0].rfind("HVI_crash_", 0), 0u) << dumps[0];
    // The dump lies in the Logs folder of the directory that stands for the C: drive.
    const std::string backtrace = korvo::test::LldbBacktrace(RootPath() + "/C/Logs/" + dumps[0]);
    EXPECT_NE(backtrace.find("stop reason = signal SIGSEGV"), std::string::npos) << backtrace;
    // Both functions are looked up by name in the stack, so renaming either of them in the proxy
    // means changing these checks too.
    EXPECT_NE(backtrace.find("CrashInGuestIpRebuild"), std::string::npos) << backtrace;
    EXPECT_NE(backtrace.find("GetValidIpAddressesForGuestVmSafe"), std::string::npos) << backtrace;
}

}  // namespace
