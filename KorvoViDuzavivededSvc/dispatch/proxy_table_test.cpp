// The forwarded procedures in the service's dispatcher, and their names
// against the proxy's own command list.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/Server/command_list.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_procedures.h"
#include "tests/support/test_support.h"

namespace {

// The failure's text, or "" when the call succeeds.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}
using wmiproxy::EProxyFamily;

std::u16string Lower(std::u16string text) {
    for (auto& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ProxyProcedureTable, HoldsDistinctNamesOnDistinctHandlers) {
    const auto table = wmiproxy::ProxyProcedures();
    ASSERT_EQ(table.size(), 255u);
    std::set<std::u16string> names;
    std::map<wrap::InvokeHandler, std::vector<std::u16string>> handlers;
    for (const auto& p : table) {
        EXPECT_TRUE(names.insert(Lower(p.name)).second) << util::WideToUtf8(p.name);
        handlers[p.handler].push_back(p.name);
    }
    EXPECT_EQ(handlers.size(), 254u);
    for (const auto& [handler, shared] : handlers) {
        if (shared.size() > 1) {
            EXPECT_EQ(shared, (std::vector<std::u16string>{u"HviCanUseWmiMethods", u"HviCanUseClusterWmiMethods"}));
        }
    }
    for (const SLocalProcedure& local : LocalProcedures())
        EXPECT_EQ(names.count(Lower(local.name)), 0u) << util::WideToUtf8(local.name);
    // Every entry but the misspelt one forwards its own name.
    for (const auto& p : table) {
        if (!p.forwarded) continue;
        if (std::u16string(p.name) == u"HviCluGetClusterResourceGrouNames")
            EXPECT_EQ(std::u16string(p.forwarded), u"HviCluGetClusterResourceGroupNames");
        else
            EXPECT_EQ(std::u16string(p.forwarded), p.name);
    }
}

TEST(ProxyProcedureTable, ForwardedNamesMeetTheProxysCommands) {
    std::set<std::u16string> proxy;
    for (const auto& c : wmiproxy::FullCommandNames()) proxy.insert(std::u16string(c.name));
    ASSERT_EQ(proxy.size(), 250u);
    std::set<std::u16string> forwarded, reached, missing, serviceSide;
    std::map<EProxyFamily, int> families;
    for (const auto& p : wmiproxy::ProxyProcedures()) {
        ++families[p.family];
        if (!p.forwarded) {
            serviceSide.insert(p.name);
            continue;
        }
        forwarded.insert(p.forwarded);
        (proxy.count(p.forwarded) ? reached : missing).insert(p.forwarded);
        // The families that reach nothing are exactly the names the proxy lacks.
        EXPECT_EQ(p.family == EProxyFamily::None, proxy.count(p.forwarded) == 0) << util::WideToUtf8(p.name);
    }
    EXPECT_EQ(forwarded.size(), 250u);
    EXPECT_EQ(reached.size(), 248u);
    EXPECT_EQ(missing, (std::set<std::u16string>{u"HviEnumSnapshotDisks", u"HviEnumSnapshotDisksEx"}));
    EXPECT_EQ(serviceSide,
              (std::set<std::u16string>{u"HviCanUseWmiMethods", u"HviCanUseClusterWmiMethods", u"HviNotifyProcessClose",
                                        u"HviSearchRequestResult", u"HviImpersonate"}));
    std::set<std::u16string> unreached;
    for (const auto& name : proxy)
        if (!forwarded.count(name)) unreached.insert(name);
    EXPECT_EQ(unreached, (std::set<std::u16string>{u"HviWmiConfigBuildConfigFast", u"ShareGetAll"}));
    EXPECT_EQ(families, (std::map<EProxyFamily, int>{{EProxyFamily::ServiceSide, 5},
                                                     {EProxyFamily::None, 2},
                                                     {EProxyFamily::Vm, 43},
                                                     {EProxyFamily::Disk, 21},
                                                     {EProxyFamily::Network, 30},
                                                     {EProxyFamily::PlannedSnapshot, 51},
                                                     {EProxyFamily::HostGuest, 51},
                                                     {EProxyFamily::Cluster, 30},
                                                     {EProxyFamily::Legacy, 22}}));
    // The cached proxy's commands are all forwarded names.
    ASSERT_EQ(wmiproxy::CachedCommandNames().size(), 3u);
    for (const auto& c : wmiproxy::CachedCommandNames()) EXPECT_EQ(forwarded.count(std::u16string(c.name)), 1u);
}

class ProxyProceduresInTheDispatcher : public ::testing::Test {
protected:
    ProxyProceduresInTheDispatcher() : saved_(wmiproxy::ClientSettings()) {
        // No proxy program can be found there.
        std::filesystem::create_directories(root_.Path() + "/C/Empty");
        wmiproxy::ClientSettings().programFolder = u"C:\\Empty";
    }
    ~ProxyProceduresInTheDispatcher() override {
        wmiproxy::StopAllProxyInstances();
        wmiproxy::ClientSettings() = saved_;
    }

    static std::string Call(CHvInvokeDispatcher& dispatcher, const std::u16string& name, const std::string& args,
                            wrap::CInvokeOutputArgsBuilder* out = nullptr) {
        wrap::CInvokeOutputArgsBuilder local;
        return ErrorOf([&] {
            dispatcher.Invoke(name,
                              wrap::CInvokeInputArgs(util::Utf8ToWide("<InputArguments>" + args + "</InputArguments>")),
                              out ? *out : local);
        });
    }

    korvo::test::ScopedHostRoot root_;
    wmiproxy::SWmiProxyClientSettings saved_;
};

TEST_F(ProxyProceduresInTheDispatcher, EveryNameIsFoundInAnyCaseOnlyWithTheWmiProxyRole) {
    SServiceRoleFlags all;
    SServiceRoleFlags fileSystemVss;
    fileSystemVss.wmiProxy = fileSystemVss.latencyCollector = fileSystemVss.changeTracking =
        fileSystemVss.restoreSession = false;
    CHvInvokeDispatcher hyperV(LocalProcedures(), all, nullptr);
    CHvInvokeDispatcher vss(LocalProcedures(), fileSystemVss, nullptr);
    for (const auto& p : wmiproxy::ProxyProcedures()) {
        const std::u16string name = Lower(p.name);
        // Without the caller's arguments each stops before any proxy is chosen.
        const std::string failed = Call(hyperV, name, "");
        if (std::u16string(p.name).rfind(u"HviCanUse", 0) == 0)
            EXPECT_EQ(failed, "") << util::WideToUtf8(p.name);
        else
            EXPECT_FALSE(Contains(failed, "Unknown command")) << util::WideToUtf8(p.name) << ": " << failed;
        EXPECT_TRUE(Contains(Call(vss, p.name, ""), "Unknown command")) << util::WideToUtf8(p.name);
    }
    EXPECT_TRUE(Contains(Call(hyperV, u"HviCluGetClusterResourceGroupNames", ""),
                         "(CHvInvokeDispatcher::Invoke) Unknown command: 'HviCluGetClusterResourceGroupNames'."));
}

TEST_F(ProxyProceduresInTheDispatcher, ServiceSideAnswersNeedNoProxy) {
    CHvInvokeDispatcher dispatcher(LocalProcedures(), SServiceRoleFlags(), nullptr);
    logging::scoped_log_capture_t capture;
    const std::string caller =
        "<Hvi_Host value=\"backup01\"/><Hvi_Process value=\"7\"/><Hvi_LogName value=\"x.log\"/>"
        "<Hvi_AuthDomain value=\"d\"/><Hvi_AuthUser value=\"u\"/><Hvi_AuthPassword value=\"p\"/>"
        "<Hvi_RequestId value=\"0000000000000005\"/>";
    for (const char16_t* name : {u"HviCanUseWmiMethods", u"hvicanuseclusterwmimethods"}) {
        wrap::CInvokeOutputArgsBuilder out;
        EXPECT_EQ(Call(dispatcher, name, caller, &out), "");
        EXPECT_EQ(xml::PrintDocument(out.document.get()),
                  "<OutputArguments><Hvi_State value=\"Succeeded\" /></OutputArguments>");
    }
    wrap::CInvokeOutputArgsBuilder closed;
    EXPECT_EQ(Call(dispatcher, u"HviNotifyProcessClose", caller, &closed), "");
    EXPECT_EQ(closed.GetWString("Hvi_State"), u"Succeeded");

    // Debug point 2 fails before a proxy is chosen; without "Point" the reader fails.
    EXPECT_EQ(Call(dispatcher, u"HviDebugProduceException", caller + "<Point value=\"2\"/>"),
              "Debug.Exception: Exception generated at <point: 2>");
    EXPECT_TRUE(Contains(Call(dispatcher, u"HviDebugProduceException", caller), "Point"));

    // Impersonation is refused, its credentials go nowhere.
    EXPECT_TRUE(
        Contains(Call(dispatcher, u"HviImpersonate", caller + "<Domain value=\"d\"/><User value=\"u\"/>"), "Password"));
    wrap::CInvokeOutputArgsBuilder refused;
    EXPECT_EQ(Call(dispatcher, u"HviImpersonate",
                   caller + "<Domain value=\"CORP\"/><User value=\"op\"/><Password value=\"hunter2\"/>", &refused),
              "");
    EXPECT_EQ(refused.GetWString("Hvi_State"), u"Failed");
    EXPECT_EQ(refused.GetWString("Hvi_Exception"), u"Impersonation is not supported by the WMI proxy.");
    EXPECT_FALSE(Contains(capture.text(), "Starting tool process")) << capture.text();
    EXPECT_FALSE(Contains(capture.text(), "hunter2")) << capture.text();
}

}  // namespace
