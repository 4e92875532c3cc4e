// The host-only key-value item commands in this process against a private
// HostSim: changes through the management service, and the items read back
// per machine, per checkpoint, for all settings and for chosen checkpoints.
#include <fstream>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/impl/hv_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "tests/support/test_support.h"

namespace {

using impl_test::Catch;
using impl_test::pairs_t;
using M = wmiproxy::methods::CHvWmiMethods;

constexpr char kAlphaId[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char kGammaId[] = "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F";
constexpr char kCheckpointId[] = "0F1E2D3C-4B5A-4697-8877-665544332211";

class HostKvpsTest : public impl_test::CommandTest {
protected:
    pairs_t Items(const std::string& vm, const std::string& snapshot = "") {
        return Run(&M::HviGetVmHostKvps, {{"VmId", vm}, {"SnapshotConfigurationId", snapshot}});
    }
    // The output of an outside tool on a file of the text, without its last line break.
    std::string Tool(const std::string& command, const std::string& text) {
        const std::string file = RootPath() + "/item.xml";
        std::ofstream(file) << text;
        std::string output = korvo::test::RunTool(command + " '" + file + "'");
        if (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }
};

TEST_F(HostKvpsTest, ItemsAreChangedAndReadBack) {
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Items(kAlphaId), (pairs_t{{"Key-0", "BackupPolicy"}, {"Value-0", "nightly"}, {"KvpCount", "1"}}));
    EXPECT_TRUE(Run(&M::HviAddKvpHostItem, {{"VmId", kAlphaId}, {"Key", "Tag"}, {"Value", "<a> & \"b\""}}).empty());
    EXPECT_TRUE(
        Run(&M::HviModifyKvpHostItem, {{"VmId", kAlphaId}, {"Key", "BackupPolicy"}, {"Value", "hourly"}}).empty());
    EXPECT_EQ(Items(kAlphaId), (pairs_t{{"Key-0", "BackupPolicy"},
                                        {"Value-0", "hourly"},
                                        {"Key-1", "Tag"},
                                        {"Value-1", "<a> & \"b\""},
                                        {"KvpCount", "2"}}));
    EXPECT_TRUE(Run(&M::HviDeleteKvpHostItem, {{"VmId", kAlphaId}, {"Key", "BackupPolicy"}}).empty());
    EXPECT_EQ(Items(kAlphaId), (pairs_t{{"Key-0", "Tag"}, {"Value-0", "<a> & \"b\""}, {"KvpCount", "1"}}));
    for (const char* line :
         {"Adding key-value pair (key: 'Tag') to VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D).",
          "Modifying VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) key-value pair (key: 'BackupPolicy').",
          "Deleting VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) key-value pair (key: 'BackupPolicy').",
          "Collecting all VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) key-value pairs."})
        EXPECT_NE(capture.text().find(line), std::string::npos) << line;

    // A change of the machine leaves its checkpoint as it was.
    EXPECT_TRUE(Run(&M::HviAddKvpHostItem, {{"VmId", kGammaId}, {"Key", "New"}, {"Value", "1"}}).empty());
    EXPECT_EQ(Items(kGammaId, kCheckpointId),
              (pairs_t{{"Key-0", "BackupPolicy"}, {"Value-0", "before upgrade"}, {"KvpCount", "1"}}));
    EXPECT_EQ(Items(kGammaId, "0f1e2d3c-4b5a-4697-8877-665544332211").size(), 3u);
    EXPECT_EQ(Items(kGammaId).back(), (std::pair<std::string, std::string>{"KvpCount", "3"}));

    // Settings without exchange settings.
    Load(impl_test::ReadFile(hostsim::SampleHostFixtureDir() + "/../variants/vm-delta.xml"));
    EXPECT_EQ(Items("D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80"), (pairs_t{{"KvpCount", "0"}}));
}

TEST_F(HostKvpsTest, FailuresOfTheChangesAndReads) {
    logging::scoped_log_capture_t capture;
    // No such machine: no method is called.
    EXPECT_EQ(Fail(&M::HviAddKvpHostItem, {{"VmId", "gone"}, {"Key", "k"}, {"Value", "v"}}).message,
              "Failed to add key-value pair (key: 'k') to VM (ID: gone). [WMI] Empty result.");
    EXPECT_EQ(Fail(&M::HviModifyKvpHostItem, {{"VmId", "x' OR Name <> 'y"}, {"Key", "k"}, {"Value", "v"}}).message,
              "Failed to modify VM (ID: x' OR Name <> 'y) key-value pair (key: 'k'). [WMI] Empty result.");
    EXPECT_EQ(Fail(&M::HviDeleteKvpHostItem, {{"VmId", "gone"}, {"Key", "k"}}).message,
              "Failed to delete VM (ID: gone) key-value pair (key: 'k'). [WMI] Empty result.");
    EXPECT_EQ(capture.text().find("Executing Wmi method"), std::string::npos) << capture.text();

    // The add command reads its value behind its text; the others before it.
    EXPECT_TRUE(Fail(&M::HviAddKvpHostItem, {{"VmId", kAlphaId}, {"Key", "k"}})
                    .message.starts_with("Failed to add key-value pair (key: 'k') to VM (ID: "
                                         "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D). Value of the argument 'Value' is not "
                                         "defined."));
    EXPECT_TRUE(Fail(&M::HviModifyKvpHostItem, {{"VmId", kAlphaId}, {"Key", "k"}})
                    .message.starts_with("Value of the argument 'Value' is not defined."));
    EXPECT_TRUE(Fail(&M::HviGetVmHostKvps, {{"VmId", kAlphaId}})
                    .message.starts_with("Value of the argument 'SnapshotConfigurationId' is not defined."));

    // What the service refuses, and jobs that fail.
    hostsim::FaultRule refused;
    refused.operation = hostsim::Operation::ExecMethod;
    refused.method = u"RemoveKvpItems";
    refused.returnValue = 32773;
    ASSERT_EQ(Wmi().AddFault(refused), hostsim::wbem::kOk);
    EXPECT_EQ(Fail(&M::HviDeleteKvpHostItem, {{"VmId", kAlphaId}, {"Key", "BackupPolicy"}}).message,
              "Failed to delete VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) key-value pair (key: 'BackupPolicy'). "
              "Failed to call wmi method 'RemoveKvpItems'. Wmi error: '32773'");
    EXPECT_EQ(
        Fail(&M::HviAddKvpHostItem, {{"VmId", kAlphaId}, {"Key", "BackupPolicy"}, {"Value", "v"}}).message,
        "Failed to add key-value pair (key: 'BackupPolicy') to VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D). Job "
        "failed ('The key-value pair exists already.'). Error code: '32768'.");

    EXPECT_EQ(Fail(&M::HviGetVmHostKvps, {{"VmId", kGammaId}, {"SnapshotConfigurationId", kAlphaId}}).message,
              "Failed to collect all VM (ID: C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F) key-value pairs. Failed to get "
              "snapshot settings with id '6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D': VM "
              "'C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F' doesn't have snapshot configurations.");
    Set(u"Msvm_KvpExchangeComponentSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\\\"
        u"2A34B1C2-FD73-4043-8A5B-DD2159BC743F\"",
        u"HostOnlyItems",
        hostsim::cim::Value::Array(hostsim::cim::CimType::String,
                                   {std::u16string(u"<INSTANCE><PROPERTY NAME=\"Name\"/>")}));
    EXPECT_TRUE(Fail(&M::HviGetVmHostKvps, {{"VmId", kAlphaId}, {"SnapshotConfigurationId", ""}})
                    .message.starts_with("Failed to collect all VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) "
                                         "key-value pairs. <unspecified file>(1): "));
    EXPECT_TRUE(Fail(&M::HviGetAllVmHostKvps)
                    .message.starts_with("Failed to collect key-value pairs for all VMs. <unspecified"));
}

TEST_F(HostKvpsTest, TheItemTextSentToTheService) {
    const std::u16string text = M::GetKvpItemData(Invoker(), u"Key <1>", u"a & b");
    const std::string utf8 = util::WideToUtf8(text);
    EXPECT_EQ(Tool("xmllint --noout", utf8), "");
    for (const auto& [property, value] :
         std::vector<std::pair<std::string, std::string>>{{"Data", "a & b"}, {"Name", "Key <1>"}, {"Source", "4"}})
        EXPECT_EQ(Tool("xmllint --xpath 'string(/INSTANCE/PROPERTY[@NAME=\"" + property + "\"]/VALUE)'", utf8), value)
            << utf8;
    EXPECT_EQ(Tool("xmllint --xpath 'string(/INSTANCE/@CLASSNAME)'", utf8), "Msvm_KvpExchangeDataItem");
    // The items the service keeps read back as they were sent.
    std::u16string key, value;
    M::ParseKvpString(text, &key, &value);
    EXPECT_EQ(key, u"Key <1>");
    EXPECT_EQ(value, u"a & b");
}

TEST_F(HostKvpsTest, AllSettingsAndChosenCheckpointsAreNumberedWithoutGaps) {
    // Beta's settings hold no items and are not counted.
    const pairs_t all = {{"Vm-0_Kvp-0_Key", "BackupPolicy"},
                         {"Vm-0_Kvp-0_Value", "nightly"},
                         {"Vm-0_KvpCount", "1"},
                         {"Vm-0_VmId", kAlphaId},
                         {"Vm-1_Kvp-0_Key", "BackupPolicy"},
                         {"Vm-1_Kvp-0_Value", "weekly"},
                         {"Vm-1_Kvp-1_Key", "Owner"},
                         {"Vm-1_Kvp-1_Value", "Lab team"},
                         {"Vm-1_KvpCount", "2"},
                         {"Vm-1_VmId", kGammaId},
                         {"Vm-2_Kvp-0_Key", "BackupPolicy"},
                         {"Vm-2_Kvp-0_Value", "before upgrade"},
                         {"Vm-2_KvpCount", "1"},
                         {"Vm-2_VmId", kCheckpointId},
                         {"VmCount", "3"}};
    EXPECT_EQ(Run(&M::HviGetAllVmHostKvps), all);

    auto snapshots = [&](const std::vector<std::u16string>& ids) {
        wrap::CInvokeInputArgs in;
        in.SetWStringList("SnapshotIDs", ids);
        wrap::CInvokeOutputArgsBuilder out;
        M::HviGetForSnapshots(in, out, context_);
        return util::WideToUtf8(out.GetWString("VmCount"));
    };
    EXPECT_EQ(snapshots({u"{0f1e2d3c-4b5a-4697-8877-665544332211}", u"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"}), "1");
    EXPECT_EQ(snapshots({}), "0");
    const std::string notGuid = Catch([&] { snapshots({u"0F1E2D3C", u"x"}); }).message;
    EXPECT_NE(notGuid.find("Failed to convert string [0F1E2D3C] to UUID."), std::string::npos) << notGuid;
    EXPECT_EQ(notGuid.find("Failed to collect"), std::string::npos) << notGuid;
    EXPECT_EQ(Fail(&M::HviGetForSnapshots).message.rfind("Value of the argument 'SnapshotIDs' is not defined.", 0), 0u);

    // One settings object whose id is no GUID fails the whole command.
    Load(R"(<INSTANCE CLASSNAME="Msvm_KvpExchangeComponentSettingData">
<PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:not-a-guid\Kvp</VALUE></PROPERTY></INSTANCE>)");
    const std::string whole = Catch([&] { snapshots({u"0F1E2D3C-4B5A-4697-8877-665544332211"}); }).message;
    EXPECT_TRUE(whole.starts_with("Failed to collect key-value pairs for all snapshots. ")) << whole;
    EXPECT_NE(whole.find("Failed to convert string [not-a-guid] to UUID."), std::string::npos) << whole;
    EXPECT_EQ(Run(&M::HviGetAllVmHostKvps), all);

    // The ids of settings objects.
    const std::pair<const char16_t*, const char16_t*> ids[] = {
        {u"Microsoft:1A2B\\C3", u"1A2B"},
        {u"1A2B", u"1A2B"},
        {u"Microsoft:1A2B", u"1A2B"},
        {u"a\\b:c", u"c"},
        {u":\\", u""},
        {u"", u""},
    };
    for (const auto& [instanceId, id] : ids)
        EXPECT_EQ(wmiproxy::methods::KvpSettingsObjectId(instanceId), id) << util::WideToUtf8(instanceId);
}

}  // namespace
