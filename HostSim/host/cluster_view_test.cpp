// The cluster's WMI namespace as a view of the host's cluster: none on a host
// that is no node, the fixture's cluster with references and private
// properties that queries select by, the methods of its groups, and changes
// of the cluster that the namespace follows.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "HostSim/cluster/cluster.h"
#include "HostSim/host/cluster_view.h"
#include "HostSim/host/sample_host_test.h"

namespace hostsim {
namespace {

// Loads a failover cluster into a simulated host and checks what clients then see of it through
// WMI. Each test calls LoadCluster before it expects any cluster instance, then reads by WQL
// query, by object path or by method call, and compares whole lists, so the order and number of
// rows count too. Changes enter by three ways, namely methods, PutInstance and direct edits of the
// state through Cluster().With, and the next read has to show them. Names are often given in
// another letter case than the cluster's, to show that lookups ignore case while answers keep the
// cluster's own spelling.
constexpr char16_t kNs[] = u"root\\mscluster";
constexpr char16_t kGammaGroup[] = u"MSCluster_ResourceGroup.Name=\"VM \\\"Gamma\\\" \\\\ O'Neil\"";

// Reads in binary mode so that the bytes reach the parser unchanged. A file that does not open
// gives an empty string, so the failure shows up only in what ParseFixture makes of it.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Adds the cluster to the sample host on demand rather than in a set-up step, because the first
// test needs the host while it is still no cluster node.
class ClusterViewTest : public SampleHostTest {
protected:
    void TearDown() override {
        // root_ is set only when LoadCluster(true) made a temporary folder; with the default it
        // stays empty and there is nothing to remove.
        if (!root_.empty()) std::filesystem::remove_all(root_);
        SampleHostTest::TearDown();
    }
    // The fixture's cluster; its shared volumes only with a host root of their
    // own (their volume table and mount folders).
    void LoadCluster(bool sharedVolumes = false) {
        const std::string dir = cluster::ClusterFixtureDir();
        cluster::State state;
        std::string error;
        // A failed ASSERT here returns from LoadCluster only, not from the test that called it.
        // The parser's error text is added to the failure message.
        ASSERT_TRUE(cluster::ParseFixture(ReadAll(dir + "/" + cluster::kFixtureXml),
                                          ReadAll(dir + "/" + cluster::kFixtureReg), state, error))
            << error;
        if (sharedVolumes) {
            std::string folder = (std::filesystem::temp_directory_path() / "cluster-view-XXXXXX").string();
            // mkdtemp replaces the six X's in the string's own buffer, so folder must be writable
            // and holds the real name afterwards. root_ takes it only after success, so TearDown
            // never removes a folder that was not made.
            ASSERT_NE(mkdtemp(folder.data()), nullptr);
            root_ = folder;
        } else {
            // Without a host root there is no place for the volume table and mount folders, so the
            // volumes are dropped before the state is loaded.
            state.sharedVolumes.clear();
        }
        host_->Cluster().Load(std::move(state), root_);
    }
    // Gives one property of each row as text, in the order the query returned the rows and with
    // duplicates kept. Numbers and booleans come out as text too, such as "-1" or "TRUE".
    std::vector<std::u16string> Names(const std::u16string& wql, const char16_t* property = u"Name") {
        std::vector<std::u16string> names;
        for (const auto& o : Query(kNs, wql)) names.push_back(Text(o, property));
        return names;
    }
    using Names_t = std::vector<std::u16string>;

