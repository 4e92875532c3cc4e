// WMI calls the host does not answer: each ends at its deadline (the
// invoker's time-out, else the default limit) with a text naming the call, the
// connection serves the next one, and the WMI work's stop ends a call at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_test_util.h"
#include "Basekit/win/wmi/wmi_wait.h"

namespace {

using impl::wmi::CWmiInvoker;
using wmi_test::Catch;
using wmi_test::Failure;
using wmi_test::kV2;

constexpr const char16_t* kAlpha = wmi_test::kAlphaPath;
constexpr std::uint32_t kHeld = 3600 * 1000;  // longer than the test

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class WmiCallDeadlineTest : public wmi_test::WmiTest {
protected:
    void TearDown() override {
        impl::wmi::ResumeWmiWaits();
        impl::wmi::SetDefaultWaitLimitMs(7'200'000);
        WmiTest::TearDown();
    }
    void Hold(hostsim::Operation operation, std::uint32_t times = 1) { Fault(operation, 0, times, kHeld); }
};

TEST_F(WmiCallDeadlineTest, ACallTheHostHoldsFailsAtItsDeadlineAndTheNextIsServed) {
    struct Case {
        const char* what;
        std::int32_t timeoutMs;  // the invoker's; 0: the default limit (300 ms here)
        std::function<void()> hold;
        std::function<void(CWmiInvoker&)> call;
        std::string failure;
    };
    auto alphaName = [](CWmiInvoker& wmi) { EXPECT_EQ(wmi.GetObject(kAlpha)->GetString(u"ElementName"), u"Alpha"); };
    const Case cases[] = {
        {"a query", 250, [&] { Hold(hostsim::Operation::ExecQuery); },
         [](CWmiInvoker& wmi) { wmi.ExecQuery(u"SELECT * FROM Msvm_ComputerSystem"); },
         "The wait for WMI to answer the query 'SELECT * FROM Msvm_ComputerSystem' did not end within 250 ms."},
        {"an object", 250, [&] { Hold(hostsim::Operation::GetObject); }, alphaName,
         "The wait for WMI to answer getting the object '" + util::WideToUtf8(kAlpha) + "' did not end within 250 ms."},
        {"a method", 0, [&] { Hold(hostsim::Operation::ExecMethod); },
         [](CWmiInvoker& wmi) { wmi.ExecMethod(wmi.GetObject(kAlpha), u"RequestStateChange", nullptr); },
         "The wait for WMI to answer the method 'RequestStateChange' did not end within 300 ms."},
        {"a read without a time-out", 0,
         [&] {
             ASSERT_EQ(Wmi().StallEnumerations({std::u16string(kV2), u"Msvm_ComputerSystem", u"", 0, 1}),
                       hostsim::wbem::kOk);
         },
         [](CWmiInvoker& wmi) { wmi.ExecQuery(u"SELECT * FROM Msvm_ComputerSystem")->Next(); },
         "The wait for WMI to answer a read of the query's results did not end within 300 ms."},
    };
    impl::wmi::SetDefaultWaitLimitMs(300);
    auto wmi = Connect();
    wmi->SetReconnectOnLoss(true);
    for (const Case& c : cases) {
        wmi->SetTimeOut(c.timeoutMs);
        c.hold();
        const Failure failure = Catch([&] { c.call(*wmi); });
        EXPECT_TRUE(failure.com) << c.what << ": " << failure.text;
        EXPECT_EQ(failure.code, static_cast<std::int32_t>(RPC_E_CALL_CANCELED)) << c.what;
        EXPECT_TRUE(Contains(failure.text, c.failure)) << c.what << ": " << failure.text;
        // The host answers again: the same connection serves the next call.
        ASSERT_EQ(Wmi().ClearScripts(), hostsim::wbem::kOk);
        ASSERT_EQ(Wmi().ReleaseStalls(), hostsim::wbem::kOk);
        alphaName(*wmi);
        EXPECT_EQ(wmi->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem")->NextOrThrow()->GetString(u"__CLASS"),
                  u"Msvm_ComputerSystem")
            << c.what;
    }
}

// A read with a time-out of its own keeps WMI's own failure for it.
TEST_F(WmiCallDeadlineTest, AReadWithATimeOutEndsWithWmisOwnTimeOut) {
    ASSERT_EQ(Wmi().StallEnumerations({std::u16string(kV2), u"Msvm_ComputerSystem", u"", 0, 1}), hostsim::wbem::kOk);
    auto wmi = Connect();
    wmi->SetTimeOut(100);
    auto results = wmi->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem");
    const Failure failure = Catch([&] { results->Next(); });
    EXPECT_EQ(failure.code, static_cast<std::int32_t>(WBEM_S_TIMEDOUT)) << failure.text;
    EXPECT_TRUE(Contains(failure.text, "Timeout expired.")) << failure.text;
}

// The stop of the WMI work ends a call that waits without a limit of its own,
// and fails the calls after it at once.
TEST_F(WmiCallDeadlineTest, TheStopEndsACallThatWaitsAndTheCallsAfterIt) {
    Hold(hostsim::Operation::GetObject, 0);
    Failure failure;
    std::thread calling([&] {
        auto wmi = Connect();
        failure = Catch([&] { wmi->GetObject(kAlpha); });
    });
    // The call may be anywhere on its way: the stop ends it wherever it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    impl::wmi::StopWmiWaits();
    calling.join();
    EXPECT_EQ(failure.code, static_cast<std::int32_t>(RPC_E_CALL_CANCELED)) << failure.text;
    EXPECT_TRUE(Contains(failure.text, "The wait for WMI to answer getting the object '")) << failure.text;
    EXPECT_TRUE(Contains(failure.text, "' was stopped: the WMI work of the process is stopping.")) << failure.text;

    ASSERT_EQ(Wmi().ClearScripts(), hostsim::wbem::kOk);
    const Failure after = Catch([&] { impl::wmi::CWmiInvoker::Connect(kV2, logging::hvl_section()); });
    EXPECT_EQ(after.code, static_cast<std::int32_t>(RPC_E_CALL_CANCELED)) << after.text;
    EXPECT_TRUE(Contains(after.text, "was stopped")) << after.text;
    impl::wmi::ResumeWmiWaits();
    EXPECT_EQ(Connect()->GetObject(kAlpha)->GetString(u"ElementName"), u"Alpha");
}

// Releasing a query's results closes them on the host, a call like the
// others: a release the host holds ends at the invoker's time-out, or, when
// only the default limit of hours bounds it, at the stop of the WMI work; the
// connection then serves the next call.
TEST_F(WmiCallDeadlineTest, TheStopOrTheDeadlineEndsAReleaseTheHostHolds) {
    struct Case {
        const char* what;
        std::int32_t timeoutMs;  // the invoker's; 0: the default limit
        bool stop;               // the WMI work stops while the release waits
    };
    const Case cases[] = {{"at the invoker's time-out", 250, false}, {"at the stop", 0, true}};
    for (const Case& c : cases) {
        auto wmi = Connect();
        wmi->SetTimeOut(c.timeoutMs);
        // Held from the query on: results a rule watches are released on the host, where it holds them.
        Hold(hostsim::Operation::CloseCursor);
        auto results = wmi->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem");
        ASSERT_TRUE(results->Next()) << c.what;
        std::promise<void> released;
        std::future<void> done = released.get_future();
        std::thread releasing([&] {
            results.reset();
            released.set_value();
        });
        if (c.stop) {
            // The release may be anywhere on its way: the stop ends it wherever it is.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            impl::wmi::StopWmiWaits();
        }
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the release did not end";
            Sim().Stop();  // ends the close the host holds
            releasing.join();
            return;
        }
        releasing.join();
        impl::wmi::ResumeWmiWaits();
        ASSERT_EQ(Wmi().ClearScripts(), hostsim::wbem::kOk);
        EXPECT_EQ(wmi->GetObject(kAlpha)->GetString(u"ElementName"), u"Alpha") << c.what;
        EXPECT_EQ(wmi->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem")->NextOrThrow()->GetString(u"__CLASS"),
                  u"Msvm_ComputerSystem")
            << c.what;
    }
}

