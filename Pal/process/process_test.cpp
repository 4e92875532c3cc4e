#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/cmdline/cmdline.h"
#include "Pal/files/fileapi.h"
#include "Pal/files/hostpaths.h"
#include "Pal/files/processenv.h"
#include "Pal/process/inherit.h"
#include "Pal/process/processhandles.h"
#include "Pal/sync/synchapi.h"
#include "Pal/threads/processthreads.h"
#include "tests/support/test_support.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(static_cast<char>(c));
    return out;
}

// The command line that runs a child role of this test executable.
std::u16string RoleCommandLine(const std::string& role, const std::vector<std::u16string>& args = {}) {
    std::vector<std::u16string> all{Wide(korvo::test::SelfExe()), u"--korvo-child", Wide(role)};
    all.insert(all.end(), args.begin(), args.end());
    return pal::cmdline::JoinCommandLine(all);
}

struct Started {
    BOOL ok = FALSE;
    DWORD error = 0;
    PROCESS_INFORMATION pi{};
};

Started Start(const std::u16string& commandLine, BOOL inherit = FALSE, LPCWSTR application = nullptr,
              LPVOID environment = nullptr, DWORD flags = 0) {
    Started s;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::u16string line = commandLine;
    s.ok = CreateProcessW(application, line.empty() ? nullptr : line.data(), nullptr, nullptr, inherit, flags,
                          environment, nullptr, &si, &s.pi);
    s.error = s.ok ? 0 : GetLastError();
    return s;
}

DWORD WaitAndExitCode(const PROCESS_INFORMATION& pi) {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

KORVO_TEST_CHILD(exit_with) { return std::atoi(args.at(0).c_str()); }

KORVO_TEST_CHILD(die_by_signal) {
    ::signal(std::atoi(args.at(0).c_str()), SIG_DFL);
    ::raise(std::atoi(args.at(0).c_str()));
    return 0;
}

KORVO_TEST_CHILD(wait_for_stdin) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::pause();
    return 0;
}

TEST(CreateProcessW, ReportsHowTheChildEnded) {
    struct Case {
        std::string role;
        std::string arg;
        DWORD code;
    } cases[] = {
        {"exit_with", "0", 0},
        {"exit_with", "7", 7},
        {"exit_with", "255", 255},
        {"die_by_signal", std::to_string(SIGSEGV), 0xC0000005},
        {"die_by_signal", std::to_string(SIGILL), 0xC000001D},
        {"die_by_signal", std::to_string(SIGFPE), 0xC0000094},
        {"die_by_signal", std::to_string(SIGABRT), 3},
    };
    for (const auto& c : cases) {
        auto s = Start(RoleCommandLine(c.role, {Wide(c.arg)}));
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_NE(s.pi.dwProcessId, 0u);
        EXPECT_EQ(GetProcessId(s.pi.hProcess), s.pi.dwProcessId);
        EXPECT_EQ(WaitAndExitCode(s.pi), c.code) << c.role << " " << c.arg;
    }
}

TEST(CreateProcessW, RunningProcessIsStillActiveUntilTerminated) {
    auto s = Start(RoleCommandLine("wait_for_stdin"));
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(s.pi.hThread, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    ASSERT_TRUE(TerminateProcess(s.pi.hProcess, 1234));
    EXPECT_EQ(WaitForSingleObject(s.pi.hThread, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 0), WAIT_OBJECT_0);
    // Terminating a process that has ended is refused.
    SetLastError(0);
    EXPECT_FALSE(TerminateProcess(s.pi.hProcess, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitAndExitCode(s.pi), 1234u);
}

KORVO_TEST_CHILD(check_arguments) {
    const std::vector<std::string> expected{"two words", "quote\"d", "trailing\\", "", "plain"};
    return args == expected ? 0 : 1;
}

TEST(CreateProcessW, PassesArgumentsSplitByTheWindowsRules) {
    auto s = Start(RoleCommandLine("check_arguments", {u"two words", u"quote\"d", u"trailing\\", u"", u"plain"}));
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitAndExitCode(s.pi), 0u);
}

KORVO_TEST_CHILD(check_environment) {
    WCHAR buf[64];
    const DWORD n = GetEnvironmentVariableW(u"KorvoTestVar", buf, 64);
    if (n == 0) return 1;
    return std::u16string(buf, n) == u"value with blanks" ? 0 : 2;
}

TEST(CreateProcessW, GivesTheChildItsWindowsEnvironment) {
    // A block given by the caller.
    const char16_t block[] = u"KorvoTestVar=value with blanks\0Other=1\0";
    auto s = Start(RoleCommandLine("check_environment"), FALSE, nullptr, const_cast<char16_t*>(block),
                   CREATE_UNICODE_ENVIRONMENT);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitAndExitCode(s.pi), 0u);

    // This process's own environment.
    ASSERT_TRUE(SetEnvironmentVariableW(u"KorvoTestVar", u"value with blanks"));
    s = Start(RoleCommandLine("check_environment"));
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitAndExitCode(s.pi), 0u);
    SetEnvironmentVariableW(u"KorvoTestVar", nullptr);
    s = Start(RoleCommandLine("check_environment"));
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitAndExitCode(s.pi), 1u);
}

