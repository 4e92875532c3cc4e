#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/winerror.h"
#include "Pal/cmdline/cmdline.h"
#include "Pal/debug/exception_filter.h"
#include "Pal/debug/crash_test_support.h"
#include "Pal/process/processhandles.h"
#include "Pal/sync/synchapi.h"
#include "tests/support/test_support.h"

namespace {

using pal::debug::test::CrashKind;

// The filter of the crash children: it writes what it was given to the file
// named by KORVO_TEST_FILTER_OUT and lets the process end.
std::atomic<int> g_filterCalls{0};

LONG WINAPI RecordingFilter(EXCEPTION_POINTERS* pointers) {
    const int call = ++g_filterCalls;
    const char* path = std::getenv("KORVO_TEST_FILTER_OUT");
    if (path) {
        char line[256];
        const auto* r = pointers->ExceptionRecord;
        const int n = std::snprintf(
            line, sizeof line, "call=%d code=%08x params=%u info0=%llx info1=%llx rip=%llx address=%llx\n", call,
            r->ExceptionCode, r->NumberParameters, static_cast<unsigned long long>(r->ExceptionInformation[0]),
            static_cast<unsigned long long>(r->ExceptionInformation[1]),
            static_cast<unsigned long long>(pointers->ContextRecord->Rip),
            reinterpret_cast<unsigned long long>(r->ExceptionAddress));
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::write(fd, line, static_cast<std::size_t>(n));
            ::close(fd);
        }
    }
    if (std::getenv("KORVO_TEST_FILTER_FAULTS")) pal::debug::test::Crash(CrashKind::NullWrite);
    return EXCEPTION_EXECUTE_HANDLER;
}

KORVO_TEST_CHILD(crash_with_filter) {
    if (args.at(1) != "none") SetUnhandledExceptionFilter(&RecordingFilter);
    const CrashKind kind = pal::debug::test::CrashKindOf(args.at(0));
    if (args.at(1) == "thread") {
        std::thread([kind] { pal::debug::test::Crash(kind); }).join();
    } else if (args.at(1) == "two-threads") {
        // Both threads fault at about the same time; the filter runs once.
        std::thread a([kind] { pal::debug::test::Crash(kind); });
        pal::debug::test::Crash(kind);
        a.join();
    } else {
        pal::debug::test::Crash(kind);
    }
    return 0;
}

[[noreturn]] void Recovered() { ::_exit(42); }

LONG WINAPI RecoveringFilter(EXCEPTION_POINTERS* pointers) {
    // Go on in another function, with a stack pointer as a call leaves it.
    pointers->ContextRecord->Rip = reinterpret_cast<DWORD64>(&Recovered);
    pointers->ContextRecord->Rsp = (pointers->ContextRecord->Rsp & ~DWORD64(15)) - 8;
    return EXCEPTION_CONTINUE_EXECUTION;
}

KORVO_TEST_CHILD(crash_and_recover) {
    SetUnhandledExceptionFilter(&RecoveringFilter);
    pal::debug::test::Crash(CrashKind::NullWrite);
    return 0;
}

struct Outcome {
    DWORD exitCode = 0;
    std::vector<std::string> lines;
};

