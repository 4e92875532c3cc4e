// The collection commands against a private HostSim, as a command processor
// runs them.
#include "Basekit/logging/memory_receiver.h"
#include "KorvoHvWmiProxy/impl/methods2015_test_util.h"

namespace {

using impl_test::kAlphaText;
using impl_test::kBetaPath;
using impl_test::kNightlyId;
using impl_test::kNightlyPath;
using impl_test::pairs_t;

constexpr char kAlphaPath[] =
    "Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char kGammaPath[] =
    "Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"";

class CollectionsTest : public impl_test::Methods2015Test {
protected:
    static pairs_t On(const char* cluster, pairs_t more = {}) {
        more.insert(more.begin(), {"IsClusterCollection", cluster});
        return more;
    }
    // A new collection of the host; its path.
    std::string Create(const char* cluster = "false") {
        const pairs_t made = Call(&M::HviCreateCollection, On(cluster));
        EXPECT_EQ(made.size(), 3u);
        return Out(made, "WmiCollectionPath");
    }
    std::string Tree() {
        return Out(Call(&M::HviGetCollectedVirtualSystemsCache, On("false")), "CollectedVirtualSystems");
    }
};

TEST_F(CollectionsTest, ACollectionIsMadeFilledFoundEmptiedAndDestroyed) {
    logging::scoped_log_capture_t capture;
    const pairs_t made = Call(&M::HviCreateCollection, On("false"));
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[0].first, "Id");
    EXPECT_EQ(made[1], (std::pair<std::string, std::string>{"Name", "New Collection"}));
    const std::string id = made[0].second, path = made[2].second;
    EXPECT_EQ(path, "Msvm_VirtualSystemCollection.CollectionID=\"" + id + "\"");

    EXPECT_EQ(
        Call(&M::HviAddMemberToCollectionByVmId, On("false", {{"WmiCollectionPath", path}, {"VmId", kAlphaText}})),
        (pairs_t{{"WmiMemberPath", kAlphaPath}}));
    EXPECT_TRUE(Call(&M::HviAddMemberToCollectionByWmiPath,
                     On("false", {{"WmiCollectionPath", path}, {"MemberPath", kBetaPath}}))
                    .empty());
    EXPECT_EQ(Tree(), id + "(6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D,B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E)");
    EXPECT_EQ(Call(&M::HviFindVmCollection, On("false", {{"CollectionId", id}})),
              (pairs_t{{"Name", "New Collection"}, {"WmiCollectionPath", path}, {"IsNull", "false"}}));

    Call(&M::HviRemoveMemberFromCollection, On("false", {{"WmiCollectionPath", path}, {"WmiMemberPath", kAlphaPath}}));
    Call(&M::HviRemoveMemberFromCollectionById, On("false", {{"WmiCollectionId", id}, {"WmiMemberPath", kBetaPath}}));
    EXPECT_EQ(Tree(), "");
    Call(&M::HviDestroyCollection, On("false", {{"WmiCollectionPath", path}}), {{"MembersPaths", {}}});
    EXPECT_EQ(Call(&M::HviFindVmCollection, On("false", {{"CollectionId", id}})), (pairs_t{{"IsNull", "true"}}));

