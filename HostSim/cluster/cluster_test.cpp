/*
 * Checks the simulated cluster from its two fixture texts through to the replies a client
 * receives. One group of tests loads the bundled fixture into a Cluster on a private host root,
 * then looks at the State directly through With or sends requests built by Op through Ask. Another
 * hands broken or minimal texts to ParseFixture and compares the whole error message, so wording
 * and line numbers are part of what is checked. The last test puts two clients on one host process
 * to show that they share the state. Many expected names, counts and line numbers come from the
 * bundled files, so an edit there has to be followed here.
 */
#include "HostSim/cluster/cluster.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostSim/client/client.h"
#include "HostSim/host/host.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/volumetable/volumetable.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using hostsim::cluster::Cluster;
using hostsim::cluster::State;
using hostsim::wire::ClusterOp;
using hostsim::wire::ClusterReply;
using hostsim::wire::ClusterRequest;

// Ill-formed UTF-16 is replaced instead of refused, so there is text to compare and print even for
// a bad name.
std::string U8(std::u16string_view text) {
    return pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Replace).text;
}

// Gives the bundled text itself, which the refusal cases edit in memory; the files on disk stay as
// they are.
std::string ReadFixture(const char* name) {
    return korvo::test::ReadText(hostsim::cluster::ClusterFixtureDir() + "/" + name);
}

// The ids of "Cluster Disk 1" and "Cluster Disk 2". ResourceState requests take the id in the name
// field, while opening, moving and setting a state take the resource's name; the id is also the
// key name below "Resources" in the database.
constexpr char16_t kDisk1[] = u"{5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f11}";
constexpr char16_t kDisk2[] = u"{5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f12}";

// Starts from an empty reply each time, so nothing from an earlier answer can satisfy a later
// check. A refusal by the cluster shows in the reply's error field, not as an exception or a
// return value.
ClusterReply Ask(Cluster& cluster, ClusterRequest q) {
    ClusterReply r;
    cluster.Answer(q, r);
    return r;
}

// Fills only the text fields, whose use depends on the operation: database requests leave the name
// empty and use path and value, and MoveResource carries the target node in value. The caller sets
// number, count, type and data afterwards where the operation needs them.
ClusterRequest Op(ClusterOp op, std::u16string name = {}, std::u16string path = {}, std::u16string value = {}) {
    ClusterRequest q;
    q.op = op;
    q.name = std::move(name);
    q.path = std::move(path);
    q.value = std::move(value);
    return q;
}

// The cluster of the bundled fixture, loaded on a private host root.
class ClusterOfTheFixture : public ::testing::Test {
protected:
    // Loads a fresh cluster for each test, so the scripts of one test do not reach the next.
    // LoadFixture throws when the fixture is refused, which fails the test before its body runs.
    void SetUp() override { cluster_.LoadFixture(hostsim::cluster::ClusterFixtureDir(), root_.Path()); }

    // Declared before the cluster so that it is built first and destroyed last: the host root
    // exists for as long as the cluster loaded on it.
    korvo::test::ScopedHostRoot root_;
    Cluster cluster_;
};

