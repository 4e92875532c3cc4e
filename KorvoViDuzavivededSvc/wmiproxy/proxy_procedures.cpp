#include "KorvoViDuzavivededSvc/wmiproxy/proxy_procedures.h"

#include <array>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "Basekit/proxycontract/forwarded_commands.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"

namespace hvprocs {

void HviDebugProduceException(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    if (input.GetInt("Point") == 2) throw exc::runtime_exc_t("Debug.Exception: Exception generated at <point: 2>");
    const wmiproxy::proxy_instance_ptr instance = wmiproxy::GetProxyInstanceForCall(input);
    instance->ForwardAndWait(wmiproxy::kHviDebugProduceException, input, output);
}

void HviCanUseWmiMethods(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    output.AddWString(wmiproxy::kHviState, wmiproxy::kStateSucceeded);
}

void HviNotifyProcessClose(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    wmiproxy::NotifyProcessClose(input);
    output.AddWString(wmiproxy::kHviState, wmiproxy::kStateSucceeded);
}

void HviSearchRequestResult(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const wmiproxy::proxy_instance_ptr instance = wmiproxy::GetProxyInstanceForCall(input);
    instance->SearchRequestResult(input, output);
}

// No proxy applies credentials to its commands: the call is refused rather
// than answered as if it had an effect, and the credentials go nowhere.
void HviImpersonate(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    (void)input.GetWString("Domain");
    (void)input.GetWString("User");
    (void)input.GetWString("Password");
    output.AddWString(wmiproxy::kHviState, wmiproxy::kStateFailed);
    output.AddWString(wmiproxy::kHviException, u"Impersonation is not supported by the WMI proxy.");
}

}  // namespace hvprocs

namespace wmiproxy {

namespace {

// Forwards the call under the command of row `Row`, holding the instance that
// serves it until the answer is there.
template <std::size_t Row>
void Forward(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const proxy_instance_ptr instance = GetProxyInstanceForCall(input);
    instance->ForwardAndWait(kForwardedCommands[Row].command, input, output);
}

// The forwarder of a row that has a command; null for the others.
template <std::size_t Row>
constexpr wrap::InvokeHandler ForwarderOf() {
    if constexpr (kForwardedCommands[Row].command != nullptr)
        return &Forward<Row>;
    else
        return nullptr;
}

template <std::size_t... Row>
constexpr std::array<wrap::InvokeHandler, sizeof...(Row)> Forwarders(std::index_sequence<Row...>) {
    return {ForwarderOf<Row>()...};
}

constexpr auto kForwarders = Forwarders(std::make_index_sequence<std::size(kForwardedCommands)>());

// The service's own handlers.
constexpr SProcedureBinding kServiceHandlers[] = {
    {kHviDebugProduceException, &hvprocs::HviDebugProduceException},
    {u"HviCanUseWmiMethods", &hvprocs::HviCanUseWmiMethods},
    {u"HviCanUseClusterWmiMethods", &hvprocs::HviCanUseWmiMethods},
    {u"HviNotifyProcessClose", &hvprocs::HviNotifyProcessClose},
    {kHviSearchRequestResult, &hvprocs::HviSearchRequestResult},
    {u"HviImpersonate", &hvprocs::HviImpersonate},
};

[[noreturn]] void FailToBind(const char16_t* name, const char* why) {
    throw exc::runtime_exc_t("Fatal logic error: Failed to bind method '%1': %2",
                             util::WideToUtf8NoThrow(std::u16string(name)), std::string(why));
}

}  // namespace

std::vector<SLocalProcedure> BindProxyProcedures(std::span<const SProcedureBinding> handlers) {
    std::vector<wrap::InvokeHandler> own(std::size(kForwardedCommands), nullptr);
    for (const SProcedureBinding& binding : handlers) {
        const SForwardedCommand* row = FindProcedure(binding.name);
        if (!row) FailToBind(binding.name, "Not a procedure of the WMI proxy");
        if (!binding.handler) FailToBind(binding.name, "No handler");
        wrap::InvokeHandler& slot = own[static_cast<std::size_t>(row - kForwardedCommands)];
        if (slot) FailToBind(binding.name, "Method already bound");
        slot = binding.handler;
    }
    std::vector<SLocalProcedure> rows;
    for (std::size_t i = 0; i < std::size(kForwardedCommands); ++i) {
        const SForwardedCommand& row = kForwardedCommands[i];
        if (!row.procedure) continue;
        const wrap::InvokeHandler handler = own[i] ? own[i] : kForwarders[i];
        if (!handler) FailToBind(row.procedure, "No handler");
        rows.push_back({row.procedure, EProcedureGroup::WmiProxy, handler});
    }
    return rows;
}

std::span<const SLocalProcedure> ProxyProcedures() {
    static const std::vector<SLocalProcedure> rows = BindProxyProcedures(kServiceHandlers);
    return rows;
}

}  // namespace wmiproxy
