// The legacy-namespace commands end to end, through the proxy program in
// standard-I/O mode, on machines and snapshots of root\virtualization: what
// each command answers, the legacy methods it calls and what they changed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

using pairs_t = std::vector<std::pair<std::string, std::string>>;
using proxy_e2e::Arg;

constexpr char16_t kLegacy[] = u"root\\virtualization";
// These ids have to match machines in legacy-vms.xml. The snapshot and port tests need Lima, the
// busy check needs Kilo, and the texts are compared with the host's answers character by
// character.
constexpr char kLima[] = "1E6A0B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B";
constexpr char kKilo[] = "2F7B1C3D-4E5F-4061-9B7C-8D9E0F1A2B3C";
// An id that no machine has. Commands given it are expected to fail with their own sentence
// followed by kEmpty, and to run no method on the host.
constexpr char kNobody[] = "00000000-0000-0000-0000-00000000dead";
constexpr char kEmpty[] = "[WMI] Empty result.";
constexpr char kScsiId[] = "{7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d}";

std::string U8(const std::u16string& text) { return util::WideToUtf8(text); }
std::u16string U16(const std::string& text) { return util::Utf8ToWide(text); }
// The digit n opens the port's name, so Port(2) names "20000000-AAAA-...". Only one digit keeps
// the first group at eight characters. The whole path is compared as text with what the host
// recorded, so spelling and key order matter.
std::string Port(int n) {
    return "\\\\HV-HOST01\\root\\virtualization:Msvm_SwitchPort.CreationClassName=\"Msvm_SwitchPort\",Name=\"" +
           std::to_string(n) +
           "0000000-AAAA-4BBB-8CCC-DDDDEEEEFFFF\",SystemCreationClassName=\"Msvm_VirtualSwitch\",SystemName=\"5E6F7A8B-"
           "9C0D-4E1F-8A2B-3C4D5E6F7A8B\"";
}

// Runs the commands through the proxy but reads the results straight from the simulated host, so
// that a command's answer and the state it left behind are checked independently. Each test starts
// with the legacy machines loaded and with no recorded method calls.
class LegacyCommandsEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    void SetUp() override {
        ProxyEndToEnd::SetUp();
        std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/legacy-vms.xml");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        // A fatal failure in SetUp keeps gtest from running the test body, so a fixture that does
        // not load shows up here, with the loader's own text, and not as a row of puzzling
        // mismatches.
        ASSERT_EQ(Wmi().LoadCimXml(kLegacy, text, &error), hostsim::wbem::kOk) << error;
        // Several tests compare Calls() without clearing it first, so whatever was recorded during
        // the setup has to go here.
        Sim().Engine().ClearMethodCalls();
    }

    // The items of a list output, joined by ",".
    static std::string Items(const std::string& reply, const std::string& name) {
        wrap::CInvokeOutputArgs parsed(util::Utf8ToWide(reply));
        TiXmlElement* list = parsed.document->RootElement()->FirstChildElement(name.c_str());
        if (!list) return "<none>";
        std::string items;
        for (TiXmlElement* e = list->FirstChildElement(); e; e = e->NextSiblingElement())
            items += std::string(items.empty() ? "" : ",") +
                     (e->Attribute("value") ? e->Attribute("value") : "<no value>");
        return items;
    }
    hostsim::cim::ObjectPtr Object(const std::u16string& path) {
        hostsim::cim::ObjectPtr object;
        // The result code is dropped on purpose of the callers: they read a null pointer as "no
        // such object", which is how the tests check that something was deleted.
        Wmi().GetObject(kLegacy, path, object);
        return object;
    }
    static std::string Text(const hostsim::cim::ObjectPtr& object, const char16_t* name) {
        // A missing object, a missing property and a null value all read as "<null>", so a failed
        // lookup ends in a failed comparison and not in a crash.
        const hostsim::cim::Value* v = object ? object->Find(name) : nullptr;
        if (!v || v->IsNull()) return "<null>";
        // Values that are not text go through ScalarText, which is why numeric settings are
        // compared with strings such as "0".
        return U8(hostsim::cim::IsTextType(v->Type()) ? v->AsText() : hostsim::cim::ScalarText(v->Get(), v->Type()));
    }
    // The methods the host ran since the last clear, by name.
    std::vector<std::string> Calls() {
        std::vector<std::string> names;
        for (const auto& call : Sim().Engine().MethodCalls()) names.push_back(U8(call.method));
        return names;
    }
    static std::u16string Global(const std::string& id) {
        return u"Msvm_VirtualSystemGlobalSettingData.InstanceID=\"Microsoft:" + U16(id) + u"\"";
    }
};

