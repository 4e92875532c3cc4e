// The cluster commands in-process, against a private HostSim whose host is a
// node of the cluster fixture: the pauses of the owner lookup recorded
// instead of waited, the cluster object without its level or missing, and
// the texts of the queries and references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "HostSim/cluster/cluster.h"
#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"

namespace {

using impl_test::pairs_t;
using M = wmiproxy::methods::CHvWmiClusterMethods;

constexpr char16_t kMsCluster[] = u"root\\mscluster";
// A well-formed id that the test expects no machine to own, so the owner lookup runs through its
// whole series of attempts.
constexpr char kUnknownId[] = "0F0F0F0F-0000-4000-8000-000000000000";

// Counts matches that do not overlap, as the search resumes behind the end of the last match: "aa"
// occurs twice in "aaaa". The part must not be empty, since the search would then find the same
// place again without end.
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Runs the commands against a simulated cluster host and swaps the pause between attempts for a
// recorder, so the tests can check how long the code would have waited without waiting.
class ClusterCommands : public impl_test::CommandTest {
protected:
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        options.cluster = hostsim::cluster::ClusterFixtureDir();
        return options;
    }
    void SetUp() override {
        CommandTest::SetUp();
        // The list is static and outlives a single test, so pauses recorded by an earlier one must
        // go first.
        RetrySleeps().clear();
        // The lambda captures nothing and reaches the list through the static accessor, so it
        // holds no pointer to a fixture object that is gone after the test.
        wmiproxy::methods::SetClusterRetrySleep([](DWORD ms) { RetrySleeps().push_back(ms); });
    }
    void TearDown() override {
        // The hook is set by a free function and not on the fixture, so the recorder would
        // otherwise stay installed for later tests in the same process.
        wmiproxy::methods::SetClusterRetrySleep(nullptr);
        CommandTest::TearDown();
    }
    static std::vector<DWORD>& RetrySleeps() {
        static std::vector<DWORD> sleeps;
        return sleeps;
    }
};

// Starts with the quote that closes the machine's id, so it can follow a prefix and an id, as in
// the first test, or be counted alone whatever the id was.
constexpr char kRetry[] = "' owner host: Failed to get cluster resource group. Retrying...";

// The last failed attempt is followed by a pause as well, hence three attempts and three pauses,
// not two.
TEST_F(ClusterCommands, TheOwnerOfAnUnknownMachineIsTriedThreeTimesWithAPauseAfterEach) {
    logging::scoped_log_capture_t capture;
    const impl_test::Outcome failed = Fail(&M::HviCluGetClusterVmOwnerById, {{"VmId", kUnknownId}});
    EXPECT_TRUE(failed.tarn);
    EXPECT_EQ(failed.message,
              "Failed to get VM owner by ID. Failed to find virtual machine owner host: Failed to get cluster resource "
              "group.");
    EXPECT_EQ(RetrySleeps(), (std::vector<DWORD>{1000, 1000, 1000}));
    EXPECT_EQ(Occurrences(capture.text(), std::string("Failed to get virtual machine '") + kUnknownId + kRetry), 3u)
        << capture.text();
    // One query per attempt shows that the resources are read anew each time instead of being
    // remembered from the first try.
    EXPECT_EQ(Sim().Engine().QueryCount(kMsCluster, u"MSCluster_Resource"), 3u);
}

TEST_F(ClusterCommands, AMachineResourceThatAppearsIsFoundOnTheSecondAttempt) {
    // The resource stays hidden for one read: the first attempt fails, is logged and pauses once,
    // and the second finds the machine.
    Sim().Engine().HideClusterResource(u"VM Alpha Machine", 1);
    logging::scoped_log_capture_t capture;
    // The id is given in lower case, while the enumeration test below gets the same machine's id
    // in upper case, so the lookup must not depend on case.
    EXPECT_EQ(Run(&M::HviCluGetClusterVmOwnerById, {{"VmId", "6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d"}}),
              (pairs_t{{"Owner", "HV-HOST01"}}));
    EXPECT_EQ(RetrySleeps(), (std::vector<DWORD>{1000}));
    EXPECT_EQ(Occurrences(capture.text(), kRetry), 1u) << capture.text();
}

