#include "KorvoHvWmiProxy/Server/server_context.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "KorvoHvWmiProxy/Server/proxy_server.h"

namespace {

using wmiproxy::CWmiProxyServerContext;
using wmiproxy::EWmiNamespace;

constexpr char16_t kCimV2[] = u"root\\cimv2";
constexpr char16_t kV2[] = u"root\\virtualization\\v2";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A private HostSim, COM for the test's thread and the log of the test.
class ServerContext : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        HostSimTest::TearDown();
    }

    std::uint32_t Connects(const char16_t* nameSpace) { return Sim().Engine().ConnectCount(nameSpace); }
    void FailNextConnect(const char16_t* nameSpace) {
        hostsim::FaultRule rule;
        rule.operation = hostsim::Operation::Connect;
        rule.nameSpace = nameSpace;
        rule.result = static_cast<HRESULT>(0x80041003);  // access denied
        Sim().Engine().AddFault(rule);
    }

    logging::scoped_log_capture_t capture_;
};

TEST_F(ServerContext, TheTimeOutIsLoggedWhenItChanges) {
    CWmiProxyServerContext context;
    for (const std::int32_t ms : {30000, 30000, -1, -5, -5, -1, 0}) context.SetWmiTimeout(ms);
    std::vector<std::string> lines;
    for (const std::string& line : capture_.receiver().lines())
        if (const auto at = line.find("[WmiProxy] Wmi timeout has been set to "); at != std::string::npos)
            lines.push_back(line.substr(at + 39));
    // -5 differs from the -1 it was recorded as, so it is logged every time; -1 after it is not.
    EXPECT_EQ(lines, (std::vector<std::string>{"30000 ms", "INFINITE", "INFINITE", "INFINITE", "0 ms"}));
}

TEST_F(ServerContext, ConnectionsOpenOnFirstUseAndRunWithTheTimeOut) {
    CWmiProxyServerContext context;
    EXPECT_EQ(Connects(kV2), 0u) << "nothing opened before it is asked for";
    const auto v2 = context.GetWmiVirtualizationV2();
    EXPECT_EQ(v2->TimeOut(), 0) << "no time-out set yet";
    context.SetWmiTimeout(30000);
    EXPECT_EQ(v2->TimeOut(), 30000) << "an open connection is changed";
    const auto cim = context.GetWmiCimV2();
    EXPECT_EQ(cim->TimeOut(), 30000) << "a new one starts with it";
    context.SetWmiTimeout(-5);
    EXPECT_EQ(v2->TimeOut(), -1);
    EXPECT_EQ(cim->TimeOut(), -1);
    EXPECT_EQ(context.GetWmiCimV2(), cim);
    EXPECT_EQ(context.GetWmiVirtualizationV2(), v2);
    EXPECT_EQ(Connects(kV2), 1u);
    EXPECT_EQ(Connects(kCimV2), 1u);
    for (const char16_t* other : {u"root\\virtualization", u"root\\mscluster", u"root\\hypervcluster\\v2",
                                  u"Root\\Microsoft\\Windows\\Storage", u"Root\\Microsoft\\Windows\\smb"})
        EXPECT_EQ(Connects(other), 0u) << util::WideToUtf8(other);
    EXPECT_TRUE(Contains(capture_.text(), "hwp")) << "connections trace on the proxy's section";
}

TEST_F(ServerContext, AFailedConnectIsTriedAgainByTheNextCall) {
    CWmiProxyServerContext context;
    FailNextConnect(kCimV2);
    EXPECT_ANY_THROW(context.GetWmiCimV2());
    EXPECT_NE(context.GetWmiCimV2(), nullptr);
    EXPECT_EQ(Connects(kCimV2), 2u);
}

// ---- through a server: each processor has its own context ----

void UsesCimV2(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& out,
               std::shared_ptr<CWmiProxyServerContext> context) {
    out.AddBool("Connected", context->GetWmiCimV2() != nullptr);
}

TEST_F(ServerContext, AProcessorOpensOnlyWhatItsHandlersAskForOnce) {
    const auto commands = std::make_shared<wmiproxy::CWmiProxyCommandTable>();
    const wmiproxy::SCommandBinding handlers[] = {{u"GetComputerSystemName", &UsesCimV2}};
    commands->Bind(wmiproxy::EProxyFamily::HostWmiMethods, handlers);
    wmiproxy::SWmiProxyServerSettings settings;
    settings.requestWaitMs = 5;
    settings.commands = commands;
    const auto server = wmiproxy::CWmiProxyServer::Create(settings);
    const auto run = [&] {
        wrap::CInvokeOutputArgsBuilder out;
        server->Invoke(u"GetComputerSystemName", wrap::CInvokeInputArgs(u"<InputArguments/>"), out);
        EXPECT_TRUE(server->SynchronizationContext()->answerCount->TryLock(10000));
        server->Invoke(u"ProxyProcess_GetResponse", wrap::CInvokeInputArgs(u"<InputArguments/>"), out);
        return xml::PrintDocument(out.document.get());
    };
    FailNextConnect(kCimV2);
    const std::string failed = run();
    EXPECT_TRUE(Contains(failed, "ProcessingFailed")) << failed;
    EXPECT_TRUE(Contains(failed, "80041003")) << "the connect error reaches the answer: " << failed;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(Contains(run(), "<Connected value=\"true\" />"));
    EXPECT_EQ(server->PoolState().started, 1) << "one processor ran them all";
    EXPECT_EQ(Connects(kCimV2), 2u) << "the failed attempt, then one connection kept";
    EXPECT_EQ(Connects(kV2), 0u);
}

}  // namespace