TEST_F(LegacyCommandsEndToEnd, Machines) {
    // The new id is compared literally, so this depends on how the simulated host numbers the
    // machines it defines. Looking the object up by that id then shows that the answer names a
    // machine that exists.
    const pairs_t created = Run("HviV1CreateVm", Arg("VmName", "Oscar"));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].first, "VmId");
    EXPECT_EQ(created[0].second, "7E57AB1E-0000-4000-B000-000000000001") << "the defined machine's Name";
    EXPECT_EQ(Text(Object(u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"" +
                          U16(created[0].second) + u"\""),
                   u"ElementName"),
              "Oscar");
    // Without VmName the error must not carry the command's own "Failed to create VM" sentence: a
    // missing argument is reported as such, not as a failed creation.
    const std::string unnamed = Exception("HviV1CreateVm", "");
    EXPECT_EQ(unnamed.find("Failed to create VM"), std::string::npos) << unnamed;

    Sim().Engine().ClearMethodCalls();
    // One ModifyVirtualSystem has to carry all three actions. They are read back from the
    // machine's global settings, since the command itself answers nothing.
    EXPECT_TRUE(Run("HviV1DisableVmAutoStartAndTurnOffOnHostShutDown", Arg("VmId", kLima)).empty());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"ModifyVirtualSystem"}));
    const auto global = Object(Global(kLima));
    EXPECT_EQ(Text(global, u"AutomaticRecoveryAction"), "0");
    EXPECT_EQ(Text(global, u"AutomaticShutdownAction"), "0");
    EXPECT_EQ(Text(global, u"AutomaticStartupAction"), "0");
    Sim().Engine().ClearMethodCalls();
    EXPECT_EQ(Exception("HviV1DisableVmAutoStartAndTurnOffOnHostShutDown", Arg("VmId", kNobody)),
              "Failed to disable VM (ID: " + std::string(kNobody) +
                  ") auto start and turn off on host shutdown actions. " + kEmpty);
    EXPECT_TRUE(Calls().empty());

    // Lima has no store path of its own, and that is an answer with an empty value, not an error.
    // Kilo shows the filled case.
    EXPECT_EQ(Run("HviV1GetVmStorePath", Arg("VmId", kLima)), (pairs_t{{"VmStorePath", ""}}));
    EXPECT_EQ(Run("HviV1GetVmStorePath", Arg("VmId", kKilo)), (pairs_t{{"VmStorePath", "D:\\Legacy\\Kilo"}}));
    EXPECT_EQ(Run("HviV1GetVmSnapshotsFolder", Arg("VmId", kLima)),
              (pairs_t{{"VmSnapshotsFolder", "D:\\Legacy\\Lima\\Snapshots"}}));
    EXPECT_EQ(Exception("HviV1GetVmStorePath", Arg("VmId", kNobody)),
              "Failed to get VM (ID: " + std::string(kNobody) + ") store path. " + kEmpty);

    // The state comes back as the text "true" or "false". Kilo is asked last, and its answer must
    // also be in the log.
    EXPECT_EQ(Run("HviV1IsVmBusy", Arg("VmId", kLima)), (pairs_t{{"IsVmBusy", "false"}}));
    EXPECT_EQ(Run("HviV1IsVmBusy", Arg("VmId", kKilo)), (pairs_t{{"IsVmBusy", "true"}}));
    EXPECT_NE(ProxyLog().find("  VM is in busy state: true"), std::string::npos);
}

