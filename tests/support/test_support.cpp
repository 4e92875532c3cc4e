/*
 * Gives tests child processes, temporary changes to their surroundings, damaged files and the
 * output of outside tools. A child is this same executable started again with a role name, which
 * main looks up among the roles registered before it ran. The scoped objects change state of the
 * process or thread (environment, file size limit, capabilities) and put the earlier state back
 * when destroyed, so nested ones of a kind must end in reverse order. Waits poll with a short
 * sleep against a steady clock.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvo::test {

std::map<std::string, ChildMain>& ChildRoles();

ChildRegistrar::ChildRegistrar(const char* role, ChildMain fn) { ChildRoles()[role] = std::move(fn); }

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WaitForFile(const std::string& path, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

const char* NameOf(Damage damage) {
    switch (damage) {
        case Damage::CutInHeader: return "cut in its header";
        case Damage::CutInHalf: return "cut to half";
        case Damage::Garbled: return "garbled";
    }
    return "?";
}

// Reads the whole file, changes the copy and writes it back over the old content. The ASSERT
// macros leave only this function, so the caller goes on after a failure.
void DamageFile(const std::string& path, Damage damage) {
    std::string bytes = ReadText(path);
    // Above 200 bytes, both cuts really shorten the file and stay distinct: 201 bytes become 60 or
    // 100.
    ASSERT_GT(bytes.size(), 200u) << path;
    switch (damage) {
        case Damage::CutInHeader: bytes.resize(60); break;
        case Damage::CutInHalf: bytes.resize(bytes.size() / 2); break;
        case Damage::Garbled: {
            std::uint32_t x = 0x9E3779B9u;
            // Starts at the last quarter: of 400 bytes, those from 300 to 399 are replaced.
            for (std::size_t i = bytes.size() - bytes.size() / 4; i < bytes.size(); ++i) {
                // A xorshift generator with a fixed seed, so each run makes the same noise. The
                // seed must not be 0, or every value would be 0.
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                bytes[i] = static_cast<char>(x);
            }
            break;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushed here so that a failed write shows up as a test failure; the destructor would drop
    // the error.
    ASSERT_TRUE(out.flush()) << path;
}

std::string WhatOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Reads the pipe to its end before pclose, since a command that fills an unread pipe would block.
// Standard error isn't captured unless the command redirects it.
int RunCommand(const std::string& command, std::string& output) {
    output.clear();
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child gets the current environment, so variables such as KORVO_HOST_ROOT have to be set
// before it is built.
ChildProcess::ChildProcess(const std::string& role, const std::vector<std::string>& args) {
    std::string exe = SelfExe();
    std::vector<std::string> all{exe, "--korvo-child", role};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must not change or go away before the
    // spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("posix_spawn failed");
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        Kill();
        Wait();
    }
}

// The exit can be collected from the kernel only once, so it is kept in code_ and later calls
// return it at once.
int ChildProcess::Wait() {
    if (reaped_) return code_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
    }
    reaped_ = true;
    // A child ended by SIGKILL (9) gives 128 + 9 = 137.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
}

// Polls without blocking and records the exit as Wait does, so the two can be mixed. On a timeout
// `code` is left as it was.
bool ChildProcess::WaitFor(int timeoutMs, int& code) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!reaped_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    code = code_;
    return true;
}

void ChildProcess::Kill() {
    // Once the child is reaped, its pid may belong to another process, so no signal is sent then.
    if (!reaped_ && pid_ > 0) kill(pid_, SIGKILL);
}

ScopedHostRoot::ScopedHostRoot() {
    auto base = std::filesystem::temp_directory_path();
    std::string tmpl = (base / "korvo-root-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (const char* prev = std::getenv("KORVO_HOST_ROOT")) {
        hadPrevious_ = true;
        previous_ = prev;
    }
    setenv("KORVO_HOST_ROOT", path_.c_str(), 1);
}

ScopedHostRoot::~ScopedHostRoot() {
    if (hadPrevious_)
        setenv("KORVO_HOST_ROOT", previous_.c_str(), 1);
    else
        unsetenv("KORVO_HOST_ROOT");
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long bytes) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    previousSoft_ = limit.rlim_cur;
    // Only the soft limit is lowered; the hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "cannot limit the size of files";
    // By default SIGXFSZ ends the process; ignored, it lets the write return its error instead.
    previousHandler_ = reinterpret_cast<void*>(::signal(SIGXFSZ, SIG_IGN));
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = previousSoft_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, reinterpret_cast<sighandler_t>(previousHandler_));
}

namespace {

// The calling thread's effective capabilities: CAP_DAC_OVERRIDE taken away
// or given back (it stays permitted).
bool SetDacOverride(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the capabilities over two 32-bit entries, so the kernel
    // needs room for both. CAP_DAC_OVERRIDE is number 1 and lies in the first.
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = 1u << CAP_DAC_OVERRIDE;
    // A thread that isn't permitted the capability has nothing to drop; the false result also
    // tells the destructor not to give it back.
    if (!(data[0].permitted & bit)) return false;
    data[0].effective = on ? (data[0].effective | bit) : (data[0].effective & ~bit);
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ScopedReadOnlyFolder::ScopedReadOnlyFolder(const std::string& folder) : folder_(folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        ADD_FAILURE() << "no folder " << folder;
        // mode_ is still 0 here, which makes the destructor leave the folder alone.
        return;
    }
    mode_ = st.st_mode & 07777;
    ::chmod(folder.c_str(), mode_ & ~0222u);
    droppedOverride_ = SetDacOverride(false);
    // Tries a real write, since the mode bits alone don't prove that writing is refused. If the
    // file can be created, it is removed and the test fails.
    const std::string probe = folder + "/.write-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
        ADD_FAILURE() << "cannot write-protect " << folder;
    }
}

ScopedReadOnlyFolder::~ScopedReadOnlyFolder() {
    if (droppedOverride_) SetDacOverride(true);
    if (mode_) ::chmod(folder_.c_str(), mode_);
}

std::string RunTool(const std::string& command) {
    std::string out;
    // EXPECT, not ASSERT: the output is still returned after a failure, and a function with a
    // result could not use ASSERT.
    EXPECT_EQ(RunCommand(command, out), 0) << command;
    return out;
}

bool LldbInstalled() { return ::system("command -v lldb >/dev/null 2>&1") == 0; }

std::string LldbBacktrace(const std::string& dump) {
    // Debian's lldb finds its Python modules here.
    std::string env;
    for (const char* dir :
         {"/usr/lib/llvm-14/lib/python3.11/dist-packages", "/usr/lib/llvm-15/lib/python3.11/dist-packages"})
        if (std::filesystem::exists(std::string(dir) + "/lldb/__init__.py"))
            env = std::string("PYTHONPATH=") + dir + " ";
    std::string out;
    // The exit code is ignored; lldb's own errors are in the returned text through 2>&1. The time
    // limit keeps a hanging lldb from blocking the test.
    RunCommand(env + "timeout 120 lldb --no-use-colors -b -c '" + dump + "' -o 'thread backtrace -c 12' 2>&1", out);
    return out;
}

}  // namespace korvo::test