// Calls on several threads share one watchdog: a call with a short deadline
// ends at it while another call waits with a deadline of hours.
TEST_F(WmiCallDeadlineTest, AShortDeadlineEndsItsCallWhileALongerOneWaits) {
    Hold(hostsim::Operation::GetObject, 2);
    Failure longFailure;
    std::thread longCall([&] {
        auto wmi = Connect();  // the default limit of hours
        longFailure = Catch([&] { wmi->GetObject(kAlpha); });
    });
    // The long call is on its way first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::promise<Failure> shortEnd;
    std::future<Failure> shortFailure = shortEnd.get_future();
    std::thread shortCall([&] {
        auto wmi = Connect();
        wmi->SetTimeOut(250);
        shortEnd.set_value(Catch([&] { wmi->GetObject(kAlpha); }));
    });
    const bool ended = shortFailure.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    impl::wmi::StopWmiWaits();  // ends the long call, and the short one had it not ended
    shortCall.join();
    longCall.join();
    const Failure failure = shortFailure.get();
    EXPECT_TRUE(ended) << "the short call did not end at its deadline: " << failure.text;
    EXPECT_EQ(failure.code, static_cast<std::int32_t>(RPC_E_CALL_CANCELED)) << failure.text;
    EXPECT_TRUE(Contains(failure.text, "' did not end within 250 ms.")) << failure.text;
    EXPECT_TRUE(Contains(longFailure.text, "' was stopped: the WMI work of the process is stopping."))
        << longFailure.text;
}

}  // namespace