TEST_F(ClusterOfTheFixture, ReadsNodesGroupsResourcesSharedVolumesAndTheDatabase) {
    // The checks run under the cluster's lock, so the lambda must not call back into cluster_:
    // With and Answer on the same object would wait for a mutex this thread already holds. An
    // ASSERT leaves only the function it stands in, here the lambda, which must therefore return
    // void.
    cluster_.With([](State* state) {
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->name, u"HV-CLUSTER");
        EXPECT_EQ(state->localNode, u"HV-HOST01");
        ASSERT_EQ(state->nodes.size(), 2u);
        EXPECT_EQ(state->nodes[1].name, u"HV-HOST02");
        EXPECT_EQ(state->nodes[1].id, 2u);
        // A node's state is optional, and an empty optional equals no number, so comparing with 0
        // also proves that a state was read. The second node's -1 shows that the sign survives the
        // parse.
        EXPECT_EQ(state->nodes[0].state, 0);
        EXPECT_EQ(state->nodes[1].state, -1);
        // Compared as an optional, so a missing level fails the check without its value being
        // accessed.
        EXPECT_EQ(state->functionalLevel, std::optional<std::uint32_t>(10));
        ASSERT_EQ(state->groups.size(), 10u);
        EXPECT_EQ(state->groups[1].type, 2u);
        EXPECT_EQ(state->groups[3].type, 111u);
        EXPECT_EQ(state->groups[8].name, u"Scale-Out File Server");
        EXPECT_EQ(state->groups[8].owner, u"") << "a role that runs on no node";
        EXPECT_EQ(state->groups[8].state, 1);
        EXPECT_EQ(state->groups[0].state, 0) << "online when not given";
        // A quote, a backslash and an apostrophe in one name must come out of the XML attribute
        // unchanged, since names are what resources and groups are looked up by.
        EXPECT_EQ(state->groups[5].name, u"VM \"Gamma\" \\ O'Neil");
        // Folds each resource into "name@owner/state", so one comparison covers order, owner and
        // state, and a failure prints the whole list. "Cluster Disk 3@HV-HOST02/2" is online on
        // the second node; a trailing 3 means offline, as in kResourceStates.
        std::vector<std::string> resources;
        for (const auto& r : state->resources)
            resources.push_back(U8(r.name) + "@" + U8(r.owner) + "/" + std::to_string(r.state));
        EXPECT_EQ(resources, (std::vector<std::string>{"Cluster IP Address@HV-HOST01/2",
                                                       "Cluster Disk 1@HV-HOST01/2",
                                                       "Cluster Disk 2@HV-HOST01/2",
                                                       "Cluster Disk 3@HV-HOST02/2",
                                                       "VM Alpha Machine@HV-HOST01/2",
                                                       "VM Alpha Configuration@HV-HOST01/2",
                                                       "VM Beta Machine@HV-HOST02/2",
                                                       "VM Beta Configuration@HV-HOST02/2",
                                                       "VM \"Gamma\" \\ O'Neil Machine@HV-HOST02/2",
                                                       "VM Without Properties Machine@HV-HOST01/3",
                                                       "VM Without Id Machine@HV-HOST01/3",
                                                       "VM Delta Machine@HV-HOST01/2",
                                                       "Delta B@HV-HOST01/2",
                                                       "Delta A@HV-HOST01/2",
                                                       "Delta Disk@HV-HOST01/2",
                                                       "Delta C@HV-HOST01/2",
                                                       "Delta Q \"quoted\"@HV-HOST01/2",
                                                       "Delta D@HV-HOST01/2",
                                                       "Delta G@HV-HOST01/2",
                                                       "Delta E@HV-HOST01/2",
                                                       "Delta F@HV-HOST01/2",
                                                       "Virtual Machine Cluster WMI@HV-HOST01/2"}))
            << "the group's owner unless the resource names its own";
        ASSERT_EQ(state->sharedVolumes.size(), 2u);
        // The mount path is put together from the folder name alone: "Volume2" becomes the folder
        // below C:\ClusterStorage, with a closing backslash.
        EXPECT_EQ(state->sharedVolumes[1].MountPath(), u"C:\\ClusterStorage\\Volume2\\");
        EXPECT_TRUE(state->sharedVolumes[1].access[0].redirected);
        EXPECT_EQ(state->sharedVolumes[0].access[1].device, 3u);

        // Both ends of the path differ in case from the usual spelling, so every step of the
        // descent has to ignore case, not just the last one.
        const auto* parameters = state->database.Find(std::u16string(u"resources\\") + kDisk2 + u"\\PARAMETERS");
        ASSERT_NE(parameters, nullptr) << "key names compare without regard to case";
        const auto* info = parameters->FindValue(u"DiskVolumeInfo");
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->type, 3u);
        // The value is raw binary held in a std::string, so its size counts NUL bytes too. The
        // next check reads four bytes from offset 32, and substr throws when the data is shorter
        // than that offset.
        EXPECT_EQ(info->data.size(), 72u);
        EXPECT_EQ(info->data.substr(32, 4), "\xc3\xb2\xa1\xc0");
        const auto* name = state->database.Find(u"ResourceTypes\\Physical Disk")->FindValue(u"Name");
        ASSERT_NE(name, nullptr);
        // REG_SZ data is kept as UTF-16LE bytes with its terminator: 13 characters and a NUL make
        // 14 units, or 28 bytes. The length is passed explicitly because a string built from the
        // bare literal would end at the first NUL, after "P".
        EXPECT_EQ(name->data, std::string("P\0h\0y\0s\0i\0c\0a\0l\0 \0D\0i\0s\0k\0\0\0", 28));
    });
}

