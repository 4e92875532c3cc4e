// Making a machine highly available end to end, through the proxy program in
// standard-I/O mode, on a host that is a node of the cluster fixture: the
// group with its default owner and node, the two resources with their
// properties and shared-volume dependencies, the dependency between them and
// the role online, read back from the cluster; registering again, unknown
// volumes and nodes, and the failures of the bring-online step.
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

// The same id is passed to the commands, expected inside their error texts and, unchanged and
// without braces, in the VmID property of both resources.
constexpr char kEpsilon[] = "E5F6A7B8-C9D0-4E1F-8A2B-3C4D5E6F7A81";
constexpr char16_t kGroup[] = u"VM Epsilon";
constexpr char16_t kMachine[] = u"Virtual Machine Epsilon";
constexpr char16_t kConfiguration[] = u"Virtual Machine Configuration Epsilon";

// The inputs of one registration, with defaults that succeed on the fixture. A test changes just
// the fields it is about, and Registration{} stands for the plain case.
struct Registration {
    std::vector<std::string> csvPaths{"C:\\ClusterStorage\\Volume1", "C:\\ClusterStorage\\Volume2"};
    std::string owner = "HV-HOST02";
    // The text ends in two backslashes. The stored property is expected without them, so the
    // default also covers the trimming of trailing separators.
    std::string storeRoot = "C:\\ClusterStorage\\Volume2\\Epsilon\\\\";
    bool is2012 = true;
    bool bringOnlineNow = false;
    bool throwBringOnline = false;

    // Builds the input XML from the current field values, so a test can change a field and call it
    // again. The volume list cannot go through Arg: it is an element with one child per path, and
    // the children carry the attribute Val, not value.
    std::string Inputs() const {
        std::string paths = "<CSVPaths>";
        for (const auto& p : csvPaths) paths += "<value Val=\"" + p + "\"/>";
        paths += "</CSVPaths>";
        auto flag = [](bool b) { return b ? "true" : "false"; };
        return Arg("VmId", kEpsilon) + Arg("VmName", "VM Epsilon") + Arg("VmResourceName", "Virtual Machine Epsilon") +
               Arg("VmConfigurationResourceName", "Virtual Machine Configuration Epsilon") +
               Arg("StoreRootPath", storeRoot) + Arg("OwnerNodeName", owner) +
               Arg("BringOnlineNow", flag(bringOnlineNow)) + Arg("ThrowBringOnlineException", flag(throwBringOnline)) +
               Arg("Is2012Cluster", flag(is2012)) + paths;
    }
};

// Adds views of the stored cluster state, so that a test can check what a registration left behind
// and not just what the command answered.
class ClusterRegistrationEndToEnd : public ClusterEndToEnd {
protected:
    // A private property of a resource as the cluster keeps it.
    std::vector<std::u16string> Parameter(const char16_t* resource, const char16_t* name) {
        // The resource's name leads to its id, and the id to the key Resources\<id>\Parameters. A
        // missing resource, key or value gives an empty vector, while a stored empty text gives a
        // vector with one empty string; the tests rely on that difference.
        return Sim().Engine().Cluster().With([&](hostsim::cluster::State* state) {
            std::vector<std::u16string> texts;
            const auto* r = state->FindResource(resource);
            const auto* key = r ? state->database.Find(u"Resources\\" + r->id + u"\\Parameters") : nullptr;
            const auto* value = key ? key->FindValue(name) : nullptr;
            if (!value) return texts;
            // A value of type 7 holds a list of texts and gives one element for each; other types
            // give exactly one element.
            if (value->type == 7) return hostsim::cluster::TextsOfValue(*value);
            texts.push_back(hostsim::cluster::TextOfValue(*value));
            return texts;
        });
    }
    std::string Failure(const Registration& r) { return Exception("HviCluRegisterClusterVm", r.Inputs()); }
    // The direction matters: the machine resource must depend on the configuration resource, and a
    // link the other way round does not count.
    bool Dependent() {
        return Sim().Engine().Cluster().With([](hostsim::cluster::State* state) {
            for (const auto& d : state->dependencies)
                if (d.resource == kMachine && d.on == kConfiguration) return true;
            return false;
        });
    }
};

