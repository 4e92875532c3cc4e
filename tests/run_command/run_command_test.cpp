// The run command of the README: scripts/run on a free port starts the
// simulated host and the service host, lists the sample host's VMs with the
// protocol client and keeps the service host running until SIGINT; a busy
// port and a SIGINT before it serves end it with a failure. The clustering
// library it places gives the protocol client the cluster texts; the sample
// host it serves answers the machines' reports and the guests' IP settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/net/net_test_util.h"
#include "tests/support/script_run.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::ReadAll;
using korvo::test::ScriptRun;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The processes whose environment names the host root.
int ProcessesOf(const std::string& root) {
    int count = 0;
    const std::string entry = "KORVO_HOST_ROOT=" + root;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(process.path() / "environ");
        std::string variable;
        while (std::getline(in, variable, '\0'))
            if (variable == entry) ++count;
    }
    return count;
}

// What the proxy is told of the caller of a forwarded procedure.
constexpr char kCaller[] =
    "<Hvi_Host value='t'/><Hvi_Process value='1'/><Hvi_LogName value='HvWmiProxy_t.log'/>"
    "<Hvi_AuthDomain value=''/><Hvi_AuthUser value=''/><Hvi_AuthPassword value=''/><Hvi_RequestId value='1A'/>";

// The answer of a procedure of the run's service, asked through the protocol
// client as a backup server asks it, kept in `file`; the file's path.
std::string CallService(const ScriptRun& run, const std::string& procedure, const std::string& inputs,
                        const std::string& file) {
    const std::string certs = run.folder + "/certs";
    std::string document;
    EXPECT_EQ(
        korvo::test::RunCommand(std::string(KORVO_BUILD_DIR) + "/tools/protoclient/korvo_protoclient --port " +
                                    std::to_string(run.port) + " --cert '" + certs + "/client.pem' --key '" + certs +
                                    "/client.key' --server-cert '" + certs + "/server.pem' --call " + procedure +
                                    " --input \"<InputArguments>" + inputs + "</InputArguments>\" 2>/dev/null",
                                document),
        0)
        << document;
    std::ofstream(file) << document;
    return file;
}

// The string value of an XPath expression over a document in a file, as xmllint gives it.
std::string ValueOf(const std::string& file, const std::string& xpath) {
    std::string text = korvo::test::RunTool("xmllint --xpath 'string(" + xpath + ")' '" + file + "' 2>/dev/null");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

KORVO_TEST_CHILD(run_script) { return korvo::test::ExecRunScript(args); }

TEST(RunCommand, TwoRunsOnTwoPortsListTheSampleHostsVmsInFoldersOfTheirOwn) {
    korvo::test::ScopedHostRoot scratch;  // the run folders live in it and go with it
    ScriptRun first(scratch.Path(), "first", net_testing::FreePort());
    ASSERT_TRUE(first.Serving());
    const std::string firstCert = ReadAll(first.folder + "/certs/server.pem");
    ScriptRun second(scratch.Path(), "second", net_testing::FreePort());
    ASSERT_TRUE(second.Serving());
    for (ScriptRun* run : {&first, &second}) {
        const std::string listed = ReadAll(run->output);
        EXPECT_TRUE(Contains(listed, "3 virtual machines\n")) << listed;
        for (const std::string vm :
             {"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\t2\t{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}\tAlpha\n",
              "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\t3\t{b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e}\tBeta\n",
              "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\t3\t{c3d4e5f6-a7b8-4c9d-8e0f-2a3b4c5d6e7f}\tGamma\n"})
            EXPECT_TRUE(Contains(listed, vm)) << vm;
    }
    // The second run made its own host root and certificates, not the first's anew.
    EXPECT_FALSE(firstCert.empty());
    EXPECT_EQ(ReadAll(first.folder + "/certs/server.pem"), firstCert);
    EXPECT_NE(ReadAll(second.folder + "/certs/server.pem"), firstCert);
    EXPECT_GT(ProcessesOf(first.folder + "/hostroot"), 0);

    for (ScriptRun* run : {&second, &first}) {
        EXPECT_EQ(run->Interrupt(), 0) << ReadAll(run->output);
        // Nothing of the run is left: the service host, its proxies and the simulated host ended with it.
        EXPECT_EQ(ProcessesOf(run->folder + "/hostroot"), 0);
    }
}

namespace {

std::string RepositoryPath(const std::string& relative) {
    return (std::filesystem::path(KORVO_BUILD_DIR).parent_path().parent_path() / relative).string();
}

// Reads the protocol client's output document of "HvGetClusterCommonResources"
// and prints the count of blocks, "Size" and the decoded bytes in hex; fails
// on anything but "HasData" "true", blocks numbered from 0 in order, and
// blocks of BlockSize bytes but the last.
constexpr char kBlocksReader[] = R"PY(import base64, sys
import xml.etree.ElementTree as ET

block_size = int(sys.argv[2])
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == 'OutputArguments', root.tag
values = [(child.tag, child.get('value')) for child in root]
assert values[0] == ('HasData', 'true'), values[:2]
assert values[1][0] == 'Size', values[:2]
blocks = values[2:]
assert [name for name, _ in blocks] == ['Block_%d' % i for i in range(len(blocks))], blocks
raw = [base64.b64decode(text, validate=True) for _, text in blocks]
assert all(len(r) == block_size for r in raw[:-1]) and 0 < len(raw[-1]) <= block_size, [len(r) for r in raw]
print(len(raw), values[1][1], b''.join(raw).hex())
)PY";

}  // namespace

