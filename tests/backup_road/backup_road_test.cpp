// The road a backup server takes, as one run through the service host: the
// run command of the README starts the simulated sample host and the service,
// and the protocol client calls it over TLS as the backup server would. A
// running machine is listed, checkpointed for recovery, its report, disks and
// image chains read; the checkpoint becomes a reference point; the guest
// writes; the next checkpoint's changed ranges since the reference point are
// exactly those written; the checkpoints go and the machine is read back as
// it was. Each step is logged, and a failure names its step.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Basekit/net/net_test_util.h"
#include "HostSim/client/client.h"
#include "tests/support/script_run.h"
#include "tests/support/test_support.h"

KORVO_TEST_CHILD(run_script) { return korvo::test::ExecRunScript(args); }

namespace {

constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char kAlphaImage[] = "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx";
constexpr char kBeta[] = "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
constexpr char kBetaImage[] = "C:\\VMs\\Beta\\Virtual Hard Disks\\Beta.vhdx";

// The reply document of the protocol client, read apart from our reader: one
// line per output, its name, a tab and its value (a list: its items' values
// joined by "|").
constexpr char kReplyReader[] = R"PY(import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
assert root.tag == 'OutputArguments', root.tag
for child in root:
    value = child.get('value')
    if value is None:
        value = '|'.join(item.get('value', item.get('Val', '')) for item in child)
    print(child.tag + '\t' + value.replace('\n', ' '))
)PY";

using outputs_t = std::vector<std::pair<std::string, std::string>>;

std::string Escaped(const std::string& value) {
    std::string escaped;
    for (char c : value)
        escaped += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    return escaped;
}

std::string Arg(const std::string& name, const std::string& value) {
    return "<" + name + " value=\"" + Escaped(value) + "\"/>";
}

std::string CheckpointPath(const std::string& instanceId) {
    return "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData.InstanceID=\"" + instanceId + "\"";
}

class BackupRoad : public ::testing::Test {
protected:
    void SetUp() override {
        run_ = std::make_unique<korvo::test::ScriptRun>(scratch_.Path(), "road", net_testing::FreePort());
        port_ = run_->port;
        folder_ = run_->folder;
        std::ofstream(scratch_.Path() + "/reply.py") << kReplyReader;
        ASSERT_TRUE(run_->Serving());
        ASSERT_EQ(hostsim::client::Connection::Open(folder_ + "/hostroot", host_), hostsim::wbem::kOk);
    }
    void TearDown() override {
        host_.reset();
        if (run_) {
            EXPECT_EQ(run_->Interrupt(), 0) << korvo::test::ReadAll(run_->output);
        }
    }