TEST_F(ClusterRegistrationEndToEnd, TheRoleIsMadeReadBackOwnedAndRemoved) {
    // An empty list means that the command succeeded and returned no outputs of its own; the
    // effects have to be read from the cluster.
    EXPECT_EQ(Run("HviCluRegisterClusterVm", Registration{}.Inputs()), pairs_t{});
    Sim().Engine().Cluster().With([](hostsim::cluster::State* state) {
        const auto* group = state->FindGroup(kGroup);
        // A failed ASSERT returns from the lambda only. It protects the uses of group below, but
        // the test goes on after the lambda.
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->type, 111u);
        // The default owner is kept as a node id, the current owner as a node name; both must come
        // from the single OwnerNodeName input.
        EXPECT_EQ(group->defaultOwner, 2u) << "the node's id";
        EXPECT_EQ(group->owner, u"HV-HOST02");
        EXPECT_EQ(state->FindResource(kMachine)->group, kGroup);
        // BringOnlineNow is false here, so the configuration resource comes online as part of
        // every plain registration, apart from the optional bring-online step.
        EXPECT_EQ(state->FindResource(kConfiguration)->state, 2) << "brought online";
    });
    // With Is2012Cluster set, each entry is the volume's id in braces, a colon and an offset:
    // 1048576 for Volume1 and 0 for Volume2. The entries follow the order of csvPaths.
    EXPECT_EQ(Parameter(kConfiguration, u"DependsOnSharedVolumes"),
              (std::vector<std::u16string>{u"{5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f11}:1048576",
                                           u"{5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f13}:0"}));
    EXPECT_EQ(Parameter(kConfiguration, u"VmStoreRootPath"),
              std::vector<std::u16string>{u"C:\\ClusterStorage\\Volume2\\Epsilon"});
    EXPECT_EQ(Parameter(kMachine, u"VmID"), std::vector<std::u16string>{u"E5F6A7B8-C9D0-4E1F-8A2B-3C4D5E6F7A81"});
    EXPECT_EQ(Parameter(kConfiguration, u"VmID"), std::vector<std::u16string>{u"E5F6A7B8-C9D0-4E1F-8A2B-3C4D5E6F7A81"});
    // Checked before the role is unregistered, since the resources at both ends of the dependency
    // are gone afterwards.
    EXPECT_TRUE(Dependent());

    // The owner is found from the machine's id alone, which works only if the registration tied
    // that id to the role.
    EXPECT_EQ(Run("HviCluGetClusterVmOwnerById", Arg("VmId", kEpsilon)), (pairs_t{{"Owner", "HV-HOST02"}}));
    EXPECT_EQ(Run("HviCluUnregisterClusterVm", Arg("VmId", kEpsilon)), pairs_t{});
    Sim().Engine().Cluster().With([](hostsim::cluster::State* state) {
        // Unregistering has to take the group and both resources; a resource left behind would be
        // met by name at the next registration.
        EXPECT_EQ(state->FindGroup(kGroup), nullptr);
        EXPECT_EQ(state->FindResource(kMachine), nullptr);
        EXPECT_EQ(state->FindResource(kConfiguration), nullptr);
    });
}

TEST_F(ClusterRegistrationEndToEnd, PlainVolumeIdsAndAnEmptyStoreRoot) {
    Registration r;
    // Without the flag, the dependencies are stored as bare ids with no colon and offset. The ids
    // are the same as in the 2012 form.
    r.is2012 = false;
    // Three backslashes and nothing else, so trimming the trailing separators leaves no text at
    // all.
    r.storeRoot = "\\\\\\";
    // Written with "/", doubled separators and in other case, the paths still match.
    r.csvPaths = {"c:/clusterstorage//VOLUME1/", "C:\\\\ClusterStorage\\Volume2"};
    EXPECT_EQ(Run("HviCluRegisterClusterVm", r.Inputs()), pairs_t{});
    EXPECT_EQ(Parameter(kConfiguration, u"DependsOnSharedVolumes"),
              (std::vector<std::u16string>{u"{5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f11}",
                                           u"{5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f13}"}));
    // One empty string, not an empty vector: the property must be stored with an empty text and
    // not be left out.
    EXPECT_EQ(Parameter(kConfiguration, u"VmStoreRootPath"), std::vector<std::u16string>{u""});
}

