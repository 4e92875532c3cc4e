// Cached mode follows the host: the proxy program in cached standard-I/O mode
// beside a full-mode one (the oracle), both against one private HostSim that
// polls its event subscriptions every 20 ms. After each change of the host the
// cached answers are asked for until they match the oracle's; only a generous
// deadline fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/runtime/unicode.h"
#include "HostSim/client/client.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

using pairs_t = std::vector<std::pair<std::string, std::string>>;

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char kAlphaId[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char kDeltaId[] = "D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80";
constexpr char16_t kBeta[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"";
constexpr char16_t kGamma[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"";

class CachedModeEndToEnd : public proxy_e2e::CachedProxyEndToEnd {
protected:
    void SetUp() override {
        CachedProxyEndToEnd::SetUp();
        StartCached();
    }

    pairs_t Live(const std::string& name, const std::string& inputs) { return Outputs(Command(name, inputs)); }
    pairs_t Cached(const std::string& name, const std::string& inputs) { return Outputs(CachedReply(name, inputs)); }
    // Asks until the cached answer equals the live one; false after the deadline.
    bool Converges(const std::string& name, const std::string& inputs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pairs_t cached, live;
        while (std::chrono::steady_clock::now() < deadline) {
            live = Live(name, inputs);
            cached = Cached(name, inputs);
            if (cached == live) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << name << " " << inputs << ": cached " << ::testing::PrintToString(cached) << " live "
                      << ::testing::PrintToString(live);
        return false;
    }
    static std::string Config(const std::string& id) { return "<VmId value=\"" + id + "\"/><ExcludeWmiClass/>"; }
};

// A host that never answers the cache's subscription: the cached proxy
// answers, without a cache that follows the host, and its stop ends the
// subscription's wait instead of waiting for it for ever.
using CachedModeStart = proxy_e2e::CachedProxyEndToEnd;

TEST_F(CachedModeStart, ASubscriptionTheHostNeverAnswersHoldsUpNeitherTheAnswersNorTheStop) {
    hostsim::FaultRule held;
    held.operation = hostsim::Operation::ExecNotificationQuery;
    held.delayMs = 3600 * 1000;  // longer than the test
    held.times = 0;
    ASSERT_EQ(Wmi().AddFault(held), hostsim::wbem::kOk);
    StartCached();
    const std::string reply = CachedReply("HviListVms", "");
    EXPECT_EQ(State(reply), "ProcessingFailed") << reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the subscription is on its way
    int status = -1;
    ASSERT_TRUE(cached_->FinishWithin(30000, status)) << "the cached proxy did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(CachedModeEndToEnd, TheCachedListAndConfigurationsFollowTheHost) {
    EXPECT_TRUE(Converges("HviListVms", ""));
    EXPECT_TRUE(Converges("HviWmiConfigBuildConfig", Config(kAlphaId)));

    // A rename and a new state, a machine gone, a machine new.
    ASSERT_EQ(Wmi().SetProperty(kV2, kBeta, u"ElementName", hostsim::cim::Value::Text(u"Beta renamed")),
              hostsim::wbem::kOk);
    ASSERT_EQ(
        Wmi().SetProperty(kV2, kBeta, u"EnabledState", hostsim::cim::Value::Unsigned(hostsim::cim::CimType::UInt16, 2)),
        hostsim::wbem::kOk);
    ASSERT_EQ(Wmi().DeleteInstance(kV2, kGamma), hostsim::wbem::kOk);
    std::string error;
    std::ifstream delta(hostsim::SampleHostFixtureDir() + "/../variants/vm-delta.xml");
    const std::string xml((std::istreambuf_iterator<char>(delta)), std::istreambuf_iterator<char>());
    ASSERT_EQ(Wmi().LoadCimXml(kV2, xml, &error), hostsim::wbem::kOk) << error;

    EXPECT_TRUE(Converges("HviListVms", ""));
    EXPECT_TRUE(Converges("HviWmiConfigBuildConfig", Config(kDeltaId)));
    EXPECT_TRUE(Converges("HviWmiConfigBuildConfig", Config(kAlphaId)));
    const pairs_t list = Cached("HviListVms", "");
    for (const auto& [name, value] : list) EXPECT_NE(value, "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F") << name;
    EXPECT_NE(std::find(list.begin(), list.end(), std::pair<std::string, std::string>{"VmName-1", "Beta renamed"}),
              list.end());
    EXPECT_NE(std::find_if(list.begin(), list.end(), [](const auto& p) { return p.second == kDeltaId; }), list.end());
    EXPECT_EQ(cached_->Finish(), 0);
}

TEST_F(CachedModeEndToEnd, ItFollowsTheHostAgainAfterTheWmiServiceRestarted) {
    EXPECT_TRUE(Converges("HviListVms", ""));
    ASSERT_EQ(Wmi().RestartEventService(), hostsim::wbem::kOk);
    // Changes in the gap are caught up by the fill that follows the new subscription.
    ASSERT_EQ(Wmi().SetProperty(kV2, kBeta, u"ElementName", hostsim::cim::Value::Text(u"Beta after restart")),
              hostsim::wbem::kOk);
    ASSERT_EQ(Wmi().DeleteInstance(kV2, kGamma), hostsim::wbem::kOk);
    EXPECT_TRUE(Converges("HviListVms", ""));
    EXPECT_TRUE(Converges("HviWmiConfigBuildConfig", Config(kAlphaId)));
    // And events after it arrive again.
    ASSERT_EQ(Wmi().SetProperty(kV2, kBeta, u"ElementName", hostsim::cim::Value::Text(u"Beta later")),
              hostsim::wbem::kOk);
    EXPECT_TRUE(Converges("HviListVms", ""));
    const pairs_t list = Cached("HviListVms", "");
    EXPECT_NE(std::find(list.begin(), list.end(), std::pair<std::string, std::string>{"VmName-1", "Beta later"}),
              list.end());
}

}  // namespace

// The cached build's look at the machine waits for a host that holds it: the
// command fails at its time-out naming the query, and the next cached build,
// with the host answering again, is the live one.
TEST_F(CachedModeEndToEnd, ACachedBuildWhoseQueryTheHostHoldsFailsAtItsTimeOut) {
    ASSERT_TRUE(Converges("HviWmiConfigBuildConfig", Config(kAlphaId)));
    hostsim::FaultRule held;
    held.operation = hostsim::Operation::ExecQuery;
    held.className = u"Msvm_ComputerSystem";
    held.textContains = u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
    held.delayMs = 3600 * 1000;  // longer than the test
    ASSERT_EQ(Wmi().AddFault(held), hostsim::wbem::kOk);
    const std::string reply = CachedReply("HviWmiConfigBuildConfig",
                                          Config(kAlphaId) + "<Hvi_TimeoutMs value=\"500\"/>");
    EXPECT_EQ(State(reply), "ProcessingFailed") << reply;
    const std::string failure = util::WideToUtf8(
        wrap::CInvokeOutputArgs(util::Utf8ToWide(reply)).GetValueText("Hvi_Exception"));
    EXPECT_NE(failure.find("The wait for WMI to answer the query 'SELECT * FROM Msvm_ComputerSystem WHERE Name = '" +
                           std::string(kAlphaId) + "'' did not end within 500 ms."),
              std::string::npos)
        << failure;
    EXPECT_TRUE(Converges("HviWmiConfigBuildConfig", Config(kAlphaId)));
}
