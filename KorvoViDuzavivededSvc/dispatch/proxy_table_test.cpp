// The start-up check of the forwarded-command table in the service: each
// procedure of the table gets its forwarder or the handler bound to it, a bad
// binding or a name entered twice fails with its name, and the dispatcher
// offers the table's procedures with the WMI proxy role only.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/proxycontract/forwarded_commands.h"
#include "Basekit/runtime/unicode.h"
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

std::u16string Lower(std::u16string text) {
    for (auto& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void Other(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder&) {}

TEST(ProxyProcedures, EveryProcedureOfTheTableHasItsForwarderOrItsOwnHandler) {
    std::vector<std::u16string> expected;
    for (const wmiproxy::SForwardedCommand& row : wmiproxy::ForwardedCommands())
        if (row.procedure) expected.push_back(row.procedure);
    std::vector<std::u16string> names;
    std::map<wrap::InvokeHandler, std::vector<std::u16string>> handlers;
    for (const SLocalProcedure& p : wmiproxy::ProxyProcedures()) {
        names.push_back(p.name);
        handlers[p.handler].push_back(p.name);
        EXPECT_EQ(p.group, EProcedureGroup::WmiProxy) << util::WideToUtf8(p.name);
    }
    EXPECT_EQ(names, expected) << "the table's order";
    // 249 forwarders and the service's own five handlers, one of them on two names.
    EXPECT_EQ(handlers.size(), 254u);
    const std::map<wrap::InvokeHandler, std::vector<std::u16string>> own = {
        {&hvprocs::HviDebugProduceException, {u"HviDebugProduceException"}},
        {&hvprocs::HviCanUseWmiMethods, {u"HviCanUseWmiMethods", u"HviCanUseClusterWmiMethods"}},
        {&hvprocs::HviNotifyProcessClose, {u"HviNotifyProcessClose"}},
        {&hvprocs::HviSearchRequestResult, {u"HviSearchRequestResult"}},
        {&hvprocs::HviImpersonate, {u"HviImpersonate"}},
    };
    for (const auto& [handler, bound] : own) EXPECT_EQ(handlers[handler], bound);
}

TEST(ProxyProcedures, ABadBindingFailsWithItsName) {
    const std::vector<wmiproxy::SProcedureBinding> serviceSide = {
        {u"HviCanUseWmiMethods", &Other},   {u"HviCanUseClusterWmiMethods", &Other},
        {u"HviNotifyProcessClose", &Other}, {u"HviSearchRequestResult", &Other},
        {u"HviImpersonate", &Other},
    };
    const struct {
        const char* what;
        std::vector<wmiproxy::SProcedureBinding> extra;
        bool withoutNotify;
        const char* message;
    } cases[] = {
        {"a name the table does not register",
         {{u"HviCluGetClusterResourceGroupNames", &Other}},
         false,
         "Fatal logic error: Failed to bind method 'HviCluGetClusterResourceGroupNames': Not a procedure of the WMI "
         "proxy"},
        {"a name spelled otherwise",
         {{u"hvicreatevm", &Other}},
         false,
         "Fatal logic error: Failed to bind method 'hvicreatevm': Not a procedure of the WMI proxy"},
        {"a name bound twice",
         {{u"HviImpersonate", &Other}},
         false,
         "Fatal logic error: Failed to bind method 'HviImpersonate': Method already bound"},
        {"no handler",
         {{u"HviCreateVm", nullptr}},
         false,
         "Fatal logic error: Failed to bind method 'HviCreateVm': No handler"},
        {"a procedure the service answers left unbound",
         {},
         true,
         "Fatal logic error: Failed to bind method 'HviNotifyProcessClose': No handler"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<wmiproxy::SProcedureBinding> bindings;
        for (const auto& b : serviceSide)
            if (!c.withoutNotify || std::u16string(b.name) != u"HviNotifyProcessClose") bindings.push_back(b);
        bindings.insert(bindings.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(ErrorOf([&] { wmiproxy::BindProxyProcedures(bindings); }), c.message);
    }
    // Bound in full, a forwarded procedure takes the handler given for it.
    std::vector<wmiproxy::SProcedureBinding> bindings = serviceSide;
    bindings.push_back({u"HviCreateVm", &Other});
    std::map<std::u16string, wrap::InvokeHandler> bound;
    for (const SLocalProcedure& p : wmiproxy::BindProxyProcedures(bindings)) bound[p.name] = p.handler;
    EXPECT_EQ(bound[u"HviCreateVm"], &Other);
    EXPECT_NE(bound[u"HviDestroyVm"], &Other);
}

TEST(ProxyProcedures, ANameEnteredTwiceFailsTheDispatcherWithItsName) {
    EXPECT_NO_THROW(CHvInvokeDispatcher()) << "the program's own families";
    std::vector<SLocalProcedure> clash(LocalProcedures().begin(), LocalProcedures().end());
    clash.push_back({u"hvicreatevm", EProcedureGroup::Common, &Other});
    EXPECT_EQ(ErrorOf([&] { CHvInvokeDispatcher(clash, SServiceRoleFlags(), nullptr); }),
              "Fatal logic error: Failed to add method 'HviCreateVm': Method already exists");
    // Without the WMI proxy role the forwarded names are not entered, so they meet nothing.
    SServiceRoleFlags noProxy;
    noProxy.wmiProxy = false;
    EXPECT_EQ(ErrorOf([&] { CHvInvokeDispatcher(clash, noProxy, nullptr); }), "");
    const SLocalProcedure twice[] = {{u"EnumLocks", EProcedureGroup::Common, &Other},
                                     {u"ENUMLOCKS", EProcedureGroup::RestoreSession, &Other}};
    EXPECT_EQ(ErrorOf([&] { CHvInvokeDispatcher(twice, SServiceRoleFlags(), nullptr); }),
              "Fatal logic error: Failed to add method 'ENUMLOCKS': Method already exists");
    const SLocalProcedure none[] = {{u"EnumLocks", EProcedureGroup::Common, nullptr}};
    EXPECT_EQ(ErrorOf([&] { CHvInvokeDispatcher(none, SServiceRoleFlags(), nullptr); }),
              "Fatal logic error: Method 'EnumLocks' has no handler");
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
