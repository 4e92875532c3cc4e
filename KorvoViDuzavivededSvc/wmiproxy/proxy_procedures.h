#pragma once
// The procedures that the service hands to a WMI proxy process: one row of
// the WMI proxy group for every procedure of the forwarded-command table
// (Basekit/proxycontract/forwarded_commands.h). A procedure that has a command
// forwards the call under the command's name; the six below have handlers of
// their own, bound to their rows by name:
//
//   "HviDebugProduceException"    fails at debug point 2, else forwards
//   "HviCanUseWmiMethods",
//   "HviCanUseClusterWmiMethods"  answer "Hvi_State" "Succeeded" at once
//   "HviNotifyProcessClose"       drops the caller's instance
//   "HviSearchRequestResult"      waits again for an earlier request
//   "HviImpersonate"              refused: no proxy applies credentials
#include <span>
#include <vector>

#include "Basekit/invoke/invoke_dispatcher.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

namespace hvprocs {

void HviDebugProduceException(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HviCanUseWmiMethods(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HviNotifyProcessClose(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HviSearchRequestResult(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HviImpersonate(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

}  // namespace hvprocs

namespace wmiproxy {

// A handler of the service's own for a procedure of the table.
struct SProcedureBinding {
    const char16_t* name;
    wrap::InvokeHandler handler;
};

// The family's rows: the table's procedures in its order, each with its
// forwarder or the handler bound to it. Built once, when first asked.
std::span<const SLocalProcedure> ProxyProcedures();

// The rows with the given handlers bound. A name that is no procedure of the
// table, a name bound twice, and a procedure the service answers itself left
// without a handler fail with exc::runtime_exc_t "Fatal logic error: ..."
// that names it.
std::vector<SLocalProcedure> BindProxyProcedures(std::span<const SProcedureBinding> handlers);

}  // namespace wmiproxy