    const std::string log = capture.text();
    for (const std::string& line : std::vector<std::string>{
             "Creating host collection.",
             "Adding VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) to host collection (path: '" + path + "').",
             "Adding WMI object (path: '" + std::string(kBetaPath) + "') to host collection (path: '" + path + "').",
             "Removing WMI object (path: '" + std::string(kAlphaPath) + "') from host collection (path: '" + path +
                 "').",
             "Removing WMI object (path: '" + std::string(kBetaPath) + "') from host collection (ID: " + id + ").",
             "Removing host collection (path: '" + path + "').", "Finding host collection (ID: " + id + ").",
             "Getting host collected virtual systems."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(CollectionsTest, EveryCollectionMethodThatEndsInAJobDoesAsAtOnce) {
    for (const char16_t* method :
         {u"DefineCollection", u"AddMember", u"RemoveMember", u"RemoveMemberById", u"DestroyCollection"}) {
        hostsim::JobScriptRule rule;
        rule.nameSpace = impl_test::kV2;
        rule.method = method;
        rule.script.steps = {{4, 50, 1, 0}};
        rule.script.finalState = 7;
        rule.times = 0;  // every call
        ASSERT_EQ(Wmi().SetJobScript(rule), hostsim::wbem::kOk);
    }
    const pairs_t made = Call(&M::HviCreateCollection, On("false"));
    ASSERT_EQ(made.size(), 3u);
    const std::string id = made[0].second, path = made[2].second;
    EXPECT_EQ(path, "Msvm_VirtualSystemCollection.CollectionID=\"" + id + "\"");
    Call(&M::HviAddMemberToCollectionByVmId, On("false", {{"WmiCollectionPath", path}, {"VmId", kAlphaText}}));
    Call(&M::HviAddMemberToCollectionByWmiPath, On("false", {{"WmiCollectionPath", path}, {"MemberPath", kBetaPath}}));
    EXPECT_EQ(Tree(), id + "(6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D,B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E)");
    Call(&M::HviRemoveMemberFromCollection, On("false", {{"WmiCollectionPath", path}, {"WmiMemberPath", kAlphaPath}}));
    Call(&M::HviRemoveMemberFromCollectionById, On("false", {{"WmiCollectionId", id}, {"WmiMemberPath", kBetaPath}}));
    EXPECT_EQ(Tree(), "");
    Call(&M::HviDestroyCollection, On("false", {{"WmiCollectionPath", path}}), {{"MembersPaths", {}}});
    EXPECT_EQ(Call(&M::HviFindVmCollection, On("false", {{"CollectionId", id}})), (pairs_t{{"IsNull", "true"}}));
    // Each of the six calls waited for its job.
    EXPECT_EQ(JobSleeps().size(), 6u);
}

TEST_F(CollectionsTest, ACollectionIsFoundOnlyByItsExactId) {
    LoadCollections();
    const pairs_t nightly = Call(&M::HviFindVmCollection, On("false", {{"CollectionId", kNightlyId}}));
    // The name is escaped, the path (quotes and all) is not.
    EXPECT_EQ(nightly,
              (pairs_t{{"Name", "Nightly~t~=backup~="}, {"WmiCollectionPath", kNightlyPath}, {"IsNull", "false"}}));
    EXPECT_EQ(Out(Call(&M::HviFindVmCollection, On("false", {{"CollectionId", "it's mine"}})), "Name"), "Apostrophe");
    const pairs_t none = {{"IsNull", "true"}};
    EXPECT_EQ(Call(&M::HviFindVmCollection, On("false", {{"CollectionId", "0DDBA11"}})), none);
    EXPECT_EQ(Call(&M::HviFindVmCollection,
                   On("false", {{"CollectionId", std::string(kNightlyId) + "' OR CollectionID <> 'x"}})),
              none);
    EXPECT_EQ(Call(&M::HviFindVmCollection, On("false", {{"CollectionId", "it\\'s mine"}})), none);
}

TEST_F(CollectionsTest, ListsLeaveOutTheHostsOwnSnapshotsAndUnnamedCollectionsAndEscapeNames) {
    // No collections: both lists, empty.
    EXPECT_EQ(Call(&M::HviGetVirtualSystemCollectionCache, On("false")),
              (pairs_t{{"VirtualSystemCollectionIds", ""}, {"VirtualSystemCollectionNames", ""}}));
    LoadCollections();
    EXPECT_EQ(Call(&M::HviGetVirtualSystemCollectionCache, On("false")),
              (pairs_t{{"VirtualSystemCollectionIds",
                        "E0000000-0000-4000-8000-000000000005,B0000000-0000-4000-8000-000000000002,it's mine"},
                       {"VirtualSystemCollectionNames", "korvo snapshot collection,Nightly~t~=backup~=,Apostrophe"}}));
    EXPECT_EQ(Call(&M::HviGetManagementCollectionCache, On("false")),
              (pairs_t{{"ManagementCollectionIds", "G0000000-0000-4000-8000-000000000007"},
                       {"ManagementCollectionNames", "Group of collections"}}));
}

TEST_F(CollectionsTest, TreesMergeTheMembershipsOfACollectionAndComeSortedById) {
    EXPECT_EQ(Call(&M::HviGetCollectedCollectionsCache, On("false")), (pairs_t{{"CollectedCollections", ""}}));
    LoadCollections();
    EXPECT_EQ(Tree(),
              "B0000000-0000-4000-8000-000000000002(B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E,6A1F4F0C-1E2D-4B3A-9C8D-"
              "7E6F5A4B3C2D);"
              "E0000000-0000-4000-8000-000000000005(6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D)");
    EXPECT_EQ(Out(Call(&M::HviGetCollectedCollectionsCache, On("false")), "CollectedCollections"),
              "G0000000-0000-4000-8000-000000000007(E0000000-0000-4000-8000-000000000005,"
              "B0000000-0000-4000-8000-000000000002)");
}

TEST_F(CollectionsTest, ASecondMemberThatCannotBeRemovedStopsTheDestroyAfterTheFirst) {
    LoadCollections();
    const auto failure = Refused(&M::HviDestroyCollection, On("false", {{"WmiCollectionPath", kNightlyPath}}),
                                 {{"MembersPaths", {kBetaPath, kGammaPath, kAlphaPath}}});
    EXPECT_TRUE(failure.tarn);
    EXPECT_EQ(failure.message, "Failed to remove host collection (path: '" + std::string(kNightlyPath) +
                                   "'). Failed to remove collection member (path: '" + kGammaPath +
                                   "'). Failed to call wmi method 'RemoveMember'. Wmi error: '32773'");
    EXPECT_EQ(Out(Call(&M::HviFindVmCollection, On("false", {{"CollectionId", kNightlyId}})), "IsNull"), "false");
    EXPECT_TRUE(Tree().starts_with("B0000000-0000-4000-8000-000000000002(6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D);"))
        << Tree();

    // Without its list the destroy is refused by the reader.
    const auto missing = Refused(&M::HviDestroyCollection, On("false", {{"WmiCollectionPath", kNightlyPath}}));
    EXPECT_EQ(missing.message.rfind("Value of the argument 'MembersPaths' is not defined.", 0), 0u) << missing.message;
}

TEST_F(CollectionsTest, FailuresComeBehindTheCommandsText) {
    const std::string path = Create();
    EXPECT_EQ(
        Refused(&M::HviAddMemberToCollectionByVmId, On("false", {{"WmiCollectionPath", path}, {"VmId", "nobody"}}))
            .message,
        "Failed to add VM (ID: nobody) to host collection (path: '" + path + "'). [WMI] Empty result.");
    EXPECT_EQ(Tree(), "");
    EXPECT_EQ(
        Refused(&M::HviAddMemberToCollectionByWmiPath, On("false", {{"WmiCollectionPath", path}, {"MemberPath", path}}))
            .message,
        "Failed to add WMI object (path: '" + path + "') to host collection (path: '" + path +
            "'). Failed to call wmi method 'AddMember'. Wmi error: '32773'");
    EXPECT_EQ(Refused(&M::HviRemoveMemberFromCollection,
                      On("false", {{"WmiCollectionPath", path}, {"WmiMemberPath", kAlphaPath}}))
                  .message,
              "Failed to remove WMI object (path: '" + std::string(kAlphaPath) + "') from host collection (path: '" +
                  path + "'). Failed to remove collection member (path: '" + kAlphaPath +
                  "'). Failed to call wmi method 'RemoveMember'. Wmi error: '32773'");
    EXPECT_EQ(Refused(&M::HviCreateCollection, {})
                  .message.rfind("Value of the argument 'IsClusterCollection' is not defined.", 0),
              0u);

    hostsim::FaultRule gone;
    gone.operation = hostsim::Operation::ExecQuery;
    gone.textContains = u"Msvm_CollectionManagementService";
    gone.result = static_cast<HRESULT>(0x80041010);  // invalid class
    ASSERT_EQ(Wmi().AddFault(gone), hostsim::wbem::kOk);
    EXPECT_TRUE(
        Refused(&M::HviCreateCollection, On("false")).message.starts_with("Failed to create host collection. "));

    // A job that fails shows its text.
    ScriptJobs(u"DefineCollection", 10, 32768, u"The host is busy");
    EXPECT_EQ(Refused(&M::HviCreateCollection, On("false")).message,
              "Failed to create host collection. Job failed ('The host is busy'). Error code: '32768'.");
}

TEST_F(CollectionsTest, TheClusterHasItsOwnCollectionsAndItsWord) {
    logging::scoped_log_capture_t capture;
    const std::string path = Create("true");
    EXPECT_EQ(Call(&M::HviAddMemberToCollectionByVmId, On("true", {{"WmiCollectionPath", path}, {"VmId", kAlphaText}})),
              (pairs_t{{"WmiMemberPath", kAlphaPath}}));
    EXPECT_TRUE(Out(Call(&M::HviGetCollectedVirtualSystemsCache, On("true")), "CollectedVirtualSystems")
                    .ends_with("(6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D)"));
    EXPECT_EQ(Tree(), "");
    EXPECT_EQ(Out(Call(&M::HviGetVirtualSystemCollectionCache, On("true")), "VirtualSystemCollectionNames"),
              "New Collection");
    EXPECT_EQ(Refused(&M::HviAddMemberToCollectionByVmId,
                      On("true", {{"WmiCollectionPath", path}, {"VmId", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"}}))
                  .message,
              "Failed to add VM (ID: B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E) to cluster collection (path: '" + path +
                  "'). [WMI] Empty result.");
    Call(&M::HviDestroyCollection, On("true", {{"WmiCollectionPath", path}}), {{"MembersPaths", {kAlphaPath}}});
    EXPECT_EQ(Out(Call(&M::HviGetVirtualSystemCollectionCache, On("true")), "VirtualSystemCollectionIds"), "");
    const std::string log = capture.text();
    for (const std::string& line : std::vector<std::string>{
             "Creating cluster collection.", "Getting cluster collected virtual systems.",
             "Getting cluster virtual system collections.", "Removing cluster collection (path: '" + path + "')."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace
