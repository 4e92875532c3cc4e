// Removing a machine's high-availability role end to end, through the proxy
// program in standard-I/O mode, on a host that is a node of the cluster
// fixture: the role of Delta, whose resources depend on each other, on a
// cluster disk, on a resource named with a double quote, and two of them on
// one, taken out of the cluster; failures of the offline step and of a
// deletion, in the plain and the safe command.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HostSim/cluster/cluster.h"
#include "HostSim/host/host.h"
#include "tests/vm_commands/cluster_e2e.h"

namespace {

using cluster_e2e::Arg;
using cluster_e2e::ClusterEndToEnd;
using cluster_e2e::pairs_t;

constexpr char kDelta[] = "D4E5F6A7-B8C9-4DA0-8B1C-3D4E5F6A7B80";

class ClusterRolesEndToEnd : public ClusterEndToEnd {
protected:
    // The resources of the cluster's group "VM Delta" (and of any group when it is gone).
    std::vector<std::string> Remaining() {
        std::vector<std::string> names;
        Sim().Engine().Cluster().With([&](hostsim::cluster::State* state) {
            for (const auto& r : state->resources)
                if (r.name.rfind(u"Delta", 0) == 0 || r.name.rfind(u"VM Delta", 0) == 0)
                    names.push_back(util::WideToUtf8(r.name) + "@" + util::WideToUtf8(r.group));
        });
        return names;
    }
    bool GroupExists() {
        return Sim().Engine().Cluster().With(
            [](hostsim::cluster::State* state) { return state->FindGroup(u"VM Delta") != nullptr; });
    }
    // The resources deleted, in the order of the calls.
    std::vector<std::u16string> Deleted() {
        std::vector<std::u16string> paths;
        for (const auto& call : Sim().Engine().MethodCalls())
            if (call.method == u"DeleteResource") paths.push_back(call.path);
        return paths;
    }
};

TEST_F(ClusterRolesEndToEnd, AMachineWithoutARoleIsNoError) {
    for (const char* command : {"HviCluUnregisterClusterVm", "HviCluSafeUnregisterClusterVm"})
        EXPECT_EQ(Run(command, Arg("VmId", "0F0F0F0F-0000-4000-8000-000000000000")), pairs_t{}) << command;
    const std::string log = ProxyLog();
    const auto first = log.find("VM is not registered in cluster.");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("VM is not registered in cluster.", first + 1), std::string::npos) << "both commands";
    EXPECT_TRUE(Sim().Engine().MethodCalls().empty());
    EXPECT_TRUE(GroupExists());
}

TEST_F(ClusterRolesEndToEnd, TheRoleGoesWithItsResourcesAfterWhatTheyDependOn) {
    EXPECT_EQ(Run("HviCluUnregisterClusterVm", Arg("VmId", kDelta)), pairs_t{});
    // Name order, each after what it depends on: B before A and then passed
    // over, the disk kept, G once for E and F, the quoted resource through
    // its escaped form.
    EXPECT_EQ(Deleted(), (std::vector<std::u16string>{
                             u"MSCluster_Resource.Name=\"Delta B\"",
                             u"MSCluster_Resource.Name=\"Delta A\"",
                             u"MSCluster_Resource.Name=\"Delta C\"",
                             u"MSCluster_Resource.Name=\"Delta Q \\\"quoted\\\"\"",
                             u"MSCluster_Resource.Name=\"Delta D\"",
                             u"MSCluster_Resource.Name=\"Delta G\"",
                             u"MSCluster_Resource.Name=\"Delta E\"",
                             u"MSCluster_Resource.Name=\"Delta F\"",
                             u"MSCluster_Resource.Name=\"VM Delta Machine\"",
                         }));
    EXPECT_FALSE(GroupExists());
    EXPECT_EQ(Remaining(), std::vector<std::string>{"Delta Disk@Available Storage"});
    const std::string log = ProxyLog();
    const std::string skipped = "Resource 'Delta Disk' is cluster disk resource. Skipping.";
    ASSERT_NE(log.find(skipped), std::string::npos) << log;
    EXPECT_EQ(log.find(skipped, log.find(skipped) + 1), std::string::npos) << "handled once";
    EXPECT_NE(log.find("VM was unregistered from cluster successfully."), std::string::npos);
    const auto calls = Sim().Engine().MethodCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].method, u"TakeOffline");
    EXPECT_EQ(calls[0].path, u"MSCluster_ResourceGroup.Name=\"VM Delta\"");
    EXPECT_EQ(calls[0].InText(u"Timeout"), u"60");
    EXPECT_EQ(calls.back().method, u"DeleteGroup");
}

