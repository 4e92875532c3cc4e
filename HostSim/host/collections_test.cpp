// The collection, collection snapshot and reference point services of the
// sample host: what their methods change, at once and in scripted jobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/host/sample_host_test.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim {
namespace {

using cim::CimType;
using cim::ObjectPtr;
using cim::Value;

// The second namespace of the host. Its collections are kept apart from those of kV2, which is the
// default of the helpers below, so a test that means the cluster has to pass this by hand.
constexpr char16_t kCluster[] = u"root\\hypervcluster\\v2";
constexpr char16_t kManagement[] =
    u"Msvm_CollectionManagementService.CreationClassName=\"Msvm_CollectionManagementService\",Name=\"vmcms\","
    u"SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
constexpr char16_t kSnapshots[] =
    u"Msvm_CollectionSnapshotService.CreationClassName=\"Msvm_CollectionSnapshotService\",Name=\"vmcss\","
    u"SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
constexpr char16_t kPoints[] =
    u"Msvm_VirtualSystemReferencePointService.CreationClassName=\"Msvm_VirtualSystemReferencePointService\","
    u"Name=\"vmrps\",SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
// The machine paths name neither server nor namespace, so the same text serves as a member in kV2
// and in kCluster.
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kBeta[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"";
// The same GUID as in kAlpha. Settings and reference points carry it as VirtualSystemIdentifier,
// so the two constants must change together.
constexpr char16_t kAlphaId[] = u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";

// Types the path as a CIM reference; without the second argument it would go to the method as
// ordinary text.
Value Ref(const std::u16string& path) { return Value::Text(path, CimType::Reference); }

class CollectionsTest : public SampleHostTest {
protected:
    // The out-parameters of a method that answers `expected`.
    ObjectPtr Run(const char16_t* path, const char16_t* method, std::vector<std::pair<const char16_t*, Value>> args,
                  std::uint32_t expected = 0, const char16_t* ns = kV2) {
        ObjectPtr out;
        // Two results are checked apart. The call itself must succeed even where the method
        // refuses its arguments; the refusal is the ReturnValue compared below. Both are EXPECTs,
        // so a mismatch is reported and the test goes on.
        EXPECT_EQ(Call(path, method, std::move(args), out, ns), wbem::kOk) << Narrow(method);
        // Without out-parameters there is no ReturnValue to compare, and the caller gets the null
        // object back.
        if (out) {
            EXPECT_EQ(ReturnValue(out), expected) << Narrow(method);
        }
        return out;
    }
    // Returns the path of the new collection. As the tests below show, type 0 takes machines and
    // type 1 takes collections. The method has to answer 0 here, so a test that scripts
    // DefineCollection as a job calls Run itself.
    std::u16string Define(std::uint16_t type = 0, const char16_t* ns = kV2) {
        return Text(Run(kManagement, u"DefineCollection", {{u"Type", Value::Unsigned(CimType::UInt16, type)}}, 0, ns),
                    u"DefinedCollection");
    }
    // Works in kV2 only; the cluster test goes through Run to name its namespace.
    void Add(const std::u16string& collection, const std::u16string& member, std::uint32_t expected = 0) {
        Run(kManagement, u"AddMember", {{u"Collection", Ref(collection)}, {u"Member", Ref(member)}}, expected);
    }
    // The "Member" ends of the memberships of the collection, in creation order.
    std::vector<std::u16string> Members(const char16_t* cls, const std::u16string& collection) {
        std::vector<std::u16string> members;
        ObjectPtr wanted;
        // The path is resolved to the stored object once, and the links are then matched by
        // object, not by text. Two spellings of one path, with or without server and namespace,
        // therefore count as the same collection.
        EXPECT_EQ(host_->GetObject(kV2, collection, wanted), wbem::kOk);
        // The association class decides which kind of membership is listed:
        // Msvm_CollectedVirtualSystems for machines, Msvm_CollectedCollections for collections.
        std::vector<ObjectPtr> links = Query(kV2, std::u16string(u"SELECT * FROM ") + cls);
        for (const auto& link : links) {
            ObjectPtr owner;
            // A link whose Collection end no longer resolves is passed over, not reported as an
            // error.
            if (host_->GetObject(kV2, Text(link, u"Collection"), owner) == wbem::kOk && owner == wanted)
                members.push_back(Text(link, u"Member"));
        }
        return members;
    }
    // The settings travel as an embedded instance in CIM-XML text. The level is written in
    // decimal, so SettingsText(2) holds <VALUE>2</VALUE>, and that 2 is looked for again on the
    // reference points made from the checkpoint.
    static std::u16string SettingsText(std::uint64_t consistency) {
        return u"<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSnapshotSettingData\"><PROPERTY NAME=\"ConsistencyLevel\" "
               u"TYPE=\"uint8\"><VALUE>" +
               pal::textcodec::Utf8ToUtf16(std::to_string(consistency), pal::textcodec::BadInput::Replace).text +
               u"</VALUE></PROPERTY></INSTANCE>";
    }
    // A collection of Alpha and Beta.
    std::u16string AlphaAndBeta() {
        // Alpha joins first. Tests that read index 0 of the checkpoints or reference points as
        // Alpha's depend on this order.
        const std::u16string collection = Define();
        Add(collection, kAlpha);
        Add(collection, kBeta);
        return collection;
    }
    ObjectPtr Snapshot(const std::u16string& collection, std::uint16_t type = 2, std::uint32_t expected = 0) {
        // The settings are valid whatever the type, so a refusal comes from the type or from the
        // state of the host. A test of bad settings has to call Run itself.
        return Run(kSnapshots, u"CreateSnapshot",
                   {{u"Collection", Ref(collection)},
                    {u"SnapshotSettings", Value::Text(SettingsText(2))},
                    {u"SnapshotType", Value::Unsigned(CimType::UInt16, type)}},
                   expected);
    }
    // After this, an accepted call of the method answers kJobStarted and its work is done by a
    // job. Calls with wrong arguments are still refused directly, which several tests check while
    // a rule is set.
    void ScriptJobs(const char16_t* method, std::uint16_t finalState = job_state::kCompleted) {
        JobScriptRule rule;
        rule.method = method;
        // One running step comes before the final state, so there is a time at which the job has
        // started and its effect must not show yet.
        rule.script.steps = {{job_state::kRunning, 50, 1, 0}};
        rule.script.finalState = finalState;
        // Only a completed job reports 0; with kException, for example, the code is 32768.
        rule.script.errorCode = finalState == job_state::kCompleted ? 0 : 32768;
        host_->SetJobScript(rule);
    }
    // Reads the job until it ends; its final state.
    std::u16string FinishJob(const ObjectPtr& out) {
        std::u16string state;
        // An empty state means nothing has been read yet and "4" is a running job; any other value
        // ends the loop. The limit of ten reads makes a job that never ends fail the caller's
        // comparison instead of hanging the test.
        for (int i = 0; i < 10 && (state.empty() || state == u"4"); ++i)
            state = Prop(Text(out, u"Job").c_str(), u"JobState");
        return state;
    }
    // The order of the result matters to callers, which take index 0 for the machine that joined
    // first.
    std::vector<ObjectPtr> Associated(const std::u16string& path, const char16_t* cls) {
        return Query(kV2, u"associators of {" + path + u"} where resultClass = " + cls);
    }
};

// Follows two collections through their whole life: one of machines, and one that holds the first.
// The steps build on each other, so the order of the removals and of the final destruction
// matters.
TEST_F(CollectionsTest, CollectionsAreDefinedJoinedLeftAndDestroyed) {
    const std::u16string machines = AlphaAndBeta();
    ObjectPtr defined;
    ASSERT_EQ(host_->GetObject(kV2, machines, defined), wbem::kOk);
    EXPECT_EQ(defined->ClassName(), u"Msvm_VirtualSystemCollection");
    EXPECT_EQ(Text(defined, u"ElementName"), u"New Collection");
    EXPECT_EQ(Members(u"Msvm_CollectedVirtualSystems", machines).size(), 2u);

    // A collection of collections takes collections only; an unknown member or a non-member is refused.
    const std::u16string groups = Define(1);
    // The membership made here is the one that has to vanish when the inner collection is
    // destroyed at the end.
    Add(groups, machines);
    Add(groups, kAlpha, method_result::kInvalidParameter);
    Add(machines, groups, method_result::kInvalidParameter);
    Add(machines, u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"nobody\"",
        method_result::kInvalidParameter);
    // After one accepted and one refused addition a single link remains, and its Member end is the
    // full path of the inner collection.
    EXPECT_EQ(Members(u"Msvm_CollectedCollections", groups), (std::vector<std::u16string>{defined->Path()}));
    // Types 0 and 1 are accepted above; 2 is refused.
    Run(kManagement, u"DefineCollection", {{u"Type", Value::Unsigned(CimType::UInt16, 2)}},
        method_result::kInvalidParameter);
    // An Id already held by another collection is refused, so ids stay unique.
    Run(kManagement, u"DefineCollection", {{u"Id", Value::Text(Text(defined, u"CollectionID"))}},
        method_result::kInvalidParameter);

    // The first removal succeeds and the same call again is refused, because Alpha is no longer a
    // member.
    Run(kManagement, u"RemoveMember", {{u"Collection", Ref(machines)}, {u"Member", Ref(kAlpha)}});
    Run(kManagement, u"RemoveMember", {{u"Collection", Ref(machines)}, {u"Member", Ref(kAlpha)}},
        method_result::kInvalidParameter);
    // This variant finds the collection by its CollectionID, not by a path. With Beta gone as
    // well, the collection is empty but still exists.
    Run(kManagement, u"RemoveMemberById",
        {{u"CollectionId", Value::Text(Text(defined, u"CollectionID"))}, {u"Member", Ref(kBeta)}});
    EXPECT_TRUE(Members(u"Msvm_CollectedVirtualSystems", machines).empty());
    // An unknown id answers 0, the default that Run expects, whereas RemoveMember refuses a
    // machine that is not a member.
    Run(kManagement, u"RemoveMemberById", {{u"CollectionId", Value::Text(u"no such id")}, {u"Member", Ref(kBeta)}});

    // Destroying a collection ends the memberships that name it.
    Run(kManagement, u"DestroyCollection", {{u"Collection", Ref(machines)}});
    EXPECT_EQ(host_->GetObject(kV2, machines, defined), wbem::kNotFound);
    // The outer collection was not destroyed, but its link named the destroyed one as Member, so
    // that link has to go too.
    EXPECT_TRUE(Query(kV2, u"SELECT * FROM Msvm_CollectedCollections").empty());
    Run(kManagement, u"DestroyCollection", {{u"Collection", Ref(machines)}}, method_result::kInvalidParameter);
}

// The effect of a job belongs to its successful end: nothing is there while it runs, and nothing
// is left when it fails.
TEST_F(CollectionsTest, AScriptedJobChangesTheHostWhenItCompletesAndNotWhenItFails) {
    ScriptJobs(u"DefineCollection");
    ObjectPtr out = Run(kManagement, u"DefineCollection", {{u"Name", Value::Text(u"Nightly")}},
                        method_result::kJobStarted);
    // The path is handed out when the job starts, before the object exists, so the lookup below
    // must first fail and then, after the job, succeed with the very same path.
    const std::u16string collection = Text(out, u"DefinedCollection");
    ObjectPtr found;
    EXPECT_EQ(host_->GetObject(kV2, collection, found), wbem::kNotFound);
    EXPECT_EQ(FinishJob(out), u"7");
    ASSERT_EQ(host_->GetObject(kV2, collection, found), wbem::kOk);
    EXPECT_EQ(Text(found, u"ElementName"), u"Nightly");

    ScriptJobs(u"AddMember", job_state::kException);
    out = Run(kManagement, u"AddMember", {{u"Collection", Ref(collection)}, {u"Member", Ref(kAlpha)}},
              method_result::kJobStarted);
    // State 10 is the exception that the script asked for; a completed job ends in 7.
    EXPECT_EQ(FinishJob(out), u"10");
    EXPECT_TRUE(Members(u"Msvm_CollectedVirtualSystems", collection).empty());
}

// Takes the same collection through a checkpoint made at once, one made by a job, and the
// refusals. The deletion of Beta's settings comes last because no later checkpoint of the
// collection can succeed.
TEST_F(CollectionsTest, ACheckpointCopiesEveryMachineWithItsDisks) {
    const std::u16string collection = AlphaAndBeta();
    // At once: the snapshot collection is named.
    ObjectPtr out = Snapshot(collection);
    const std::u16string snapshots = Text(out, u"ResultingSnapshotCollection");
    const std::vector<ObjectPtr> checkpoints = Associated(snapshots, u"Msvm_VirtualSystemSettingData");
    ASSERT_EQ(checkpoints.size(), 2u);
    EXPECT_EQ(Text(checkpoints[0], u"VirtualSystemIdentifier"), kAlphaId);
    EXPECT_EQ(Text(checkpoints[0], u"VirtualSystemType"), u"Microsoft:Hyper-V:Snapshot:Recovery");
    // Only the beginning of the name is compared; the part inside the parentheses is left open.
    EXPECT_TRUE(Text(checkpoints[0], u"ElementName").starts_with(u"Alpha - ("))
        << Narrow(Text(checkpoints[0], u"ElementName"));
    // The machine's current settings now descend from the new checkpoint. Converting the
    // checkpoint has to undo this link, which the next test checks.
    EXPECT_EQ(
        Prop(u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"", u"Parent"),
        checkpoints[0]->Path());
    const std::vector<ObjectPtr> disks = Associated(checkpoints[0]->RelPath(), u"Msvm_StorageAllocationSettingData");
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(Text(disks[0], u"ResourceType"), u"31");
    EXPECT_EQ(disks[0]->Find(u"HostResource")->Elements().size(), 1u);
    EXPECT_FALSE(Text(disks[0], u"SnapshotId").empty());
    // The two machines' disks must not share a SnapshotId, since the change-tracking id of a
    // reference point is built from it.
    EXPECT_NE(Text(disks[0], u"SnapshotId"),
              Text(Associated(checkpoints[1]->RelPath(), u"Msvm_StorageAllocationSettingData")[0], u"SnapshotId"));

    // In a job: the job names the snapshot collection, which the job's end makes.
    ScriptJobs(u"CreateSnapshot");
    out = Snapshot(collection, 1, method_result::kJobStarted);
    // Unlike DefineCollection, a started CreateSnapshot names no result in its out-parameters. The
    // collection can be reached only through the associators of the job, and only once the job has
    // ended.
    EXPECT_EQ(Text(out, u"ResultingSnapshotCollection"), u"<null>");
    EXPECT_TRUE(Associated(Text(out, u"Job"), u"Msvm_SnapshotCollection").empty());
    EXPECT_EQ(FinishJob(out), u"7");
    const std::vector<ObjectPtr> made = Associated(Text(out, u"Job"), u"Msvm_SnapshotCollection");
    ASSERT_EQ(made.size(), 1u);
    // Type 1 gives a Realized checkpoint where type 2 above gave a Recovery one.
    EXPECT_EQ(Text(Associated(made[0]->Path(), u"Msvm_VirtualSystemSettingData")[0], u"VirtualSystemType"),
              u"Microsoft:Hyper-V:Snapshot:Realized");

    // Refused: another snapshot type, settings that are no snapshot settings, a machine without settings.
    Snapshot(collection, 3, method_result::kInvalidParameter);
    // CreateSnapshot is still scripted as a job here, yet the answer is a refusal: the arguments
    // are checked before a job is started.
    Run(kSnapshots, u"CreateSnapshot",
        {{u"Collection", Ref(collection)},
         {u"SnapshotSettings", Value::Text(u"<INSTANCE CLASSNAME=\"Msvm_ComputerSystem\"/>")},
         {u"SnapshotType", Value::Unsigned(CimType::UInt16, 2)}},
        method_result::kInvalidParameter);
    // Removes Beta's current settings while Beta stays a member. The next call has correct
    // arguments, so it is refused for the state of the host and not for a parameter.
    ASSERT_EQ(host_->DeleteInstance(
                  kV2, u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\""),
              wbem::kOk);
    Snapshot(collection, 2, method_result::kInvalidState);
}

// Converts the recovery checkpoints of two machines by a job, then checks both sides: what the new
// reference points hold and what has disappeared.
TEST_F(CollectionsTest, ARecoveryCheckpointBecomesOneReferencePointPerMachine) {
    const std::u16string collection = AlphaAndBeta();
    const std::u16string snapshots = Text(Snapshot(collection), u"ResultingSnapshotCollection");
    const std::vector<ObjectPtr> checkpoints = Associated(snapshots, u"Msvm_VirtualSystemSettingData");
    // Read now because the conversion deletes the checkpoint and its disk settings; the expected
    // tracking id is computed from this value later.
    const std::u16string snapshotId = Text(
        Associated(checkpoints[0]->RelPath(), u"Msvm_StorageAllocationSettingData")[0], u"SnapshotId");
    // The host has reference points from the start, so the test compares the growth, two for two
    // machines, and not a fixed total.
    const std::size_t before = Query(kV2, u"SELECT * FROM Msvm_VirtualSystemReferencePoint").size();

    ScriptJobs(u"ConvertToReferencePoint");
    ObjectPtr out = Run(kSnapshots, u"ConvertToReferencePoint", {{u"AffectedSnapshotCollection", Ref(snapshots)}},
                        method_result::kJobStarted);
    EXPECT_EQ(FinishJob(out), u"7");
    const std::vector<ObjectPtr> points = Associated(Text(out, u"Job"), u"Msvm_VirtualSystemReferencePoint");
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(Query(kV2, u"SELECT * FROM Msvm_VirtualSystemReferencePoint").size(), before + 2);
    EXPECT_EQ(Text(points[0], u"VirtualSystemIdentifier"), kAlphaId);
    // The 2 comes from the settings that Snapshot sent, carried over from the checkpoint.
    EXPECT_EQ(Text(points[0], u"ConsistencyLevel"), u"2");
    EXPECT_EQ(points[0]->Find(u"ResilientChangeTrackingIdentifiers")->Elements().size(), 1u);
    // The tracking id is the prefix rctX:, the disk's SnapshotId with its case folded, and the
    // suffix :0. Comparing with the unfolded id could fail on letter case alone.
    EXPECT_EQ(std::get<std::u16string>(points[0]->Find(u"ResilientChangeTrackingIdentifiers")->Elements()[0]),
              u"rctX:" + cim::FoldCase(snapshotId) + u":0");
    EXPECT_EQ(std::get<std::u16string>(points[0]->Find(u"VirtualDiskIdentifiers")->Elements()[0]),
              u"{d422512d-2bf2-4752-809d-7b82b5fcb1b4}");
    // The host's change tracking keeps the id with the machine's image.
    EXPECT_EQ(host_->DiskChanges().Ids(u"C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx"),
              std::vector<std::u16string>{u"rctX:" + cim::FoldCase(snapshotId) + u":0"});
    // The checkpoints and their collection are gone; the machine's settings descend from what they did before.
    ObjectPtr gone;
    EXPECT_EQ(host_->GetObject(kV2, snapshots, gone), wbem::kNotFound);
    EXPECT_EQ(host_->GetObject(kV2, checkpoints[0]->Path(), gone), wbem::kNotFound);
    // The disk settings are searched by SnapshotId, so this also catches disks left behind after
    // their checkpoint is gone.
    EXPECT_TRUE(
        Query(kV2, u"SELECT * FROM Msvm_StorageAllocationSettingData WHERE SnapshotId = '" + snapshotId + u"'").empty());
    EXPECT_EQ(
        Prop(u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"", u"Parent"),
        u"<null>");

    // Only recovery checkpoints convert.
    ScriptJobs(u"CreateSnapshot");
    out = Snapshot(collection, 1, method_result::kJobStarted);
    FinishJob(out);
    const std::u16string standard = Associated(Text(out, u"Job"), u"Msvm_SnapshotCollection")[0]->Path();
    // The conversion is still scripted as a job, but a collection of type 1 is refused before any
    // job starts.
    Run(kSnapshots, u"ConvertToReferencePoint", {{u"AffectedSnapshotCollection", Ref(standard)}},
        method_result::kInvalidState);
}

// The counterpart without a script: the points are reached through the returned collection,
// because there is no job to ask.
TEST_F(CollectionsTest, AConversionAtOnceNamesTheCollectionOfItsPoints) {
    const std::u16string snapshots = Text(Snapshot(AlphaAndBeta()), u"ResultingSnapshotCollection");
    ObjectPtr out = Run(kSnapshots, u"ConvertToReferencePoint", {{u"AffectedSnapshotCollection", Ref(snapshots)}});
    EXPECT_EQ(Text(out, u"Job"), u"<null>");
    const std::vector<ObjectPtr> points = Associated(Text(out, u"ResultingReferencePointCollection"),
                                                     u"Msvm_VirtualSystemReferencePoint");
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(Text(points[0], u"VirtualSystemIdentifier"), kAlphaId);
    ObjectPtr gone;
    EXPECT_EQ(host_->GetObject(kV2, snapshots, gone), wbem::kNotFound);
}

// Uses a reference point that the host already holds. Its data is removed first and the point
// itself afterwards, since the first call needs the point to exist.
TEST_F(CollectionsTest, AReferencePointLosesItsDataAndThenGoes) {
    const std::u16string point =
        u"Msvm_VirtualSystemReferencePoint.InstanceID=\"Microsoft:4E3D2C1B-0A9F-4876-9543-210FEDCBA987\"";
    ObjectPtr found;
    ASSERT_EQ(host_->GetObject(kV2, point, found), wbem::kOk);
    const std::u16string full = found->Path();
    Run(kPoints, u"RemoveAssociatedData", {{u"AffectedReferencePoint", Ref(full)}});
    // Fetched again, so that the checks look at what the host holds after the call.
    ASSERT_EQ(host_->GetObject(kV2, point, found), wbem::kOk);
    EXPECT_TRUE(found->Find(u"ResilientChangeTrackingIdentifiers")->Elements().empty());
    // Only the change-tracking ids are dropped; the point still names its two disks.
    EXPECT_EQ(found->Find(u"VirtualDiskIdentifiers")->Elements().size(), 2u);
    Run(kPoints, u"DestroyReferencePoint", {{u"AffectedReferencePoint", Ref(full)}});
    EXPECT_EQ(host_->GetObject(kV2, point, found), wbem::kNotFound);
    Run(kPoints, u"DestroyReferencePoint", {{u"AffectedReferencePoint", Ref(full)}}, method_result::kInvalidParameter);
    // The reference leads to a machine, not to a reference point, and is refused although its path
    // is well formed.
    Run(kPoints, u"RemoveAssociatedData", {{u"AffectedReferencePoint", Ref(kAlpha)}}, method_result::kInvalidParameter);
}

// The same service path is called in the cluster namespace, and what it makes must show there and
// not in kV2.
TEST_F(CollectionsTest, TheClusterHasCollectionsOfItsOwn) {
    const std::u16string collection = Define(0, kCluster);
    // The returned path carries server and namespace, which tells it apart from a collection of
    // kV2.
    EXPECT_TRUE(collection.starts_with(u"\\\\HV-HOST01\\root\\hypervcluster\\v2:")) << Narrow(collection);
    Run(kManagement, u"AddMember", {{u"Collection", Ref(collection)}, {u"Member", Ref(kAlpha)}}, 0, kCluster);
    EXPECT_EQ(Query(kCluster, u"SELECT * FROM Msvm_CollectedVirtualSystems").size(), 1u);
    EXPECT_TRUE(Query(kV2, u"SELECT * FROM Msvm_VirtualSystemCollection").empty());
    const auto points = Query(kCluster, u"SELECT * FROM Msvm_VirtualSystemReferencePoint");
    // The cluster starts with one reference point of its own.
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(Text(points[0], u"ElementName"), u"Alpha - cluster reference point");
}

}  // namespace
}  // namespace hostsim