TEST_F(ClusterOfTheFixture, ItsVolumesAndSharedVolumesJoinTheVolumeTableWithTheirFolders) {
    std::vector<std::string> lines;
    // Reads the volume table back from the host root instead of asking the cluster, so it sees
    // what any other reader of the table would.
    for (const auto& v : pal::volumetable::Read(root_.Path()).Volumes()) {
        std::string line = U8(v.guid) + " " + U8(v.fileSystem);
        for (const auto& m : v.mountPaths) line += " " + U8(m);
        // The disk number appears twice on purpose: "csvdevice=" comes from the extra fields and
        // "disk" from the extents, and the two can differ.
        for (const auto& f : v.otherFields) line += " " + f;
        for (auto d : v.disks) line += " disk" + std::to_string(d);
        lines.push_back(line);
    }
    // The volume of volumes.txt comes first, then the shared volumes in their order. Volume1 is
    // reached directly, so it has csvdevice=3 and an extent on disk 3; Volume2 is redirected here,
    // so it keeps csvdevice=4 but lists no disk.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "{c0a1b2c3-0000-4000-8000-000000000021} NTFS G:\\ disk5",
                         "{c0a1b2c3-0000-4000-8000-000000000031} CSVFS C:\\ClusterStorage\\Volume1\\ csvdevice=3 disk3",
                         "{c0a1b2c3-0000-4000-8000-000000000032} CSVFS C:\\ClusterStorage\\Volume2\\ csvdevice=4"}))
        << "a redirected node has no extent on the disk";
    // A row in the table is not enough: the mount folders must exist below the host root, and so
    // must the drive folder for G:, which comes from an ordinary volume and not a shared one.
    for (const std::string& folder : {pal::hostroot::Drive('C') + "/ClusterStorage/Volume1",
                                      pal::hostroot::Drive('C') + "/ClusterStorage/Volume2", pal::hostroot::Drive('G')})
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
}

