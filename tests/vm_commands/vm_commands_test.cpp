// The machine commands end to end: the proxy program in standard-I/O mode, in
// its own process, against a private HostSim; each reply read back as the
// service reads it and checked with xmllint.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

class VmCommandsEndToEnd : public proxy_e2e::ProxyEndToEnd {};

using pairs_t = std::vector<std::pair<std::string, std::string>>;

const pairs_t kAlpha = {{"VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"},
                        {"VmName", "Alpha"},
                        {"VmState", "2"},
                        {"VmBiosUuid", "{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}"},
                        {"EHvVmGeneration", "2"},
                        {"EHvVmConfigVersion", "10.0"},
                        {"IsNull", "false"}};

TEST_F(VmCommandsEndToEnd, LookupsAndLists) {
    EXPECT_EQ(Outputs(Command("HviFindVm", "<VmId value=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"/>")), kAlpha);
    EXPECT_EQ(Outputs(Command("HviFindVmByBiosUuid", "<VmBiosUuid value=\"{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}\"/>")),
              kAlpha);
    EXPECT_EQ(Outputs(Command("HviFindVm", "<VmId value=\"00000000-0000-0000-0000-00000000dead\"/>")),
              (pairs_t{{"IsNull", "true"}}));
    EXPECT_EQ(Outputs(Command("HviIsVmExists", "<VmId value=\"00000000-0000-0000-0000-00000000dead\"/>")),
              (pairs_t{{"IsVmExists", "false"}}));

    std::string error;
    std::ifstream delta(hostsim::SampleHostFixtureDir() + "/../variants/vm-delta.xml");
    const std::string xml((std::istreambuf_iterator<char>(delta)), std::istreambuf_iterator<char>());
    ASSERT_EQ(Wmi().LoadCimXml(u"root\\virtualization\\v2", xml, &error), hostsim::wbem::kOk) << error;
    const auto byName = Outputs(Command("HviFindVmByName", "<VmName value=\"Delta &quot;test&quot; \\ lab\"/>"));
    ASSERT_EQ(byName.size(), 7u);
    EXPECT_EQ(byName[0].second, "D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80");
    EXPECT_EQ(byName[4].second, "1");

    const auto all = Outputs(Command("HviEnumVms", ""));
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"VmId-0", "HV-HOST01"}));
    EXPECT_EQ(all[2], (std::pair<std::string, std::string>{"BiosUuid-0", ""}));
    EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{"VMsCount", "5"}));
    const auto vms = Outputs(Command("HviListVms", ""));
    EXPECT_EQ(vms.back(), (std::pair<std::string, std::string>{"VmCount", "4"}));
}

TEST_F(VmCommandsEndToEnd, CreatedMachineAndItsReport) {
    const auto created = Outputs(Command("HviCreateVm",
                                         "<InputArgs.Version value=\"2\"/><VmName value=\"Theta\"/>"
                                         "<VmBiosUuid value=\"{0a0b0c0d-0000-4000-8000-000000000009}\"/>"
                                         "<VmRootPath value=\"D:\\VMs\\Theta\"/><VmGeneration value=\"2\"/>"));
    ASSERT_EQ(created.size(), 1u);
    const auto report = Outputs(Command("HviGetVmInfo", "<VmId value=\"" + created[0].second + "\"/>"));
    ASSERT_GE(report.size(), 7u);
    EXPECT_EQ(report[1], (std::pair<std::string, std::string>{"VmName", "Theta"}));
    const std::string failed = Command("HviCreateVm", "<InputArgs.Version value=\"3\"/>");
    EXPECT_EQ(State(failed), "ProcessingFailed");
    EXPECT_NE(failed.find("Incorrect input arguments version: 3"), std::string::npos);
}

TEST_F(VmCommandsEndToEnd, DebugPointsAndTheCrash) {
    EXPECT_TRUE(Outputs(Command("HviDebugProduceException", "<Point value=\"7\"/>")).empty());
    const std::string six = Command("HviDebugProduceException", "<Point value=\"6\"/>");
    EXPECT_EQ(State(six), "ProcessingFailed");
    EXPECT_NE(six.find("Trace test message. Debug.Exception: Exception generated at &lt;point: 6&gt;"),
              std::string::npos)
        << six;

    // The crash ends the process through its crash handler: a dump, no reply.
    int status = 0;
    EXPECT_TRUE(EndsTheProgram("HviDebugProduceException", "<Point value=\"667\"/>", status));
    EXPECT_FALSE(Dumps().empty());
    const std::string text = ProxyLog();
    EXPECT_NE(text.find("Debug: WmiProxy self destruction started."), std::string::npos);
}

}  // namespace
