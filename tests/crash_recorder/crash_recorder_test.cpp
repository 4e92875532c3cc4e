#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/crash/crash_context.h"
#include "Basekit/crash/crash_test_util.h"
#include "Basekit/crash/minidump_gen.h"
#include "Basekit/crash/out_of_proc_dump_gen.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "KorvoDumpRecorder/image/recorder_image.h"
#include "Pal/cmdline/cmdline.h"
#include "Pal/debug/crash_test_support.h"
#include "tests/support/test_support.h"

// The crash handling of the common library with the real dump recorder that
// the programs carry.
namespace {

using crash::test::FilesIn;
using crash::test::HostPath;
using crash::test::LinesWith;
using crash::win32::COutOfProcDumpGen;

TEST(OutOfProcessGenerator, TheRecorderDumpsThisProcess) {
    korvo::test::ScopedHostRoot root;
    const auto image = recorder::Image();
    COutOfProcDumpGen generator(image.data(), static_cast<std::uint32_t>(image.size()), u"C:\\Crash");
    logging::scoped_log_capture_t capture;
    generator.Generate(0, u"C:\\Crash", u"KL", nullptr);
    const auto files = FilesIn(HostPath(u"C:\\Crash"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(
        files[0].rfind(
            "KL_crash__" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetCurrentThreadId()) + "_", 0),
        0u)
        << files[0];
    EXPECT_EQ(LinesWith(capture, "Printing backtrace").size(), 1u);
    EXPECT_EQ(LinesWith(capture, "Generating dump to [C:\\Crash] ok.").size(), 1u);
}

// ---- programs that crash ----

// Writes what the process log received to the file named by
// KORVO_TEST_LOG_OUT; registered as a crash handler, so it runs after the dump.
class LogToFile : public crash::crash_handler_t {
public:
    explicit LogToFile(std::shared_ptr<logging::scoped_log_capture_t> capture) : capture_(std::move(capture)) {}
    void run() override {
        if (const char* path = ::getenv("KORVO_TEST_LOG_OUT")) std::ofstream(path) << capture_->text();
    }

private:
    std::shared_ptr<logging::scoped_log_capture_t> capture_;
};

// Arguments: the fault, the dump folder, "recorder" (the crash context's own
// choice) or "in-process" (a minidump written by the crashing process).
LONG WINAPI InProcessFilter(EXCEPTION_POINTERS* pointers) {
    auto& context = crash::GetCrashContext();
    try {
        crash::win32::minidump_gen_t().Generate(0, context.DumpFolder(), context.DumpNamePrefix(), pointers);
    } catch (const std::exception& e) {
        logging::log_error_and_exception("Cannot generate crash dump.", e);
    }
    context.RunHandlers();
    return EXCEPTION_EXECUTE_HANDLER;
}

KORVO_TEST_CHILD(crashing_program) {
    auto capture = std::make_shared<logging::scoped_log_capture_t>();
    auto& context = crash::GetCrashContext();
    crash::InstallCrashFilter(context, recorder::Image());
    context.SetDumpFolder(pal::debug::test::Wide(args.at(1)));
    context.SetDumpNamePrefix(args.at(2) == "in-process" ? u"HVI" : u"KL");
    context.Handlers()->Register(1, std::make_shared<LogToFile>(capture));
    if (args.at(2) == "in-process") SetUnhandledExceptionFilter(&InProcessFilter);
    pal::debug::test::Crash(pal::debug::test::CrashKindOf(args.at(0)));
}

struct CrashOutcome {
    DWORD exitCode = 0;
    std::string log;
};

class CrashingProgramTest : public ::testing::Test {
protected:
    CrashOutcome Crash(const std::string& kind, const std::u16string& folder, const std::string& generator) {
        pal::debug::test::ScopedCrashEnvironment env;
        const std::string logPath = root_.Path() + "/log-" + std::to_string(++runs_) + ".txt";
        ::setenv("KORVO_TEST_LOG_OUT", logPath.c_str(), 1);
        std::u16string line = pal::cmdline::JoinCommandLine(
            {pal::debug::test::Wide(korvo::test::SelfExe()), u"--korvo-child", u"crashing_program",
             pal::debug::test::Wide(kind), folder, pal::debug::test::Wide(generator)});
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        CrashOutcome outcome;
        const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                            &pi);
        ::unsetenv("KORVO_TEST_LOG_OUT");
        EXPECT_TRUE(started);
        if (!started) return outcome;
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 300000), WAIT_OBJECT_0);
        GetExitCodeProcess(pi.hProcess, &outcome.exitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        std::ifstream in(logPath);
        outcome.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return outcome;
    }