TEST_F(ClusterOfTheFixture, AnswersTheQuestionsOfTheClusterApi) {
    EXPECT_EQ(Ask(cluster_, Op(ClusterOp::Open)).name, u"HV-CLUSTER");

    ClusterRequest enumerate = Op(ClusterOp::Enumerate);
    // The number of an Enumerate request is a mask of object types: 0x1 nodes, 0x2 resource types,
    // 0x4 resources, 0x8 groups. Each entry of the reply carries the one bit that it belongs to.
    enumerate.number = 0x4;
    ClusterReply listed = Ask(cluster_, enumerate);
    EXPECT_EQ(listed.names, (std::vector<std::u16string>{u"Cluster IP Address",
                                                         u"Cluster Disk 1",
                                                         u"Cluster Disk 2",
                                                         u"Cluster Disk 3",
                                                         u"VM Alpha Machine",
                                                         u"VM Alpha Configuration",
                                                         u"VM Beta Machine",
                                                         u"VM Beta Configuration",
                                                         u"VM \"Gamma\" \\ O'Neil Machine",
                                                         u"VM Without Properties Machine",
                                                         u"VM Without Id Machine",
                                                         u"VM Delta Machine",
                                                         u"Delta B",
                                                         u"Delta A",
                                                         u"Delta Disk",
                                                         u"Delta C",
                                                         u"Delta Q \"quoted\"",
                                                         u"Delta D",
                                                         u"Delta G",
                                                         u"Delta E",
                                                         u"Delta F",
                                                         u"Virtual Machine Cluster WMI"}));
    // Names, types and errors are parallel lists, so all 22 resources need an entry in each. The
    // parentheses matter: with braces, the vector would hold the two numbers 22 and 4.
    EXPECT_EQ(listed.types, (std::vector<std::uint32_t>(22, 0x4)));
    EXPECT_EQ(listed.errors, (std::vector<std::uint32_t>(22, 0)));
    // With three bits set, the reply runs nodes, resource types, groups: 2 + 5 + 10 = 17 entries.
    // Bit 0x4 is left out, so no resource may appear among them.
    enumerate.number = 0x1 | 0x2 | 0x8;
    listed = Ask(cluster_, enumerate);
    EXPECT_EQ(listed.names,
              (std::vector<std::u16string>{
                  u"HV-HOST01", u"HV-HOST02", u"IP Address", u"Physical Disk", u"Virtual Machine",
                  u"Virtual Machine Configuration", u"Virtual Machine Cluster WMI", u"Cluster Group",
                  u"Available Storage", u"Cluster Group 2", u"VM Alpha", u"VM Beta", u"VM \"Gamma\" \\ O'Neil",
                  u"VM Without Properties", u"VM Without Id", u"Scale-Out File Server", u"VM Delta"}));
    EXPECT_EQ(listed.types, (std::vector<std::uint32_t>{1, 1, 2, 2, 2, 2, 2, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}));

    // The lookup ignores case but the reply gives the stored spelling, together with the id that
    // later requests use. A name that no resource has gets 5007, and so does an unknown id in a
    // ResourceState request below.
    ClusterReply opened = Ask(cluster_, Op(ClusterOp::OpenResource, u"cluster disk 1"));
    EXPECT_EQ(opened.error, 0u);
    EXPECT_EQ(opened.name, u"Cluster Disk 1");
    EXPECT_EQ(opened.id, kDisk1);
    EXPECT_EQ(Ask(cluster_, Op(ClusterOp::OpenResource, u"Cluster Disk 9")).error, 5007u);

    // One reply gives the state, the owner node and the group, the three things a caller learns
    // about a resource from its id.
    const ClusterReply state = Ask(cluster_, Op(ClusterOp::ResourceState, kDisk1));
    EXPECT_EQ(state.state, 2);
    EXPECT_EQ(state.node, u"HV-HOST01");
    EXPECT_EQ(state.group, u"Available Storage");
    EXPECT_EQ(Ask(cluster_, Op(ClusterOp::ResourceState, u"{00000000-0000-0000-0000-000000000000}")).error, 5007u);

    // A found value has error 0, its registry type and its size; a missing one has error 2 with
    // type 0 and no bytes. The error is the same whether only the value is missing, as directly
    // under the disk's key, or the key too, as under its "Parameters". Text sizes include the
    // terminator: 22 bytes are 10 characters and a NUL.
    const struct {
        std::u16string path;
        std::u16string value;
        std::uint32_t error;
        std::uint32_t type;
        std::size_t bytes;
    } values[] = {
        {std::u16string(u"Resources\\") + kDisk1, u"Type", 0, 1, 28},
        {std::u16string(u"Resources\\") + kDisk1, u"sharedvolumestates", 0, 3, 4},
        {std::u16string(u"Resources\\") + kDisk1, u"DiskVolumeInfo", 2, 0, 0},
        {std::u16string(u"Resources\\") + kDisk1 + u"\\Parameters", u"DiskVolumeInfo", 2, 0, 0},
        {u"ResourceTypes\\Physical Disk", u"Name", 0, 1, 28},
        {u"", u"ClusterName", 0, 1, 22},
    };
    for (const auto& v : values) {
        SCOPED_TRACE(U8(v.path) + " " + U8(v.value));
        const ClusterReply r = Ask(cluster_, Op(ClusterOp::QueryValue, {}, v.path, v.value));
        EXPECT_EQ(r.error, v.error);
        EXPECT_EQ(r.type, v.type);
        EXPECT_EQ(r.data.size(), v.bytes);
    }
    // QueryValue answers 2 for a missing key and a missing value alike, so only OpenKey tells them
    // apart: the second disk has a "Parameters" key and the first has none.
    EXPECT_EQ(
        Ask(cluster_, Op(ClusterOp::OpenKey, {}, std::u16string(u"Resources\\") + kDisk2 + u"\\Parameters")).error, 0u);
    EXPECT_EQ(
        Ask(cluster_, Op(ClusterOp::OpenKey, {}, std::u16string(u"Resources\\") + kDisk1 + u"\\Parameters")).error, 2u);
    EXPECT_EQ(Ask(cluster_, Op(ClusterOp::OpenKey, {}, u"")).error, 0u) << "the root";
}

