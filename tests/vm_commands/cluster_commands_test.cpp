// The cluster commands end to end, through the proxy program in standard-I/O
// mode, on a host that is a node of the cluster fixture (and on the sample
// host, which is none): the cluster, its nodes, groups and scale-out file
// servers, the clustered machines with their resources and owners, and a
// move of a machine's group that the cluster itself then shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostSim/cluster/cluster.h"
#include "HostSim/host/host.h"
#include "tests/vm_commands/cluster_e2e.h"

namespace {

using cluster_e2e::Arg;
using cluster_e2e::ClusterEndToEnd;
using cluster_e2e::pairs_t;

constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char kBeta[] = "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
constexpr char kGamma[] = "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F";
constexpr char kDelta[] = "D4E5F6A7-B8C9-4DA0-8B1C-3D4E5F6A7B80";
// The role of Gamma and its resource, as XML attribute text.
constexpr char kGammaGroupXml[] = "VM &quot;Gamma&quot; \\ O&apos;Neil";
constexpr char kGammaGroup[] = "VM \"Gamma\" \\ O'Neil";

TEST_F(ClusterEndToEnd, TheClusterItsNodesAndItsGroups) {
    EXPECT_EQ(Run("HviCluGetClusterName"), (pairs_t{{"Name", "HV-CLUSTER"}}));
    EXPECT_EQ(Run("HviCluGetClusterVersionSafe"), (pairs_t{{"Version", "10"}}));
    EXPECT_EQ(Run("HviCluGetNodes"), (pairs_t{{"NodeName-0", "HV-HOST01"},
                                              {"NodeState-0", "0"},
                                              {"NodeName-1", "HV-HOST02"},
                                              {"NodeState-1", "-1"},
                                              {"NodeCount", "2"}}));
    EXPECT_EQ(Run("HviCluIsConfigured"), (pairs_t{{"IsConfigured", "true"}}));
    EXPECT_EQ(Run("HviCluIsConfiguredSafe"), (pairs_t{{"IsConfigured", "true"}}));
    const pairs_t resources = Run("HviCluGetClusterResourceNames");
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].second.rfind("Cluster IP Address|Cluster Disk 1|Cluster Disk 2|Cluster Disk 3|", 0), 0u)
        << resources[0].second;

    // The two core groups are left out in any case; a group that only begins like one stays.
    WithCluster([](hostsim::cluster::State* state) {
        state->FindGroup(u"Cluster Group")->name = u"CLUSTER GROUP";
        state->FindGroup(u"Available Storage")->name = u"available storage";
    });
    EXPECT_EQ(Run("HviCluGetClusterResourceGroupNames"),
              (pairs_t{{"ClusterResourceGroupNames",
                        std::string("Cluster Group 2|VM Alpha|VM Beta|") + kGammaGroup +
                            "|VM Without Properties|VM Without Id|Scale-Out File Server|VM Delta"}}));
}

TEST_F(ClusterEndToEnd, ScaleOutFileServersWithAndWithoutAnOwner) {
    WithCluster([](hostsim::cluster::State* state) { state->groups.push_back({u"SOFS-2", u"HV-HOST02", 114, 0, 0}); });
    EXPECT_EQ(Run("HviCluEnumScaleOutServers"),
              (pairs_t{{"Names", "Scale-Out File Server|SOFS-2"}, {"Owners", "|HV-HOST02"}}));
    EXPECT_EQ(Run("HviCluGetScaleOutServer", Arg("ScaleName", "scale-OUT file server")),
              (pairs_t{{"NodeName", "Scale-Out File Server"}, {"NodeOwner", ""}}));
    EXPECT_EQ(Run("HviCluGetScaleOutServer", Arg("ScaleName", "sofs-2")),
              (pairs_t{{"NodeName", "SOFS-2"}, {"NodeOwner", "HV-HOST02"}}));
    EXPECT_EQ(Exception("HviCluGetScaleOutServer", Arg("ScaleName", "Scale-Out")),
              "Failed to get scaleout server. Resource group cannot be found.");
    // An argument's error carries no failure text of the command.
    EXPECT_EQ(Exception("HviCluGetScaleOutServer").rfind("Value of the argument 'ScaleName' is not defined.", 0), 0u);
}