TEST_F(ClusterRegistrationEndToEnd, AnUnknownVolumeOrOneWithoutItsDiskFailsAfterTheGroup) {
    Registration r;
    r.csvPaths = {"C:\\ClusterStorage\\Volume9"};
    // Each layer puts its own sentence before that of the layer below: the command, then the
    // volume being collected, then the cause. The whole text is compared.
    EXPECT_EQ(Failure(r), std::string("Failed to register high availability VM (ID: ") + kEpsilon +
                              ") role. Failed to collect CSV resource 'C:\\ClusterStorage\\Volume9' info. Cluster "
                              "shared volume cannot be found.");
    // The group is made before the volumes are looked up and is not rolled back, so the second
    // attempt below starts with a group that already exists.
    Sim().Engine().Cluster().With(
        [](hostsim::cluster::State* state) { EXPECT_NE(state->FindGroup(kGroup), nullptr) << "left in place"; });

    // The provider lists no disk of the volume's partition.
    hostsim::FaultRule noDisks;
    // Next answers kFalse for this class, as it does at the end of an enumeration. The query
    // itself therefore does not fail; it just yields no disk, which is a different path from the
    // unknown volume above.
    noDisks.operation = hostsim::Operation::Next;
    noDisks.className = u"MSCluster_DiskToDiskPartition";
    noDisks.result = hostsim::wbem::kFalse;
    noDisks.times = 0;
    ASSERT_EQ(Wmi().AddFault(noDisks), hostsim::wbem::kOk);
    r.csvPaths = {"C:\\ClusterStorage\\Volume2"};
    const std::string error = Failure(r);
    // Volume2 itself is known, so the message must now blame its disk. Only the start of the text
    // is compared, and the full error is printed when it differs.
    EXPECT_EQ(
        error.rfind(std::string("Failed to register high availability VM (ID: ") + kEpsilon +
                        ") role. Failed to collect CSV resource 'C:\\ClusterStorage\\Volume2' info. Disk resource "
                        "of cluster shared volume 'C:\\ClusterStorage\\Volume2' cannot be found.",
                    0),
        0u)
        << error;
    EXPECT_TRUE(Parameter(kConfiguration, u"DependsOnSharedVolumes").empty()) << "no broken dependency stored";
}

