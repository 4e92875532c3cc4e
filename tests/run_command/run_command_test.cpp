// The run command of the README: scripts/run on a free port starts the
// simulated host and the service host, lists the sample host's VMs with the
// protocol client and keeps the service host running until SIGINT.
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

#include "Basekit/net/net_test_util.h"
#include "tests/support/test_support.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

}  // namespace

// args: the output file, the port, the run folder.
KORVO_TEST_CHILD(run_script) {
    const int out = ::open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return 126;
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setenv("KORVO_RUN_DIR", args.at(2).c_str(), 1);
    const std::string script =
        (std::filesystem::path(KORVO_BUILD_DIR).parent_path().parent_path() / "scripts" / "run").string();
    // The programs of this test's own build, which its target depends on.
    ::execl("/bin/bash", "bash", script.c_str(), "--build", KORVO_BUILD_DIR, "--port", args.at(1).c_str(), nullptr);
    return 127;
}

TEST(RunCommand, ListsTheSampleHostsVmsAndEndsWithZeroOnSigint) {
    korvo::test::ScopedHostRoot scratch;  // the run folder lives in it and goes with it
    const std::string folder = scratch.Path() + "/run";
    const std::string output = scratch.Path() + "/run.out";
    const std::uint16_t port = net_testing::FreePort();
    korvo::test::ChildProcess run("run_script", {output, std::to_string(port), folder});

    const std::string ready = "Ctrl+C stops it.";
    int code = -1;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!Contains(ReadAll(output), ready) && std::chrono::steady_clock::now() < deadline)
        if ((ended = run.WaitFor(100, code))) break;
    const std::string listed = ReadAll(output);
    ASSERT_TRUE(Contains(listed, ready)) << (ended ? "ended with " + std::to_string(code) : "still running") << "\n"
                                         << listed;
    EXPECT_TRUE(Contains(listed, "3 virtual machines\n")) << listed;
    for (const std::string vm :
         {"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\t2\t{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}\tAlpha\n",
          "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\t3\t{b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e}\tBeta\n",
          "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\t3\t{c3d4e5f6-a7b8-4c9d-8e0f-2a3b4c5d6e7f}\tGamma\n"})
        EXPECT_TRUE(Contains(listed, vm)) << vm;

    ASSERT_EQ(::kill(run.Pid(), SIGINT), 0);
    ASSERT_TRUE(run.WaitFor(60000, code)) << ReadAll(output);
    EXPECT_EQ(code, 0) << ReadAll(output);
    // Nothing of the run is left: the service host, its proxies and the simulated host ended with it.
    EXPECT_EQ(ProcessesOf(folder + "/hostroot"), 0);
}