    std::string root_;
};

TEST_F(ClusterViewTest, AHostThatIsNoNodeHasNoClusterNamespace) {
    EXPECT_EQ(host_->OpenNamespace(kNs), wbem::kInvalidNamespace);
    LoadCluster();
    // The same namespace in its long form, with the local server prefix and other letter case,
    // must open as well.
    EXPECT_EQ(host_->OpenNamespace(u"\\\\.\\ROOT\\MSCluster"), wbem::kOk);
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_Cluster"), Names_t{u"HV-CLUSTER"});
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_Node", u"State"), (Names_t{u"0", u"-1"}));
}

TEST_F(ClusterViewTest, ReferencesAndPrivatePropertiesSelectExactly) {
    LoadCluster();
    // The reference as a single-quoted literal holds the path with its escapes.
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_NodeToActiveGroup WHERE PartComponent='MSCluster_ResourceGroup.Name="
                    u"\"VM \\\\\"Gamma\\\\\" \\\\\\\\ O\\'Neil\"'",
                    u"GroupComponent"),
              Names_t{u"MSCluster_Node.Name=\"HV-HOST02\""});
    // References compare without regard to case: "vm alpha" finds the group whose key is VM Alpha.
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_NodeToActiveGroup WHERE PartComponent='MSCluster_ResourceGroup.Name="
                    u"\"vm alpha\"'",
                    u"GroupComponent"),
              Names_t{u"MSCluster_Node.Name=\"HV-HOST01\""});
    // The key must match as a whole: VM "Gamma" is only the start of the group's name, so nothing
    // is found. Each quote in the key passes three layers: the C++ source \\\\\" becomes \\" in
    // the WQL text, WQL reads that as \", and the object path reads that as a plain quote.
    EXPECT_TRUE(Names(u"SELECT * FROM MSCluster_NodeToActiveGroup WHERE PartComponent='MSCluster_ResourceGroup.Name="
                      u"\"VM \\\\\"Gamma\\\\\"\"'")
                    .empty());
    EXPECT_TRUE(Names(u"SELECT * FROM MSCluster_NodeToActiveGroup WHERE PartComponent='MSCluster_ResourceGroup.Name="
                      u"\"Scale-Out File Server\"'")
                    .empty())
        << "a group without an owner is no node's";
    // PrivateProperties.VmID reaches into the embedded object. A resource whose PrivateProperties
    // is null does not match, and the query still succeeds.
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_Resource WHERE Type = 'Virtual Machine' AND PrivateProperties.VmID = "
                    u"'c3d4e5f6-a7b8-4c9d-8e0f-2a3b4c5d6e7f'"),
              Names_t{u"VM \"Gamma\" \\ O'Neil Machine"});
    // The rows are not sorted by name: Delta B comes before Delta A.
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_Resource WHERE PrivateProperties IS NULL"),
              (Names_t{u"Cluster IP Address", u"Cluster Disk 1", u"Cluster Disk 3", u"VM Without Properties Machine",
                       u"Delta B", u"Delta A", u"Delta Disk", u"Delta C", u"Delta Q \"quoted\"", u"Delta D", u"Delta G",
                       u"Delta E", u"Delta F"}));
    // Inside the braces the path stands as it is, with only its own escapes; it is no quoted
    // literal, so WQL escapes are not added on top.
    EXPECT_EQ(Names(u"ASSOCIATORS OF {" + std::u16string(kGammaGroup) + u"} WHERE ResultClass = MSCluster_Resource"),
              Names_t{u"VM \"Gamma\" \\ O'Neil Machine"});
    // Follows the dependency from its dependent end: starting at the machine gives the
    // configuration, which is the Antecedent.
    EXPECT_EQ(Names(u"ASSOCIATORS OF {MSCluster_Resource.Name=\"VM Alpha Machine\"} WHERE ResultClass = "
                    u"MSCluster_Resource"),
              Names_t{u"VM Alpha Configuration"});
}