// E and F depend on G. When the host still answers F's link to G after G
// went with E, G is not looked up again: F and the rest of the role go.
TEST_F(ClusterRolesEndToEnd, TheDiamondsSharedResourceIsDeletedOnceWhileItsOldLinkStays) {
    WithCluster([](hostsim::cluster::State* state) { state->keepLinksToDeleted = true; });
    EXPECT_EQ(Run("HviCluUnregisterClusterVm", Arg("VmId", kDelta)), pairs_t{});
    const std::vector<std::u16string> deleted = Deleted();
    const auto g = std::find(deleted.begin(), deleted.end(), u"MSCluster_Resource.Name=\"Delta G\"");
    ASSERT_NE(g, deleted.end());
    EXPECT_EQ(
        std::vector<std::u16string>(g, g + std::min<std::ptrdiff_t>(3, deleted.end() - g)),
        (std::vector<std::u16string>{u"MSCluster_Resource.Name=\"Delta G\"", u"MSCluster_Resource.Name=\"Delta E\"",
                                     u"MSCluster_Resource.Name=\"Delta F\""}));
    EXPECT_EQ(std::count(deleted.begin(), deleted.end(), u"MSCluster_Resource.Name=\"Delta G\""), 1);
    EXPECT_FALSE(GroupExists());
    EXPECT_EQ(Remaining(), std::vector<std::string>{"Delta Disk@Available Storage"});
}

TEST_F(ClusterRolesEndToEnd, AFailingOfflineStepDeletesNothing) {
    hostsim::FaultRule offline;
    offline.operation = hostsim::Operation::ExecMethod;
    offline.method = u"TakeOffline";
    offline.result = hostsim::wbem::kFailed;
    offline.times = 0;
    ASSERT_EQ(Wmi().AddFault(offline), hostsim::wbem::kOk);
    const std::string error = Exception("HviCluUnregisterClusterVm", Arg("VmId", kDelta));
    EXPECT_EQ(error.rfind(std::string("Failed to unregister high availability VM (ID: ") + kDelta +
                              ") role. Failed to Take VM resource offline.",
                          0),
              0u)
        << error;
    EXPECT_EQ(Run("HviCluSafeUnregisterClusterVm", Arg("VmId", kDelta)), pairs_t{});
    const std::string log = ProxyLog();
    const std::string warning = std::string("Failed to unregister high availability VM (ID: ") + kDelta +
                                ") role (safe).";
    const auto at = log.find(warning);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("Failed to Take VM resource offline.", at), std::string::npos) << "the cause, a second warning";
    EXPECT_TRUE(Deleted().empty());
    EXPECT_TRUE(GroupExists());
    EXPECT_EQ(Remaining().size(), 10u);
}

TEST_F(ClusterRolesEndToEnd, AFailingDeletionOfADependencyCarriesEveryLayersText) {
    hostsim::FaultRule rule;
    rule.operation = hostsim::Operation::ExecMethod;
    rule.method = u"DeleteResource";
    rule.textContains = u"\"Delta B\"";
    rule.result = hostsim::wbem::kFailed;
    ASSERT_EQ(Wmi().AddFault(rule), hostsim::wbem::kOk);
    const std::string error = Exception("HviCluUnregisterClusterVm", Arg("VmId", kDelta));
    EXPECT_EQ(
        error.rfind(std::string("Failed to unregister high availability VM (ID: ") + kDelta +
                        ") role. Failed to delete VM group resources. Failed to delete cluster resource 'Delta A'. "
                        "Failed to delete cluster resource 'Delta B'. ",
                    0),
        0u)
        << error;
    EXPECT_TRUE(GroupExists()) << "nothing after the failure";
}

}  // namespace