TEST_F(ClusterRegistrationEndToEnd, RegisteringAgainReusesWhatExists) {
    EXPECT_EQ(Run("HviCluRegisterClusterVm", Registration{}.Inputs()), pairs_t{});
    // Moves the configuration away from state 2 by hand. Without this, the check for state 2 at
    // the end would pass on the first registration's work alone.
    Sim().Engine().Cluster().With(
        [](hostsim::cluster::State* state) { state->FindResource(kConfiguration)->state = 3; });
    EXPECT_EQ(Run("HviCluRegisterClusterVm", Registration{}.Inputs()), pairs_t{});
    const std::string log = ProxyLog();
    // One line for the group, one for each resource and one for the dependency: each part of the
    // role must be found and kept, not made anew.
    for (const std::string line :
         {"Vm group already exists.", "Cluster resource object 'Virtual Machine Epsilon' already exists.",
          "Cluster resource object 'Virtual Machine Configuration Epsilon' already exists.",
          "  Dependency 'Virtual Machine Configuration Epsilon' already exists."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    Sim().Engine().Cluster().With([](hostsim::cluster::State* state) {
        EXPECT_EQ(state->FindResource(kConfiguration)->state, 2) << "online again";
        // Counts by name, because a lookup with FindGroup would return a single group even if a
        // second one of the same name had been added.
        std::size_t groups = 0;
        for (const auto& g : state->groups) groups += g.name == kGroup ? 1 : 0;
        EXPECT_EQ(groups, 1u);
    });
}

TEST_F(ClusterRegistrationEndToEnd, AnUnknownOwnerLeavesTheDefaultOwnerAndTheMoveDecides) {
    Registration r;
    // A node name that the fixture does not know. It does not stop the registration when the
    // default owner is set; the command fails later, when the group is moved.
    r.owner = "HV-HOST09";
    const std::string error = Failure(r);
    EXPECT_EQ(error.rfind(std::string("Failed to register high availability VM (ID: ") + kEpsilon +
                              ") role. Failed to move resource group to node 'HV-HOST09'.",
                          0),
              0u)
        << error;
    Sim().Engine().Cluster().With([](hostsim::cluster::State* state) {
        ASSERT_NE(state->FindGroup(kGroup), nullptr);
        // 0 is the id of no default owner here; for the known node HV-HOST02 the first test finds
        // 2.
        EXPECT_EQ(state->FindGroup(kGroup)->defaultOwner, 0u);
    });
    const auto calls = Sim().Engine().MethodCalls();
    ASSERT_FALSE(calls.empty());
    // The move being the last call shows that the registration stopped there, and its argument
    // shows that the unknown name reached the cluster as given.
    EXPECT_EQ(calls.back().method, u"MoveToNewNode");
    EXPECT_EQ(calls.back().InText(u"NodeName"), u"HV-HOST09");
}

TEST_F(ClusterRegistrationEndToEnd, BringingTheRoleOnline) {
    Registration r;
    r.bringOnlineNow = true;
    // The machine resource is made by the registration below, so its reload count starts from 0
    // and must be 1 afterwards.
    const std::uint32_t before = 0;
    EXPECT_EQ(Run("HviCluRegisterClusterVm", r.Inputs()), pairs_t{});
    Sim().Engine().Cluster().With([&](hostsim::cluster::State* state) {
        // Groups and resources number their states differently: an online group is 0, an online
        // resource 2.
        EXPECT_EQ(state->FindGroup(kGroup)->state, 0) << "the group online";
        EXPECT_EQ(state->FindResource(kMachine)->state, 2);
        EXPECT_EQ(state->FindResource(kMachine)->refreshes, before + 1) << "one reload";
    });

    // A failing bring-online step: a warning, or the command's failure.
    hostsim::FaultRule online;
    // The rule hits the BringOnline method only, so the rest of the registration still runs. It
    // has to stay in force for both registrations below, the one that warns and the one that
    // fails.
    online.operation = hostsim::Operation::ExecMethod;
    online.method = u"BringOnline";
    online.result = hostsim::wbem::kFailed;
    online.times = 0;
    ASSERT_EQ(Wmi().AddFault(online), hostsim::wbem::kOk);
    // With ThrowBringOnlineException false, the failure is kept out of the reply and the command
    // still succeeds; only the log tells of it.
    EXPECT_EQ(Run("HviCluRegisterClusterVm", r.Inputs()), pairs_t{});
    const std::string log = ProxyLog();
    const auto warned = log.find("Failed to bring VM resource online.");
    ASSERT_NE(warned, std::string::npos) << log;
    // The second search starts one character after the first hit, so it would find any repeat of
    // the warning.
    EXPECT_EQ(log.find("Failed to bring VM resource online.", warned + 1), std::string::npos) << "one warning";
    // The same fault under the other flag: now the text that was a warning becomes the second
    // sentence of the command's error.
    r.throwBringOnline = true;
    EXPECT_EQ(Failure(r).rfind(std::string("Failed to register high availability VM (ID: ") + kEpsilon +
                                   ") role. Failed to bring VM resource online.",
                               0),
              0u);
}

TEST_F(ClusterRegistrationEndToEnd, AReloadOfTheConfigurationThatTheResourceRefuses) {
    Registration r;
    r.bringOnlineNow = true;
    // Creates the role and makes the first reload, so the count of reloads stands at 1 before any
    // failure is scripted.
    EXPECT_EQ(Run("HviCluRegisterClusterVm", r.Inputs()), pairs_t{});
    // The next reload answers as scripted: stored properties count as a reload,
    // another code is a failure of the bring-online step.
    auto failNextReload = [&](std::uint32_t code) {
        // The failure is addressed to the machine resource by name and is scripted for a count of
        // 1, so each registration below needs its own call.
        hostsim::wire::ClusterRequest script;
        script.op = hostsim::wire::ClusterOp::FailControl;
        script.name = kMachine;
        script.count = 1;
        script.number = code;
        hostsim::wire::ClusterReply reply;
        Sim().Engine().Cluster().Answer(script, reply);
    };
    auto reloads = [&] {
        return Sim().Engine().Cluster().With(
            [](hostsim::cluster::State* state) { return state->FindResource(kMachine)->refreshes; });
    };
    failNextReload(5024);
    EXPECT_EQ(Run("HviCluRegisterClusterVm", r.Inputs()), pairs_t{});
    // Code 5024 is accepted and counted: the first registration made 1 reload and this one makes
    // it 2.
    EXPECT_EQ(reloads(), 2u);
    failNextReload(5023);
    EXPECT_EQ(Run("HviCluRegisterClusterVm", r.Inputs()), pairs_t{});
    // Code 5023 is a refusal, so the count stays at 2. The command succeeds all the same, because
    // throwBringOnline is still false, and the log carries the warning.
    EXPECT_EQ(reloads(), 2u);
    EXPECT_NE(ProxyLog().find("Failed to reload configuration of the VM cluster resource (Virtual Machine Epsilon)."),
              std::string::npos)
        << ProxyLog();
    // The earlier failure was used up by the registration before, so it is scripted again to reach
    // the throwing path.
    failNextReload(5023);
    r.throwBringOnline = true;
    EXPECT_EQ(Failure(r).rfind(std::string("Failed to register high availability VM (ID: ") + kEpsilon + ") role.", 0),
              0u);
}

}  // namespace