TEST_F(ClusterViewTest, TheGroupsMethodsWorkOnTheClusterAndTheNamespaceFollowsIt) {
    LoadCluster();
    ObjectPtr out;
    // Two results are checked: the HRESULT says that the call ran, and the group type comes back
    // as ReturnValue in the out object.
    ASSERT_EQ(Call(kGammaGroup, u"GetGroupType", {}, out, kNs), wbem::kOk);
    EXPECT_EQ(ReturnValue(out), 111u);
    ASSERT_EQ(Call(u"MSCluster_ResourceGroup.Name=\"Scale-Out File Server\"", u"GetGroupType", {}, out, kNs),
              wbem::kOk);
    EXPECT_EQ(ReturnValue(out), 114u);

    const std::u16string alpha = u"MSCluster_ResourceGroup.Name=\"VM Alpha\"";
    // The node is named in lower case, yet the checks below expect HV-HOST02, so the owner is
    // stored in the cluster's spelling and not the caller's.
    ASSERT_EQ(Call(alpha.c_str(), u"MoveToNewNode",
                   {{u"NodeName", Value::Text(u"hv-host02")}, {u"TimeOut", Value::Unsigned(cim::CimType::UInt32, 60)}},
                   out, kNs),
              wbem::kOk);
    // Looks at the cluster state itself rather than at WMI: moving a group must also move the
    // owner of its resources.
    host_->Cluster().With([](cluster::State* state) {
        EXPECT_EQ(state->FindGroup(u"VM Alpha")->owner, u"HV-HOST02");
        EXPECT_EQ(state->FindResource(u"VM Alpha Configuration")->owner, u"HV-HOST02");
    });
    ObjectPtr group;
    ASSERT_EQ(host_->GetObject(kNs, alpha, group), wbem::kOk);
    EXPECT_EQ(Text(group, u"OwnerNode"), u"HV-HOST02");
    // VM Alpha belonged to HV-HOST01 when loaded; its association now hangs on HV-HOST02 beside
    // those of the two other groups.
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_NodeToActiveGroup WHERE GroupComponent='MSCluster_Node.Name="
                    u"\"HV-HOST02\"'",
                    u"PartComponent"),
              (Names_t{u"MSCluster_ResourceGroup.Name=\"VM Alpha\"", u"MSCluster_ResourceGroup.Name=\"VM Beta\"",
                       std::u16string(kGammaGroup)}));

    // A node or group the cluster does not have.
    EXPECT_EQ(Call(alpha.c_str(), u"MoveToNewNode", {{u"NodeName", Value::Text(u"HV-HOST09")}}, out, kNs),
              static_cast<HRESULT>(0x80071392));
    // Removes the group behind WMI's back. GetGroupType succeeded on this same path earlier, so
    // the kNotFound below can only come from the instances being made again.
    host_->Cluster().With([](cluster::State* state) {
        std::erase_if(state->groups, [](const cluster::Group& g) { return g.name == u"Scale-Out File Server"; });
    });
    EXPECT_EQ(Call(u"MSCluster_ResourceGroup.Name=\"Scale-Out File Server\"", u"GetGroupType", {}, out, kNs),
              wbem::kNotFound)
        << "the namespace follows the cluster";
}