    // One step of the road: the command through the service, logged; its
    // outputs, or none with a failure naming the step when it did not succeed.
    outputs_t Step(const std::string& step, const std::string& command, const std::string& inputs) {
        std::cout << "[backup road] " << step << ": " << command << std::endl;
        const std::string certs = folder_ + "/certs";
        const std::string caller =
            "<Hvi_Host value=\"backup01\"/><Hvi_Process value=\"1\"/><Hvi_LogName value=\"HvWmiProxy_road.log\"/>"
            "<Hvi_AuthDomain value=\"\"/><Hvi_AuthUser value=\"\"/><Hvi_AuthPassword value=\"\"/>"
            "<Hvi_RequestId value=\"" +
            std::to_string(++requests_) + "\"/>";
        std::string document;
        const int code = korvo::test::RunCommand(
            std::string(KORVO_BUILD_DIR) + "/tools/protoclient/korvo_protoclient --port " + std::to_string(port_) +
                " --cert '" + certs + "/client.pem' --key '" + certs + "/client.key' --server-cert '" + certs +
                "/server.pem' --call " + command + " --input '<InputArguments>" + caller + inputs +
                "</InputArguments>' 2>/dev/null",
            document);
        const std::string reply = scratch_.Path() + "/reply.xml";
        std::ofstream(reply) << document;
        std::string lines;
        const int read = korvo::test::RunCommand("python3 '" + scratch_.Path() + "/reply.py' '" + reply + "' 2>&1",
                                                 lines);
        outputs_t outputs;
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) {
            const auto tab = line.find('\t');
            if (tab != std::string::npos) outputs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
        if (code != 0 || read != 0 || Value(outputs, "Hvi_State") != "Succeeded") {
            ADD_FAILURE() << "step '" << step << "' (" << command << ") failed:\n" << document << lines;
            return {};
        }
        return outputs;
    }
    static std::string Value(const outputs_t& outputs, const std::string& name) {
        for (const auto& [n, v] : outputs)
            if (n == name) return v;
        return "<absent " + name + ">";
    }
    // The values of the outputs whose name ends with the text.
    static std::vector<std::string> Ending(const outputs_t& outputs, const std::string& tail) {
        std::vector<std::string> values;
        for (const auto& [n, v] : outputs)
            if (n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
                values.push_back(v);
        return values;
    }
    static std::vector<std::string> Items(const std::string& list) {
        std::vector<std::string> items;
        std::istringstream in(list);
        for (std::string item; std::getline(in, item, '|');) items.push_back(item);
        return items;
    }

    // The report, the disk list and each image's chain of the machine: every
    // image named has its chain, which ends on the machine's base image.
    std::vector<std::string> ReadMachine(const std::string& when, const std::string& vmId,
                                         const std::string& baseImage) {
        const outputs_t report = Step(when + ": the machine's report", "HviGetVmInfo", Arg("VmId", vmId));
        const outputs_t disks = Step(when + ": the machine's disks", "HviCollectVmDisks", Arg("VmId", vmId));
        const std::vector<std::string> images = Ending(disks, "VhdRootPath-0");
        EXPECT_EQ(Ending(report, "VhdRootPath-0"), images) << when << ": the report names the disks' images";
        EXPECT_EQ(images.size(), 1u) << when;
        for (const auto& image : images) {
            const outputs_t chain = Step(when + ": the chain of " + image, "HviGetVhdChain", Arg("DiskPath", image));
            const std::string length = Value(chain, "VhdChainLength");
            EXPECT_EQ(Value(chain, "_VhdRootPath-0"), image) << when;
            EXPECT_EQ(Value(chain, "_VhdRootPath-" + std::to_string(std::stoi("0" + length) - 1)), baseImage)
                << when << ": the chain ends on the base image";
        }
        return images;
    }

    // The guest of the machine writes the ranges on its image.
    void GuestWrites(const std::string& image, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
        std::cout << "[backup road] the guest writes " << ranges.size() << " ranges on " << image << std::endl;
        std::u16string wide(image.begin(), image.end());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        pairs = ranges;
        ASSERT_EQ(host_->WriteDiskRanges(wide, pairs), hostsim::wbem::kOk) << image;
    }

    // A running machine of one disk image from its recovery checkpoint to
    // the ranges written since the reference point, and its checkpoints' end.
    void CheckpointRoad(const std::string& vmId, const std::string& image) {
        const std::string before = Value(
            Step("the machine's checkpoints before", "HviEnumVmSnapshots", Arg("VmId", vmId)), "SnapshotsCount");
        const std::string first = Value(
            Step("a recovery checkpoint", "HviCreateVmRecoverySnapshot",
                 Arg("VmId", vmId) + Arg("ConsistencyLevel", "1") + Arg("SnapshotType", "32768")),
            "SnapshotInstanceId");
        const std::vector<std::string> onCheckpoint = ReadMachine("after the recovery checkpoint", vmId, image);
        ASSERT_EQ(onCheckpoint.size(), 1u);
        EXPECT_NE(onCheckpoint[0], image) << "the machine writes on the checkpoint's differencing image";

        const outputs_t point = Step("convert it to a reference point", "HviConvertSnapshotToReferencePoint",
                                     Arg("SnapshotPath", CheckpointPath(first)));
        const std::vector<std::string> rct = Items(Value(point, "RpRctIdentifiers"));
        ASSERT_EQ(rct.size(), 1u) << "one change-tracking id for the machine's one disk";
        EXPECT_EQ(ReadMachine("after the conversion", vmId, image), std::vector<std::string>{image});

        GuestWrites(image, {{65536, 4096}, {0, 512}, {1048576, 65536}});

        const std::string next = Value(
            Step("the next recovery checkpoint", "HviCreateVmRecoverySnapshot",
                 Arg("VmId", vmId) + Arg("ConsistencyLevel", "1") + Arg("SnapshotType", "32768")),
            "SnapshotInstanceId");
        ReadMachine("after the next checkpoint", vmId, image);
        const outputs_t changes = Step("the changed ranges since the reference point", "HviGetVirtualDiskChanges",
                                       Arg("DiskPath", image) + Arg("DiskSize", "10737418240") + Arg("RctId", rct[0]));
        EXPECT_EQ(Items(Value(changes, "Offsets")), (std::vector<std::string>{"0", "65536", "1048576"}));
        EXPECT_EQ(Items(Value(changes, "Lengths")), (std::vector<std::string>{"512", "4096", "65536"}));

        Step("delete the checkpoint", "HviDeleteSnapshot",
             Arg("SnapshotPath", CheckpointPath(next)) + Arg("DeleteTree", "false"));
        EXPECT_EQ(Value(Step("the machine's checkpoints", "HviEnumVmSnapshots", Arg("VmId", vmId)), "SnapshotsCount"),
                  before)
            << "those the machine had before";
        EXPECT_EQ(ReadMachine("after the checkpoints went", vmId, image), std::vector<std::string>{image});
    }

    korvo::test::ScopedHostRoot scratch_;
    std::uint16_t port_ = 0;
    std::string folder_;
    std::unique_ptr<korvo::test::ScriptRun> run_;
    std::shared_ptr<hostsim::client::Connection> host_;
    int requests_ = 0;
};

TEST_F(BackupRoad, ARunningMachineFromRecoveryCheckpointToItsChangedRanges) {
    const outputs_t listed = Step("list the machines", "HviListVms", "");
    bool alphaListed = false;
    for (const auto& [name, value] : listed) alphaListed = alphaListed || value == kAlpha;
    EXPECT_TRUE(alphaListed) << "Alpha is listed";
    EXPECT_EQ(Value(Step("the machine's state", "HviFindVm", Arg("VmId", kAlpha)), "VmState"), "2") << "it runs";

    CheckpointRoad(kAlpha, kAlphaImage);
    EXPECT_EQ(Value(Step("the machine's state at the end", "HviFindVm", Arg("VmId", kAlpha)), "VmState"), "2");
}

// The same for a collection of two machines, checkpointed and converted as one.
TEST_F(BackupRoad, ACollectionOfTwoMachinesFromRecoveryCheckpointToItsChangedRanges) {
    const std::string host = Arg("IsClusterCollection", "false");
    const outputs_t created = Step("a collection", "HviCreateCollection", host);
    const std::string collection = Value(created, "WmiCollectionPath");
    for (const char* vm : {kAlpha, kBeta})
        Step(std::string("add ") + vm + " to the collection", "HviAddMemberToCollectionByVmId",
             host + Arg("WmiCollectionPath", collection) + Arg("VmId", vm));
    const std::string checkpoint = host + Arg("WmiCollectionPath", collection) + Arg("ConsistencyLevel", "2") +
                                   Arg("SnapshotType", "2");
    const outputs_t first = Step("the collection's recovery checkpoint", "HviCreateCollectionRecoverySnapshot",
                                 checkpoint);
    ReadMachine("after the collection's checkpoint", kAlpha, kAlphaImage);
    ReadMachine("after the collection's checkpoint", kBeta, kBetaImage);

    // The host converts a collection in a job, as a host does.
    hostsim::JobScriptRule inJob;
    inJob.method = u"ConvertToReferencePoint";
    inJob.script.steps = {{4, 50, 1, 0}};
    inJob.times = 0;
    ASSERT_EQ(host_->SetJobScript(inJob), hostsim::wbem::kOk);
    const outputs_t points = Step("convert it to reference points",
                                  "HviConvertCollectionRecoverySnapshotToReferencePoints",
                                  host + Arg("SnapshotCollectionPath", Value(first, "SnapshotCollectionPath")));
    ASSERT_EQ(Value(points, "PointsCount"), "2");
    std::map<std::string, std::string> rctOf;
    for (int i = 0; i < 2; ++i) {
        const std::vector<std::string> rct = Items(Value(points, "RpRctIdentifiers-" + std::to_string(i)));
        ASSERT_EQ(rct.size(), 1u) << "point " << i;
        rctOf[Value(points, "RpVirtualSystemIdentifier-" + std::to_string(i))] = rct[0];
    }
    ASSERT_EQ(rctOf.size(), 2u) << "a point per machine";

    const std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> written = {
        {kAlpha, {{4096, 4096}, {8192, 512}}},
        {kBeta, {{2097152, 1024}}},
    };
    const std::map<std::string, std::string> imageOf = {{kAlpha, kAlphaImage}, {kBeta, kBetaImage}};
    for (const auto& [vm, ranges] : written) GuestWrites(imageOf.at(vm), ranges);
    const outputs_t next = Step("the collection's next recovery checkpoint", "HviCreateCollectionRecoverySnapshot",
                                checkpoint);
    const std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> expected = {
        {kAlpha, {{"4096"}, {"4608"}}},  // the two ranges touch: one
        {kBeta, {{"2097152"}, {"1024"}}},
    };
    for (const auto& [vm, ranges] : expected) {
        const outputs_t changes = Step(
            std::string("the changed ranges of ") + vm, "HviGetVirtualDiskChanges",
            Arg("DiskPath", imageOf.at(vm)) + Arg("DiskSize", "10737418240") + Arg("RctId", rctOf.at(vm)));
        EXPECT_EQ(Items(Value(changes, "Offsets")), ranges.first) << vm;
        EXPECT_EQ(Items(Value(changes, "Lengths")), ranges.second) << vm;
    }

    for (int i = 0; i < 2; ++i)
        Step("delete the checkpoint of machine " + std::to_string(i), "HviDeleteSnapshot",
             Arg("SnapshotPath", Value(next, "SnapshotWmiPath-" + std::to_string(i))) + Arg("DeleteTree", "false"));
    for (const auto& [vm, image] : imageOf) {
        EXPECT_EQ(Value(Step(std::string("the checkpoints of ") + vm, "HviEnumVmSnapshots", Arg("VmId", vm)),
                        "SnapshotsCount"),
                  "0");
        EXPECT_EQ(ReadMachine("after the checkpoints went", vm, image), std::vector<std::string>{image});
    }
}

// The same for a machine restored from an exported configuration: imported as
// a planned machine, adjusted, validated, realised and started.
TEST_F(BackupRoad, APlannedMachineRestoredFromItsConfigurationThenBackedUp) {
    const std::string drive = folder_ + "/hostroot/D";
    std::filesystem::create_directories(drive + "/Restore/Omega/Disks");
    std::filesystem::copy_file(std::filesystem::path(KORVO_BUILD_DIR).parent_path().parent_path() /
                                   "HostSim/fixtures/variants/planned-vm-config.xml",
                               drive + "/Restore/Omega/omega.xml");
    std::ofstream(drive + "/Restore/Omega/Disks/omega.vhdx") << "fixed 1048576\n";
    const std::string image = "D:\\Restore\\Omega\\Disks\\omega.vhdx";

    const std::string id = Value(
        Step("import the configuration", "HviCreatePlannedVm",
             Arg("ConfigFilePath", "D:\\Restore\\Omega\\omega.xml") +
                 Arg("SnapshotFolder", "D:\\Restore\\Omega\\Snapshots") + Arg("GenNewId", "true")),
        "VmId");
    ASSERT_FALSE(id.empty());
    const std::string vm = Arg("VmId", id);
    Step("adjust its name", "HviSetPlannedVmName", vm + Arg("Name", "Omega restored"));
    Step("adjust its processors", "HviChangePlannedVmProcessorLimit", vm + Arg("VmCoreCount", "2"));
    Step("validate it", "HviValidatePlannedVm", vm);
    Step("realise it", "HviRealizePlannedVm", vm + Arg("VmStorePath", "E:\\Store"));
    Step("start it", "HviPowerVmOn", vm + Arg("VmPowerOn", "true"));
    const outputs_t found = Step("the restored machine", "HviFindVm", vm);
    EXPECT_EQ(Value(found, "VmName"), "Omega restored");
    EXPECT_EQ(Value(found, "VmState"), "2") << "it runs";
    ReadMachine("after the restore", id, image);

    CheckpointRoad(id, image);
    EXPECT_EQ(Value(Step("the restored machine at the end", "HviFindVm", vm), "VmState"), "2");
}

}  // namespace