TEST(CreateProcessW, FindsProgramsInTheHostRootAndRefusesOtherFiles) {
    korvo::test::ScopedHostRoot root;
    std::string cLinux;
    ASSERT_EQ(pal::files::MapToHostPath(u"C:\\Tools", cLinux), ERROR_SUCCESS);
    ASSERT_EQ(::mkdir(cLinux.c_str(), 0755), 0);
    // A copy of this program without execute permission and without ".exe".
    {
        std::ifstream in(korvo::test::SelfExe(), std::ios::binary);
        std::ofstream out(cLinux + "/child", std::ios::binary);
        out << in.rdbuf();
    }
    ::chmod((cLinux + "/child").c_str(), 0644);
    std::ofstream(cLinux + "/notes.txt") << "plain text";

    auto s = Start(u"C:\\Tools\\child.exe --korvo-child exit_with 5");
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitAndExitCode(s.pi), 5u);
    s = Start(u"ignored --korvo-child exit_with 6", FALSE, u"c:\\tools\\CHILD");
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitAndExitCode(s.pi), 6u);

    const struct {
        const char16_t* line;
        DWORD error;
    } failures[] = {
        {u"C:\\Tools\\missing.exe", ERROR_FILE_NOT_FOUND},
        {u"C:\\NoFolder\\child.exe", ERROR_PATH_NOT_FOUND},
        {u"C:\\Tools", ERROR_ACCESS_DENIED},
        {u"C:\\Tools\\notes.txt", ERROR_BAD_EXE_FORMAT},
    };
    for (const auto& f : failures) {
        s = Start(f.line);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.error, f.error) << Narrow(f.line);
    }
    s = Start(u"C:\\Tools\\child", FALSE, nullptr, nullptr, CREATE_SUSPENDED);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, ERROR_INVALID_PARAMETER);
}

// Checks the handle value it was given: argument 1 the value, 2 the expected
// process id (0: the handle must not exist), 3 "wait" to wait for that
// process's end.
KORVO_TEST_CHILD(check_inherited) {
    const auto value = static_cast<std::uintptr_t>(std::strtoull(args.at(0).c_str(), nullptr, 10));
    const auto pid = static_cast<DWORD>(std::strtoul(args.at(1).c_str(), nullptr, 10));
    const HANDLE h = reinterpret_cast<HANDLE>(value);
    if (GetProcessId(h) != pid) return 1;
    if (pid == 0) return 0;
    if (args.size() > 2 && args[2] == "wait") return WaitForSingleObject(h, 60000) == WAIT_OBJECT_0 ? 0 : 2;
    return WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? 0 : 3;
}