TEST_F(ClusterViewTest, ResourcesAreDeletedOfflineWithTheirDependencies) {
    LoadCluster();
    ObjectPtr out;
    const char16_t kG[] = u"MSCluster_Resource.Name=\"Delta G\"";
    // Must run while Delta G is still online. The refusal leaves the resource in place, so that
    // TakeOffline and the second DeleteResource can work on it.
    EXPECT_EQ(Call(kG, u"DeleteResource", {}, out, kNs), static_cast<HRESULT>(0x8007139B)) << "online";
    ASSERT_EQ(Call(kG, u"TakeOffline", {{u"Timeout", Value::Unsigned(cim::CimType::UInt32, 60)}}, out, kNs), wbem::kOk);
    ASSERT_EQ(Call(kG, u"DeleteResource", {}, out, kNs), wbem::kOk);
    EXPECT_TRUE(Names(u"SELECT * FROM MSCluster_Resource WHERE Name = 'Delta G'").empty());
    // The associations that name the resource must go with it, or a client would follow a
    // reference to nothing.
    EXPECT_TRUE(Names(u"SELECT * FROM MSCluster_ResourceToDependentResource WHERE Antecedent = "
                      u"'MSCluster_Resource.Name=\"Delta G\"'")
                    .empty());
    ObjectPtr dependencies;
    // What is left of Delta A's expression names only Delta B, so it holds no trace of the deleted
    // Delta G.
    ASSERT_EQ(Call(u"MSCluster_Resource.Name=\"Delta A\"", u"GetDependencies", {}, dependencies, kNs), wbem::kOk);
    EXPECT_EQ(Text(dependencies, u"Expression"), u"[Delta B]");
    EXPECT_EQ(Call(kG, u"DeleteResource", {}, out, kNs), wbem::kNotFound) << "gone";

    // A group's state is its resources'; a deleted group hands its disk to the available storage.
    const char16_t kDelta[] = u"MSCluster_ResourceGroup.Name=\"VM Delta\"";
    ASSERT_EQ(Call(kDelta, u"TakeOffline", {}, out, kNs), wbem::kOk);
    // Taking the group offline must reach each of its resources, so none may remain in state 2;
    // after BringOnline, likewise, none may remain in state 3.
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_Resource WHERE OwnerGroup = 'VM Delta' AND State = 2").size(), 0u);
    ASSERT_EQ(Call(kDelta, u"BringOnline", {}, out, kNs), wbem::kOk);
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_Resource WHERE OwnerGroup = 'VM Delta' AND State = 3").size(), 0u);
    // The group was just brought online again, so unlike DeleteResource above, DeleteGroup does
    // not need its resources offline first.
    ASSERT_EQ(Call(kDelta, u"DeleteGroup", {}, out, kNs), wbem::kOk);
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_Resource WHERE Name = 'Delta Disk'", u"OwnerGroup"),
              Names_t{u"Available Storage"});
    // The disk resource keeps its link to the physical disk after it changed groups.
    EXPECT_EQ(Names(u"ASSOCIATORS OF {MSCluster_Resource.Name=\"Delta Disk\"} WHERE ResultClass = MSCluster_Disk",
                    u"ScsiLUN"),
              Names_t{u"9"});
}

TEST_F(ClusterViewTest, SharedVolumesLeadToTheirPartitionsDisksAndResources) {
    LoadCluster(true);
    // The path holds doubled backslashes, so the key itself is C:\ClusterStorage\Volume2.
    const std::u16string csv = u"MSCluster_ClusterSharedVolume.Name=\"C:\\\\ClusterStorage\\\\Volume2\"";
    EXPECT_EQ(Names(u"ASSOCIATORS OF {" + csv + u"} WHERE ResultClass = MSCluster_DiskPartition", u"Path"),
              Names_t{u"C:\\ClusterStorage\\Volume2"});
    EXPECT_EQ(
        Names(u"ASSOCIATORS OF {MSCluster_DiskPartition.Path=\"G:\"} WHERE ResultClass = MSCluster_Disk", u"ScsiLUN"),
        Names_t{u"2"});
    // G: is a partition with a drive letter, so it leads to a disk but to no shared volume.
    EXPECT_TRUE(Names(u"ASSOCIATORS OF {MSCluster_DiskPartition.Path=\"G:\"} WHERE ResultClass = "
                      u"MSCluster_ClusterSharedVolume")
                    .empty());
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_ClusterSharedVolume", u"VolumeName"),
              (Names_t{u"\\\\?\\GLOBALROOT\\Device\\ClusterCsv1\\",
                       u"\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000032}\\"}));
    // Volume2 is the second row, the one with redirected access on; turning it off below must
    // change that row.
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_ClusterSharedVolume", u"RedirectedAccess"), (Names_t{u"FALSE", u"TRUE"}));
    ObjectPtr out;
    ASSERT_EQ(Call(csv.c_str(), u"TurnOffRedirectedAccess", {}, out, kNs), wbem::kOk);
    ASSERT_EQ(Call(csv.c_str(), u"MoveToNewHost", {{u"HostName", Value::Text(u"hv-host01")}}, out, kNs), wbem::kOk);
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_ClusterSharedVolume", u"RedirectedAccess"),
              (Names_t{u"FALSE", u"FALSE"}));
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_ClusterSharedVolume", u"OwnerNode"),
              (Names_t{u"HV-HOST01", u"HV-HOST01"}));
    // An unknown node gives the same error here as for a group's MoveToNewNode.
    EXPECT_EQ(Call(csv.c_str(), u"MoveToNewHost", {{u"HostName", Value::Text(u"HV-HOST09")}}, out, kNs),
              static_cast<HRESULT>(0x80071392));
}