TEST_F(LegacyCommandsEndToEnd, UnregisteringRemovesTheSwitchPortsAfterTheMachine) {
    // For a machine that does not exist, failing to collect the ports is only a warning; the error
    // that reaches the caller is the one about deleting the machine.
    const std::string unknown = Exception("HviV1UnregVm", Arg("VmId", kNobody));
    EXPECT_EQ(unknown, "Failed to delete VM (ID: " + std::string(kNobody) + "). " + kEmpty);
    // One warning: the ports that could not be collected.
    const std::string log = ProxyLog();
    // The count starts at this command's own log line, so that earlier warnings are not included.
    // The assertion is needed because substr would throw if the position were npos.
    const std::size_t from = log.find("Deleting VM (ID: " + std::string(kNobody) + ").");
    ASSERT_NE(from, std::string::npos);
    std::size_t warnings = 0;
    for (std::size_t at = log.find("WARN|", from); at != std::string::npos; at = log.find("WARN|", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << log.substr(from);
    EXPECT_NE(log.find("WARN|" + std::string(kEmpty), from), std::string::npos);

    EXPECT_TRUE(Run("HviV1UnregVm", Arg("VmId", kLima)).empty());
    // The failed attempt above ran no method, so the list holds this command's calls alone: the
    // machine first, then its two ports. The size being settled here also makes the indexes 1 and
    // 2 below valid.
    ASSERT_EQ(Calls(), (std::vector<std::string>{"DestroyVirtualSystem", "DeleteSwitchPort", "DeleteSwitchPort"}))
        << ProxyLog();
    const auto calls = Sim().Engine().MethodCalls();
    EXPECT_EQ(U8(calls[1].InText(u"SwitchPort")), Port(1));
    EXPECT_EQ(U8(calls[2].InText(u"SwitchPort")), Port(2));
    EXPECT_EQ(Object(U16(Port(1))), nullptr);
    EXPECT_EQ(Object(U16(Port(2))), nullptr);
    EXPECT_EQ(Object(Global(kLima)), nullptr) << "the machine's settings went with it";
    EXPECT_NE(ProxyLog().find("Removing switch port (reference: '" + Port(2) + "')."), std::string::npos);
}

TEST_F(LegacyCommandsEndToEnd, APortThatStaysIsAWarningAndAFailedDestructionTouchesNoPort) {
    // Each of the two rules in this test is expected to hit one call only: the second attempt does
    // destroy the machine, and of the two ports only the first one stays.
    hostsim::FaultRule destroy;
    destroy.operation = hostsim::Operation::ExecMethod;
    destroy.method = u"DestroyVirtualSystem";
    destroy.returnValue = 32768;
    ASSERT_EQ(Wmi().AddFault(destroy), hostsim::wbem::kOk);
    const std::string failed = Exception("HviV1UnregVm", Arg("VmId", kLima));
    EXPECT_EQ(failed.rfind("Failed to delete VM (ID: " + std::string(kLima) + "). ", 0), 0u) << failed;
    // No DeleteSwitchPort may follow a failed destruction, because a machine that stays must keep
    // its ports.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"DestroyVirtualSystem"}));
    EXPECT_NE(Object(U16(Port(1))), nullptr);

    hostsim::FaultRule port;
    port.operation = hostsim::Operation::ExecMethod;
    port.method = u"DeleteSwitchPort";
    port.returnValue = 32768;
    ASSERT_EQ(Wmi().AddFault(port), hostsim::wbem::kOk);
    Sim().Engine().ClearMethodCalls();
    // A port that cannot be removed does not fail the command, and it does not stop the loop
    // either: the second port is still tried, and it goes. The failure is visible in the log
    // alone.
    EXPECT_TRUE(Run("HviV1UnregVm", Arg("VmId", kLima)).empty());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"DestroyVirtualSystem", "DeleteSwitchPort", "DeleteSwitchPort"}));
    EXPECT_NE(Object(U16(Port(1))), nullptr);
    EXPECT_EQ(Object(U16(Port(2))), nullptr);
    const std::string log = ProxyLog();
    EXPECT_NE(log.find("Switch port " + Port(1) + " was not removed"), std::string::npos);
    EXPECT_NE(log.find("Failed to remove switch port (reference: '" + Port(1) + "'). "), std::string::npos);
}

