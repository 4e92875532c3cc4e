#pragma once
// A run of the README's run command (scripts/run) from a test: a child that
// runs the script of this build on a port, in run folders below a scratch
// folder, its output in a file; the wait until it serves and its Ctrl+C.
// A test program that uses it names the child's role once:
//     KORVO_TEST_CHILD(run_script) { return korvo::test::ExecRunScript(args); }
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace korvo::test {

// The child's work; args: the output file, the port, the run folder.
inline int ExecRunScript(const std::vector<std::string>& args) {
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

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A run of the script: its output file, port and run folder.
struct ScriptRun {
    ScriptRun(const std::string& scratch, const std::string& name, std::uint16_t p)
        : output(scratch + "/" + name + ".out"),
          port(p),
          folder(scratch + "/run/" + std::to_string(p)),
          child("run_script", {output, std::to_string(p), scratch + "/run"}) {}

    // Waits until the run serves; false, with the output, when it ended or did not get there.
    ::testing::AssertionResult Serving() {
        const std::string ready = "Ctrl+C stops it.";
        int code = -1;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (ReadAll(output).find(ready) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            if ((ended = child.WaitFor(100, code))) break;
        if (ReadAll(output).find(ready) != std::string::npos) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << (ended ? "ended with " + std::to_string(code) : "still running") << "\n"
                                             << ReadAll(output);
    }
    // Ctrl+C; the exit code, or -1 when the run did not end within a minute.
    int Interrupt() {
        int code = -1;
        ::kill(child.Pid(), SIGINT);
        return child.WaitFor(60000, code) ? code : -1;
    }

    std::string output;
    std::uint16_t port;
    std::string folder;
    ChildProcess child;
};

}  // namespace korvo::test