TEST_F(ClusterViewTest, CreatedGroupsAndResourcesAndWhatClientsPutOfThemAreTheClusters) {
    LoadCluster();
    ObjectPtr out;
    // CreateGroup and CreateResource are called on the class path, without a key, since no
    // instance exists yet.
    ASSERT_EQ(
        Call(u"MSCluster_ResourceGroup", u"CreateGroup",
             {{u"GroupName", Value::Text(u"VM Zeta")}, {u"GroupType", Value::Unsigned(cim::CimType::UInt32, 111)}}, out,
             kNs),
        wbem::kOk);
    EXPECT_EQ(Call(u"MSCluster_ResourceGroup", u"CreateGroup", {{u"GroupName", Value::Text(u"vm zeta")}}, out, kNs),
              static_cast<HRESULT>(0x800700B7))
        << "a second group of the name";
    // Both get the type Virtual Machine, even the one called Configuration: the type comes from
    // ResourceType, not from the name.
    for (const char16_t* name : {u"Zeta Machine", u"Zeta Configuration"})
        ASSERT_EQ(Call(u"MSCluster_Resource", u"CreateResource",
                       {{u"Group", Value::Text(u"VM Zeta")},
                        {u"ResourceName", Value::Text(name)},
                        {u"ResourceType", Value::Text(u"Virtual Machine")},
                        {u"SeparateMonitor", Value::Boolean(false)}},
                       out, kNs),
                  wbem::kOk);
    EXPECT_EQ(Call(u"MSCluster_Resource", u"CreateResource",
                   {{u"Group", Value::Text(u"VM Omega")}, {u"ResourceName", Value::Text(u"X")}}, out, kNs),
              static_cast<HRESULT>(0x80071395))
        << "no such group";

    // The cluster API sees the resource's id as WMI shows it.
    const auto made = Query(kNs, u"SELECT * FROM MSCluster_Resource WHERE Name = 'Zeta Machine'");
    // The rest of the test uses made[0], so it must stop here unless there is exactly one row.
    ASSERT_EQ(made.size(), 1u);
    wire::ClusterRequest open;
    open.op = wire::ClusterOp::OpenResource;
    open.name = u"zeta machine";
    wire::ClusterReply opened;
    host_->Cluster().Answer(open, opened);
    EXPECT_EQ(opened.id, Text(made[0], u"Id"));
    EXPECT_EQ(Text(made[0], u"State"), u"3") << "offline";

    // A group's default owner and a resource's private properties, given as texts.
    auto group = Query(kNs, u"SELECT * FROM MSCluster_ResourceGroup WHERE Name = 'VM Zeta'").at(0)->Clone();
    // Given as the text "2", yet the query below finds it by the number 2.
    group->Put(u"DefaultOwner", Value::Text(u"2"));
    ASSERT_EQ(host_->PutInstance(kNs, *group, cim::PutMode::UpdateOnly, nullptr), wbem::kOk);
    // made[0] was read before the group was put. Working on a clone leaves the queried object as
    // it was.
    auto resource = made[0]->Clone();
    Value privateProperties;
    ASSERT_EQ(resource->Get(u"PrivateProperties", privateProperties), wbem::kOk);
    // A null value would have no object to clone on the next line.
    ASSERT_FALSE(privateProperties.IsNull()) << "a new resource has private properties to set";
    // The embedded object is cloned on its own, so edits to it reach the resource only once it is
    // put back below.
    auto properties = privateProperties.AsObject()->Clone();
    properties->Put(u"VmID", Value::Text(u"F6A7B8C9-0000-4000-8000-000000000001"));
    properties->Put(u"DependsOnSharedVolumes", Value::Array(cim::CimType::String, {std::u16string(u"{a}:0")}));
    resource->Put(u"PrivateProperties", Value::Embedded(properties));
    ASSERT_EQ(host_->PutInstance(kNs, *resource, cim::PutMode::UpdateOnly, nullptr), wbem::kOk);
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_ResourceGroup WHERE DefaultOwner = 2"), Names_t{u"VM Zeta"});
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_Resource WHERE PrivateProperties.VmID = "
                    u"'F6A7B8C9-0000-4000-8000-000000000001'"),
              Names_t{u"Zeta Machine"});

    // Dependencies as the cluster writes their expression.
    const char16_t kMachine[] = u"MSCluster_Resource.Name=\"Zeta Machine\"";
    ASSERT_EQ(Call(kMachine, u"GetDependencies", {}, out, kNs), wbem::kOk);
    // A resource without dependencies gives an empty expression, and the call still succeeds.
    EXPECT_EQ(Text(out, u"Expression"), u"");
    for (const char16_t* on : {u"Zeta Configuration", u"Delta B"})
        ASSERT_EQ(Call(kMachine, u"AddDependency", {{u"Resource", Value::Text(on)}}, out, kNs), wbem::kOk);
    // The second add of the same resource is refused although its case differs, and the expression
    // below shows the name just once. The names stand there in the order they were added.
    EXPECT_EQ(Call(kMachine, u"AddDependency", {{u"Resource", Value::Text(u"zeta configuration")}}, out, kNs),
              static_cast<HRESULT>(0x8007139C));
    ASSERT_EQ(Call(kMachine, u"GetDependencies", {}, out, kNs), wbem::kOk);
    EXPECT_EQ(Text(out, u"Expression"), u"[Zeta Configuration] and [Delta B]");
}

