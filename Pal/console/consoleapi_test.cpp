// Console control events from signals, in child processes: which event each
// signal becomes, the order of the handlers and how the process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/console/consoleapi.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A PHANDLER_ROUTINE gets no context argument, so the handlers find their settings in globals. The
// child fills in the plain ones before it registers a handler. g_done goes the other way, from the
// handler's thread to the polling main thread, and is atomic for that.
std::string g_folder;
std::atomic<bool> g_done{false};
BOOL g_answer = TRUE;
pid_t g_mainThread = 0;

// The file is opened, appended to and closed on each call, so an entry is written out before a
// signal can end the process.
void Record(const std::string& text) { std::ofstream(g_folder + "/events", std::ios::app) << text; }

// Registered first and so called last: it records an entry only when Last has declined the event.
BOOL WINAPI First(DWORD type) {
    Record("first:" + std::to_string(type) + ";");
    return g_answer;
}

BOOL WINAPI Last(DWORD type) {
    // On the main thread the entry would gain ":main", and the expected strings such as "last:0;"
    // would no longer match.
    Record("last:" + std::to_string(type) + (::gettid() == g_mainThread ? ":main;" : ";"));
    if (g_answer) g_done = true;
    return g_answer;
}

// args: folder, "handled" or "unhandled", "ignore" to make Ctrl+C ignored.
KORVO_TEST_CHILD(console_events) {
    g_folder = args.at(0);
    g_answer = args.at(1) == "handled";
    g_mainThread = ::gettid();
    if (!SetConsoleCtrlHandler(First, TRUE) || !SetConsoleCtrlHandler(Last, TRUE)) return 20;
    if (args.size() > 2 && !SetConsoleCtrlHandler(nullptr, TRUE)) return 21;
    // Created only once the handlers are in, as the parent sends its signals when it sees this
    // file; an earlier signal would take its default action.
    std::ofstream(g_folder + "/ready").put('x');
    for (int i = 0; i < 60000 && !g_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // For the close event the signal ends the process after the handler has already set g_done.
    // Without this pause main could return 0 first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return g_done ? 0 : 22;
}

class ConsoleEvents : public ::testing::Test {
protected:
    ConsoleEvents() {
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
        char pattern[] = "/tmp/korvo-console-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    ~ConsoleEvents() override { fs::remove_all(folder_); }

    // Starts the child, sends the signals once its handlers are in, and returns how it ended.
    int Run(const std::vector<std::string>& args, std::initializer_list<int> signals) {
        korvo::test::ChildProcess child("console_events", args);
        while (!fs::exists(folder_ + "/ready")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (int signo : signals) {
            ::kill(child.Pid(), signo);
            // Leaves the child time to deal with one signal before the next is sent.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        int code = -1;
        EXPECT_TRUE(child.WaitFor(60000, code));
        return code;
    }
    std::string Events() const {
        std::ifstream in(folder_ + "/events");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string folder_;
};

TEST_F(ConsoleEvents, EachSignalArrivesAsItsEventOnTheSignalThread) {
    struct Case {
        int signo;
        std::string events;
        int exitCode;
    };
    const Case cases[] = {
        {SIGINT, "last:0;", 0},
        {SIGTERM, "last:0;", 0},
        {SIGQUIT, "last:1;", 0},
        // The console has gone: the process ends by the signal although a handler took the event.
        {SIGHUP, "last:2;", 128 + SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signo);
        // A leftover "ready" would make Run signal the next child too early, and since "events" is
        // appended to, it would still hold the previous case's entries.
        fs::remove(folder_ + "/ready");
        fs::remove(folder_ + "/events");
        EXPECT_EQ(Run({folder_, "handled"}, {c.signo}), c.exitCode);
        EXPECT_EQ(Events(), c.events);
    }
}

TEST_F(ConsoleEvents, UnhandledEventEndsTheProcessByItsSignalAfterEveryHandler) {
    EXPECT_EQ(Run({folder_, "unhandled"}, {SIGINT}), 128 + SIGINT);
    EXPECT_EQ(Events(), "last:0;first:0;");
}

TEST_F(ConsoleEvents, IgnoredCtrlCStillLetsCtrlBreakThrough) {
    EXPECT_EQ(Run({folder_, "handled", "ignore"}, {SIGINT, SIGQUIT}), 0);
    // SIGINT is dropped before any handler sees it. SIGQUIT arrives as event 1, and taking it sets
    // g_done, hence the exit code 0.
    EXPECT_EQ(Events(), "last:1;");
}

TEST(ConsoleHandlers, RemovingAHandlerThatIsNotThereFails) {
    SetLastError(0);
    // Can run in the test process itself: a failed removal returns before any signal is watched,
    // so the signals keep their actions.
    EXPECT_FALSE(SetConsoleCtrlHandler(First, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
