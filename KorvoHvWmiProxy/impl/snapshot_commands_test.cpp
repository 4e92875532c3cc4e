// The checkpoint commands against a private HostSim, as a command processor
// runs them: what they pass to the snapshot service, what they answer, and
// their failures.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"

namespace {

using impl_test::kV2;
using impl_test::pairs_t;
using M = wmiproxy::methods::CHvWmiSnapshotMethods;

// Plain machine ids, as the commands take them in "VmId". impl_test::kAlpha is a different
// constant: the wide object path of the same machine, which HostProp() and the "AffectedSystem"
// check need.
constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
// The same id is spelled out inside kBetaMachine and kBetaSettings, so the three have to change
// together.
constexpr char kBeta[] = "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
constexpr char16_t kBetaMachine[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"";
// The settings of the machine itself, not of a checkpoint: the InstanceID is "Microsoft:" plus the
// machine's id. The configuration folder and file expected for a checkpoint are read from here.
constexpr char16_t kBetaSettings[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"";
// The one checkpoint of the host as first loaded. Tests that count all checkpoints include it, and
// removing it brings the count to 0.
constexpr char16_t kGammaCheckpoint[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:0F1E2D3C-4B5A-4697-8877-665544332211\"";
// The checkpoint of Beta in the snapshot-disks variant.
constexpr char kBetaCheckpoint[] =
    "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:5A95B0C7-0000-4000-"
    "8000-0000000000D1\"";

std::string U8(const std::u16string& s) { return util::WideToUtf8(s); }

std::string Out(const pairs_t& outputs, const std::string& name) {
    for (const auto& [n, v] : outputs)
        if (n == name) return v;
    return "<none>";
}

// Runs commands through Run() and Fail() and then looks at the simulated host from the other side:
// the method calls it recorded and the properties it now holds. The host keeps its state through a
// test, so checkpoints and call records add up until they are deleted or cleared.
class SnapshotCommandsTest : public impl_test::CommandTest {
protected:
    // The file is read character by character, white space included, up to the end-of-stream
    // iterator. A file that does not open gives an empty text to Load().
    void LoadVariant(const std::string& name) {
        std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/" + name);
        Load(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    // The calls of a method of the host since the last clear, in order.
    std::vector<hostsim::MethodCall> Calls(const std::u16string& method) {
        std::vector<hostsim::MethodCall> calls;
        // Elements are moved out of what MethodCalls() gives. Tests ask for the same call twice in
        // a row and expect it whole both times, so this must not be the engine's own modifiable
        // list.
        for (auto& call : Sim().Engine().MethodCalls())
            if (call.method == method) calls.push_back(std::move(call));
        return calls;
    }
    // Names every recorded call in order, so comparing the whole list also proves that no other
    // method ran in between. Clear the calls first, or those of the preparation are in it.
    std::vector<std::u16string> Methods() {
        std::vector<std::u16string> methods;
        for (const auto& call : Sim().Engine().MethodCalls()) methods.push_back(call.method);
        return methods;
    }
    // Reads the object straight from the host rather than through a command, so a check does not
    // lean on the code it checks. "<gone>" means no such object; "<null>" means the property is
    // missing or has no value. Numbers come back as text, so EnabledState 3 reads "3".
    std::string HostProp(const std::u16string& path, const char16_t* name) {
        hostsim::cim::ObjectPtr o;
        if (Wmi().GetObject(kV2, path, o) != hostsim::wbem::kOk || !o) return "<gone>";
        const auto* v = o->Find(name);
        if (!v || v->IsNull()) return "<null>";
        return U8(hostsim::cim::IsTextType(v->Type()) ? v->AsText() : hostsim::cim::ScalarText(v->Get(), v->Type()));
    }
    // The value of a property of an embedded instance's CIM-XML; "<null>" without one.
    static std::string Embedded(const std::u16string& text, const std::string& property) {
        // Looks at the PROPERTY elements directly under the root. A property without a VALUE, or
        // with an empty one, gives "<null>"; one that is not listed gives "<absent>", and so does
        // a text without a root element. The tests rely on the difference: an unset
        // GuestBackupType must be listed, without a value.
        TiXmlDocument document;
        document.Parse(U8(text).c_str());
        for (TiXmlElement* p = document.RootElement() ? document.RootElement()->FirstChildElement("PROPERTY") : nullptr;
             p; p = p->NextSiblingElement("PROPERTY")) {
            if (p->Attribute("NAME") != property) continue;
            const TiXmlElement* value = p->FirstChildElement("VALUE");
            return value && value->GetText() ? value->GetText() : "<null>";
        }
        return "<absent>";
    }
    // A checkpoint of the machine in CIM-XML, tied to it.
    static std::string CheckpointXml(const std::string& id, const std::string& vmId, const std::string& configId,
                                     const std::string& machine, const std::string& parent = {}) {
        // Writes two objects: the checkpoint's settings and the association that ties them to a
        // machine. vmId goes into the settings and machine into the association, so a test can
        // make the two disagree.
        std::string xml =
            "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">"
            "<PROPERTY NAME=\"InstanceID\" TYPE=\"string\"><VALUE>Microsoft:" +
            id + "</VALUE></PROPERTY><PROPERTY NAME=\"ElementName\" TYPE=\"string\"><VALUE>cp " + id +
            "</VALUE></PROPERTY><PROPERTY NAME=\"VirtualSystemIdentifier\" TYPE=\"string\"><VALUE>" + vmId +
            "</VALUE></PROPERTY><PROPERTY NAME=\"VirtualSystemType\" "
            "TYPE=\"string\"><VALUE>Microsoft:Hyper-V:Snapshot:Realized</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"ConfigurationID\" TYPE=\"string\"><VALUE>" +
            configId + "</VALUE></PROPERTY>";
        // Without a parent the property is left out altogether, which the listing command answers
        // as an empty parent path.
        if (!parent.empty())
            xml += "<PROPERTY NAME=\"Parent\" TYPE=\"string\"><VALUE>" + parent + "</VALUE></PROPERTY>";
        // The Dependent key repeats "Microsoft:" plus id from the settings above. If the two
        // differ, the association points at no checkpoint and the machine does not appear to own
        // it.
        xml +=
            "<PROPERTY NAME=\"CreationTime\" TYPE=\"datetime\"><VALUE>20240301120000.000000+000</VALUE></PROPERTY>"
            "</INSTANCE></VALUE.OBJECT>"
            "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_SnapshotOfVirtualSystem\"><PROPERTY.REFERENCE "
            "NAME=\"Antecedent\" REFERENCECLASS=\"CIM_ManagedElement\"><VALUE.REFERENCE><INSTANCENAME "
            "CLASSNAME=\"Msvm_ComputerSystem\"><KEYBINDING NAME=\"CreationClassName\"><KEYVALUE>Msvm_ComputerSystem"
            "</KEYVALUE></KEYBINDING><KEYBINDING NAME=\"Name\"><KEYVALUE>" +
            machine +
            "</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE><PROPERTY.REFERENCE "
            "NAME=\"Dependent\" REFERENCECLASS=\"CIM_ManagedElement\"><VALUE.REFERENCE><INSTANCENAME "
            "CLASSNAME=\"Msvm_VirtualSystemSettingData\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>Microsoft:" +
            id +
            "</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE></INSTANCE>"
            "</VALUE.OBJECT>";
        return xml;
    }
    // Takes any number of VALUE.OBJECT elements in a row, so the results of several
    // CheckpointXml() calls can simply be joined.
    static std::string Document(const std::string& objects) {
        return "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><DECLARATION><DECLGROUP>" + objects +
               "</DECLGROUP></DECLARATION></CIM>";
    }
    // A standard checkpoint of the machine made by the command; its path.
    std::string Checkpoint(const char* vmId) {
        return Out(Run(&M::HviCreateVmSnapshot, {{"VmId", vmId}}), "SnapshotWmiPath");
    }
};

// Each case goes from command inputs to the embedded settings the host receives, and to the log
// line chosen from the same level.
TEST_F(SnapshotCommandsTest, ARecoveryCheckpointsSettingsFollowItsArguments) {
    // The three texts after the log line are what Embedded() reads from the settings, so "<null>"
    // here means a property sent without a value.
    struct Case {
        pairs_t inputs;
        const char* logLine;
        const char* consistency;
        const char* guestBackupType;
        const char* ignoreDisks;
    };
    // The wide inputs reach the host narrowed. 65537 is 0x10001 and arrives as 1, which fits
    // keeping the low 16 bits, and the log line follows the narrowed level. 257 is 0x101 and
    // arrives as 1, which fits the low 8 bits; 256 is 0x100, leaves 0 and is sent as null, just
    // like a plain 0. A consistency level of 0 is still sent as "0", and a missing
    // IgnoreNonSnapshottableDisks as "FALSE".
    const Case cases[] = {
        {{{"ConsistencyLevel", "65537"}}, "Consistency level: Application consistent", "1", "<null>", "FALSE"},
        {{{"ConsistencyLevel", "2"}, {"GuestBackupType", "257"}},
         "Consistency level: Crash consistent",
         "2",
         "1",
         "FALSE"},
        {{{"ConsistencyLevel", "1"}, {"GuestBackupType", "256"}, {"IgnoreNonSnapshottableDisks", "true"}},
         "Consistency level: Application consistent",
         "1",
         "<null>",
         "TRUE"},
        {{{"ConsistencyLevel", "0"}, {"GuestBackupType", "0"}, {"IgnoreNonSnapshottableDisks", "false"}},
         "Consistency level: Crash consistent",
         "0",
         "<null>",
         "FALSE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.consistency);
        // Calls and log start afresh for each case; otherwise the single CreateSnapshot expected
        // below would be two by the second case, and an earlier case's log line could satisfy a
        // later one.
        Sim().Engine().ClearMethodCalls();
        logging::scoped_log_capture_t capture;
        pairs_t inputs{{"VmId", kAlpha}, {"SnapshotType", "32768"}};
        inputs.insert(inputs.end(), c.inputs.begin(), c.inputs.end());
        const pairs_t outputs = Run(&M::HviCreateVmRecoverySnapshot, inputs);
        // An assertion rather than an expectation, because outputs[0] is read right after it.
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0].first, "SnapshotInstanceId");
        // This command answers a bare InstanceID, not a path as HviCreateVmSnapshot does, so the
        // relative path has to be built before the host can be asked.
        const std::string made = "Msvm_VirtualSystemSettingData.InstanceID=\"" + outputs[0].second + "\"";
        EXPECT_EQ(HostProp(util::Utf8ToWide(made), u"VirtualSystemType"), "Microsoft:Hyper-V:Snapshot:Recovery");

        const auto calls = Calls(u"CreateSnapshot");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(U8(calls[0].InText(u"SnapshotType")), "32768");
        EXPECT_EQ(calls[0].InText(u"AffectedSystem"), impl_test::kAlpha);
        const std::u16string settings = calls[0].InText(u"SnapshotSettings");
        EXPECT_EQ(Embedded(settings, "ConsistencyLevel"), c.consistency);
        EXPECT_EQ(Embedded(settings, "GuestBackupType"), c.guestBackupType);
        EXPECT_EQ(Embedded(settings, "IgnoreNonSnapshottableDisks"), c.ignoreDisks);
        const std::string log = capture.text();
        EXPECT_NE(log.find("Creating VM (ID: " + std::string(kAlpha) + ") recovery checkpoint."), std::string::npos);
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    }
}

// Follows one checkpoint through its life: the path and configuration id answered by the creation
// are the inputs of the later commands, so the steps depend on their order.
TEST_F(SnapshotCommandsTest, AStandardCheckpointIsReportedRenamedLocatedAndDeleted) {
    const pairs_t made = Run(&M::HviCreateVmSnapshot, {{"VmId", kBeta}});
    ASSERT_EQ(made.size(), 6u);
    const std::vector<std::string> names{"SnapshotWmiPath",    "SnapshotConfigurationId", "SnapshotElementName",
                                         "SnapshotParentPath", "SnapshotDateTime",        "VmId"};
    // The position of the outputs is checked along with their names, since the checks below pick
    // them by index.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(made[i].first, names[i]);
    const std::string path = made[0].second, configId = made[1].second;
    // rfind() with position 0 can match only at the start of the text, so this is a test for a
    // prefix. The same form is used for failure messages further down.
    EXPECT_EQ(path.rfind("\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData.InstanceID=", 0), 0u);
    EXPECT_EQ(made[3].second, "") << "Beta had no checkpoint";
    // Fourteen digits, a point, six digits, a sign and three digits make 14 + 1 + 6 + 1 + 3 = 25,
    // as in "20240301120000.000000+000".
    EXPECT_EQ(made[4].second.size(), 25u) << "a CIM date-time as WMI gives it";
    EXPECT_EQ(made[5].second, kBeta);
    // Unlike a recovery checkpoint, a standard one goes out with type 2 and without any settings
    // text.
    EXPECT_EQ(U8(Calls(u"CreateSnapshot").back().InText(u"SnapshotType")), "2");
    EXPECT_TRUE(Calls(u"CreateSnapshot").back().InText(u"SnapshotSettings").empty());

    EXPECT_TRUE(
        Run(&M::HviRenameSnapshot, {{"SnapshotPath", path}, {"SnapshotName", "Before the upgrade"}, {"VmId", kBeta}})
            .empty());
    EXPECT_EQ(HostProp(util::Utf8ToWide(path), u"ElementName"), "Before the upgrade");

    // The checkpoint is found by its configuration id, not its path. The expected folder and file
    // are read from Beta's own settings, so the checkpoint must be located where the machine's
    // configuration is.
    EXPECT_EQ(Run(&M::HviGetSnapshotConfigPath, {{"VmId", kBeta}, {"SnapshotId", configId}}),
              (pairs_t{{"SnapshotConfigFolder", HostProp(kBetaSettings, u"ConfigurationDataRoot")},
                       {"SnapshotConfigFile", HostProp(kBetaSettings, u"ConfigurationFile")}}));

    // One at a time, or a tree: each by its method and in-parameter.
    logging::scoped_log_capture_t capture;
    // Drops the call of the creation and the rename, so that the count of DestroySnapshot belongs
    // to this deletion alone.
    Sim().Engine().ClearMethodCalls();
    EXPECT_TRUE(Run(&M::HviDeleteSnapshot, {{"SnapshotPath", path}, {"DeleteTree", "false"}}).empty());
    ASSERT_EQ(Calls(u"DestroySnapshot").size(), 1u);
    EXPECT_EQ(U8(Calls(u"DestroySnapshot")[0].InText(u"AffectedSnapshot")), path);
    EXPECT_EQ(HostProp(util::Utf8ToWide(path), u"ElementName"), "<gone>");
    // The declarators run from left to right, so first exists before second is made. The second
    // checkpoint hangs below the first, which is why deleting the first one's tree must take it
    // along.
    const std::string first = Checkpoint(kBeta), second = Checkpoint(kBeta);
    Sim().Engine().ClearMethodCalls();
    EXPECT_TRUE(Run(&M::HviDeleteSnapshot, {{"SnapshotPath", first}, {"DeleteTree", "true"}}).empty());
    // The tree goes in a single host call, not one deletion for each checkpoint. Its parameter is
    // also named differently: SnapshotSettingData here, AffectedSnapshot for a single checkpoint.
    EXPECT_EQ(Methods(), std::vector<std::u16string>{u"DestroySnapshotTree"});
    EXPECT_EQ(U8(Calls(u"DestroySnapshotTree")[0].InText(u"SnapshotSettingData")), first);
    EXPECT_EQ(HostProp(util::Utf8ToWide(second), u"ElementName"), "<gone>");
    const std::string log = capture.text();
    EXPECT_NE(log.find("Deleting VM snapshot (path: '" + path + "')."), std::string::npos);
    EXPECT_NE(log.find("Deleting VM snapshot tree (path: '" + first + "')."), std::string::npos);
}

// Alpha is running, so the command must request state 3 before it applies the checkpoint. No
// further state request may follow, and EnabledState is still 3 at the end. With
// "SnapshotClearSavedState" false there is no waiting on the status either.
TEST_F(SnapshotCommandsTest, RevertingTurnsARunningMachineOffAndLeavesItOff) {
    const std::string path = Checkpoint(kAlpha);
    Sim().Engine().ClearMethodCalls();
    EXPECT_TRUE(
        Run(&M::HviRevertSnapshot, {{"SnapshotPath", path}, {"VmId", kAlpha}, {"SnapshotClearSavedState", "false"}})
            .empty());
    EXPECT_EQ(Methods(), (std::vector<std::u16string>{u"RequestStateChange", u"ApplySnapshot"}));
    EXPECT_EQ(U8(Calls(u"RequestStateChange")[0].InText(u"RequestedState")), "3");
    EXPECT_EQ(U8(Calls(u"ApplySnapshot")[0].InText(u"Snapshot")), path);
    EXPECT_EQ(HostProp(impl_test::kAlpha, u"EnabledState"), "3");
    EXPECT_TRUE(StatusSleeps().empty());

    // A stopped machine: applied at once.
    const std::string beta = Checkpoint(kBeta);
    // Beta is already off, so a RequestStateChange in the list would be a needless call and fails
    // the comparison.
    Sim().Engine().ClearMethodCalls();
    Run(&M::HviRevertSnapshot, {{"SnapshotPath", beta}, {"VmId", kBeta}, {"SnapshotClearSavedState", "false"}});
    EXPECT_EQ(Methods(), std::vector<std::u16string>{u"ApplySnapshot"});
}

// Clearing the saved state adds two steps before the checkpoint is applied: the wait for the
// status, then ClearSnapshotState.
TEST_F(SnapshotCommandsTest, ClearingTheSavedStateWaitsForThePlainOkStatusFirst) {
    const std::string path = Checkpoint(kBeta);
    Set(kBetaMachine, u"OperationalStatus", UInt16s({2, 32783}));
    // Plays the host settling down while the command sleeps. The first read sees {2, 32783}, which
    // is not good enough although it contains 2; one sleep of 5000 follows, the hook leaves {2},
    // and the command goes on. That gives exactly one entry in StatusSleeps().
    OnStatusSleep() = [this] { Set(kBetaMachine, u"OperationalStatus", UInt16s({2})); };
    Sim().Engine().ClearMethodCalls();
    logging::scoped_log_capture_t capture;
    Run(&M::HviRevertSnapshot, {{"SnapshotPath", path}, {"VmId", kBeta}, {"SnapshotClearSavedState", "true"}});
    EXPECT_EQ(StatusSleeps(), std::vector<DWORD>{5000});
    // The order matters: the saved state has to be gone before the checkpoint is applied.
    EXPECT_EQ(Methods(), (std::vector<std::u16string>{u"ClearSnapshotState", u"ApplySnapshot"}));
    EXPECT_EQ(U8(Calls(u"ClearSnapshotState")[0].InText(u"SnapshotSettingData")), path);
    EXPECT_NE(capture.text().find("Clearing VM (ID: " + std::string(kBeta) + ") snapshot (path: '" + path +
                                  "') saved state."),
              std::string::npos);

    // A machine that turns degraded fails the wait with both texts in front.
    Set(kBetaMachine, u"OperationalStatus", UInt16s({3}));
    const auto failure = Fail(&M::HviRevertSnapshot,
                              {{"SnapshotPath", path}, {"VmId", kBeta}, {"SnapshotClearSavedState", "true"}});
    // The inner step's text follows the outer command's, each naming machine and path. The cause
    // comes after them and is left open, so only the front is compared.
    EXPECT_EQ(failure.message.rfind("Failed to revert VM (ID: " + std::string(kBeta) + ") snapshot (path: '" + path +
                                        "'). Failed to clear VM (ID: " + kBeta + ") snapshot (path: '" + path +
                                        "') saved state. ",
                                    0),
              0u)
        << failure.message;
}

// Compares the two disk commands on the same checkpoint: one gives a single joined text of image
// paths, the other numbered details for each disk.
TEST_F(SnapshotCommandsTest, TheDisksOfACheckpointLeaveMediaOut) {
    LoadVariant("snapshot-disks.xml");
    EXPECT_EQ(
        Run(&M::HviEnumVmSnapshotDisks, {{"SnapshotPath", kBetaCheckpoint}}),
        (pairs_t{{"Disks",
                  "C:\\VMs\\Beta\\Virtual Hard Disks\\Beta.vhdx,C:\\VMs\\Beta\\Virtual Hard Disks\\Beta-mirror.vhdx,"
                  "C:\\VMs\\Beta\\Virtual Hard Disks\\Data.vhdx,C:\\VMs\\Beta\\Virtual Hard Disks\\Legacy.vhdx,"
                  "C:\\VMs\\Beta\\Virtual Hard Disks\\Logs.vhdx"}}));
    // The SCSI channel counts the disks on SCSI controllers: 0, 1, 2 on one controller.
    const std::string scsi = "{d422512d-2bf2-4752-809d-7b82b5fcb1b4}";
    struct Disk {
        const char* path;
        const char* bus;
        const char* channel;
        const char* port;
        std::string channelInstanceId;
    };
    // Four entries against five paths above: Beta-mirror.vhdx has none of its own here.
    // Legacy.vhdx, on bus type 1, brings its own channel and no channel instance id. It stands
    // between Data (channel 1) and Logs (channel 2) without moving the SCSI count.
    const Disk disks[] = {
        {"C:\\VMs\\Beta\\Virtual Hard Disks\\Beta.vhdx", "2", "0", "0", scsi},
        {"C:\\VMs\\Beta\\Virtual Hard Disks\\Data.vhdx", "2", "1", "1", scsi},
        {"C:\\VMs\\Beta\\Virtual Hard Disks\\Legacy.vhdx", "1", "1", "0", ""},
        {"C:\\VMs\\Beta\\Virtual Hard Disks\\Logs.vhdx", "2", "2", "2", scsi},
    };
    pairs_t expected;
    // Each disk adds five outputs whose names end in its zero-based number, and the total comes
    // last: 4 * 5 + 1 = 21 pairs, compared in order.
    for (std::size_t i = 0; i < std::size(disks); ++i) {
        const std::string n = std::to_string(i);
        expected.insert(expected.end(), {{"DiskPath-" + n, disks[i].path},
                                         {"BusType-" + n, disks[i].bus},
                                         {"Channel-" + n, disks[i].channel},
                                         {"Port-" + n, disks[i].port},
                                         {"ChannelInstanceId-" + n, disks[i].channelInstanceId}});
    }
    expected.emplace_back("DiskInfoCount", "4");
    EXPECT_EQ(Run(&M::HviEnumVmSnapshotDisksEx, {{"SnapshotPath", kBetaCheckpoint}}), expected);

    // A checkpoint the host made lists the image the machine was on.
    const std::string made = Checkpoint(kAlpha);
    EXPECT_EQ(Run(&M::HviEnumVmSnapshotDisks, {{"SnapshotPath", made}}),
              (pairs_t{{"Disks", "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx"}}));

    // A path that matches no checkpoint is a failure, not an answer with a count of 0.
    const auto missing = Fail(&M::HviEnumVmSnapshotDisksEx,
                              {{"SnapshotPath", "Msvm_VirtualSystemSettingData.InstanceID=\"x\""}});
    EXPECT_EQ(
        missing.message.rfind("Failed to collect VM snapshot (path: 'Msvm_VirtualSystemSettingData.InstanceID=\"x\"') "
                              "disks. ",
                              0),
        0u)
        << missing.message;
}

// Covers which checkpoints count as a machine's own, and which of them are dropped as repeats of a
// configuration already listed.
TEST_F(SnapshotCommandsTest, AMachinesCheckpointsAreItsOwnOncePerConfiguration) {
    const std::string lowerBeta = "b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e";
    // All five are tied to Beta. The second repeats CONF-A and is dropped. The third has "conf-a"
    // and stays, so configuration ids are compared with case. The fourth names Beta in lower case
    // and stays, so machine ids are compared without it. The fifth names Alpha in its settings and
    // is dropped in spite of the tie. Numbers 1, 3 and 4 remain.
    Load(Document(CheckpointXml("C0000000-0000-4000-8000-000000000001", kBeta, "CONF-A", kBeta) +
                  CheckpointXml("C0000000-0000-4000-8000-000000000002", kBeta, "CONF-A", kBeta) +
                  CheckpointXml("C0000000-0000-4000-8000-000000000003", kBeta, "conf-a", kBeta,
                                "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData.InstanceID="
                                "\"Microsoft:C0000000-0000-4000-8000-000000000001\"") +
                  CheckpointXml("C0000000-0000-4000-8000-000000000004", lowerBeta, "CONF-B", kBeta) +
                  CheckpointXml("C0000000-0000-4000-8000-000000000005", kAlpha, "CONF-C", kBeta)));
    const pairs_t listed = Run(&M::HviEnumVmSnapshots, {{"VmId", kBeta}});
    // Six outputs for each checkpoint and the count: 3 * 6 + 1 = 19. Output j of checkpoint i is
    // at 6 * i + j, so listed[9] is the parent path of the second one (6 + 3) and listed[17] the
    // machine id of the third (12 + 5).
    ASSERT_EQ(listed.size(), 3u * 6 + 1);
    auto id = [](const char* last) {
        return std::string(
                   "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData.InstanceID="
                   "\"Microsoft:C0000000-0000-4000-8000-00000000000") +
               last + "\"";
    };
    EXPECT_EQ(listed[0], (std::pair<std::string, std::string>{"SnapshotWmiPath-0", id("1")}));
    EXPECT_EQ(listed[3], (std::pair<std::string, std::string>{"SnapshotParentPath-0", ""}));
    EXPECT_EQ(listed[4], (std::pair<std::string, std::string>{"SnapshotDateTime-0", "20240301120000.000000+000"}));
    EXPECT_EQ(listed[6], (std::pair<std::string, std::string>{"SnapshotWmiPath-1", id("3")}));
    EXPECT_EQ(listed[7], (std::pair<std::string, std::string>{"SnapshotConfigurationId-1", "conf-a"}));
    EXPECT_EQ(listed[9].second, id("1")) << "the parent's full path";
    EXPECT_EQ(listed[12], (std::pair<std::string, std::string>{"SnapshotWmiPath-2", id("4")}));
    // The machine id is answered as the checkpoint spells it, not as the caller did.
    EXPECT_EQ(listed[17], (std::pair<std::string, std::string>{"VmId-2", lowerBeta}));
    EXPECT_EQ(listed[18], (std::pair<std::string, std::string>{"SnapshotsCount", "3"}));

    // The fifth checkpoint names Alpha but is tied to Beta, so it is in neither list: both the tie
    // and the identifier must match. A known machine without checkpoints answers 0, while an
    // unknown one fails.
    EXPECT_EQ(Run(&M::HviEnumVmSnapshots, {{"VmId", kAlpha}}), (pairs_t{{"SnapshotsCount", "0"}}));
    EXPECT_EQ(Fail(&M::HviEnumVmSnapshots, {{"VmId", "nobody"}}).message,
              "Failed to collect VM (ID: nobody) snapshots. [WMI] Empty result.");
}

TEST_F(SnapshotCommandsTest, ACreationWithoutJobOrWithAFailedJobFails) {
    // Makes the host answer CreateSnapshot with return value 0 and no job. The recovery command
    // needs the job to go on, so even this return value ends in a failure.
    hostsim::FaultRule noJob;
    noJob.operation = hostsim::Operation::ExecMethod;
    noJob.method = u"CreateSnapshot";
    noJob.returnValue = 0;
    ASSERT_EQ(Wmi().AddFault(noJob), hostsim::wbem::kOk);
    const pairs_t inputs{{"VmId", kAlpha}, {"ConsistencyLevel", "1"}, {"SnapshotType", "32768"}};
    const auto without = Fail(&M::HviCreateVmRecoverySnapshot, inputs);
    EXPECT_TRUE(without.tarn);
    EXPECT_EQ(without.message.rfind("Failed to create VM (ID: " + std::string(kAlpha) + ") recovery checkpoint. ", 0),
              0u)
        << without.message;

    // The message expected here is the job's own, so the rule above must have been used up by the
    // one creation before it.
    hostsim::JobScriptRule failed;
    failed.method = u"CreateSnapshot";
    failed.script.finalState = 10;
    failed.script.errorCode = 32768;
    failed.script.errorDescription = u"The disk is full.";
    ASSERT_EQ(Wmi().SetJobScript(failed), hostsim::wbem::kOk);
    // The description and code of the job are put into the message as they are. The 32768 comes
    // from errorCode; that the inputs have the same number as SnapshotType plays no part.
    EXPECT_EQ(Fail(&M::HviCreateVmRecoverySnapshot, inputs).message,
              "Failed to create VM (ID: " + std::string(kAlpha) +
                  ") recovery checkpoint. Job failed ('The disk is full.'). Error code: '32768'.");

    EXPECT_EQ(Fail(&M::HviCreateVmSnapshot, {{"VmId", "nobody"}}).message,
              "Failed to create VM (ID: nobody) snapshot. [WMI] Empty result.");
    // Only a recovery checkpoint converts.
    const std::string standard = Checkpoint(kAlpha);
    EXPECT_EQ(Fail(&M::HviConvertSnapshotToReferencePoint, {{"SnapshotPath", standard}})
                  .message.rfind("Failed to convert VM snapshot (path: '" + standard + "') to reference point. ", 0),
              0u);
}

// Tests of the listing across all machines, which walks the host's checkpoints and starts over
// when a walk fails.
class AllSnapshotsTest : public SnapshotCommandsTest {
protected:
    pairs_t All() { return Run(&M::HviGetAllSnapshots); }
    // Keeps the output's name with its value, so a check sees the number given to a checkpoint as
    // well as the path, and a gap in the numbering shows.
    static std::vector<std::string> Paths(const pairs_t& outputs) {
        std::vector<std::string> paths;
        for (const auto& [name, value] : outputs)
            if (name.rfind("SnapshotWmiPath-", 0) == 0) paths.push_back(name + "=" + value);
        return paths;
    }
    // Lets the first skip matching operations through, then fails the next times of them. Skip 2
    // and times 1 fail the third one alone. The function has to return void for ASSERT_EQ to
    // compile, and a failed assertion leaves this helper, not the test that called it.
    void FailQueries(hostsim::Operation operation, std::uint32_t skip, std::uint32_t times) {
        hostsim::FaultRule rule;
        rule.operation = operation;
        rule.className = u"Msvm_VirtualSystemSettingData";
        // The literal is above the range of the signed HRESULT and therefore unsigned, hence the
        // cast.
        rule.result = static_cast<HRESULT>(0x80041001);  // WBEM_E_FAILED
        rule.skip = skip;
        rule.times = times;
        ASSERT_EQ(Wmi().AddFault(rule), hostsim::wbem::kOk);
    }
};

TEST_F(AllSnapshotsTest, AHostWithoutCheckpointsAnswersACountOfNone) {
    // With this one gone no checkpoint is left, and the answer must still hold the count rather
    // than be empty or a failure.
    ASSERT_EQ(Wmi().RemoveInstance(kV2, kGammaCheckpoint), hostsim::wbem::kOk);
    EXPECT_EQ(All(), (pairs_t{{"SnapshotsCount", "0"}}));
}

// The steps build on each other: clear a Parent while it is still a string, redefine the property
// as a number, then load checkpoints under the new class.
TEST_F(AllSnapshotsTest, ACheckpointThatDoesNotReadIsLeftOutWithoutAGap) {
    // Settings whose "Parent" is a number: the middle checkpoint's does not read as a text.
    ASSERT_EQ(
        Wmi().SetProperty(
            kV2, u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:" + std::u16string(impl_test::kGammaId) + u"\"",
            u"Parent", hostsim::cim::Value::Null(hostsim::cim::CimType::String)),
        hostsim::wbem::kOk);
    Load(
        Document("<VALUE.OBJECT><CLASS NAME=\"Msvm_VirtualSystemSettingData\" "
                 "SUPERCLASS=\"CIM_VirtualSystemSettingData\"><PROPERTY NAME=\"Parent\" "
                 "TYPE=\"uint32\"/></CLASS></VALUE.OBJECT>"));
    // Loaded after the class, so the "7" of the second checkpoint is a number. The first and third
    // have no parent at all and stay readable.
    Load(Document(CheckpointXml("C0000000-0000-4000-8000-000000000001", kBeta, "CONF-A", kBeta) +
                  CheckpointXml("C0000000-0000-4000-8000-000000000002", kBeta, "CONF-B", kBeta, "7") +
                  CheckpointXml("C0000000-0000-4000-8000-000000000003", kBeta, "CONF-C", kBeta)));
    logging::scoped_log_capture_t capture;
    const pairs_t all = All();
    const std::vector<std::string> paths = Paths(all);
    ASSERT_EQ(paths.size(), 3u) << "Gamma's and two of Beta's";
    // The last checkpoint loaded is the fourth on the host but gets number 2, because numbers are
    // given to those that were read. The count follows the same rule.
    EXPECT_EQ(paths[2].rfind("SnapshotWmiPath-2=", 0), 0u);
    EXPECT_NE(paths[2].find("000000000003"), std::string::npos);
    EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{"SnapshotsCount", "3"}));
    const std::string log = capture.text();
    const std::string warning =
        "Failed to parse snapshot (path: '\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData."
        "InstanceID=\"Microsoft:C0000000-0000-4000-8000-000000000002\"') settings.";
    const auto at = log.find(warning);
    ASSERT_NE(at, std::string::npos) << log;
    // The search starts at the first warning, whose own text has no quoted 'Parent'. A hit
    // therefore comes from something logged after it.
    EXPECT_NE(log.find("'Parent'", at), std::string::npos) << "the cause as a second warning";
}

// Entries gathered by a walk that fails later must be thrown away. Were they kept, the repeated
// walk would list the same checkpoints again and the answer would differ from the clean one.
TEST_F(AllSnapshotsTest, AFailedWalkLeavesNothingOfItsOwnInTheAnswer) {
    Checkpoint(kAlpha);
    Checkpoint(kBeta);
    const pairs_t clean = All();
    // Gamma's checkpoint and the two just made.
    ASSERT_EQ(Paths(clean).size(), 3u);

    // The first walk fails at its third fetch, after every checkpoint came
    // (a first object, then a batch); the second walk answers alone.
    FailQueries(hostsim::Operation::Next, 2, 1);
    // Starts after the clean run, so the log holds only the walks of the next call.
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(All(), clean);
    const std::string log = capture.text();
    // If the line is missing altogether, first is npos and first + 1 wraps to 0; the second search
    // then finds nothing either, and the check fails as it should.
    const auto first = log.find("Collecting all snapshots.");
    EXPECT_NE(log.find("Collecting all snapshots.", first + 1), std::string::npos) << "walked twice";
}

// Fixes the limit at four walks for a call: three failures are still made good, a fourth is final.
TEST_F(AllSnapshotsTest, FourFailedWalksFailWithTheLastCause) {
    logging::scoped_log_capture_t capture;
    // Counts the walks by their opening log line. The text is read anew on each use but the
    // capture is never reset, so the number runs on over both calls: 4 after the first, 4 + 4 = 8
    // after the second.
    auto walks = [&capture] {
        const std::string log = capture.text();
        std::size_t n = 0;
        for (auto at = log.find("Collecting all snapshots."); at != std::string::npos;
             at = log.find("Collecting all snapshots.", at + 1))
            ++n;
        return n;
    };
    FailQueries(hostsim::Operation::ExecQuery, 0, 3);
    EXPECT_EQ(Paths(All()).size(), 1u) << "the fourth walk succeeds";
    EXPECT_EQ(walks(), 4u);

    // The three faults of the first rule are spent by now, so these four meet all the walks of the
    // next call. A fifth walk would succeed, and Fail() would then have no failure to give.
    FailQueries(hostsim::Operation::ExecQuery, 0, 4);
    const auto failure = Fail(&M::HviGetAllSnapshots);
    EXPECT_TRUE(failure.tarn);
    EXPECT_EQ(failure.message.rfind("Failed to collect all snapshots. ", 0), 0u) << failure.message;
    // Searching from position 1 skips the text at the front. The walks must not each wrap the
    // message again, so it appears once however many of them failed.
    EXPECT_EQ(failure.message.find("Failed to collect all snapshots.", 1), std::string::npos) << failure.message;
    EXPECT_EQ(walks(), 8u);
}

}  // namespace