TEST(CreateProcessW, InheritableProcessHandlesKeepTheirValueInTheChild) {
    HANDLE self = nullptr, selfPrivate = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0, TRUE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &selfPrivate, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetProcessId(self), GetCurrentProcessId());
    const auto value = [](HANDLE h) { return Wide(std::to_string(reinterpret_cast<std::uintptr_t>(h))); };
    const std::u16string pid = Wide(std::to_string(GetCurrentProcessId()));

    auto s = Start(RoleCommandLine("check_inherited", {value(self), pid}), TRUE);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitAndExitCode(s.pi), 0u);
    // Without inheritance, or for a handle made non-inheritable, the child has nothing there.
    s = Start(RoleCommandLine("check_inherited", {value(self), u"0"}), FALSE);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitAndExitCode(s.pi), 0u);
    s = Start(RoleCommandLine("check_inherited", {value(selfPrivate), u"0"}), TRUE);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitAndExitCode(s.pi), 0u);

    // A handle to a third process: the child can wait for its end.
    auto sibling = Start(RoleCommandLine("wait_for_stdin"));
    ASSERT_TRUE(sibling.ok);
    HANDLE siblingInheritable = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), sibling.pi.hProcess, GetCurrentProcess(), &siblingInheritable, 0,
                                TRUE, DUPLICATE_SAME_ACCESS));
    s = Start(RoleCommandLine("check_inherited",
                              {value(siblingInheritable), Wide(std::to_string(sibling.pi.dwProcessId)), u"wait"}),
              TRUE);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateProcess(sibling.pi.hProcess, 9));
    EXPECT_EQ(WaitAndExitCode(s.pi), 0u);
    EXPECT_EQ(WaitAndExitCode(sibling.pi), 9u);

    for (HANDLE h : {self, selfPrivate, siblingInheritable}) CloseHandle(h);
}

TEST(InheritedHandleList, ReadsWhatIsWrittenAndStopsAtTheFirstMalformedLine) {
    using pal::process::InheritedHandle;
    const std::vector<InheritedHandle> written = {{4096, 17, 3, 0x1F0FFF}, {UINTPTR_MAX, UINT32_MAX, INT_MAX, 0}};
    const std::string text = pal::process::FormatInheritedHandles(written);
    EXPECT_EQ(text, "4096 17 3 2035711\n18446744073709551615 4294967295 2147483647 0\n");
    EXPECT_EQ(pal::process::ParseInheritedHandles(text), written);

    const InheritedHandle first{4096, 17, 3, 1};
    const struct {
        const char* name;
        std::string text;
        std::size_t read;
    } cases[] = {
        {"empty", "", 0},
        {"a line without its line feed", "4096 17 3 1", 0},
        {"three fields", "4096 17 3\n", 0},
        {"five fields", "4096 17 3 1 9\n", 0},
        {"a trailing space", "4096 17 3 1 \n", 0},
        {"two spaces", "4096  17 3 1\n", 0},
        {"a sign", "4096 17 -3 1\n", 0},
        {"a plus", "4096 +17 3 1\n", 0},
        {"a leading zero", "4096 017 3 1\n", 0},
        {"a pid beyond 32 bits", "4096 4294967296 3 1\n", 0},
        {"a descriptor beyond int", "4096 17 2147483648 1\n", 0},
        {"a value beyond 64 bits", "18446744073709551616 17 3 1\n", 0},
        {"a null handle", "0 17 3 1\n", 0},
        {"process id 0", "4096 0 3 1\n", 0},
        {"a good line, then a bad one and a good one", "4096 17 3 1\nx\n4100 18 4 1\n", 1},
        {"a good line, then a cut one", "4096 17 3 1\n4100 18", 1},
    };
    for (const auto& c : cases) {
        const auto read = pal::process::ParseInheritedHandles(c.text);
        ASSERT_EQ(read.size(), c.read) << c.name;
        if (c.read) {
            EXPECT_EQ(read[0], first) << c.name;
        }
    }
}

// A descriptor for the child under the variable: close-on-exec cleared.
int ForTheChild(int fd) {
    ::fcntl(fd, F_SETFD, 0);
    return fd;
}