// Both ways to version 0 give the same output, so the log is what tells them apart: a missing
// level leaves no warning, a missing cluster object leaves two.
TEST_F(ClusterCommands, TheVersionIsZeroWithoutTheLevelQuietlyAndWithoutTheClusterObjectWithTwoWarnings) {
    EXPECT_EQ(Run(&M::HviCluGetClusterVersionSafe), (pairs_t{{"Version", "10"}}));

    // A cluster of an older system: its class has no functional level.
    Sim().Engine().Cluster().With([](hostsim::cluster::State* state) { state->functionalLevel.reset(); });
    {
        // The block ends this capture before the next one begins, so the texts of the two cases
        // cannot mix.
        logging::scoped_log_capture_t capture;
        EXPECT_EQ(Run(&M::HviCluGetClusterVersionSafe), (pairs_t{{"Version", "0"}}));
        EXPECT_EQ(capture.text().find("Failed to determine cluster version."), std::string::npos) << capture.text();
    }

    // Asserted, because the checks below mean nothing if the cluster object is still there.
    ASSERT_EQ(Wmi().RemoveInstance(kMsCluster, u"MSCluster_Cluster.Name=\"HV-CLUSTER\""), hostsim::wbem::kOk);
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Run(&M::HviCluGetClusterVersionSafe), (pairs_t{{"Version", "0"}}));
    const std::string log = capture.text();
    const auto first = log.find("Failed to determine cluster version.");
    ASSERT_NE(first, std::string::npos) << log;
    // The search starts at the first warning, which also fixes the order: the general text, then
    // the text of the exception.
    EXPECT_NE(log.find("[WMI] Empty result.", first), std::string::npos) << log;
    // The same missing object is an error for the command that gets the name, where the version
    // command falls back to 0.
    EXPECT_EQ(Fail(&M::HviCluGetClusterName).message, "Failed to get cluster name. [WMI] Empty result.");
}

// One group whose type query fails is left out of the list, and the command still succeeds for the
// others.
TEST_F(ClusterCommands, AGroupWhoseTypeCannotBeReadIsNoClusteredMachine) {
    hostsim::FaultRule rule;
    rule.operation = hostsim::Operation::ExecMethod;
    rule.method = u"GetGroupType";
    rule.textContains = u"VM Beta";
    rule.result = hostsim::wbem::kFailed;
    ASSERT_EQ(Wmi().AddFault(rule), hostsim::wbem::kOk);
    // The two lists run in parallel: the second id belongs to the second name, whose quotes,
    // backslash and apostrophe must come through unchanged.
    EXPECT_EQ(Run(&M::HviCluEnumAllClusteredVMsEx),
              (pairs_t{{"Guids",
                        "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D,C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F,"
                        "D4E5F6A7-B8C9-4DA0-8B1C-3D4E5F6A7B80"},
                       {"Names", "VM Alpha,VM \"Gamma\" \\ O'Neil,VM Delta"}}));
}

TEST_F(ClusterCommands, AGroupThatStaysUnreadyIsReadFiveTimesAndTheWorkGoesOn) {
    auto wmi = impl::wmi::CWmiInvoker::Connect(kMsCluster, wmiproxy::hwp_section());
    struct Case {
        std::int32_t state;
        std::uint32_t reads;  // 0: for ever
        std::size_t pauses;
    };
    // State 4 or -1 held for ever uses up five reads with a pause after each. State 4 for two
    // reads gives two pauses and success on the third. State 3 counts as ready at once. As an
    // unsigned number -1 is 4294967295, far above the limit.
    for (const Case& c : {Case{4, 0, 5}, Case{-1, 0, 5}, Case{4, 2, 2}, Case{3, 0, 0}}) {
        Sim().Engine().HoldClusterGroupState(u"VM Alpha", c.state, c.reads);
        // SetUp clears the list once per test, not once per case.
        RetrySleeps().clear();
        logging::scoped_log_capture_t capture;
        // Running out of attempts is not an error, as the registration is meant to carry on with a
        // group that is slow to settle.
        EXPECT_NO_THROW(M::CheckVmGroupState(wmi, u"VM Alpha"));
        // The parentheses matter: they build a list of c.pauses elements of 1000, while braces
        // would build a list of two numbers.
        EXPECT_EQ(RetrySleeps(), std::vector<DWORD>(c.pauses, 1000)) << c.state << "/" << c.reads;
        EXPECT_EQ(Occurrences(capture.text(), "Resource group 'VM Alpha' state is not ready."), c.pauses)
            << c.state << "/" << c.reads;
    }
}