TEST_F(ClusterViewTest, AHiddenResourceAppearsAfterItsQueries) {
    LoadCluster();
    // Two queries on MSCluster_Resource are to miss the machine: the first and second use of wql
    // below. The third shows it. The query on MSCluster_ResourceGroupToResource in between misses
    // it as well but does not use up the count.
    host_->HideClusterResource(u"vm beta machine", 2);
    // The machine and the configuration of VM Beta share this VmID, so while the machine is hidden
    // the configuration alone is found.
    const std::u16string wql =
        u"SELECT * FROM MSCluster_Resource WHERE PrivateProperties.VmID = "
        u"'B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E'";
    EXPECT_EQ(Names(wql), Names_t{u"VM Beta Configuration"});
    EXPECT_EQ(Names(u"SELECT * FROM MSCluster_ResourceGroupToResource WHERE GroupComponent = "
                    u"'MSCluster_ResourceGroup.Name=\"VM Beta\"'",
                    u"PartComponent"),
              Names_t{u"MSCluster_Resource.Name=\"VM Beta Configuration\""})
        << "queries on other classes do not count";
    EXPECT_EQ(Names(wql), Names_t{u"VM Beta Configuration"});
    // The machine comes back at its own place, before the configuration, and not at the end.
    EXPECT_EQ(Names(wql), (Names_t{u"VM Beta Machine", u"VM Beta Configuration"}));
}

TEST_F(ClusterViewTest, AClusterWithoutALevelHasNoSuchProperty) {
    LoadCluster();
    ObjectPtr cluster;
    ASSERT_EQ(host_->GetObject(kNs, u"MSCluster_Cluster.Name=\"HV-CLUSTER\"", cluster), wbem::kOk);
    EXPECT_EQ(Text(cluster, u"ClusterFunctionalLevel"), u"10");
    // Takes the level away after the namespace has already shown it, so the class definition has
    // to change and not just the instance's value.
    host_->Cluster().With([](cluster::State* state) { state->functionalLevel.reset(); });
    ASSERT_EQ(host_->GetObject(kNs, u"MSCluster_Cluster.Name=\"HV-CLUSTER\"", cluster), wbem::kOk);
    Value level;
    // Get itself must fail: a property that existed with a null value would still return kOk.
    EXPECT_NE(cluster->Get(u"ClusterFunctionalLevel", level), wbem::kOk);
}

}  // namespace
}  // namespace hostsim
