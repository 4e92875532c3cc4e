// A connection that WMI dropped: with reconnection on, a call that finds the
// connection gone is made once more on a new one; nothing else is repeated.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_test_util.h"

namespace {

using impl::wmi::CWmiInvoker;
using wmi_test::Catch;
using wmi_test::Failure;
using wmi_test::kV2;

// Tests how a WMI connection recovers after its host goes away. Two tests stop the fixture's
// private host and start a second one on the same root path, so the client meets a real outage.
// The third keeps the host running and scripts failures per operation. Results are judged by the
// outcome that Catch records and by how many connections a host's engine counted.
constexpr const char16_t* kAlpha = wmi_test::kAlphaPath;
// The cast is needed because the literal exceeds the range of the signed HRESULT; as a failure
// code its value is negative.
constexpr HRESULT kUnavailable = static_cast<HRESULT>(0x800706BA);
constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108);

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class WmiReconnectTest : public wmi_test::WmiTest {
protected:
    static boost::shared_ptr<CWmiInvoker> Reconnecting() {
        auto wmi = Connect();
        wmi->SetReconnectOnLoss(true);
        return wmi;
    }
    // Counts on the fixture's own host only; connections to a second host must be read from that
    // host's engine.
    std::uint32_t Connects() { return Sim().Engine().ConnectCount(kV2); }
};

TEST_F(WmiReconnectTest, AfterTheHostRestartedTheNextCallRunsOnANewConnection) {
    logging::scoped_log_capture_t log;
    auto reconnecting = Reconnecting();
    // Connected before the stop, so both clients lose the same host and differ only in the
    // reconnect setting.
    auto plain = Connect();
    EXPECT_EQ(reconnecting->GetObject(kAlpha)->GetString(u"ElementName"), u"Alpha");

    // The host's process ends and a new one serves the same root.
    Sim().Stop();
    auto second = std::make_unique<hostsim::testing::PrivateHost>(RootPath());
    EXPECT_EQ(reconnecting->GetObject(kAlpha)->GetString(u"ElementName"), u"Alpha");
    // Exactly one, from the reconnecting client: the plain one has not called since the restart.
    EXPECT_EQ(second->Engine().ConnectCount(kV2), 1u);
    EXPECT_TRUE(Contains(log.text(),
                         "The connection to WMI namespace 'Root\\Virtualization\\V2' is lost (0x800706ba); "
                         "connecting again to retry getting the object '"))
        << log.text();
    // Later calls use the new connection without another reconnection.
    EXPECT_EQ(reconnecting->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem")->NextOrThrow()->GetString(u"__CLASS"),
              u"Msvm_ComputerSystem");
    EXPECT_EQ(second->Engine().ConnectCount(kV2), 1u);
    EXPECT_EQ(Count(log.text(), "is lost"), 1) << log.text();

    // Without reconnection the old connection stays broken.
    const Failure f = Catch([&] { plain->GetObject(kAlpha); });
    ASSERT_TRUE(f.com) << f.text;
    EXPECT_EQ(f.code, kUnavailable);
}

TEST_F(WmiReconnectTest, WhileTheHostIsDownEachCallFailsAndTheFirstOneAfterItSucceeds) {
    auto wmi = Reconnecting();
    Sim().Stop();
    // The second round shows that a failed reconnection does not keep the next call from trying
    // again.
    for (int i = 0; i < 2; ++i) {
        const Failure f = Catch([&] { wmi->GetObject(kAlpha); });
        ASSERT_TRUE(f.com) << f.text;
        EXPECT_EQ(f.code, kUnavailable);
        // The text comes from the attempt to connect again, not from the lost call itself.
        EXPECT_TRUE(Contains(f.text, "Cannot connect to the local WMI server")) << f.text;
    }
    auto second = std::make_unique<hostsim::testing::PrivateHost>(RootPath());
    EXPECT_EQ(wmi->GetObject(kAlpha)->GetString(u"ElementName"), u"Alpha");
}

TEST_F(WmiReconnectTest, OnlyALostConnectionIsRetriedAndOnlyOnce) {
    auto wmi = Reconnecting();
    // Fetched before any fault is set, and reused as the target of ExecMethod even after the
    // client has reconnected.
    auto alpha = wmi->GetObject(kAlpha);
    struct Call {
        const char* name;
        hostsim::Operation operation;
        std::function<void()> run;
    };
    const Call calls[] = {
        {"ExecQuery", hostsim::Operation::ExecQuery, [&] { wmi->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem"); }},
        {"GetObject", hostsim::Operation::GetObject, [&] { wmi->GetObject(kAlpha); }},
        {"ExecMethod", hostsim::Operation::ExecMethod,
         [&] {
             // These preparing calls use other operations than ExecMethod, so the scripted fault
             // hits only the last call.
             auto in = wmi->GetObject(u"Msvm_ComputerSystem")->GetMethodInParameters(u"RequestStateChange");
             in->SetString(u"RequestedState", u"2");
             wmi->ExecMethod(alpha, u"RequestStateChange", in);
         }},
        {"PutInstance", hostsim::Operation::PutInstance, [&] { wmi->PutInstance(wmi->GetObject(kAlpha)); }},
    };
    // With a fault of two times, the call uses up the first and its retry the second, so the error
    // reaches the caller after one new connection.
    struct Case {
        HRESULT fault;
        std::uint32_t times;  // failing calls in a row
        HRESULT outcome;      // 0: the call succeeds
        std::uint32_t connects;
    };
    const Case cases[] = {
        {kDisconnected, 1, 0, 1},                                  // retried on a new connection
        {kUnavailable, 2, kUnavailable, 1},                        // retried once, then given up
        {WBEM_E_PROVIDER_FAILURE, 1, WBEM_E_PROVIDER_FAILURE, 0},  // a failure of the call: not retried
        {WBEM_E_TRANSPORT_FAILURE, 1, WBEM_E_TRANSPORT_FAILURE, 0},
    };
    for (const Call& call : calls) {
        for (const Case& c : cases) {
            Wmi().ClearScripts();
            Fault(call.operation, c.fault, c.times);
            // The count keeps growing over all cases, so each compares the difference.
            const std::uint32_t before = Connects();
            const Failure f = Catch(call.run);
            EXPECT_EQ(f.code, c.outcome) << call.name << " " << std::hex << c.fault << ": " << f.text;
            // Checked apart from the code, since an exception that is not a COM error also leaves
            // the code at 0.
            EXPECT_EQ(f.thrown, c.outcome != 0) << call.name << " " << std::hex << c.fault;
            EXPECT_EQ(Connects() - before, c.connects) << call.name << " " << std::hex << c.fault;
        }
    }
}

}  // namespace