TEST_F(ClusterEndToEnd, ClusteredMachinesAreListedFromTheirResourcesAndTheirGroups) {
    // The resource without private properties is skipped with a warning.
    EXPECT_EQ(Run("HviCluEnumAllClusterVms"),
              (pairs_t{{"Guids", std::string(kAlpha) + "|" + kBeta + "|" + kGamma + "||" + kDelta}}));
    EXPECT_NE(ProxyLog().find("PrivateProperties"), std::string::npos) << ProxyLog();
    // Only groups of machines whose resource has an id; not the scale-out file server.
    EXPECT_EQ(Run("HviCluEnumAllClusteredVMsEx"),
              (pairs_t{{"Guids", std::string(kAlpha) + "|" + kBeta + "|" + kGamma + "|" + kDelta},
                       {"Names", std::string("VM Alpha|VM Beta|") + kGammaGroup + "|VM Delta"}}));
    EXPECT_NE(ProxyLog().find("VM in group 'VM Without Id' has no VmID"), std::string::npos);

    // Making sure of the configuration lists the same and changes no resource.
    std::vector<std::int32_t> before, after;
    Sim().Engine().ClearMethodCalls();
    WithCluster([&](hostsim::cluster::State* state) {
        for (const auto& r : state->resources) before.push_back(r.state);
    });
    EXPECT_EQ(Run("HviCluMakeSureClusterVmConfigurationIsOnlime"),
              (pairs_t{{"Guids", std::string(kAlpha) + "|" + kBeta + "|" + kGamma + "||" + kDelta}}));
    WithCluster([&](hostsim::cluster::State* state) {
        for (const auto& r : state->resources) after.push_back(r.state);
    });
    EXPECT_EQ(before, after);
    EXPECT_TRUE(Sim().Engine().MethodCalls().empty());
}