TEST(RunCommand, TheProtocolClientGetsTheStreamOfTheClusterLibraryThatTheRunPlaced) {
    korvo::test::ScopedHostRoot scratch;
    ScriptRun run(scratch.Path(), "texts", net_testing::FreePort());
    ASSERT_TRUE(run.Serving());

    // The stream that the script's library holds, from a library placed apart.
    const std::string placer = RepositoryPath("HostSim/fixtures/place_cluster_resources.py");
    std::string stream = korvo::test::RunTool("python3 '" + placer + "' --root '" + scratch.Path() + "/apart'");
    ASSERT_FALSE(stream.empty());
    stream.pop_back();
    // The run placed that library, in one language folder: the one the service looks in.
    const std::filesystem::path cluster = run.folder + "/hostroot/C/Windows/Cluster";
    std::vector<std::filesystem::path> placed;
    for (const auto& folder : std::filesystem::directory_iterator(cluster)) placed.push_back(folder.path());
    ASSERT_EQ(placed.size(), 1u);
    const std::string library = "FailoverClusters.Common.Resources.dll";
    EXPECT_EQ(korvo::test::ReadText((placed[0] / library).string()),
              korvo::test::ReadText(scratch.Path() + "/apart/C/Windows/Cluster/" + placed[0].filename().string() + "/" +
                                    library));

    const int blockSize = 100;
    const std::string certs = run.folder + "/certs";
    std::string document;
    ASSERT_EQ(
        korvo::test::RunCommand(
            std::string(KORVO_BUILD_DIR) + "/tools/protoclient/korvo_protoclient --port " + std::to_string(run.port) +
                " --cert '" + certs + "/client.pem' --key '" + certs + "/client.key' --server-cert '" + certs +
                "/server.pem' --call HvGetClusterCommonResources --input \"<InputArguments><BlockSize value='" +
                std::to_string(blockSize) + "'/></InputArguments>\" 2>&1",
            document),
        0)
        << document;
    const std::string output = scratch.Path() + "/texts.xml";
    const std::string reader = scratch.Path() + "/blocks.py";
    std::ofstream(output) << document;
    std::ofstream(reader) << kBlocksReader;
    const std::size_t size = stream.size() / 2;
    EXPECT_EQ(korvo::test::RunTool("python3 '" + reader + "' '" + output + "' " + std::to_string(blockSize)),
              std::to_string((size + blockSize - 1) / blockSize) + " " + std::to_string(size) + " " + stream + "\n")
        << document;

    EXPECT_EQ(run.Interrupt(), 0) << ReadAll(run.output);
}

TEST(RunCommand, TheReportOfEachSampleMachineHoldsItsDiskImages) {
    korvo::test::ScopedHostRoot scratch;
    ScriptRun run(scratch.Path(), "report", net_testing::FreePort());
    ASSERT_TRUE(run.Serving());
    // Alpha and Beta on their base images, Gamma on the differencing image of its checkpoint.
    const std::pair<std::string, std::string> machines[] = {
        {"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", "Alpha.vhdx"},
        {"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E", "Beta.vhdx"},
        {"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F", "Gamma_0F1E2D3C-4B5A-4697-8877-665544332211.avhdx"},
    };
    for (const auto& [id, image] : machines) {
        SCOPED_TRACE(id);
        const std::string reply = CallService(run, "HviGetVmInfo", std::string(kCaller) + "<VmId value='" + id + "'/>",
                                              scratch.Path() + "/report.xml");
        EXPECT_EQ(ValueOf(reply, "/*/Hvi_State/@value"), "Succeeded") << ReadAll(reply);
        EXPECT_EQ(ValueOf(reply, "/*/DiskInfoCount/@value"), "1");
        const std::string path = ValueOf(reply, "/*/DiskInfo-0_VhdInfo-0_VhdRootPath-0/@value");
        EXPECT_EQ(path.substr(path.rfind('\\') + 1), image);
    }
    EXPECT_EQ(run.Interrupt(), 0) << ReadAll(run.output);
}