TEST_F(ClusterOfTheFixture, ScriptsChangeTheClusterAndFailuresAreUsedUp) {
    // Here count is how many opens fail and number is the error they give. The name is spelled in
    // other case than the opens below use, so the script has to find its resource without regard
    // to case.
    ClusterRequest fail = Op(ClusterOp::FailOpenResource, u"CLUSTER DISK 2");
    fail.count = 2;
    fail.number = 5023;
    EXPECT_EQ(Ask(cluster_, fail).error, 0u);
    std::vector<std::uint32_t> opens;
    // Each failing open uses up one of the two scripted times: 5023, 5023, then 0 because none is
    // left. A script thus ends by itself and needs no request to take it back.
    for (int i = 0; i < 3; ++i) opens.push_back(Ask(cluster_, Op(ClusterOp::OpenResource, u"Cluster Disk 2")).error);
    EXPECT_EQ(opens, (std::vector<std::uint32_t>{5023, 5023, 0}));

    // Unlike FailOpenResource, count is an index here: entry 1 of the next enumeration gets error
    // 5 while the other 21 stay 0. The failure marks one entry and does not shorten the list.
    ClusterRequest failIndex = Op(ClusterOp::FailEnumeration);
    failIndex.count = 1;
    failIndex.number = 5;
    Ask(cluster_, failIndex);
    ClusterRequest enumerate = Op(ClusterOp::Enumerate);
    enumerate.number = 0x4;
    std::vector<std::uint32_t> errors(22, 0);
    errors[1] = 5;
    EXPECT_EQ(Ask(cluster_, enumerate).errors, errors);
    EXPECT_EQ(Ask(cluster_, enumerate).errors, std::vector<std::uint32_t>(22, 0)) << "one enumeration";

    // The change is addressed by name and read back by id, which shows that both lead to the same
    // resource.
    ClusterRequest offline = Op(ClusterOp::SetResourceState, u"Cluster Disk 1");
    offline.number = 3;
    EXPECT_EQ(Ask(cluster_, offline).error, 0u);
    EXPECT_EQ(Ask(cluster_, Op(ClusterOp::ResourceState, kDisk1)).state, 3);
    // The target is given in lower case, but the state reports the node's own spelling, so the
    // owner stored is the name of the node found and not the text of the request.
    EXPECT_EQ(Ask(cluster_, Op(ClusterOp::MoveResource, u"Cluster Disk 1", {}, u"hv-host02")).error, 0u);
    EXPECT_EQ(Ask(cluster_, Op(ClusterOp::ResourceState, kDisk1)).node, u"HV-HOST02");
    // The two failures have different codes: 5042 when the node is unknown, 5007 when the resource
    // is. A caller can tell which of its two names was wrong.
    EXPECT_EQ(Ask(cluster_, Op(ClusterOp::MoveResource, u"Cluster Disk 1", {}, u"HV-HOST03")).error, 5042u);
    EXPECT_EQ(Ask(cluster_, Op(ClusterOp::MoveResource, u"Cluster Disk 9", {}, u"HV-HOST02")).error, 5007u);

    // Neither "Parameters" nor "New" exists under this disk yet, so writing the value has to make
    // both keys on the way.
    ClusterRequest set = Op(ClusterOp::SetValue, {}, std::u16string(u"Resources\\") + kDisk1 + u"\\Parameters\\New",
                            u"Blob");
    set.type = 3;
    // The explicit length keeps all three bytes; the first is a NUL, at which a plain literal
    // would end and leave the data empty.
    set.data = std::string("\0\1\2", 3);
    EXPECT_EQ(Ask(cluster_, set).error, 0u);
    const ClusterReply read = Ask(cluster_, Op(ClusterOp::QueryValue, {}, set.path, u"blob"));
    EXPECT_EQ(read.data, set.data) << "the keys on the way made";
    // The first removal succeeds and the second answers 2, so removing is not silently repeatable.
    // The value is written, read and removed under three spellings that differ only in case.
    const ClusterRequest remove = Op(ClusterOp::RemoveValue, {}, set.path, u"BLOB");
    EXPECT_EQ(Ask(cluster_, remove).error, 0u);
    EXPECT_EQ(Ask(cluster_, remove).error, 2u);
    EXPECT_EQ(Ask(cluster_, Op(ClusterOp::QueryValue, {}, set.path, u"Blob")).error, 2u);
}

TEST(ClusterOfNoNode, AnswersEveryQuestionAsTheClusterServiceThatDoesNotRun) {
    Cluster cluster;
    // Scripting requests are in the list beside the questions: without a cluster they get 1722 as
    // well, so nothing can be written or scripted before a load.
    for (ClusterOp op : {ClusterOp::Open, ClusterOp::Enumerate, ClusterOp::OpenResource, ClusterOp::QueryValue,
                         ClusterOp::SetValue, ClusterOp::FailOpenResource})
        EXPECT_EQ(Ask(cluster, Op(op, u"Cluster Disk 1")).error, 1722u) << static_cast<int>(op);
    // The pointer leaves the lock only to be compared with null. A pointer to a real state must
    // not be used after With returns, since another thread may then change or replace the cluster.
    EXPECT_EQ(cluster.With([](State* state) { return state; }), nullptr);
}

