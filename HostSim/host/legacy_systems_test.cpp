// Machines and snapshots of the legacy namespace: the legacy management
// service's jobs and the switch service's port removal.
#include <filesystem>
#include <fstream>
#include <string>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/text.h"
#include "HostSim/host/sample_host_test.h"

namespace hostsim {
namespace {

using cim::CimType;

// These tests run against a host filled from the sample fixture plus a variant file with legacy
// machines, and check what the legacy namespace's management methods leave behind. The tests of
// the management service send its calls through Job, which folds the method's result and its job's
// state into one string. They then read the effects back with Get or with association queries, so
// each check goes to the host's objects rather than to the method's answer alone. The switch test
// uses Call directly, since its service is another one and its method starts no job. SetUp must
// have loaded the variant and filled service_ before Job can work.
constexpr char16_t kLegacy[] = u"root\\virtualization";
// The GUID in Name turns up again as the SystemName of this machine's snapshots and as the first
// part of the InstanceIDs of resources added to it, so those checks repeat it.
constexpr char16_t kLima[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"1E6A0B2C-3D4E-"
    u"4F50-8A6B-7C8D9E0F1A2B\"";
// Resource queries below match on the prefix Microsoft:6C000001, the start of this InstanceID, to
// find what belongs to the snapshot.
constexpr char16_t kFirst[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6C000001-0000-4000-8000-000000000001\"";
constexpr char16_t kSecond[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6C000002-0000-4000-8000-000000000002:rev:2\"";
// The path needs all four keys, the switch's class and name as well as the port's own.
constexpr char16_t kPort[] =
    u"Msvm_SwitchPort.CreationClassName=\"Msvm_SwitchPort\",Name=\"10000000-AAAA-4BBB-8CCC-DDDDEEEEFFFF\","
    u"SystemCreationClassName=\"Msvm_VirtualSwitch\",SystemName=\"5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B\"";

class LegacySystemsTest : public SampleHostTest {
protected:
    // The base SetUp goes first because the variant is loaded into the host_ it provides. A failed
    // ASSERT here ends SetUp, and the test body is then skipped.
    void SetUp() override {
        SampleHostTest::SetUp();
        std::string error;
        ASSERT_TRUE(host_->LoadFixtureFile(SampleHostFixtureDir() + "/../variants/legacy-vms.xml", error)) << error;
        // With at(0) an empty result throws and fails the test, where an index would read past the
        // end.
        service_ = Query(kLegacy, u"SELECT * FROM Msvm_VirtualSystemManagementService").at(0)->Path();
    }
    // A method of the legacy management service; its job's state, or its
    // return value in angle brackets when it started none.
    std::u16string Job(const char16_t* method, std::vector<std::pair<const char16_t*, Value>> args, ObjectPtr& out) {
        // The ASSERT macros work only in functions that return void, so this helper uses EXPECT
        // and guards against a null out itself.
        EXPECT_EQ(Call(service_.c_str(), method, std::move(args), out, kLegacy), wbem::kOk);
        if (!out) return u"<no call>";
        // The brackets keep the two kinds of number apart: "7" is a job's state, while "<7>" would
        // be a return value from a method that started no job.
        if (ReturnValue(out) != method_result::kJobStarted) {
            const std::string code = std::to_string(ReturnValue(out));
            return u"<" + std::u16string(code.begin(), code.end()) + u">";
        }
        ObjectPtr job;
        // The Job out parameter holds a path. The job is read once, without waiting, so a result
        // of "7" also means that it had finished when the call returned.
        EXPECT_EQ(host_->GetObject(kLegacy, Text(out, u"Job"), job), wbem::kOk);
        return job ? Text(job, u"JobState") : u"<no job>";
    }
    // The status is dropped on purpose: callers test the pointer, which starts out null, to see
    // whether an object is there.
    ObjectPtr Get(std::u16string_view path) {
        ObjectPtr object;
        host_->GetObject(kLegacy, path, object);
        return object;
    }
    // References travel as text with their own CIM type, which sets them apart from the plain
    // strings that carry embedded instances.
    static Value Ref(std::u16string_view path) { return Value::Text(std::u16string(path), CimType::Reference); }

    std::u16string service_;
};

// Two machines are defined, one with default folders and one with its own, then the first is
// modified, and last a machine of the fixture is destroyed.
TEST_F(LegacySystemsTest, DefineModifyAndDestroyAMachine) {
    ObjectPtr out;
    const std::u16string settings =
        u"<INSTANCE CLASSNAME=\"Msvm_VirtualSystemGlobalSettingData\"><PROPERTY NAME=\"ElementName\" "
        u"TYPE=\"string\"><VALUE>Oscar</VALUE></PROPERTY></INSTANCE>";
    ASSERT_EQ(Job(u"DefineVirtualSystem", {{u"SystemsettingData", Value::Text(settings)}}, out), u"7");
    // The path is copied out now because later calls reuse out, and the modify step still needs
    // this machine.
    const std::u16string vm = Text(out, u"DefinedSystem");
    EXPECT_EQ(Text(Get(vm), u"ElementName"), u"Oscar");
    const auto global = Query(kLegacy, u"ASSOCIATORS OF {" + vm +
                                           u"} WHERE ResultClass = "
                                           u"Msvm_VirtualSystemGlobalSettingData");
    ASSERT_EQ(global.size(), 1u);
    EXPECT_EQ(Text(global[0], u"ElementName"), u"Oscar");
    // The host's default folder, and its two IDE controllers.
    EXPECT_EQ(Text(global[0], u"ExternalDataRoot"), u"D:\\Legacy");
    EXPECT_EQ(Text(global[0], u"SnapshotDataRoot"), u"D:\\Legacy");
    // The resources hang on the settings and not on the machine, so the test goes from the machine
    // to its single settings object and from there to the controllers.
    const auto current = Query(kLegacy,
                               u"ASSOCIATORS OF {" + vm + u"} WHERE ResultClass = Msvm_VirtualSystemSettingData");
    ASSERT_EQ(current.size(), 1u);
    std::vector<std::u16string> controllers;
    // Each resource becomes one string of type, subtype and address, such as "5 Microsoft Emulated
    // IDE Controller 0". Comparing the whole list also fails on an extra resource or another
    // order.
    for (const auto& resource : Query(kLegacy, u"ASSOCIATORS OF {" + current[0]->Path() +
                                                   u"} WHERE ResultClass = "
                                                   u"CIM_ResourceAllocationSettingData"))
        controllers.push_back(Text(resource, u"ResourceType") + u" " + Text(resource, u"ResourceSubType") + u" " +
                              Text(resource, u"Address"));
    EXPECT_EQ(controllers, (std::vector<std::u16string>{u"5 Microsoft Emulated IDE Controller 0",
                                                        u"5 Microsoft Emulated IDE Controller 1"}));
    // Folders the caller names are kept; a second machine gets controllers of its own.
    const std::u16string placed =
        u"<INSTANCE CLASSNAME=\"Msvm_VirtualSystemGlobalSettingData\"><PROPERTY NAME=\"ExternalDataRoot\" "
        u"TYPE=\"string\"><VALUE>E:\\Papa</VALUE></PROPERTY><PROPERTY NAME=\"SnapshotDataRoot\" "
        u"TYPE=\"string\"><VALUE>E:\\Papa\\Snapshots</VALUE></PROPERTY></INSTANCE>";
    ASSERT_EQ(Job(u"DefineVirtualSystem", {{u"SystemsettingData", Value::Text(placed)}}, out), u"7");
    const auto papa = Query(kLegacy, u"ASSOCIATORS OF {" + Text(out, u"DefinedSystem") +
                                         u"} WHERE ResultClass = Msvm_VirtualSystemGlobalSettingData");
    ASSERT_EQ(papa.size(), 1u);
    EXPECT_EQ(Text(papa[0], u"ExternalDataRoot"), u"E:\\Papa");
    EXPECT_EQ(Text(papa[0], u"SnapshotDataRoot"), u"E:\\Papa\\Snapshots");
    // Two machines with two controllers each make four. Had the second machine taken over the
    // first one's ids, the count would stay lower.
    EXPECT_EQ(Query(kLegacy,
                    u"SELECT * FROM Msvm_ResourceAllocationSettingData WHERE ResourceSubType = "
                    u"\"Microsoft Emulated IDE Controller\" AND InstanceID LIKE \"Microsoft:7E57AB1E%\"")
                  .size(),
              4u);

    // Only what the text names changes.
    const std::u16string change =
        u"<INSTANCE CLASSNAME=\"Msvm_VirtualSystemGlobalSettingData\"><PROPERTY "
        u"NAME=\"InstanceID\" TYPE=\"string\"><VALUE>" +
        Text(global[0], u"InstanceID") +
        u"</VALUE></PROPERTY><PROPERTY NAME=\"ExternalDataRoot\" "
        u"TYPE=\"string\"><VALUE>E:\\Oscar</VALUE></PROPERTY></INSTANCE>";
    ASSERT_EQ(
        Job(u"ModifyVirtualSystem", {{u"ComputerSystem", Ref(vm)}, {u"SystemsettingData", Value::Text(change)}}, out),
        u"7");
    // Fetched again by path, so that the checks see the host's state after the change.
    const ObjectPtr changed = Get(global[0]->Path());
    EXPECT_EQ(Text(changed, u"ExternalDataRoot"), u"E:\\Oscar");
    EXPECT_EQ(Text(changed, u"ElementName"), u"Oscar");

    // Lima goes with its settings and snapshots; its switch ports stay.
    ASSERT_EQ(Job(u"DestroyVirtualSystem", {{u"ComputerSystem", Ref(kLima)}}, out), u"7");
    EXPECT_EQ(Get(kLima), nullptr);
    EXPECT_EQ(Get(kFirst), nullptr);
    EXPECT_TRUE(Query(kLegacy,
                      u"SELECT * FROM Msvm_ResourceAllocationSettingData WHERE InstanceID LIKE "
                      u"\"Microsoft:6C000001%\"")
                    .empty());
    EXPECT_NE(Get(kPort), nullptr);
    // The machine is gone, so the method refuses with a return value and starts no job, hence the
    // brackets.
    EXPECT_EQ(Job(u"DestroyVirtualSystem", {{u"ComputerSystem", Ref(kLima)}}, out), u"<32773>");
}

TEST_F(LegacySystemsTest, SnapshotsAreMadeByJobAndRemovedAloneOrWithTheirTree) {
    ObjectPtr out;
    ASSERT_EQ(Job(u"CreateVirtualSystemSnapshot", {{u"SourceSystem", Ref(kLima)}}, out), u"7");
    // The new snapshot's path is taken from the job, which is associated with the settings it
    // made.
    const auto made = Query(
        kLegacy, u"ASSOCIATORS OF {" + Text(out, u"Job") + u"} WHERE ResultClass = Msvm_VirtualSystemSettingData");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(Text(made[0], u"SettingType"), u"5");
    EXPECT_EQ(Text(made[0], u"SystemName"), u"1E6A0B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B");
    EXPECT_EQ(Query(kLegacy, std::u16string(u"ASSOCIATORS OF {") + kLima +
                                 u"} WHERE ResultClass = Msvm_VirtualSystemSettingData")
                  .size(),
              7u);  // the current settings, five of the fixture and the new one

    ASSERT_EQ(Job(u"RemoveVirtualSystemSnapshot", {{u"SnapshotSettingData", Ref(made[0]->Path())}}, out), u"7");
    EXPECT_EQ(Get(made[0]->Path()), nullptr);
    // The first's tree takes the second, its child, with their resources.
    ASSERT_EQ(Job(u"RemoveVirtualSystemSnapshotTree", {{u"SnapshotSettingData", Ref(kFirst)}}, out), u"7");
    EXPECT_EQ(Get(kFirst), nullptr);
    EXPECT_EQ(Get(kSecond), nullptr);
    // The pattern stops before the ":rev:2" that ends kSecond, so it catches resources whatever
    // follows the GUID.
    EXPECT_TRUE(Query(kLegacy,
                      u"SELECT * FROM Msvm_ResourceAllocationSettingData WHERE InstanceID LIKE "
                      u"\"Microsoft:6C000002%\"")
                    .empty());
    // The tree removal already took this snapshot, so a path that no longer resolves is refused
    // before any job starts.
    EXPECT_EQ(Job(u"RemoveVirtualSystemSnapshot", {{u"SnapshotSettingData", Ref(kFirst)}}, out), u"<32773>");
}

TEST_F(LegacySystemsTest, AddedResourcesGetIdsOfTheirOwnWhenTheGivenOneIsTaken) {
    // A drive made from the default setting carries the default's InstanceID.
    constexpr char16_t kDefault[] =
        u"Msvm_ResourceAllocationSettingData.InstanceID=\"Microsoft:Definition\\\\1A000016-0000-4000-8000-"
        u"000000000016\\\\Default\"";
    // The path has two levels of escaping: four backslashes in the literal are two in the path,
    // which stand for one in the InstanceID.
    ObjectPtr drive = Get(kDefault);
    ASSERT_TRUE(drive);
    // The text is made once and sent twice, so both calls name the same InstanceID, which is in
    // use already.
    const Value text = Value::Array(CimType::String, {cim::Scalar(cim::ToCimXml(*drive))});
    std::vector<std::u16string> made;
    for (int i = 0; i < 2; ++i) {
        ObjectPtr out;
        ASSERT_EQ(
            Job(u"AddVirtualSystemResources", {{u"TargetSystem", Ref(kLima)}, {u"ResourcesettingData", text}}, out),
            u"7");
        const Value* created = out->Find(u"NewResources");
        // Everything the next line relies on is checked first: the parameter exists, is an array
        // and holds exactly one element.
        ASSERT_TRUE(created && created->IsArray() && created->Elements().size() == 1u);
        ObjectPtr added = Get(std::get<std::u16string>(created->Elements()[0]));
        ASSERT_TRUE(added);
        made.push_back(Text(added, u"InstanceID"));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It includes the backslash after the machine's GUID.
        EXPECT_EQ(made.back().rfind(u"Microsoft:1E6A0B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B\\", 0), 0u);
        EXPECT_EQ(Text(added, u"ResourceSubType"), u"Microsoft Synthetic DVD Drive");
    }
    EXPECT_NE(made[0], made[1]);
    EXPECT_TRUE(Get(kDefault)) << "the default stays as it was";
}

// An image joins a machine only when its file is on the host's drive.
TEST_F(LegacySystemsTest, AnImageWhoseFileIsNotThereIsRefused) {
    // An output stream creates a file but not its folder, so the folder has to exist before the
    // two files are written.
    std::filesystem::create_directories(std::filesystem::path(FileOf(u"D:\\Legacy\\here.vhd")).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the host looks for it.
    std::ofstream(FileOf(u"D:\\Legacy\\here.vhd")) << "fixed 1048576\n";
    std::ofstream(FileOf(u"D:\\Legacy\\here.iso")) << "iso";
    struct Case {
        const char16_t* subType;
        const char16_t* path;
        const char16_t* outcome;
    };
    // The disk and CD kinds each run with a present and an absent file, so only the file can
    // explain the different outcome. The floppy has just the refused case.
    for (const Case& k : {
             Case{u"Microsoft Virtual Hard Disk", u"D:\\Legacy\\here.vhd", u"7"},
             Case{u"Microsoft Virtual Hard Disk", u"D:\\Legacy\\gone.vhd", u"<32779>"},
             Case{u"Microsoft Virtual CD/DVD Disk", u"D:\\Legacy\\here.iso", u"7"},
             Case{u"Microsoft Virtual CD/DVD Disk", u"D:\\Legacy\\gone.iso", u"<32779>"},
             Case{u"Microsoft Virtual Floppy Disk", u"D:\\Legacy\\gone.vfd", u"<32779>"},
         }) {
        // Subtype and path go into the XML unescaped, so a new case must not contain characters
        // such as & or <.
        const std::u16string image =
            u"<INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\"><PROPERTY NAME=\"ResourceType\" "
            u"TYPE=\"uint16\"><VALUE>21</VALUE></PROPERTY><PROPERTY NAME=\"ResourceSubType\" "
            u"TYPE=\"string\"><VALUE>" +
            std::u16string(k.subType) +
            u"</VALUE></PROPERTY><PROPERTY.ARRAY NAME=\"Connection\" TYPE=\"string\"><VALUE.ARRAY><VALUE>" + k.path +
            u"</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE>";
        // Counted anew in each round, because images added by earlier rounds stay on the machine.
        const auto before = Query(kLegacy, u"SELECT * FROM Msvm_ResourceAllocationSettingData").size();
        ObjectPtr out;
        EXPECT_EQ(Job(u"AddVirtualSystemResources",
                      {{u"TargetSystem", Ref(kLima)},
                       {u"ResourcesettingData", Value::Array(CimType::String, {cim::Scalar(image)})}},
                      out),
                  k.outcome)
            << Narrow(k.path);
        // A refusal must add nothing and a success exactly one object. The outcome is wrapped in a
        // string because comparing the bare pointers would compare addresses.
        EXPECT_EQ(Query(kLegacy, u"SELECT * FROM Msvm_ResourceAllocationSettingData").size(),
                  before + (std::u16string(k.outcome) == u"7" ? 1 : 0))
            << Narrow(k.path);
    }
}

TEST_F(LegacySystemsTest, TheSwitchServiceDeletesAPortAtOnce) {
    const std::u16string service = Query(kLegacy, u"SELECT * FROM Msvm_VirtualSwitchManagementService").at(0)->Path();
    ObjectPtr out;
    ASSERT_EQ(Call(service.c_str(), u"DeleteSwitchPort", {{u"SwitchPort", Ref(kPort)}}, out, kLegacy), wbem::kOk);
    EXPECT_EQ(ReturnValue(out), method_result::kCompleted);
    EXPECT_EQ(Get(kPort), nullptr);
    // The call itself still succeeds for a missing port; the refusal shows only in the method's
    // return value.
    ASSERT_EQ(Call(service.c_str(), u"DeleteSwitchPort", {{u"SwitchPort", Ref(kPort)}}, out, kLegacy), wbem::kOk);
    EXPECT_EQ(ReturnValue(out), method_result::kInvalidParameter);
}

}  // namespace
}  // namespace hostsim
