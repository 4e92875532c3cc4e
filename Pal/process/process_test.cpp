#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
    ASSERT_TRUE(pal::files::MapToHostPath(u"C:\\Tools", cLinux));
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
    s = Start(RoleCommandLine("check_inherited", {value(siblingInheritable), Wide(std::to_string(sibling.pi.dwProcessId)),
                                                  u"wait"}),
              TRUE);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateProcess(sibling.pi.hProcess, 9));
    EXPECT_EQ(WaitAndExitCode(s.pi), 0u);
    EXPECT_EQ(WaitAndExitCode(sibling.pi), 9u);

    for (HANDLE h : {self, selfPrivate, siblingInheritable}) CloseHandle(h);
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