TEST_F(LegacyCommandsEndToEnd, SnapshotsAreListedCreatedRenamedAndDeleted) {
    const pairs_t listed = Run("HviV1EnumVmSnapshots", Arg("VmId", kLima));
    // Three snapshots with six fields each, and the count at the end: 3 * 6 + 1 = 19.
    ASSERT_EQ(listed.size(), 19u);
    const char* stems[] = {"SnapshotWmiPath-",    "SnapshotConfigurationId-", "SnapshotElementName-",
                           "SnapshotParentPath-", "SnapshotDateTime-",        "VmId-"};
    // Field i belongs to snapshot i / 6 and has the stem i % 6, so entry 7 is
    // "SnapshotConfigurationId-1". The fixed indexes below follow the same rule: 9 is 6 * 1 + 3,
    // the parent path of the second snapshot.
    for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(listed[i].first, stems[i % 6] + std::to_string(i / 6)) << i;
    // After the first ':', a later one kept, none: the whole id; the duplicate and Kilo's are left out.
    EXPECT_EQ(listed[1].second, "6C000001-0000-4000-8000-000000000001");
    EXPECT_EQ(listed[7].second, "6C000002-0000-4000-8000-000000000002:rev:2");
    EXPECT_EQ(listed[13].second, "6C000003-0000-4000-8000-000000000003");
    EXPECT_EQ(listed[2].second, "Lima - First");
    EXPECT_EQ(listed[9].second, listed[0].second) << "the second's parent is the first";
    EXPECT_EQ(listed[10].second, "20150602100000.000000-000");
    // The snapshot is found under the upper-case id although it stores the lower-case one, so the
    // match has to ignore case. The answer gives the text as it is stored.
    EXPECT_EQ(listed[11].second, "1e6a0b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b") << "its SystemName in another case";
    EXPECT_EQ(listed[18], (std::pair<std::string, std::string>{"SnapshotsCount", "3"}));
    EXPECT_EQ(listed[0].second.rfind("\\\\HV-HOST01\\root\\virtualization:Msvm_VirtualSystemSettingData", 0), 0u)
        << listed[0].second;
    EXPECT_EQ(Exception("HviV1EnumVmSnapshots", Arg("VmId", kNobody)),
              "Faild to collect VM (ID: " + std::string(kNobody) + ") snapshots. " + kEmpty);

    // The id of a new snapshot keeps its "Microsoft:" prefix here, whereas the listing gives the
    // part after the first ':'.
    EXPECT_EQ(Run("HviV1CreateVmSnapshot", Arg("VmId", kLima)),
              (pairs_t{{"SnapshotId", "Microsoft:7E57AB1E-0000-4000-C000-000000000001"}}));
    EXPECT_EQ(Run("HviV1EnumVmSnapshots", Arg("VmId", kLima)).back(),
              (std::pair<std::string, std::string>{"SnapshotsCount", "4"}));

    const std::string first = listed[0].second;
    Sim().Engine().ClearMethodCalls();
    // The path is valid and only the machine is unknown. The rename must still be refused before
    // anything is modified, so the snapshot's path alone is not enough.
    EXPECT_EQ(Exception("HviV1RenameSnapshot",
                        Arg("SnapshotPath", first) + Arg("SnapshotName", "Before upgrade") + Arg("VmId", kNobody)),
              "Failed to rename VM (ID: " + std::string(kNobody) + ") snapshot (path: '" + first +
                  "', name: 'Before upgrade'). " + kEmpty);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(Run("HviV1RenameSnapshot",
                    Arg("SnapshotPath", first) + Arg("SnapshotName", "Before upgrade") + Arg("VmId", kLima))
                    .empty());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"ModifyVirtualSystem"}));
    EXPECT_EQ(Text(Object(U16(first)), u"ElementName"), "Before upgrade");

    // One snapshot or its tree, each named in "SnapshotSettingData".
    const struct {
        const char* deleteTree;
        std::string path;
        const char* method;
        std::vector<std::string> gone;
    } kDeletes[] = {
        {"false", listed[12].second, "RemoveVirtualSystemSnapshot", {listed[12].second}},
        {"true", first, "RemoveVirtualSystemSnapshotTree", {first, listed[6].second}},
    };
    // The rows depend on their order. The first deletes the third snapshot alone (entry 12 is 6 *
    // 2, its path), the second deletes the first snapshot together with its child, whose path is
    // entry 6.
    for (const auto& row : kDeletes) {
        Sim().Engine().ClearMethodCalls();
        EXPECT_TRUE(
            Run("HviV1DeleteSnapshot", Arg("SnapshotPath", row.path) + Arg("DeleteTree", row.deleteTree)).empty());
        const auto calls = Sim().Engine().MethodCalls();
        // The call is read by index below, so any other number of calls has to end the test here.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(U8(calls[0].method), row.method);
        EXPECT_EQ(U8(calls[0].InText(u"SnapshotSettingData")), row.path);
        for (const auto& path : row.gone) EXPECT_EQ(Object(U16(path)), nullptr) << path;
    }
    // The duplicate of the first shows now, beside the new one.
    EXPECT_EQ(Run("HviV1EnumVmSnapshots", Arg("VmId", kLima)).back(),
              (std::pair<std::string, std::string>{"SnapshotsCount", "2"}));
    EXPECT_NE(ProxyLog().find("Deleting VM snapshot tree (path: '" + first + "')."), std::string::npos);
    Sim().Engine().ClearMethodCalls();
    // DeleteTree has no default. Leaving it out is an error about the argument, without the
    // command's "Failed to delete" sentence, and no method is called.
    const std::string noTree = Exception("HviV1DeleteSnapshot", Arg("SnapshotPath", first));
    EXPECT_EQ(noTree.find("Failed to delete"), std::string::npos) << noTree;
    EXPECT_TRUE(Calls().empty());
}