TEST(InheritedHandleList, ComesOnlyFromASocketAndNamesOnlyPidfds) {
    // The list claims the child's standard input is a process handle of this process.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string list = "4096 " + std::to_string(GetCurrentProcessId()) + " 0 2035711\n";
    ASSERT_EQ(::send(pair[0], list.data(), list.size(), 0), static_cast<ssize_t>(list.size()));
    ::close(pair[0]);
    ::setenv(pal::process::kInheritVariable, std::to_string(ForTheChild(pair[1])).c_str(), 1);
    {
        korvo::test::ChildProcess child("check_inherited", {"4096", "0"});
        int code = -1;
        ASSERT_TRUE(child.WaitFor(60000, code));
        EXPECT_EQ(code, 0) << "a descriptor that is no pidfd was taken as a process";
    }
    ::close(pair[1]);

    // A variable naming a pipe that nobody writes to: the child must not wait on it.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::setenv(pal::process::kInheritVariable, std::to_string(ForTheChild(pipeFds[0])).c_str(), 1);
    {
        korvo::test::ChildProcess child("check_inherited", {"4096", "0"});
        int code = -1;
        EXPECT_TRUE(child.WaitFor(60000, code)) << "the child waits for a list on a pipe";
        EXPECT_EQ(code, 0);
    }
    ::unsetenv(pal::process::kInheritVariable);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(OpenProcess, WaitsForAProcessItDidNotStart) {
    korvo::test::ChildProcess child("exit_with", {"0"});
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.Pid()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    // The process was only looked at: its starter still collects its end.
    EXPECT_EQ(child.Wait(), 0);
    // Without the right, termination is refused.
    SetLastError(0);
    EXPECT_FALSE(TerminateProcess(h, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);

    SetLastError(0);
    EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ProcessHandles, CurrentProcessAndItsFacts) {
    EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
    BOOL wow = TRUE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_FALSE(wow);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    SetLastError(0);
    EXPECT_EQ(GetProcessId(reinterpret_cast<HANDLE>(0x7FF0)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ProcessHandles, HandlesEnteredAtChosenValuesAreNotHandedOutAgain) {
    struct Dummy : pal::KernelObject {};
    HANDLE fresh = pal::InsertHandle(std::make_shared<Dummy>());
    const auto next = reinterpret_cast<std::uintptr_t>(fresh) + 4;
    EXPECT_TRUE(pal::InsertHandleAt(reinterpret_cast<HANDLE>(next), std::make_shared<Dummy>()));
    EXPECT_FALSE(pal::InsertHandleAt(reinterpret_cast<HANDLE>(next), std::make_shared<Dummy>()));
    EXPECT_FALSE(pal::InsertHandleAt(reinterpret_cast<HANDLE>(next + 2), std::make_shared<Dummy>()));
    HANDLE after = pal::InsertHandle(std::make_shared<Dummy>());
    EXPECT_NE(after, reinterpret_cast<HANDLE>(next));
    for (HANDLE h : {fresh, reinterpret_cast<HANDLE>(next), after}) EXPECT_TRUE(CloseHandle(h));
}

}  // namespace

KORVO_TEST_CHILD(check_utf8_arguments) {
    const std::vector<std::string> expected{"--logname", "C:\\Logs\\\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE5\xBF\x97.log",
                                            "--cachedmode"};
    return args == expected ? 0 : 1;
}

TEST(CreateProcessA, StartsWithUtf8TextsAndTheRulesOfTheWideForm) {
    korvo::test::ScopedHostRoot root;
    const std::string exe = korvo::test::SelfExe();
    // Non-ASCII arguments reach the child unchanged; an ANSI environment block is taken as such.
    {
        std::string line = "\"" + exe +
                           "\"  --korvo-child check_utf8_arguments --logname \"C:\\Logs\\\xC3\xA9t\xC3\xA9 "
                           "\xE6\x97\xA5\xE5\xBF\x97.log\" --cachedmode ";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi))
            << GetLastError();
        EXPECT_EQ(WaitAndExitCode(pi), 0u);
    }
    {
        std::string line = "\"" + exe + "\" --korvo-child check_environment";
        const char block[] = "KorvoTestVar=value with blanks\0Other=1\0";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, const_cast<char*>(block), nullptr,
                                   &si, &pi))
            << GetLastError();
        EXPECT_EQ(WaitAndExitCode(pi), 0u);
    }
    struct Case {
        const char* what;
        std::string application;
        std::string line;
        DWORD error;
    };
    const Case cases[] = {
        {"missing image", "C:\\absent_tool.exe", "\"C:\\absent_tool.exe\"  --pipemode ", ERROR_FILE_NOT_FOUND},
        {"application name that is no UTF-8", exe + "\xFF", "x", ERROR_NO_UNICODE_TRANSLATION},
        {"command line that is no UTF-8", exe, "\"" + exe + "\" \xC3(", ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const auto& c : cases) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        std::string line = c.line;
        SetLastError(0);
        EXPECT_FALSE(
            CreateProcessA(c.application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}