    korvo::test::ScopedHostRoot root_;
    int runs_ = 0;
};

TEST_F(CrashingProgramTest, ACrashWritesADumpThatTheDebuggerReads) {
    const struct {
        const char* kind;
        const char* generator;
        DWORD exitCode;
        const char* stopReason;
        const char* frame;  // a function on the crashing thread's stack
    } cases[] = {
        {"null-write", "recorder", 0xC0000005, "SIGSEGV", "WriteThroughNull"},
        {"abort", "recorder", 3, "SIGABRT", "pal::debug::test::Crash"},
        {"stack-overflow", "recorder", 0xC0000005, "SIGSEGV", "Recurse"},
        {"null-write", "in-process", 0xC0000005, "SIGSEGV", "WriteThroughNull"},
        {"stack-overflow", "in-process", 0xC0000005, "SIGSEGV", "Recurse"},
    };
    ASSERT_TRUE(korvo::test::LldbInstalled()) << "lldb reads the dumps; scripts/install-deps installs it";
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Dumps", nullptr));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " through " + c.generator);
        const std::u16string folder = u"C:\\Dumps\\" + pal::debug::test::Wide(std::to_string(runs_));
        const CrashOutcome o = Crash(c.kind, folder, c.generator);
        EXPECT_EQ(o.exitCode, c.exitCode);
        EXPECT_EQ(o.log.find("Cannot generate crash dump."), std::string::npos) << o.log;
        // The log as the handler saw it, inside the handlers' scope trace.
        EXPECT_NE(o.log.find("Executing crash handlers."), std::string::npos) << o.log;
        const auto files = FilesIn(HostPath(folder));
        ASSERT_EQ(files.size(), 1u) << o.log;
        if (std::string(c.generator) == "recorder") {
            EXPECT_EQ(files[0].rfind("KL_crash__", 0), 0u) << files[0];
            EXPECT_NE(o.log.find("Trying to generate crash dump"), std::string::npos) << o.log;
            EXPECT_NE(o.log.find("Printing backtrace"), std::string::npos);
            // After a stack overflow the recorder runs on a fiber, without the trace.
            const bool overflow = std::string(c.kind) == "stack-overflow";
            EXPECT_EQ(o.log.find("Generating dump to [") == std::string::npos, overflow) << o.log;
            if (overflow) {
                EXPECT_NE(o.log.find("Exception code: 0x00000000c00000fd"), std::string::npos) << o.log;
            }
        } else {
            EXPECT_EQ(files[0], "HVI_crash_0.mdmp");
            EXPECT_NE(o.log.find("Writing dump. Dump path: "), std::string::npos) << o.log;
        }
        const std::string bt = korvo::test::LldbBacktrace(HostPath(folder + u"\\" + pal::debug::test::Wide(files[0])));
        EXPECT_NE(bt.find(std::string("stop reason = signal ") + c.stopReason), std::string::npos) << bt;
        EXPECT_NE(bt.find(c.frame), std::string::npos) << bt;
    }
}

TEST_F(CrashingProgramTest, OldDumpsBeyondTheLimitAreRemoved) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Dumps", nullptr));
    const std::string dir = HostPath(u"C:\\Dumps");
    std::vector<std::string> old;
    for (int i = 0; i < 25; ++i) {
        old.push_back("KL_crash__1_1_" + std::to_string(100 + i) + ".mdmp");
        std::ofstream(dir + "/" + old.back()) << "old";
        ::usleep(2000);  // distinct creation times
    }
    const CrashOutcome o = Crash("null-write", u"C:\\Dumps", "recorder");
    EXPECT_EQ(o.exitCode, 0xC0000005u);
    const auto files = FilesIn(dir);
    std::set<std::string> left(files.begin(), files.end());
    EXPECT_EQ(left.size(), 20u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(left.count(old[i]), 0u) << old[i];
    for (int i = 6; i < 25; ++i) EXPECT_EQ(left.count(old[i]), 1u) << old[i];
}

TEST_F(CrashingProgramTest, AFailingDumpStillRunsTheHandlers) {
    // The dump folder cannot be made: the recorder reports it, the handlers run.
    const CrashOutcome o = Crash("null-write", u"Q:\\no drive", "recorder");
    EXPECT_EQ(o.exitCode, 0xC0000005u);
    EXPECT_NE(o.log.find("Cannot generate crash dump."), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("Dump generator process failed with 103: cannot create dump folder"), std::string::npos)
        << o.log;
    EXPECT_NE(o.log.find("Executing crash handlers."), std::string::npos) << o.log;
}

}  // namespace