TEST(ClusterTexts, DependencyExpressionsAreSplitIntoTheirBracketedNames) {
    struct Case {
        std::u16string expression;
        std::vector<std::u16string> names;
        bool corrupted = false;
    };
    // In "[a[b] and [c]" the second opening bracket belongs to the name, because after an opening
    // bracket the split looks just for the next closing one. An opening bracket that is never
    // closed is an error.
    const Case cases[] = {
        {u"[A] and [B]", {u"A", u"B"}},
        {u"([Disk 1]) or ([Virtual Machine Configuration X])", {u"Disk 1", u"Virtual Machine Configuration X"}},
        {u"[]", {}},
        {u"", {}},
        {u"no brackets", {}},
        {u"[a[b] and [c]", {u"a[b", u"c"}},
        {u"[A] and [B", {}, true},
        {u"[", {}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::u16string> names;
        const impl_test::Outcome outcome = impl_test::Catch([&] { M::DependencyExpressionSplit(c.expression, names); });
        if (c.corrupted) {
            // The names are not compared here: for "[A] and [B" the split has already appended A
            // when it throws.
            EXPECT_EQ(outcome.message, "Dependency string corrupted.") << util::WideToUtf8(c.expression);
        } else {
            EXPECT_FALSE(outcome.thrown) << outcome.message;
            EXPECT_EQ(names, c.names) << util::WideToUtf8(c.expression);
        }
    }
}

TEST(ClusterTexts, VolumePathsMatchByTheirPartsAndPartitionReferencesLoseTheirEscapes) {
    struct Match {
        std::u16string path, name;
        bool same;
    };
    // Whole parts are compared, so Volume10 is not taken for Volume1, and a folder below the
    // volume has one part too many. The empty path and a lone backslash both have no parts and so
    // are equal.
    const Match matches[] = {
        {u"C:\\ClusterStorage\\Volume1", u"C:\\ClusterStorage\\Volume1", true},
        {u"c:/clusterstorage//VOLUME1/", u"C:\\ClusterStorage\\Volume1", true},
        {u"C:\\ClusterStorage\\Volume1\\Sub", u"C:\\ClusterStorage\\Volume1", false},
        {u"C:\\ClusterStorage\\Volume10", u"C:\\ClusterStorage\\Volume1", false},
        {u"", u"\\", true},
    };
    for (const Match& m : matches) EXPECT_EQ(M::SameCsvPath(m.path, m.name), m.same) << util::WideToUtf8(m.path);
    EXPECT_EQ(M::PartitionOfReference(u"MSCluster_DiskPartition.Path=\"C:\\\\ClusterStorage\\\\Volume1\""),
              u"C:\\ClusterStorage\\Volume1");
    // Pairs of backslashes are halved one after the other, so the four at the front become two.
    EXPECT_EQ(M::PartitionOfReference(u"X.Path=\"\\\\\\\\?\\\\Volume{1}\\\\\""), u"\\\\?\\Volume{1}\\");
}

TEST(ClusterTexts, EscapesForTheLiteralsOfTheQueries) {
    struct Case {
        std::u16string text, forQuery, forNested;
    };
    // In a plain query a backslash and a double quote each gain one backslash. The nested form
    // turns a backslash into four and puts two before a double quote, and it also escapes the
    // apostrophe, which the plain form leaves alone.
    const Case cases[] = {
        {u"plain", u"plain", u"plain"}, {u"\\\"", u"\\\\\\\"", u"\\\\\\\\\\\\\""},
        {u"\\", u"\\\\", u"\\\\\\\\"},  {u"\"", u"\\\"", u"\\\\\""},
        {u"'", u"'", u"\\'"},           {u"a\"b\\c'd", u"a\\\"b\\\\c'd", u"a\\\\\"b\\\\\\\\c\\'d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(M::EscapeForQuery(c.text), c.forQuery) << util::WideToUtf8(c.text);
        EXPECT_EQ(M::EscapeForNestedQuery(c.text), c.forNested) << util::WideToUtf8(c.text);
    }
}

TEST(ClusterTexts, QuotesAndReferenceValuesAreCut) {
    struct Case {
        std::u16string text, trimmed, owner, keyValue;
    };
    // The three cuts differ. TrimOneQuotes takes at most one quote from each end, independently.
    // OwnerFromReference needs an equals sign and strips the blanks and repeated quotes around the
    // value. KeyValueOfReference cuts one quote per end behind the first equals sign, or from the
    // whole text without one, and leaves escapes and later equals signs as they are.
    const Case cases[] = {
        {u"\"\"name\"\"", u"\"name\"", u"", u"\"name\""},
        {u"\"", u"", u"", u""},
        {u"", u"", u"", u""},
        {u"MSCluster_Node.Name=\"HV-HOST02\"", u"MSCluster_Node.Name=\"HV-HOST02", u"HV-HOST02", u"HV-HOST02"},
        {u"MSCluster_Node.Name= \"\"HV-HOST02\"\" ", u"MSCluster_Node.Name= \"\"HV-HOST02\"\" ", u"HV-HOST02",
         u" \"\"HV-HOST02\"\" "},
        {u"X.Name=\"a=\\\"b\\\\\"", u"X.Name=\"a=\\\"b\\\\", u"a=\\\"b\\\\", u"a=\\\"b\\\\"},
        {u"no equals", u"no equals", u"", u"no equals"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(M::TrimOneQuotes(c.text), c.trimmed) << util::WideToUtf8(c.text);
        EXPECT_EQ(M::OwnerFromReference(c.text), c.owner) << util::WideToUtf8(c.text);
        EXPECT_EQ(M::KeyValueOfReference(c.text), c.keyValue) << util::WideToUtf8(c.text);
    }
}

}  // namespace