TEST(ClusterFixture, WhatIsNoClusterIsRefusedWithTheFileAndTheReason) {
    const std::string xml = ReadFixture(hostsim::cluster::kFixtureXml);
    const std::string reg = ReadFixture(hostsim::cluster::kFixtureReg);
    const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n";
    // 200 elements opened and never closed. The expected error is the one for depth and not the
    // one for a missing end tag, so the nesting is judged before the parser gets to the end of the
    // text.
    std::string deep = "<cluster>";
    for (int i = 0; i < 200; ++i) deep += "<a>";
    // Everything after the opening of the comment belongs to it, because it is never closed. The
    // 100000 tags inside must not count as depth, so the expected error is the parser's own and
    // not "nested too deeply".
    std::string hidden = "<cluster>\xE0<!--";
    for (int i = 0; i < 100000; ++i) hidden += "<a>";
    // Replaces the first occurrence only, so the text searched for has to be unique or stand first
    // on the line the error names. When it is not found, the case fails here with that text, and
    // again below because the unchanged fixture parses.
    auto replaced = [&](std::string from, std::string to) {
        std::string text = xml;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const struct {
        std::string xml;
        std::string reg;
        std::string error;
    } cases[] = {
        {xml, head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\r\n",
         "cluster.reg [X]: a key outside HKEY_LOCAL_MACHINE\\Cluster"},
        {xml, head + "[-HKEY_LOCAL_MACHINE\\Cluster\\X]\r\n",
         "cluster.reg [X]: a removal, which a database does not hold"},
        {xml, head + "[HKEY_LOCAL_MACHINE\\Cluster\\X]\r\n\"V\"=-\r\n",
         "cluster.reg [X]: a value's removal, which a database does not hold"},
        {xml, head + "[HKEY_LOCAL_MACHINE\\Cluster]\r\nV=1\r\n",
         "cluster.reg line 4: a line that is no key, value or comment"},
        {"<nodes/>", reg, "cluster.xml: the root element is not <cluster>"},
        {"<cluster name=\"A\">", reg, "cluster.xml: Error reading Element value."},
        {std::string("<cluster\0/>", 11), reg, "cluster.xml: a NUL character in the text"},
        {deep, reg, "cluster.xml: nested too deeply"},
        // Read as UTF-8, the broken sequence would take the "<" of the comment the bound steps over.
        {hidden, reg, "cluster.xml: Error reading Element value."},
        {replaced("localNode=\"HV-HOST01\"", "localNode=\"HV-HOST09\""), reg,
         "cluster.xml line 7: the local node is no node of the cluster"},
        {replaced("<node name=\"HV-HOST02\" id=\"2\" state=\"-1\"/>", "<node name=\"hv-host01\" id=\"2\"/>"), reg,
         "cluster.xml line 9: a second node \"hv-host01\""},
        {replaced("id=\"2\"", "id=\"1\""), reg, "cluster.xml line 9: a second node of id 1"},
        {replaced("id=\"2\"", "id=\"x\""), reg, "cluster.xml line 9: \"id\" is no decimal number of 32 bits"},
        {replaced("state=\"-1\"/>", "state=\"-1\" role=\"x\"/>"), reg,
         "cluster.xml line 9: an attribute \"role\" that <node> does not have"},
        {replaced("<node name=\"HV-HOST02\" id=\"2\" state=\"-1\"/>", "<nodes/>"), reg,
         "cluster.xml line 9: an element <nodes> that is no part of a cluster"},
        {replaced("owner=\"HV-HOST01\" type=\"1\"", "owner=\"HV-HOST09\" type=\"1\""), reg,
         "cluster.xml line 10: no node \"HV-HOST09\""},
        {replaced("group=\"Cluster Group\"", "group=\"Core\""), reg, "cluster.xml line 12: no group \"Core\""},
        {replaced("group=\"Cluster Group\"", "group=\"\""), reg, "cluster.xml line 12: <resource> without \"group\""},
        {replaced("5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f01}", "5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f0}"), reg,
         "cluster.xml line 12: an id that is no GUID in braces"},
        {replaced("5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f01", "5A1D0F3E-8C2B-4E61-9D7A-1B2C3D4E5F11"), reg,
         "cluster.xml line 14: a second resource of that id"},
        {replaced("Cluster IP Address", "CLUSTER DISK 1"), reg,
         "cluster.xml line 14: a second resource \"Cluster Disk 1\""},
        {replaced("state=\"online\"", "state=\"up\""), reg,
         "cluster.xml line 12: a state that is neither a state's name nor a number"},
        {replaced("folder=\"Volume1\"", "folder=\"A\\B\""), reg,
         "cluster.xml line 20: a folder that is more than one name"},
        {replaced("resource=\"Cluster Disk 1\">", "resource=\"Cluster Disk 9\">"), reg,
         "cluster.xml line 20: no resource \"Cluster Disk 9\""},
        {replaced("000000000032", "000000000031"), reg, "cluster.xml line 24: a second shared volume of that guid"},
        {replaced("<access node=\"HV-HOST02\" device=\"3\"/>", "<access node=\"HV-HOST01\" device=\"3\"/>"), reg,
         "cluster.xml line 22: a node's access given twice"},
        {replaced("device=\"3\"/>", "device=\"-1\"/>"), reg,
         "cluster.xml line 21: a device that is neither a disk number nor \"none\""},
        {replaced("redirected=\"true\"", "redirected=\"1\""), reg,
         "cluster.xml line 25: \"redirected\" is neither true nor false"},
        {replaced("name=\"HV-CLUSTER\"", "name=\"HV-\xff\""), reg, "cluster.xml line 7: \"name\" is no UTF-8 text"},
        {replaced("functionalLevel=\"10\"", "functionalLevel=\"-1\""), reg,
         "cluster.xml line 7: \"functionalLevel\" is no decimal number of 32 bits"},
        {replaced("state=\"-1\"/>", "state=\"--1\"/>"), reg,
         "cluster.xml line 9: \"state\" is no signed decimal number of 32 bits"},
        {replaced("state=\"-1\"/>", "state=\"2147483648\"/>"), reg,
         "cluster.xml line 9: \"state\" is no signed decimal number of 32 bits"},
        {replaced("type=\"1\"/>", "type=\"1\" state=\"x\"/>"), reg,
         "cluster.xml line 10: \"state\" is no signed decimal number of 32 bits"},
    };
    // State and error are new for each case, so no message or half-read cluster carries over from
    // the one before.
    for (const auto& c : cases) {
        State state;
        std::string error;
        EXPECT_FALSE(hostsim::cluster::ParseFixture(c.xml, c.reg, state, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }

    // The new host root doubles as a fixture folder without a cluster.xml. The load must throw
    // before it changes anything, which is why the cluster still counts as none afterwards.
    korvo::test::ScopedHostRoot root;
    Cluster cluster;
    EXPECT_EQ(korvo::test::WhatOf([&] { cluster.LoadFixture(root.Path(), root.Path()); }),
              "cluster fixture " + root.Path() + "/cluster.xml: cannot be read");
    EXPECT_EQ(cluster.With([](State* state) { return state; }), nullptr) << "still no node";
}

TEST(ClusterFixture, DependenciesDisksAndVolumeDataAreChecked) {
    const std::string head =
        "<cluster name=\"C\" localNode=\"N\"><node name=\"N\" id=\"7\"/><group name=\"G\"/>"
        "<resource name=\"R\" id=\"{00000000-0000-0000-0000-00000000000A}\" group=\"G\"/>";
    // "r" and "R" are the same resource, so a dependency on the other spelling is one on itself
    // and a second disk under it is a duplicate. A partition must give its total size, whereas its
    // free size may be left out. An offset is unsigned, so -1 is refused and does not wrap to a
    // huge number.
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"<dependency resource=\"R\" on=\"S\"/>", "cluster.xml line 1: no resource \"S\""},
        {"<dependency resource=\"R\" on=\"r\"/>", "cluster.xml line 1: a resource that depends on itself"},
        {"<disk resource=\"R\"/><disk resource=\"r\"/>", "cluster.xml line 1: a second disk of that resource"},
        {"<disk resource=\"R\"><partition path=\"G:\" volumeGuid=\"{x}\" fileSystem=\"NTFS\"/></disk>",
         "cluster.xml line 1: <partition> without \"totalMiB\""},
        {"<disk resource=\"R\"><volume/></disk>", "cluster.xml line 1: an element <volume> in a disk"},
        {"<sharedVolume guid=\"{00000000-0000-0000-0000-0000000000BB}\" folder=\"V\" resource=\"R\" offset=\"-1\"/>",
         "cluster.xml line 1: \"offset\" is no decimal number"},
    };
    for (const auto& c : cases) {
        State state;
        std::string error;
        EXPECT_FALSE(hostsim::cluster::ParseFixture(head + c.body + "</cluster>",
                                                    "Windows Registry Editor Version 5.00\r\n", state, error))
            << c.error;
        EXPECT_EQ(error, c.error);
    }
    State state;
    std::string error;
    ASSERT_TRUE(
        hostsim::cluster::ParseFixture(
            head + "<dependency resource=\"R\" on=\"R2\"/>"
                   "<disk resource=\"R\" scsiLun=\"3\"><partition path=\"G:\" volumeGuid=\"{x}\" fileSystem=\"NTFS\" "
                   "totalMiB=\"7\"/></disk></cluster>",
            "Windows Registry Editor Version 5.00\r\n", state, error) == false);
    EXPECT_EQ(error, "cluster.xml line 1: no resource \"R2\"") << "a dependency names resources declared before it";
    ASSERT_TRUE(hostsim::cluster::ParseFixture(
        head + "<disk resource=\"R\" scsiLun=\"3\"><partition path=\"G:\" volumeGuid=\"{x}\" fileSystem=\"NTFS\" "
               "totalMiB=\"7\"/></disk></cluster>",
        "Windows Registry Editor Version 5.00\r\n", state, error))
        << error;
    ASSERT_EQ(state.disks.size(), 1u);
    EXPECT_EQ(state.disks[0].scsiLun, 3u);
    EXPECT_EQ(state.disks[0].partitions[0].totalMiB, 7u);
    // An absent freeMiB stays empty and does not become 0, which would mean a full partition.
    EXPECT_FALSE(state.disks[0].partitions[0].freeMiB.has_value()) << "a free space that cannot be read";
    EXPECT_EQ(state.groups[0].owner, u"") << "a group on no node";
}

TEST(ClusterFixture, ADeviceOfNoneAndResourcesWithoutKeysInTheDatabase) {
    // No state name is used, the device is "none", and the database text has only its header, so
    // the parser has to supply what the rest of the program expects: a number for the state, a
    // marker for the device and a key for the resource.
    const std::string xml =
        "<cluster name=\"C\" localNode=\"N\"><node name=\"N\" id=\"7\"/><group name=\"G\" owner=\"N\"/>"
        "<resource name=\"R\" id=\"{00000000-0000-0000-0000-00000000000A}\" group=\"G\" state=\"129\"/>"
        "<sharedVolume guid=\"{00000000-0000-0000-0000-0000000000BB}\" folder=\"V\" resource=\"R\">"
        "<access node=\"N\" device=\"none\"/></sharedVolume></cluster>";
    State state;
    std::string error;
    ASSERT_TRUE(hostsim::cluster::ParseFixture(xml, "Windows Registry Editor Version 5.00\r\n", state, error)) << error;
    // A plain number is taken as it is; 129 is the value that kResourceStates lists as
    // "onlinePending".
    EXPECT_EQ(state.resources[0].state, 129);
    // The key is made from the resource's id though the database text has no keys, so code that
    // looks under "Resources" finds one for each resource. The lookup ignores case, so this does
    // not show how the id is spelled.
    EXPECT_NE(state.database.Find(u"Resources\\{00000000-0000-0000-0000-00000000000a}"), nullptr);
    // This comparison is exact: "BB" in the text has to be stored as "bb", the lower case that
    // SharedVolume promises for its guid.
    EXPECT_EQ(state.sharedVolumes[0].guid, u"{00000000-0000-0000-0000-0000000000bb}");
    EXPECT_EQ(state.sharedVolumes[0].access[0].device, hostsim::cluster::NodeAccess::kNoDevice);
}

// Several clients of one HostSim process see one cluster.
class ClusterOverTheSocket : public hostsim::testing::HostSimTest {
protected:
    // The option takes a fixture folder, not a cluster's name. Without it this host would not be
    // given the bundled cluster that the test's resource names come from.
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        options.cluster = hostsim::cluster::ClusterFixtureDir();
        return options;
    }
};

