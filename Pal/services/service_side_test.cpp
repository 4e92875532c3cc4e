// The service's own side: a service process under a notification listener
// written in Python, its reports and its stop by SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/services/service_control.h"
#include "Pal/services/winsvc.h"
#include "tests/support/notify_listener.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The child's service: how it starts and what it records.
struct Script {
    std::string mode;    // "plain", "late-accept", "no-handler"
    std::string folder;  // files the test and the service meet at
    DWORD exitCode = 0;
};
Script g_script;
SERVICE_STATUS_HANDLE g_handle = nullptr;
std::atomic<bool> g_running{false};
std::atomic<int> g_failure{0};
std::thread::id g_mainThread;

void Fail(int code) {
    int expected = 0;
    g_failure.compare_exchange_strong(expected, code);
}

void Report(DWORD state, DWORD accepted, DWORD exitCode = 0, DWORD waitHint = 0) {
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, exitCode, 0, 0, waitHint};
    if (!SetServiceStatus(g_handle, &s)) Fail(10);
}

void WaitForFile(const std::string& name) {
    while (!fs::exists(g_script.folder + "/" + name)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    if (context != &g_script) Fail(11);
    if (std::this_thread::get_id() == g_mainThread) Fail(12);
    if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
    if (!g_running) Fail(13);  // a stop before the service accepted it
    Report(SERVICE_STOP_PENDING, 0, 0, 5000);
    Report(SERVICE_STOPPED, 0, g_script.exitCode);
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
    g_mainThread = std::this_thread::get_id();
    if (argc != 1 || std::u16string(argv[0]) != u"KorvoTestSvc") Fail(14);
    if (g_script.mode == "no-handler") return;
    if (RegisterServiceCtrlHandlerExW(u"OtherSvc", Handler, &g_script) ||
        GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
        Fail(15);
    g_handle = RegisterServiceCtrlHandlerExW(u"korvotestsvc", Handler, &g_script);
    if (!g_handle) Fail(16);
    SERVICE_STATUS bad{SERVICE_WIN32_OWN_PROCESS, 9, 0, 0, 0, 0, 0};
    if (SetServiceStatus(g_handle, &bad) || GetLastError() != ERROR_INVALID_DATA) Fail(17);
    if (g_script.mode == "late-accept") {
        Report(SERVICE_START_PENDING, 0, 0, 5000);
        WaitForFile("go");
    } else {
        Report(SERVICE_START_PENDING, SERVICE_ACCEPT_STOP, 0, 5000);
    }
    g_running = true;
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
}

// args: mode, folder, exit code of the stop.
KORVO_TEST_CHILD(notify_service) {
    g_script = Script{args.at(0), args.at(1), static_cast<DWORD>(std::stoul(args.at(2)))};
    pal::services::ServiceMainExitWaitMs() = 60000;
    std::u16string name = u"KorvoTestSvc";
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return 20;
    return g_failure;
}

class ServiceSide : public ::testing::Test {
protected:
    ServiceSide() {
        char pattern[] = "/tmp/korvo-svc-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    ~ServiceSide() override { fs::remove_all(folder_); }
    static int Finish(korvo::test::ChildProcess& child) {
        int code = -1;
        EXPECT_TRUE(child.WaitFor(60000, code)) << "the service did not end";
        return code;
    }

    korvo::test::NotifyListener listener_;
    std::string folder_;
};

using Datagram = korvo::test::NotifyListener::Datagram;
Datagram D(std::initializer_list<std::pair<const std::string, std::string>> fields) { return Datagram(fields); }

TEST_F(ServiceSide, ReportsEachStateAndStopsOnSigterm) {
    korvo::test::ChildProcess child("notify_service", {"plain", folder_, "2147500037"});
    ASSERT_TRUE(listener_.WaitFor("READY", "1")) << listener_.Text();
    ::kill(child.Pid(), SIGTERM);
    EXPECT_EQ(Finish(child), 0);
    ASSERT_TRUE(listener_.WaitFor("STATUS", "Stopped")) << listener_.Text();
    const std::vector<Datagram> expected{
        D({{"STATUS", "Start pending"}, {"EXTEND_TIMEOUT_USEC", "5000000"}}),
        D({{"READY", "1"}, {"STATUS", "Running"}}),
        D({{"STOPPING", "1"}, {"STATUS", "Stop pending"}, {"EXTEND_TIMEOUT_USEC", "5000000"}}),
        D({{"STOPPING", "1"}, {"STATUS", "Stopped"}, {"ERRNO", "2147500037"}}),
    };
    EXPECT_EQ(listener_.Datagrams(), expected) << listener_.Text();
}

TEST_F(ServiceSide, StopArrivingBeforeTheServiceAcceptsItWaitsForIt) {
    korvo::test::ChildProcess child("notify_service", {"late-accept", folder_, "0"});
    ASSERT_TRUE(listener_.WaitFor("STATUS", "Start pending")) << listener_.Text();
    ::kill(child.Pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ofstream(folder_ + "/go").put('x');
    EXPECT_EQ(Finish(child), 0);
    EXPECT_TRUE(listener_.WaitFor("ERRNO", "0")) << listener_.Text();
}

TEST_F(ServiceSide, MainEndingWithoutAHandlerEndsTheDispatcher) {
    korvo::test::ChildProcess child("notify_service", {"no-handler", folder_, "0"});
    EXPECT_EQ(Finish(child), 0);
    EXPECT_TRUE(listener_.Datagrams().empty()) << listener_.Text();
}

TEST(ServiceSideOutsideAManager, FailsWithoutANotificationSocket) {
    ASSERT_EQ(::getenv("NOTIFY_SOCKET"), nullptr);
    static bool ran = false;
    std::u16string name = u"KorvoTestSvc";
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), [](DWORD, LPWSTR*) { ran = true; }}, {nullptr, nullptr}};
    SetLastError(0);
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_FALSE(ran);

    EXPECT_EQ(RegisterServiceCtrlHandlerExW(
                  u"KorvoTestSvc", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
}

}  // namespace
