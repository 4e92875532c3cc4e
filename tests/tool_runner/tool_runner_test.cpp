// The out-of-process tool runner against a child program that serves the pipe
// protocol (tools/tooltest): calls and replies, failures of the child, of its
// start and of its pipe, and the deadline of a call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char16_t kInstance[] = u"{6f1c2e0a-1b2c-4d3e-8f90-a1b2c3d4e5f6}";

std::u16string ToolPath() { return util::Utf8ToWide(std::string(KORVO_BUILD_DIR) + "/tools/tooltest/korvo_tooltest"); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ToolRunner : public ::testing::Test {
protected:
    boost::shared_ptr<wrap::COutOfProcTool> Start(const std::u16string& tool = u"KorvoHvWmiProxy",
                                                  const std::u16string& log = u"C:\\Logs\\HvWmiProxy.log") {
        return wrap::COutOfProcTool::Create(kInstance, tool, ToolPath(), log);
    }
    korvo::test::ScopedHostRoot root_;
};

TEST_F(ToolRunner, CallsAreAnsweredByTheChildAndTheChildEndsWithTheTool) {
    logging::scoped_log_capture_t capture;
    const std::u16string log = u"C:\\Logs\\\u00E9t\u00E9 \u65E5\u5FD7.log";
    auto tool = Start(u"KorvoHvWmiProxy", log);
    EXPECT_EQ(tool->Invoke(u"Echo", u"<InputArguments><Name value=\"vm \u00E9\"/></InputArguments>"),
              u"<InputArguments><Name value=\"vm \u00E9\"/></InputArguments>");
    // The capitals of the prefix are accepted.
    EXPECT_EQ(tool->Invoke(u"Upper", u"<OutputArguments/>"), u"<OutputArguments/>");
    // The child's arguments: the pipe name and the non-ASCII log path unchanged.
    EXPECT_EQ(tool->Invoke(u"Args", u""), u"--pipemode\n--pipename\nkorvo_KorvoHvWmiProxy_" +
                                              std::u16string(kInstance) + u"\n--logname\n" + log + u"\n-log\n" + log +
                                              u"\n");

    const DWORD pid = tool->ProcessId();
    HANDLE child = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(child, nullptr);
    tool.reset();
    EXPECT_EQ(WaitForSingleObject(child, 20000), WAIT_OBJECT_0) << "the child ends when its pipe closes";
    CloseHandle(child);

    const std::string text = capture.text();
    EXPECT_TRUE(Contains(text, "PID of the started process is '" + std::to_string(pid) + "'")) << text;
    EXPECT_TRUE(Contains(
        text, "Destroying instance of external tool 'KorvoHvWmiProxy'. Id: '" + util::WideToUtf8(kInstance) + "'."))
        << text;
}

TEST_F(ToolRunner, TwoThreadsCallingAtOnceEachGetTheirOwnReply) {
    auto tool = Start();
    std::atomic<int> wrong{0};
    auto caller = [&](char16_t tag) {
        for (int i = 0; i < 50; ++i) {
            const std::u16string input = std::u16string(1, tag) + util::Utf8ToWide(std::to_string(i));
            if (tool->Invoke(u"Echo", input) != input) ++wrong;
        }
    };
    std::thread a(caller, u'a'), b(caller, u'b');
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ToolRunner, FailedRepliesCarryBothCallTexts) {
    auto tool = Start();
    const std::string performing = "Failed to perform pipe command '%1'. Xml: '%2'.";
    struct Case {
        const char16_t* command;
        const char16_t* input;
        std::string first;  // the first line of the failure
    };
    const Case cases[] = {
        {u"Fail", u"", ""},
        {u"Fail", u"the VM is gone", "the VM is gone"},
        {u"Ok", u"<InputArguments/>", "Unknown type of response: 'ok'."},
    };
    for (const auto& c : cases) {
        const std::string what = WhatOf([&] { tool->Invoke(c.command, c.input); });
        const std::string input = util::WideToUtf8(c.input), command = util::WideToUtf8(c.command);
        EXPECT_EQ(what.substr(0, what.find('\n')), c.first) << what;
        EXPECT_TRUE(Contains(what, "Failed to perform pipe command '" + command + "'. Xml: '" + input + "'.")) << what;
        EXPECT_TRUE(Contains(what, "Failed to execute external tool command '" + command + "'. Input xml: '" + input +
                                       "'. Tool name: 'KorvoHvWmiProxy'. Instance id: '" + util::WideToUtf8(kInstance) +
                                       "'."))
            << what;
    }
    // A failed call leaves an intact tool usable.
    EXPECT_EQ(tool->Invoke(u"Echo", u"still here"), u"still here");
}

TEST_F(ToolRunner, CredentialsOfTheInputAreMaskedInTextsAndLog) {
    logging::scoped_log_capture_t capture;
    auto tool = Start();
    const std::u16string input =
        u"\r\n<InputArguments><Password value=\"s3cr3t-pw\"/><Hvi_AuthPassword "
        u"value=\"other-pw\"/></InputArguments>\r\n";
    const std::string what = WhatOf([&] { tool->Invoke(u"Ok", input); });
    const std::string masked =
        "<InputArguments><Password value=\"****\"/><Hvi_AuthPassword value=\"****\"/></InputArguments>";
    EXPECT_TRUE(Contains(what, "Input xml: '" + masked + "'. Tool name")) << what;
    EXPECT_TRUE(Contains(what, "Xml: '" + masked + "'.")) << what;
    const std::string log = capture.text();
    EXPECT_TRUE(Contains(log, "Performing pipe command 'Ok'.")) << log;
    for (const std::string& text : {what, log}) {
        EXPECT_FALSE(Contains(text, "s3cr3t-pw")) << text;
        EXPECT_FALSE(Contains(text, "other-pw")) << text;
    }
}

TEST_F(ToolRunner, AChildThatExitsClosesTheConnection) {
    auto tool = Start();
    const std::string first = WhatOf([&] { tool->Invoke(u"Exit", u""); });
    EXPECT_EQ(first.substr(0, first.find('\n')), "Failed to read data from pipe, because connection was closed.")
        << first;
    const std::string next = WhatOf([&] { tool->Invoke(u"Echo", u""); });
    const std::string line = next.substr(0, next.find('\n'));
    EXPECT_TRUE(line == "Failed to write data to pipe, because connection was closed." ||
                line == "Failed to read data from pipe, because connection was closed.")
        << next;
    EXPECT_TRUE(Contains(next, "Failed to execute external tool command 'Echo'.")) << next;
}

TEST_F(ToolRunner, StartFailures) {
    // The stand-in child's note: what it did ("waiting" or "exiting") and its process id.
    const std::string notePath = root_.Path() + "/tooltest.note";
    const auto note = [&] {
        // A slow start may note after the runner has given up: waited for, within a bound.
        std::string text;
        for (const auto end = steady_clock::now() + std::chrono::seconds(20); text.empty() && steady_clock::now() < end;
             std::this_thread::sleep_for(milliseconds(5))) {
            std::ifstream in(notePath);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    };
    const auto saved = wrap::COutOfProcTool::PipeOpenTimeoutMs();
    wrap::COutOfProcTool::PipeOpenTimeoutMs() = 200;
    struct Case {
        const char16_t* tool;
        const char* note;  // a live child without a pipe, or a dead one
    };
    for (const Case& c : {Case{u"NeverCreatesPipe", "waiting"}, Case{u"ExitsAtOnce", "exiting"}}) {
        const std::string tool = util::WideToUtf8(c.tool);
        SCOPED_TRACE(tool);
        std::filesystem::remove(notePath);
        logging::scoped_log_capture_t capture;
        const std::string what = WhatOf([&] { Start(c.tool); });
        EXPECT_TRUE(Contains(what, "Failed to initialize client pipe connection 'korvo_" + tool + "_" +
                                       util::WideToUtf8(kInstance) + "'."))
            << what;
        EXPECT_TRUE(Contains(what, "Failed to create instance of external tool.")) << what;
        // The child that the runner started is the one that noted its state.
        const std::string text = capture.text();
        const auto at = text.find("PID of the started process is '");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string pid = text.substr(at + 31, text.find('\'', at + 31) - at - 31);
        EXPECT_EQ(note(), std::string(c.note) + " " + pid);
    }
    wrap::COutOfProcTool::PipeOpenTimeoutMs() = saved;

    // A program that does not exist.
    const std::u16string absent = u"C:\\absent_tool.exe";
    const std::string missing = WhatOf(
        [&] { wrap::COutOfProcTool::Create(kInstance, u"KorvoHvWmiProxy", absent, u"C:\\a.log"); });
    EXPECT_TRUE(Contains(missing, "The system cannot find the file specified.")) << missing;
    EXPECT_TRUE(
        Contains(missing, "Failed to start external tool process. Module path: '" + util::WideToUtf8(absent) + "'."))
        << missing;
    EXPECT_TRUE(Contains(missing, "Failed to create instance of external tool.")) << missing;

    // A log path that would add options of its own to the child's command line.
    const std::string quoted = WhatOf(
        [] { wrap::COutOfProcTool::Create(kInstance, u"KorvoHvWmiProxy", ToolPath(), u"C:\\a\" --cachedmode \""); });
    EXPECT_TRUE(Contains(quoted, "The log path holds a double quote or a control character.")) << quoted;
    EXPECT_TRUE(Contains(quoted, "Failed to build external tool arguments.")) << quoted;
    EXPECT_TRUE(Contains(quoted, "Failed to start external tool process.")) << quoted;
}

TEST_F(ToolRunner, ACallThatPassesItsDeadlineBreaksTheTool) {
    auto tool = Start();
    EXPECT_EQ(tool->Invoke(u"Echo", u"x", steady_clock::now() + milliseconds(5000)), u"x");
    EXPECT_FALSE(tool->IsBroken());

    const std::string what = WhatOf([&] { tool->Invoke(u"Wait", u"", steady_clock::now() + milliseconds(100)); });
    EXPECT_TRUE(Contains(what, "Timeout has been reached\n")) << what;
    EXPECT_TRUE(Contains(what, "\nThe external tool did not answer before the deadline of the call.\n")) << what;
    EXPECT_TRUE(tool->IsBroken());
    // Later calls fail at once, with or without a deadline.
    const std::string later = WhatOf([&] { tool->Invoke(u"Echo", u"y"); });
    EXPECT_EQ(later.substr(0, later.find('\n')), "The external tool is unusable: an earlier call passed its deadline.")
        << later;
}

TEST_F(ToolRunner, TheDeadlineCoversTheWaitForTheToolsLock) {
    auto tool = Start();
    // The holder waits for a reply that never comes, without a deadline, until the child is ended.
    std::atomic<bool> holding{false};
    std::string holderWhat;
    std::thread holder([&] {
        holding = true;
        holderWhat = WhatOf([&] { tool->Invoke(u"Wait", u""); });
    });
    while (!holding) std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(50));
    const std::string what = WhatOf([&] { tool->Invoke(u"Echo", u"z", steady_clock::now() + milliseconds(100)); });
    EXPECT_EQ(what.substr(0, what.find('\n')), "The external tool did not answer before the deadline of the call.")
        << what;
    EXPECT_TRUE(tool->IsBroken());

    HANDLE child = OpenProcess(PROCESS_TERMINATE, FALSE, tool->ProcessId());
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(TerminateProcess(child, 1));
    CloseHandle(child);
    holder.join();
    EXPECT_TRUE(Contains(holderWhat, "because connection was closed.")) << holderWhat;
}

}  // namespace