std::string Field(const std::string& line, const std::string& name) {
    const auto at = line.find(name + "=");
    if (at == std::string::npos) return {};
    const auto end = line.find(' ', at);
    return line.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

class ExceptionFilterTest : public ::testing::Test {
protected:
    Outcome Run(const std::string& role, const std::vector<std::string>& args, bool filterFaults = false) {
        const std::string out = root_.Path() + "/filter-" + std::to_string(++runs_) + ".txt";
        pal::debug::test::ScopedCrashEnvironment env;
        ::setenv("KORVO_TEST_FILTER_OUT", out.c_str(), 1);
        if (filterFaults) ::setenv("KORVO_TEST_FILTER_FAULTS", "1", 1);
        std::vector<std::u16string> line{pal::debug::test::Wide(korvo::test::SelfExe()), u"--korvo-child",
                                         pal::debug::test::Wide(role)};
        for (const auto& a : args) line.push_back(pal::debug::test::Wide(a));
        std::u16string text = pal::cmdline::JoinCommandLine(line);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        Outcome outcome;
        const BOOL ok = CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        ::unsetenv("KORVO_TEST_FILTER_OUT");
        ::unsetenv("KORVO_TEST_FILTER_FAULTS");
        EXPECT_TRUE(ok);
        if (!ok) return outcome;
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
        GetExitCodeProcess(pi.hProcess, &outcome.exitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        std::ifstream in(out);
        for (std::string l; std::getline(in, l);) outcome.lines.push_back(l);
        return outcome;
    }

    korvo::test::ScopedHostRoot root_;
    int runs_ = 0;
};

TEST_F(ExceptionFilterTest, FaultsReachTheFilterAsExceptions) {
    const struct {
        const char* kind;
        const char* where;
        const char* code;
        DWORD exitCode;
    } cases[] = {
        {"null-write", "main", "c0000005", 0xC0000005},
        {"null-write", "thread", "c0000005", 0xC0000005},
        {"stack-overflow", "main", "c00000fd", 0xC0000005},
        {"stack-overflow", "thread", "c00000fd", 0xC0000005},
        {"abort", "main", "40000015", 3},
        {"divide-by-zero", "main", "c0000094", 0xC0000094},
        {"illegal-instruction", "thread", "c000001d", 0xC000001D},
        {"terminate", "main", "e06d7363", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " on " + c.where);
        const Outcome o = Run("crash_with_filter", {c.kind, c.where});
        EXPECT_EQ(o.exitCode, c.exitCode);
        ASSERT_EQ(o.lines.size(), 1u);
        EXPECT_EQ(Field(o.lines[0], "code"), c.code);
        if (std::string(c.kind) != "terminate") {
            EXPECT_EQ(Field(o.lines[0], "address"), Field(o.lines[0], "rip"));
        }
    }
}

TEST_F(ExceptionFilterTest, AccessViolationNamesTheAccessAndTheAddress) {
    const Outcome o = Run("crash_with_filter", {"null-write", "main"});
    ASSERT_EQ(o.lines.size(), 1u);
    EXPECT_EQ(Field(o.lines[0], "params"), "2");
    EXPECT_EQ(Field(o.lines[0], "info0"), "1");  // a write
    EXPECT_EQ(Field(o.lines[0], "info1"), "0");  // at address 0
}

TEST_F(ExceptionFilterTest, WithoutAFilterTheProcessEndsWithTheFault) {
    const Outcome o = Run("crash_with_filter", {"null-write", "none"});
    EXPECT_EQ(o.exitCode, 0xC0000005u);
    EXPECT_TRUE(o.lines.empty());
}

TEST_F(ExceptionFilterTest, FaultsOfSeveralThreadsAreHandledOneAtATime) {
    const Outcome o = Run("crash_with_filter", {"null-write", "two-threads"});
    EXPECT_EQ(o.exitCode, 0xC0000005u);
    ASSERT_EQ(o.lines.size(), 1u);
    EXPECT_EQ(Field(o.lines[0], "call"), "1");
}

TEST_F(ExceptionFilterTest, AFaultInsideTheFilterEndsTheProcess) {
    const Outcome o = Run("crash_with_filter", {"abort", "main"}, true);
    EXPECT_EQ(o.exitCode, 0xC0000005u);
    ASSERT_EQ(o.lines.size(), 1u);
}

TEST_F(ExceptionFilterTest, ContinueExecutionResumesWithTheChangedContext) {
    const Outcome o = Run("crash_and_recover", {});
    EXPECT_EQ(o.exitCode, 42u);
}

TEST(ExceptionFilter, SetReturnsThePreviousFilter) {
    auto first = SetUnhandledExceptionFilter(&RecordingFilter);
    EXPECT_EQ(SetUnhandledExceptionFilter(&RecoveringFilter), &RecordingFilter);
    EXPECT_EQ(SetUnhandledExceptionFilter(first), &RecoveringFilter);
}

TEST(ExceptionFilter, EveryStartedThreadHasAnAlternateSignalStack) {
    stack_t mine{};
    bool has = false;
    std::thread([&] {
        ASSERT_EQ(sigaltstack(nullptr, &mine), 0);
        has = !(mine.ss_flags & SS_DISABLE) && mine.ss_size >= 16 * 1024;
    }).join();
    EXPECT_TRUE(has);
}

TEST(RtlCaptureContext, GivesTheCallersRegisters) {
    CONTEXT c{};
    RtlCaptureContext(&c);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    EXPECT_EQ(c.ContextFlags & CONTEXT_FULL, CONTEXT_FULL);
    EXPECT_NE(c.Rip, 0u);
    // The stack pointer lies just below this frame.
    EXPECT_LT(c.Rsp, here + 4096);
    EXPECT_GT(c.Rsp + 64 * 1024, here);
}

TEST(SetErrorMode, KeepsTheMode) {
    const UINT before = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    EXPECT_EQ(GetErrorMode(), 0x8003u);
    SetErrorMode(before);
}

}  // namespace
