// The set-up and test scripts with stand-ins of the programs they call
// (apt-get, dpkg-query, fuser, cmake, ctest) first on PATH: what the scripts
// hand them and what they show.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The benchmark table pairs each of our benchmarks with its peer of the same run
// (the medians where the run repeated) and holds the ratio to the family's goal.
TEST_F(Scripts, TheBenchmarkTableHoldsEachFamilyAgainstItsPeerAndGoal) {
    const std::string results = root_.Path() + "/results.json", goals = root_.Path() + "/goals.txt";
    std::ofstream(goals) << "# family peer variants time goal from\n"
                            "BM_Format fmt * real 1.2 formatter\n"
                            "BM_Call unix /1024* real 4.0 small\n"
                            "BM_Call unix /1048576* real 1.5 large\n"
                            "BM_Session pair * cpu 3.0 session\n";
    // BM_Format: three repetitions whose median (not the mean, nor a run) is compared.
    std::ofstream(results) << R"({"context": {"load_avg": [0.5, 0.4, 0.3]}, "benchmarks": [
      {"name": "BM_Format/korvo_mean", "run_name": "BM_Format/korvo", "run_type": "aggregate",
       "aggregate_name": "mean", "real_time": 900, "cpu_time": 900, "time_unit": "ns"},
      {"name": "BM_Format/korvo_median", "run_name": "BM_Format/korvo", "run_type": "aggregate",
       "aggregate_name": "median", "real_time": 110, "cpu_time": 110, "time_unit": "ns"},
      {"name": "BM_Format/fmt_median", "run_name": "BM_Format/fmt", "run_type": "aggregate",
       "aggregate_name": "median", "real_time": 100, "cpu_time": 100, "time_unit": "ns"},
      {"name": "BM_Call/korvo/1024/real_time", "run_type": "iteration", "real_time": 3.9, "cpu_time": 1,
       "time_unit": "us"},
      {"name": "BM_Call/korvo/1048576/real_time", "run_type": "iteration", "real_time": 2, "cpu_time": 1,
       "time_unit": "ms"},
      {"name": "BM_Call/unix/1024/real_time", "run_type": "iteration", "real_time": 1, "cpu_time": 1,
       "time_unit": "us"},
      {"name": "BM_Call/unix/1048576/real_time", "run_type": "iteration", "real_time": 1, "cpu_time": 1,
       "time_unit": "ms"},
      {"name": "BM_Call/korvo/1024/others:16/threads:8/real_time", "run_type": "iteration", "real_time": 8,
       "cpu_time": 1, "time_unit": "us"},
      {"name": "BM_Call/unix/threads:8/real_time", "run_type": "iteration", "real_time": 2, "cpu_time": 1,
       "time_unit": "us"},
      {"name": "BM_Session/korvo/threads:4", "run_type": "iteration", "real_time": 1, "cpu_time": 9,
       "time_unit": "ms"},
      {"name": "BM_Session/pair/threads:4", "run_type": "iteration", "real_time": 9, "cpu_time": 4,
       "time_unit": "ms"},
      {"name": "BM_Login/korvo", "run_type": "iteration", "error_occurred": true,
       "error_message": "the user is not allowed", "real_time": 0, "cpu_time": 0, "time_unit": "ns"},
      {"name": "BM_Login/certificate", "run_type": "iteration", "real_time": 5, "cpu_time": 5, "time_unit": "ms"},
      {"name": "BM_Alone/korvo/8", "run_type": "iteration", "real_time": 5, "cpu_time": 5, "time_unit": "ms"}
    ]})";
    std::string out;
    ASSERT_EQ(korvo::test::RunCommand(
                  "python3 '" + ScriptsDir() + "/bench_table.py' '" + results + "' '" + goals + "' 2>&1", out),
              0)
        << out;
    const auto fields = [](const std::string& line) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string w; in >> w;) f.push_back(w);
        return f;
    };
    // The words of the row of `family` whose variant begins with `variant`.
    const auto row = [&](const std::string& family, const std::string& variant) {
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const std::vector<std::string> f = fields(line);
            if (f.size() > 1 && f[0] == family && f[1].rfind(variant, 0) == 0) return f;
        }
        return std::vector<std::string>();
    };
    struct Case {
        std::string family, variant;
        std::vector<std::string> has;  // words the row holds after its variant, in order
    };
    const Case cases[] = {
        {"BM_Format", "/", {"110", "ns", "fmt", "100", "ns", "1.10", "1.2", "yes"}},
        {"BM_Call", "/1024/real_time", {"3.9", "us", "unix", "1", "us", "3.90", "4", "yes"}},
        {"BM_Call", "/1048576/", {"2", "ms", "unix", "1", "ms", "2.00", "1.5", "NO"}},
        // Named arguments the peer lacks are left out to find its row.
        {"BM_Call", "/1024/others:16/", {"8", "us", "unix", "2", "us", "4.00", "4", "yes"}},
        {"BM_Session", "/threads:4", {"9", "ms", "pair", "4", "ms", "2.25", "3", "yes"}},
        {"BM_Login", "/", {"-", "certificate", "5", "ms", "-", "-", "skipped:", "the", "user", "is", "not", "allowed"}},
        {"BM_Alone", "/8", {"5", "ms", "-", "-", "-", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family + " " + c.variant);
        const std::vector<std::string> words = row(c.family, c.variant);
        ASSERT_GE(words.size(), 2u) << out;
        EXPECT_EQ(std::vector<std::string>(words.begin() + 2, words.end()), c.has) << out;
    }
    EXPECT_TRUE(Contains(out, "4 goals met, 1 missed")) << out;
}

