// The set-up and test scripts with stand-ins of the programs they call
// (apt-get, dpkg-query, fuser, cmake, ctest) first on PATH: what the scripts
// hand them and what they show.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string ScriptsDir() { return (fs::path(KORVO_BUILD_DIR).parent_path().parent_path() / "scripts").string(); }

class Scripts : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = root_.Path() + "/bin";
        calls_ = root_.Path() + "/calls";
        fs::create_directories(bin_);
    }
    // A stand-in that notes its name and arguments in the calls file (unless
    // `quiet`), then runs `body`.
    void Program(const std::string& name, const std::string& body = "", bool quiet = false) {
        const std::string path = bin_ + "/" + name;
        std::ofstream out(path);
        out << "#!/bin/bash\n";
        if (!quiet) out << "echo \"" << name << " $*\" >>'" << calls_ << "'\n";
        out << body << "\n";
        out.close();
        fs::permissions(path, fs::perms::owner_all);
    }
    // The script's output (standard output and errors); its exit code in `code`.
    std::string Run(const std::string& command, int& code) {
        std::string output;
        code = korvo::test::RunCommand("PATH='" + bin_ + "':\"$PATH\" " + command + " 2>&1", output);
        return output;
    }
    std::string Calls() const { return korvo::test::ReadText(calls_); }

    korvo::test::ScopedHostRoot root_;
    std::string bin_;
    std::string calls_;
};

TEST_F(Scripts, InstallDepsWaitsForThePackageLockAndShowsAptsProgress) {
    // One package is missing; the lock is held by this process for the first two looks.
    Program("dpkg-query", "[ \"${@: -1}\" = gzip ] && echo 'deinstall ok config-files' || echo 'install ok installed'",
            true);
    const std::string looks = root_.Path() + "/looks";
    Program("fuser", "n=$(cat '" + looks + "' 2>/dev/null || echo 0); echo $((n + 1)) >'" + looks +
                         "'; [ \"$n\" -lt 2 ] && echo " + std::to_string(::getpid()) + "; true");
    Program("apt-get", "echo 'Unpacking gzip ... 50%'");
    int code = -1;
    const std::string out = Run("KORVO_APT_LOCK_POLL=0 KORVO_APT_LOCK_WAIT=30 " + ScriptsDir() + "/install-deps", code);
    EXPECT_EQ(code, 0) << out;
    const std::string comm = korvo::test::ReadText("/proc/self/comm");
    EXPECT_TRUE(Contains(out, "install-deps: the package lock is held by " + comm.substr(0, comm.size() - 1) +
                                  " (pid " + std::to_string(::getpid()) + ") - waiting up to 30s for it"))
        << out;
    EXPECT_TRUE(Contains(out, "Unpacking gzip ... 50%")) << "apt's progress is shown\n" << out;
    const std::string calls = Calls();
    // apt runs once the lock is free, and would wait for it itself up to the same limit.
    EXPECT_TRUE(Contains(calls, "fuser /var/lib/dpkg/lock-frontend")) << calls;
    EXPECT_TRUE(Contains(calls, "apt-get -o DPkg::Lock::Timeout=30 update\n")) << calls;
    EXPECT_TRUE(Contains(calls, "apt-get -o DPkg::Lock::Timeout=30 install -y --no-install-recommends gzip\n"))
        << calls;
    EXPECT_EQ(korvo::test::ReadText(looks), "3\n") << "looked until the lock was free";
}

TEST_F(Scripts, TestTakesItsParallelismFromTheOptionTheVariableOrTheProcessors) {
    Program("dpkg-query", "echo 'install ok installed'", true);
    Program("cmake");
    Program("ctest");
    std::string processors = korvo::test::RunTool("nproc");
    processors.pop_back();
    struct Case {
        std::string command;
        std::string jobs;
        std::string ctestRest;
    };
    const Case cases[] = {
        {"env -u KORVO_JOBS " + ScriptsDir() + "/test", processors, ""},
        {"KORVO_JOBS=3 " + ScriptsDir() + "/test -R Rotation", "3", " -R Rotation"},
        {"KORVO_JOBS=3 " + ScriptsDir() + "/test -j 5 -L pal_files", "5", " -L pal_files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        fs::remove(calls_);
        int code = -1;
        const std::string out = Run(c.command, code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(Calls(), "cmake --preset dev\ncmake --build --preset dev -j " + c.jobs + "\nctest --preset dev -j " +
                               c.jobs + c.ctestRest + "\n");
    }
}

}  // namespace
