#pragma once
// Helpers for tests: child processes of multi-process tests and private host roots.
#include <functional>
#include <string>
#include <vector>

namespace korvo::test {

// A child role is a function that a test executable runs when started as
// "<exe> --korvo-child <role> args...". Its return value is the exit code.
using ChildMain = std::function<int(const std::vector<std::string>& args)>;

struct ChildRegistrar {
    ChildRegistrar(const char* role, ChildMain fn);
};

// Registers a child role: KORVO_TEST_CHILD(role) { ... return 0; } with `args` in scope.
#define KORVO_TEST_CHILD(role)                                                               \
    static int korvo_child_##role(const std::vector<std::string>& args);                     \
    static ::korvo::test::ChildRegistrar korvo_child_reg_##role(#role, &korvo_child_##role); \
    static int korvo_child_##role([[maybe_unused]] const std::vector<std::string>& args)

// A running child process of this test executable.
class ChildProcess {
public:
    ChildProcess(const std::string& role, const std::vector<std::string>& args = {});
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int Pid() const { return pid_; }
    // Waits for the exit; returns the exit code, or 128 + signal number.
    int Wait();
    // Waits up to timeoutMs; returns false if still running.
    bool WaitFor(int timeoutMs, int& code);
    void Kill();

private:
    int pid_ = -1;
    bool reaped_ = false;
    int code_ = -1;
};

// A private, empty host root for one test; removed on destruction.
// Sets KORVO_HOST_ROOT for this process and its children.
class ScopedHostRoot {
public:
    ScopedHostRoot();
    ~ScopedHostRoot();
    ScopedHostRoot(const ScopedHostRoot&) = delete;
    ScopedHostRoot& operator=(const ScopedHostRoot&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// A limit on the size of the files this process writes (RLIMIT_FSIZE, which
// binds root too): a write past `bytes` fails with EFBIG, as on a full disk.
// SIGXFSZ is ignored meanwhile; both are restored on destruction.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(unsigned long bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    unsigned long previousSoft_ = 0;
    void* previousHandler_ = nullptr;
};

// A folder that the calling thread cannot write in: its write permissions are
// taken away and, for root, the thread's right to override them
// (CAP_DAC_OVERRIDE). Both are given back on destruction.
class ScopedReadOnlyFolder {
public:
    explicit ScopedReadOnlyFolder(const std::string& folder);
    ~ScopedReadOnlyFolder();
    ScopedReadOnlyFolder(const ScopedReadOnlyFolder&) = delete;
    ScopedReadOnlyFolder& operator=(const ScopedReadOnlyFolder&) = delete;

private:
    std::string folder_;
    unsigned mode_ = 0;
    bool droppedOverride_ = false;
};

// The what() text of the exception that f throws; a test failure, and the
// empty text, when it throws none.
std::string WhatOf(const std::function<void()>& f);
// The what() text of the exception that f throws; the empty text, and no
// test failure, when it throws none.
std::string ErrorOf(const std::function<void()>& f);

// Waits until the file `path` (a host path) exists; false after timeoutMs.
bool WaitForFile(const std::string& path, int timeoutMs = 60000);

// Path of the running test executable.
std::string SelfExe();

// The whole content of a file, as bytes; empty when it cannot be read.
std::string ReadText(const std::string& path);

// The ways a test damages a file that a store keeps: cut short inside its
// first 100 bytes, cut to half its size, or with every byte of its last
// quarter replaced by noise (a fixed sequence).
enum class Damage { CutInHeader, CutInHalf, Garbled };
const char* NameOf(Damage damage);
// Damages the file in place; the calling test fails when it cannot.
void DamageFile(const std::string& path, Damage damage);

// Runs a shell command (for outside checkers: xmllint, python3 ...) and returns
// its exit code, or -1 when it could not run or did not exit; `output` receives
// its standard output.
int RunCommand(const std::string& command, std::string& output);
// Standard output of a shell command; the calling test fails when the command
// does not exit with 0.
std::string RunTool(const std::string& command);

// Whether lldb, which reads the dumps of crashing programs, is installed.
bool LldbInstalled();
// lldb's view of a dump (a host path): the crashing thread's backtrace.
std::string LldbBacktrace(const std::string& dump);

}  // namespace korvo::test