// The IP settings the guests report on a switch of the sample host, through
// the service as a backup server asks them: the running Alpha's, whose
// adapter reaches the switch; none for a name that is no switch's.
TEST(RunCommand, TheSampleHostsSwitchAnswersItsGuestsIpSettings) {
    korvo::test::ScopedHostRoot scratch;
    ScriptRun run(scratch.Path(), "suggest", net_testing::FreePort());
    ASSERT_TRUE(run.Serving());
    struct Case {
        const char* name;
        const char* count;
        const char* addresses;
    };
    for (const Case& k :
         {Case{"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8", "1", "10.0.0.5 fe80::1"}, Case{"External Switch", "0", " "}}) {
        SCOPED_TRACE(k.name);
        const std::string reply = CallService(run, "HviSuggestIpSettingsForSwitch",
                                              std::string(kCaller) + "<SwitchName value='" + k.name + "'/>",
                                              scratch.Path() + "/suggest.xml");
        EXPECT_EQ(ValueOf(reply, "/*/Hvi_State/@value"), "Succeeded") << ReadAll(reply);
        EXPECT_EQ(ValueOf(reply, "/*/SettingsCount/@value"), k.count) << ReadAll(reply);
        EXPECT_EQ(ValueOf(reply, "/*/Settings-0_IpAddresses/*[1]/@value") + " " +
                      ValueOf(reply, "/*/Settings-0_IpAddresses/*[2]/@value"),
                  k.addresses)
            << ReadAll(reply);
    }
    EXPECT_EQ(run.Interrupt(), 0) << ReadAll(run.output);
}

// The run installs the sample host's registry as the tests do: the service host's own volume list and the
// proxy's agree on the boot volume, C: (the system partition of that registry).
TEST(RunCommand, TheServiceHostAndTheProxyAgreeOnTheBootVolume) {
    korvo::test::ScopedHostRoot scratch;
    ScriptRun run(scratch.Path(), "volumes", net_testing::FreePort());
    ASSERT_TRUE(run.Serving());
    const auto call = [&](const std::string& procedure, const std::string& input) {
        return CallService(run, procedure, input, scratch.Path() + "/" + procedure + ".xml");
    };
    const std::string service = call("LocalVolumeManager.Enumerate", "");
    const std::string proxy = call("EnumLocalVolumes", kCaller);
    const int count = std::stoi(ValueOf(service, "count(/OutputArguments/DevicePath__ARRAY/*)"));
    ASSERT_GT(count, 0);
    EXPECT_EQ(ValueOf(proxy, "/*/Count/@value"), std::to_string(count));
    EXPECT_EQ(ValueOf(service, "/OutputArguments/MountPoint__ARRAY/*[1]/@value"), "C:\\");
    EXPECT_EQ(ValueOf(service, "/OutputArguments/IsBootVolume__ARRAY/*[1]/@value"), "true");
    for (int i = 0; i < count; ++i) {
        const std::string at = "[" + std::to_string(i + 1) + "]/@value";
        const std::string n = std::to_string(i);
        EXPECT_EQ(ValueOf(proxy, "/*/devicePath-" + n + "/@value"),
                  ValueOf(service, "/OutputArguments/DevicePath__ARRAY/*" + at));
        EXPECT_EQ(ValueOf(proxy, "/*/isBootVolume-" + n + "/@value"),
                  ValueOf(service, "/OutputArguments/IsBootVolume__ARRAY/*" + at))
            << n;
    }
    EXPECT_EQ(run.Interrupt(), 0) << ReadAll(run.output);
}

TEST(RunCommand, ABusyPortIsNamedWithItsHolderAndCtrlCBeforeServingFails) {
    korvo::test::ScopedHostRoot scratch;
    // This process listens on the port.
    const SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    int length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    {
        ScriptRun busy(scratch.Path(), "busy", ntohs(address.sin_port));
        int code = -1;
        ASSERT_TRUE(busy.child.WaitFor(60000, code)) << ReadAll(busy.output);
        EXPECT_EQ(code, 1);
        const std::string said = ReadAll(busy.output);
        EXPECT_TRUE(Contains(said, "run: port " + std::to_string(busy.port) + " is in use by ")) << said;
        EXPECT_TRUE(Contains(said, "(pid " + std::to_string(::getpid()) + ")")) << said;
        EXPECT_FALSE(std::filesystem::exists(busy.folder)) << "nothing was started";
    }
    closesocket(holder);

    // Ctrl+C while the run starts its programs.
    ScriptRun early(scratch.Path(), "early", net_testing::FreePort());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    int code = -1;
    while (!std::filesystem::exists(early.folder + "/hostroot/hostsim/hostsim.sock") &&
           std::chrono::steady_clock::now() < deadline && !early.child.WaitFor(10, code)) {
    }
    ASSERT_TRUE(std::filesystem::exists(early.folder + "/hostroot/hostsim/hostsim.sock")) << ReadAll(early.output);
    EXPECT_NE(early.Interrupt(), 0) << ReadAll(early.output);
    EXPECT_EQ(ProcessesOf(early.folder + "/hostroot"), 0);
}