TEST_F(ClusterOverTheSocket, OneClientsScriptIsWhatAnotherSees) {
    ClusterReply reply;
    // Two results are checked: the return value says whether the request reached the host process,
    // and reply.error says what the cluster answered. A refused move would still return 0 here.
    ASSERT_EQ(Wmi().Cluster(Op(ClusterOp::MoveResource, u"Cluster Disk 2", {}, u"HV-HOST02"), reply), 0);
    EXPECT_EQ(reply.error, 0u);
    // A second connection to the same process, opened after the move. The fixture has this disk on
    // HV-HOST01, so seeing HV-HOST02 proves that the state is held by the host and not by a
    // client.
    const auto other = Sim().Connect();
    ASSERT_EQ(other->Cluster(Op(ClusterOp::ResourceState, kDisk2), reply), 0);
    EXPECT_EQ(reply.node, u"HV-HOST02");
    // Moving the resource changes its own owner only; it stays in its group.
    EXPECT_EQ(reply.group, u"Available Storage");
    Sim().Stop();
    // With the process gone there is no cluster to answer, so the failure comes as the call's
    // return value and the reply is not looked at.
    EXPECT_EQ(other->Cluster(Op(ClusterOp::Open), reply), hostsim::kServerUnavailable);
}

}  // namespace
