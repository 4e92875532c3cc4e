/*
 * Tests the handler sequence and the filter steps inside the test process, without a real crash:
 * HandleException is called directly with null exception pointers. Recording handlers append their
 * names to a shared string, which shows which ones ran and in what order. A log capture and the
 * files in the dump folder show the rest.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Basekit/crash/crash_context.h"
#include "Basekit/crash/crash_test_util.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "tests/support/test_support.h"

namespace {

using crash::test::FilesIn;
using crash::test::HostPath;
using crash::test::LinesWith;

// ---- the handler sequence and the steps of the filter, in this process ----

class Recording : public crash::crash_handler_t {
public:
    Recording(std::string* trace, std::string name, bool fail) : trace_(trace), name_(std::move(name)), fail_(fail) {}
    void run() override {
        *trace_ += name_;
        // The name is appended before the throw, so a failing handler still shows up in the trace.
        if (fail_) throw std::runtime_error("handler " + name_ + " failed");
    }

private:
    // Not owned: the string must outlive every run of the handler.
    std::string* trace_;
    std::string name_;
    bool fail_;
};

TEST(CrashHandlers, RunInKeyOrderInsideTheirScopeTrace) {
    std::string trace;
    crash::deinit_seq_t seq;
    // Registered in the reverse order of the keys, so the result "ab" can come only from sorting
    // by key.
    seq.Register(20, std::make_shared<Recording>(&trace, "b", false));
    seq.Register(10, std::make_shared<Recording>(&trace, "a", false));
    logging::scoped_log_capture_t capture;
    seq.Run();
    EXPECT_EQ(trace, "ab");
    const auto opened = LinesWith(capture, "Executing crash handlers.");
    const auto done = LinesWith(capture, "Crash handlers were successfully executed.");
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(done.size(), 1u);
    // The closing line stands at the indentation of the opening one.
    EXPECT_EQ(opened[0].find("Executing"), done[0].find("Crash handlers were"));
}

TEST(CrashHandlers, AFailureEndsTheSequence) {
    std::string trace;
    crash::deinit_seq_t seq;
    // The failing handler has the lower key, so handler b would follow it if the sequence went on.
    seq.Register(1, std::make_shared<Recording>(&trace, "a", true));
    seq.Register(2, std::make_shared<Recording>(&trace, "b", false));
    logging::scoped_log_capture_t capture;
    seq.Run();
    EXPECT_EQ(trace, "a");
    EXPECT_EQ(LinesWith(capture, "Executing crash handlers. Failed.").size(), 1u);
    EXPECT_EQ(LinesWith(capture, "Crash handlers cannot be executed.").size(), 1u);
    EXPECT_EQ(LinesWith(capture, "handler a failed").size(), 1u);
    EXPECT_TRUE(LinesWith(capture, "successfully").empty());
}

// Returns 7, which differs from EXCEPTION_EXECUTE_HANDLER, so the test can tell whose answer came
// back.
LONG WINAPI PreviousFilter(EXCEPTION_POINTERS*) { return 7; }

TEST(CrashContext, HandlesAnExceptionAndAsksThePreviousFilter) {
    // Maps C:\Logs into a private host root, so the dump files of this test stay apart from
    // others.
    korvo::test::ScopedHostRoot root;
    crash::CCrashContext context;
    EXPECT_EQ(context.DumpNamePrefix(), u"KL");
    EXPECT_TRUE(context.DumpFolder().empty());
    context.SetDumpFolder(u"C:\\Logs");
    std::string trace;
    context.Handlers()->Register(1, std::make_shared<Recording>(&trace, "h", false));
    logging::scoped_log_capture_t capture;
    // No previous filter is set yet, so the context gives its own default answer; the second call
    // below passes on the 7.
    EXPECT_EQ(context.HandleException(nullptr), EXCEPTION_EXECUTE_HANDLER);
    context.SetPreviousFilter(&PreviousFilter);
    EXPECT_EQ(context.HandleException(nullptr), 7);
    // One "h" for each of the two calls: the handlers stay registered after a run.
    EXPECT_EQ(trace, "hh");
    EXPECT_EQ(LinesWith(capture, "Trying to generate crash dump").size(), 2u);
    // Without a recorder image the in-process minidump serves, each time.
    EXPECT_EQ(LinesWith(capture, "Failed to create out-of-process dump generator").size(), 2u);
    // The second dump finds number 0 in use and takes 1.
    EXPECT_EQ(FilesIn(HostPath(u"C:\\Logs")), (std::vector<std::string>{"KL_crash_0.mdmp", "KL_crash_1.mdmp"}));
    EXPECT_TRUE(LinesWith(capture, "Cannot generate crash dump.").empty()) << capture.text();
}

TEST(CrashContext, InstallationTakesTheFolderOfTheExecutable) {
    crash::CCrashContext context;
    // An empty image is enough here, as the installation only stores it and no dump is written.
    crash::InstallCrashFilter(context, {});
    const std::string self = korvo::test::SelfExe();
    EXPECT_EQ(util::WideToUtf8(context.DumpFolder()), self.substr(0, self.find_last_of('/')));
    // Installed once more, the filter finds itself as the previous one.
    crash::InstallCrashFilter(context, {});
    EXPECT_EQ(context.PreviousFilter(), &crash::TopLevelExceptionFilter);
    // Puts the default handling back, because the filter is a setting of the whole process and
    // would stay for later tests.
    SetUnhandledExceptionFilter(nullptr);
}

}  // namespace
