#pragma once
// The procedures that the service hands to a WMI proxy process: 255 names on
// 254 handlers. 249 forward the call under a fixed command name, among them
// "HviCluGetClusterResourceGrouNames", which the proxy knows as
// "HviCluGetClusterResourceGroupNames"; "HviDebugProduceException" forwards
// unless its "Point" is 2; five are answered here.
//
//   wmiproxy::RegisterProxyProcedures([&](const std::u16string& name) -> wrap::InvokeHandler& {
//       return table[name];
//   });
#include <functional>
#include <span>
#include <string>

#include "Basekit/invoke/invoke_dispatcher.h"

namespace wmiproxy {

// The command families that the forwarded names reach in the proxy.
enum class EProxyFamily {
    ServiceSide,      // answered by the service, never sent
    None,             // forwarded, but the proxy has no command of the name
    Vm,               // virtual machine commands
    Disk,             // virtual disk commands
    Network,          // virtual network commands
    PlannedSnapshot,  // planned virtual machine and snapshot commands
    HostGuest,        // host, guest, key-value item, reference point and collection commands
    Cluster,          // cluster commands
    Legacy,           // legacy-namespace commands
};

struct SProxyProcedure {
    const char16_t* name;       // as the backup server calls it
    const char16_t* forwarded;  // the command sent to the proxy; null when none is
    EProxyFamily family;
    wrap::InvokeHandler handler;
};

// The 255 entries in registration order.
std::span<const SProxyProcedure> ProxyProcedures();

// The slot of a name in a dispatcher's table (found without regard to case,
// created when missing).
using method_slot_fn = std::function<wrap::InvokeHandler&(const std::u16string& name)>;

// Enters the 255 entries, in order, each assigned to its slot.
void RegisterProxyProcedures(const method_slot_fn& slot);

}  // namespace wmiproxy