TEST_F(ClusterEndToEnd, AMachineByItsIdIsFoundExactly) {
    EXPECT_EQ(Run("HviCluIsClusterVmExists", Arg("VmId", "b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e")),
              (pairs_t{{"IsExists", "true"}}));
    // Quotes and backslashes stay inside the literal: nothing is found, and no condition is added.
    for (const char* id :
         {"x' OR Type = 'Virtual Machine", "x\\' OR Name <> '", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\\"}) {
        EXPECT_EQ(Run("HviCluIsClusterVmExists", Arg("VmId", id)), (pairs_t{{"IsExists", "false"}})) << id;
        EXPECT_EQ(Run("HviCluFindClusterVmName", Arg("VmId", id)), (pairs_t{{"IsNull", "true"}})) << id;
    }
    EXPECT_EQ(Run("HviCluFindClusterVmName", Arg("VmId", kBeta)), (pairs_t{{"IsNull", "false"}, {"Name", "VM Beta"}}));
    EXPECT_EQ(Run("HviCluFindClusterVmName", Arg("VmId", kGamma)),
              (pairs_t{{"IsNull", "false"}, {"Name", kGammaGroup}}));
}

TEST_F(ClusterEndToEnd, TheResourceNamesOfAMachineInTheirThreeAnswers) {
    EXPECT_EQ(Run("HviCluGetClusterVmResourceNames", Arg("VmId", kAlpha)),
              (pairs_t{{"HasData", "true"},
                       {"VirtualMachine", "VM Alpha Machine"},
                       {"VirtualMachineConfiguration", "VM Alpha Configuration"}}));
    EXPECT_EQ(
        Run("HviCluGetClusterVmResourceNames", Arg("VmId", kGamma)),
        (pairs_t{{"HasData", "false"},
                 {"Error", std::string("Unable to retrieve cluster resource names by VM id '") + kGamma + "'."}}));
    EXPECT_EQ(Run("HviCluGetClusterVmResourceNames", Arg("VmId", "unknown")),
              (pairs_t{{"HasData", "false"}, {"Error", "VM cluster resource was not found by VM id 'unknown'."}}));
}

TEST_F(ClusterEndToEnd, OwnersByNameAndById) {
    EXPECT_EQ(Run("HviCluGetClusterVmOwnerByName", Arg("VmName", kGammaGroupXml)), (pairs_t{{"Owner", "HV-HOST02"}}));
    EXPECT_EQ(Run("HviCluGetClusterVmOwnerByName", Arg("VmName", "VM Alpha")), (pairs_t{{"Owner", "HV-HOST01"}}));
    EXPECT_EQ(Run("HviCluGetClusterVmOwnerById", Arg("VmId", kGamma)), (pairs_t{{"Owner", "HV-HOST02"}}));
    // The scale-out file server runs on no node.
    EXPECT_EQ(Exception("HviCluGetClusterVmOwnerByName", Arg("VmName", "Scale-Out File Server")),
              "Failed to get VM owner by name. [WMI] Empty result.");
}

TEST_F(ClusterEndToEnd, AMachineMovedToAnotherNodeIsOwnedThere) {
    Sim().Engine().ClearMethodCalls();
    EXPECT_EQ(Run("HviCluMoveVmToNewNode", Arg("VmName", "vm BETA") + Arg("NewNode", "HV-HOST01")), pairs_t{});
    const auto calls = Sim().Engine().MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, u"MoveToNewNode");
    EXPECT_EQ(calls[0].path, u"MSCluster_ResourceGroup.Name=\"VM Beta\"");
    EXPECT_EQ(calls[0].InText(u"NodeName"), u"HV-HOST01");
    EXPECT_EQ(calls[0].InText(u"TimeOut"), u"60");
    // The cluster itself agrees, as WMI does.
    WithCluster([](hostsim::cluster::State* state) {
        EXPECT_EQ(state->FindGroup(u"VM Beta")->owner, u"HV-HOST01");
        EXPECT_EQ(state->FindResource(u"VM Beta Machine")->owner, u"HV-HOST01");
    });
    EXPECT_EQ(Run("HviCluGetClusterVmOwnerById", Arg("VmId", kBeta)), (pairs_t{{"Owner", "HV-HOST01"}}));

    EXPECT_EQ(Exception("HviCluMoveVmToNewNode", Arg("VmName", "VM Beta") + Arg("NewNode", "HV-HOST09"))
                  .rfind("Failed to move VM (Name: VM Beta) to node 'HV-HOST09'. Failed to move resource group to node "
                         "'HV-HOST09'.",
                         0),
              0u);
}

// The sample host is no cluster node: it has no root\mscluster, and even the
// safe commands fail when they cannot connect.
using StandAloneEndToEnd = proxy_e2e::ProxyEndToEnd;

TEST_F(StandAloneEndToEnd, TheClusterCommandsFailWithoutTheClusterNamespace) {
    for (const char* name : {"HviCluIsConfiguredSafe", "HviCluGetClusterVersionSafe", "HviCluGetClusterName"}) {
        const std::string reply = Command(name, "");
        EXPECT_EQ(State(reply), "ProcessingFailed") << name << "\n" << reply;
        EXPECT_TRUE(Outputs(reply).empty()) << reply;
        // A failure to connect carries no command's failure text.
        const std::string error = util::WideToUtf8(
            wrap::CInvokeOutputArgs(util::Utf8ToWide(reply)).GetValueText("Hvi_Exception"));
        EXPECT_FALSE(error.empty()) << reply;
        EXPECT_EQ(error.find("Failed to get cluster name."), std::string::npos) << error;
    }
}

}  // namespace