// scripts/run over a build folder of stand-ins: a simulated host that makes
// its socket, and a service host that notes its start in its log and ignores
// Ctrl+C (as one that is still starting may). Each stand-in notes its process
// id in "<name>.pid" of the test's folder.
class RunScript : public Scripts {
protected:
    void SetUp() override {
        Scripts::SetUp();
        build_ = root_.Path() + "/build";
        const std::string notes = root_.Path();
        Make("HostSim/server/hostsim", "echo $$ >'" + notes +
                                           "/hostsim.pid'\n"
                                           "root=\"$2\"; mkdir -p \"$root/hostsim\"\n"
                                           "exec python3 -c 'import socket, sys, time\n"
                                           "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1)\n"
                                           "while True: time.sleep(1)' \"$root/hostsim/hostsim.sock\"");
        Make("KorvoViDuzavivededSvc/program/KorvoViDuzavivededSvc",
             "echo $$ >'" + notes +
                 "/service.pid'\n"
                 "trap '' INT\n"
                 "mkdir -p \"$KORVO_HOST_ROOT/C/Logs\"\n"
                 "echo \"Qcp server started on port [ $3 ]\" >>\"$KORVO_HOST_ROOT/C/Logs/Svc.KorvoViDuzaviveded.log\"\n"
                 "while :; do sleep 0.1; done");
        Make("KorvoHvWmiProxy/program/KorvoHvWmiProxy", "exit 0");
        Make("tools/regtool/korvo_regtool", "exit 0");
        Make("tools/protoclient/korvo_protoclient", "exit 0");
    }
    void Make(const std::string& relative, const std::string& body) {
        const fs::path path = fs::path(build_) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }

public:  // the cases' checks take the fixture
    // The run folder of the port.
    std::string Runs() const { return root_.Path() + "/runs/" + port_; }
    // The stand-in's process, or 0 when it has not started.
    pid_t Pid(const std::string& name) const {
        const std::string text = korvo::test::ReadText(root_.Path() + "/" + name + ".pid");
        return text.empty() ? 0 : static_cast<pid_t>(std::stoi(text));
    }

protected:
    std::string build_;
    std::string port_ = "46" + std::to_string(100 + ::getpid() % 800);
};

TEST_F(RunScript, CtrlCAtAnyMomentEndsTheRunAndEveryProgramItStarted) {
    const struct {
        const char* moment;
        std::function<bool(const RunScript&, const std::string& out)> reached;
        int code;
    } cases[] = {
        {"while it makes its certificates",
         [](const RunScript& t, const std::string&) { return fs::exists(t.Runs() + "/certs"); }, 130},
        {"while the simulated host starts",
         [](const RunScript& t, const std::string&) { return t.Pid("hostsim") != 0; }, 130},
        {"while the service host starts", [](const RunScript& t, const std::string&) { return t.Pid("service") != 0; },
         137},
        {"while it serves", [](const RunScript&, const std::string& out) { return Contains(out, "Ctrl+C stops it."); },
         137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        fs::remove(root_.Path() + "/hostsim.pid");
        fs::remove(root_.Path() + "/service.pid");
        fs::remove_all(Runs());
        const std::string out = root_.Path() + "/out";
        const std::string script = ScriptsDir() + "/run";
        const pid_t run = ::fork();
        if (run == 0) {
            ::setsid();  // a process group of its own, as a terminal's foreground job
            ::setenv("KORVO_RUN_STOP_SECONDS", "1", 1);
            ::setenv("KORVO_RUN_DIR", (root_.Path() + "/runs").c_str(), 1);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl("/bin/bash", "bash", script.c_str(), "--build", build_.c_str(), "--port", port_.c_str(), nullptr);
            ::_exit(99);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!c.reached(*this, korvo::test::ReadText(out)) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(c.reached(*this, korvo::test::ReadText(out))) << korvo::test::ReadText(out);
        ::kill(-run, SIGINT);  // Ctrl+C: the terminal signals the whole foreground group
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(run, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended != run) {
            ::kill(-run, SIGKILL);
            ::waitpid(run, &status, 0);
            ADD_FAILURE() << "the run did not end\n" << korvo::test::ReadText(out);
        } else {
            // Ended by the interrupt itself, or with its status.
            const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            EXPECT_EQ(code, c.code) << korvo::test::ReadText(out);
        }
        // Nothing that the run started is left running.
        for (const char* name : {"hostsim", "service"}) {
            const pid_t pid = Pid(name);
            if (pid == 0) continue;
            EXPECT_NE(::kill(pid, 0), 0) << name << " still runs";
            ::kill(pid, SIGKILL);
        }
    }
}

}  // namespace
