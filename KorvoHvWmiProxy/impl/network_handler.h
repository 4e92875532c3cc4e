#pragma once
// Inside the network commands: the check of a class name that a caller
// gives, and the adapter commands that machines and planned machines share.
#include <string>

#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods::handler {

// A class name from a caller goes into a query only when it is letters,
// digits and underscores; anything else fails before a query runs.
inline void RequirePlainClassName(const std::u16string& name) {
    bool plain = !name.empty();
    for (char16_t c : name)
        plain = plain &&
                ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_');
    if (!plain) TARN_THROW("Invalid WMI class name '" + U8(name) + "'.");
}

// Whose adapters a command changes and how its texts name it: a machine
// ("VM", "synthetic adapter", the adapter's name in quotes when connecting)
// or a planned machine ("planned VM", "synthetic network adapter", the name
// bare). find gives the machine object of the id or fails.
struct SAdapterOwner {
    const char* kind;
    const char* addedAdapter;
    const char* connectedNameQuote;
    managment_object_ptr (*find)(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
};

// "Hvi<Add...>NetworkAdapterTo<owner>": a new synthetic or emulated adapter.
void AddNetworkAdapter(const input_t& in, const context_ptr& context, const SAdapterOwner& owner, bool synthetic);
// "Hvi<Connect...>": a new adapter connected to the named switch or to none
// (switched off); "Name" is the connection's InstanceID.
void ConnectNetworkAdapter(const input_t& in, output_t& out, const context_ptr& context, const SAdapterOwner& owner,
                           bool synthetic, bool toSwitch);
// "HviDeleteAllEmulatedEthernetPortsFor<owner>".
void DeleteAllEmulatedAdapters(const input_t& in, const context_ptr& context, const SAdapterOwner& owner);

}  // namespace wmiproxy::methods::handler