TEST_F(LegacyCommandsEndToEnd, TheDisksOfASnapshot) {
    const pairs_t listed = Run("HviV1EnumVmSnapshots", Arg("VmId", kLima));
    ASSERT_EQ(listed.size(), 19u);
    const std::string first = listed[0].second;
    const std::string second = listed[6].second;

    // Every image, floppy and DVD ones too, every entry of one in its order.
    const std::string disks = Command("HviV1EnumSnapshotDisks", Arg("SnapshotPath", second));
    // Items needs the whole reply to find the list in it, so these calls use Command, where Run
    // would give name and value pairs.
    EXPECT_EQ(Items(disks, "Disks"),
              "D:\\Legacy\\Lima\\ide.vhd,D:\\Legacy\\Lima\\ide-extra.vhd,D:\\Legacy\\boot.vfd,D:\\ISO\\setup.iso");
    EXPECT_NE(ProxyLog().find("Collecting VM snapshot (path: " + second + ") disks."), std::string::npos);
    EXPECT_EQ(Items(Command("HviV1EnumSnapshotDisks", Arg("SnapshotPath", first)), "Disks"),
              "D:\\Legacy\\Lima\\disk0.vhd,D:\\Legacy\\Lima\\disk1.vhd,D:\\Legacy\\Lima\\disk2.vhd");

    // Three disks on one SCSI controller: channels 0, 1 and 2; the image without a file takes no index.
    pairs_t expected;
    // For n = 1 this adds disk1.vhd with bus type 2, channel 1, port 1 and the controller's id.
    // The pairs are compared as a vector, so their order counts as well as their values.
    for (int n = 0; n < 3; ++n) {
        const std::string i = std::to_string(n);
        expected.insert(expected.end(), {{"DiskPath-" + i, "D:\\Legacy\\Lima\\disk" + i + ".vhd"},
                                         {"BusType-" + i, "2"},
                                         {"Channel-" + i, i},
                                         {"Port-" + i, i},
                                         {"ChannelInstanceId-" + i, kScsiId}});
    }
    expected.emplace_back("DiskInfoCount", "3");
    EXPECT_EQ(Run("HviV1EnumVmSnapshotDisksEx", Arg("SnapshotPath", first)), expected);

    // A drive without an address.
    EXPECT_EQ(Exception("HviV1EnumVmSnapshotDisksEx", Arg("SnapshotPath", second)),
              "Failed to collect VM snapshot (path: " + second +
                  ") disks. Cannot convert string value to signed integer. Given string: [].");
}

}  // namespace
