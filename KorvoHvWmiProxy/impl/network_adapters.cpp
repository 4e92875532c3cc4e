// Network adapters of a machine and their connections to virtual switches.
#include <windows.h>

#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/common/resource_subtypes.h"
#include "KorvoHvWmiProxy/impl/network_handler.h"
#include "KorvoHvWmiProxy/impl/network_methods.h"

namespace wmiproxy::methods {

using namespace handler;
namespace subtypes = ResourceSubTypeNames;

namespace {

// These name the setting classes used to search a machine's adapters. Creating an adapter goes by
// the resource subtypes from ResourceSubTypeNames instead.
constexpr char16_t kSynthetic[] = u"Msvm_SyntheticEthernetPortSettingData";
constexpr char16_t kEmulated[] = u"Msvm_EmulatedEthernetPortSettingData";
// Written to EnabledState when no switch is named; otherwise Connect leaves that property as the
// default device has it.
constexpr std::uint64_t kDisabledState = 3;

// The resource added to the machine's current settings, fetched back.
managment_object_ptr AddToVm(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                             const managment_object_ptr& resource) {
    // Looked up on every call rather than handed in, so an adapter and the connection added after
    // it each go to the settings that are current at that moment.
    managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
    // The caller needs the stored object, not the template it filled in: Connect takes the
    // adapter's path and the connection's InstanceID from it.
    return wmi->GetObject(CHvWmiUtilMethods::AddVirtualSystemResources(wmi, resource, settings));
}

// Starts from the default device of the subtype and overrides just what the caller supplies. A
// null instanceId means that no identifier is set, as for emulated adapters; synthetic ones pass a
// pointer to their string, so an identifier is written even if that string is empty.
managment_object_ptr NewAdapter(const managment_object_ptr& vm, std::u16string_view subType,
                                const std::u16string& elementName, const std::u16string* instanceId,
                                const std::u16string& macAddress, bool staticMac, const wmi_invoker_ptr& wmi) {
    managment_object_ptr adapter = CHvWmiUtilMethods::GetDefaultDevice(wmi, std::u16string(subType));
    if (instanceId) {
        // The braces are added here, so callers pass the bare id: 1234 is stored as {1234}, and an
        // id that already had braces would get a second pair.
        const std::u16string identifiers[] = {u"{" + *instanceId + u"}"};
        adapter->SetStringArray(u"VirtualSystemIdentifiers", identifiers, 1);
    }
    adapter->SetString(u"ElementName", elementName);
    // Without an address staticMac has no effect either: both properties keep the values of the
    // default device.
    if (!macAddress.empty()) {
        adapter->SetString(u"Address", macAddress);
        adapter->SetBool(u"StaticMacAddress", staticMac);
    }
    return AddToVm(wmi, vm, adapter);
}

// The connection of an adapter: to the switch's path, or switched off with
// an empty host resource.
std::u16string Connect(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm, const managment_object_ptr& adapter,
                       const std::u16string* switchName) {
    std::u16string switchPath;
    if (switchName) {
        // The switch is matched by its Name property, and NextOrThrow ends the connect if there is
        // none. The adapter has been added by then, and this code doesn't take it out again.
        switchPath = wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualEthernetSwitch WHERE Name = " + Quoted(*switchName))
                         ->NextOrThrow()
                         ->GetPath();
    }
    managment_object_ptr connection = CHvWmiUtilMethods::GetDefaultDevice(
        wmi, std::u16string(subtypes::kEthernetConnection));
    // Parent ties the connection to its adapter by path, so the adapter must be added and fetched
    // back before this point.
    connection->SetString(u"Parent", adapter->GetPath());
    // The property is an array, so the path goes in as its single entry; with no switch named that
    // entry is still written, as an empty string.
    const std::u16string hosts[] = {switchPath};
    connection->SetStringArray(u"HostResource", hosts, 1);
    // The connection gets a random name, so it can't be found again by a name known beforehand;
    // that is why its InstanceID is handed back.
    GUID guid{};
    if (HRESULT hr = CoCreateGuid(&guid); FAILED(hr))
        TARN_THROW("Failed to create GUID: " + tarn::exception::win_error(static_cast<long>(hr)));
    connection->SetString(u"ElementName", util::GuidToWideString(guid));
    // The null pointer decides this, not an empty name: an empty name that is passed in goes to
    // the switch query above and has to match a switch.
    if (!switchName) connection->SetUInt64(u"EnabledState", kDisabledState);
    // This is the id of the connection, not of the adapter. The connect commands report it under
    // "Name".
    return AddToVm(wmi, vm, connection)->GetString(u"InstanceID");
}

}  // namespace

// Passes the address of instanceId, so NewAdapter always writes VirtualSystemIdentifiers for this
// kind.
managment_object_ptr CHvWmiNetworkMethods::CreateSyntheticNetworkAdapter(const managment_object_ptr& vm,
                                                                         const std::u16string& elementName,
                                                                         const std::u16string& instanceId,
                                                                         const std::u16string& macAddress,
                                                                         bool staticMac, const wmi_invoker_ptr& wmi) {
    try {
        return NewAdapter(vm, subtypes::kSyntheticEthernetPort, elementName, &instanceId, macAddress, staticMac, wmi);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Has no instance id to take: the null pointer leaves VirtualSystemIdentifiers as the default
// device has it.
managment_object_ptr CHvWmiNetworkMethods::CreateEmulatedNetworkAdapter(const managment_object_ptr& vm,
                                                                        const std::u16string& elementName,
                                                                        const std::u16string& macAddress,
                                                                        bool staticMac, const wmi_invoker_ptr& wmi) {
    try {
        return NewAdapter(vm, subtypes::kEmulatedEthernetPort, elementName, nullptr, macAddress, staticMac, wmi);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Adds the adapter first and then a connection that points at it. The flag comes before the
// address in this signature, while the create call below takes the address first, so the two swap
// places on the way.
std::u16string CHvWmiNetworkMethods::ConnectVmToVirtualSwitch(const wmi_invoker_ptr& wmi,
                                                              const managment_object_ptr& vm,
                                                              const std::u16string& adapterName,
                                                              const std::u16string& instanceId, bool staticMac,
                                                              const std::u16string& macAddress,
                                                              const std::u16string& switchName) {
    try {
        auto adapter = CreateSyntheticNetworkAdapter(vm, adapterName, instanceId, macAddress, staticMac, wmi);
        return Connect(wmi, vm, adapter, &switchName);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Differs from ConnectVmToVirtualSwitch by the null switch name alone: no switch is queried, and
// the connection is added with the disabled state, so the adapter is there but linked to nothing.
std::u16string CHvWmiNetworkMethods::ConnectVmToDisabledVirtualSwitch(const wmi_invoker_ptr& wmi,
                                                                      const managment_object_ptr& vm,
                                                                      const std::u16string& adapterName,
                                                                      const std::u16string& instanceId, bool staticMac,
                                                                      const std::u16string& macAddress) {
    try {
        auto adapter = CreateSyntheticNetworkAdapter(vm, adapterName, instanceId, macAddress, staticMac, wmi);
        return Connect(wmi, vm, adapter, nullptr);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Here the address comes before the flag, unlike in the synthetic variants and in the disabled
// emulated one below.
std::u16string CHvWmiNetworkMethods::ConnectVmToVirtualSwitchByEmulatedAdapter(
    const wmi_invoker_ptr& wmi, const managment_object_ptr& vm, const std::u16string& adapterName,
    const std::u16string& macAddress, bool staticMac, const std::u16string& switchName) {
    try {
        auto adapter = CreateEmulatedNetworkAdapter(vm, adapterName, macAddress, staticMac, wmi);
        return Connect(wmi, vm, adapter, &switchName);
    } catch (...) {
        TARN_RETHROW();
    }
}

std::u16string CHvWmiNetworkMethods::ConnectVmToDisabledVirtualSwitchByEmulatedAdapter(
    const wmi_invoker_ptr& wmi, const managment_object_ptr& vm, const std::u16string& adapterName, bool staticMac,
    const std::u16string& macAddress) {
    try {
        auto adapter = CreateEmulatedNetworkAdapter(vm, adapterName, macAddress, staticMac, wmi);
        return Connect(wmi, vm, adapter, nullptr);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Gathers the ids of the machine's adapters of one setting class. The list is complete before it
// is returned, so a caller may remove adapters while walking it; a machine without such adapters
// gives an empty list.
std::vector<std::u16string> CHvWmiNetworkMethods::EnumVmEthernetPorts(const wmi_invoker_ptr& wmi,
                                                                      const managment_object_ptr& vm,
                                                                      const std::u16string& className) {
    try {
        // The class name can come straight from a command's argument, so it is checked before it
        // takes part in the association lookup.
        RequirePlainClassName(className);
        auto adapters = wmi->GetAssociatorsByClass(CHvWmiUtilMethods::GetActualVmSettings(wmi, vm), className);
        std::vector<std::u16string> ids;
        while (managment_object_ptr adapter = adapters->Next()) ids.push_back(adapter->GetString(u"InstanceID"));
        return ids;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Removes the first adapter of the class whose InstanceID matches. If none does, the loop runs out
// and the call ends without an error, so an adapter that is already gone counts as deleted.
void CHvWmiNetworkMethods::DeleteNetworkAdapterFromVm(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings,
                                                      const std::u16string& instanceId,
                                                      const std::u16string& className) {
    try {
        RequirePlainClassName(className);
        auto adapters = wmi->GetAssociatorsByClass(settings, className);
        // Both sides are converted to upper case, so ids that differ in case alone are equal:
        // "Microsoft:ab" matches "MICROSOFT:AB". The wanted id is converted once, ahead of the
        // loop.
        const std::u16string wanted = util::ToUpperW(instanceId);
        while (managment_object_ptr adapter = adapters->Next()) {
            if (util::ToUpperW(adapter->GetString(u"InstanceID")) != wanted) continue;
            CHvWmiUtilMethods::RemoveVirtualSystemResources(wmi, adapter);
            // Leaving at once means the enumerator isn't advanced after the set it walks has
            // changed.
            return;
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

namespace handler {

// Serves both add commands. The owner brings the lookup and the words for the texts, so the same
// body works for any kind of owner that fills in SAdapterOwner.
void AddNetworkAdapter(const input_t& in, const context_ptr& context, const SAdapterOwner& owner, bool synthetic) {
    using M = CHvWmiNetworkMethods;
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string name = in.GetWString("AdapterName");
    // The emulated form reads all its arguments before the connection; the
    // synthetic one reads its last three inside the failure text.
    std::u16string mac;
    bool staticMac = false;
    if (!synthetic) {
        mac = in.GetWString("MacAddress");
        staticMac = in.GetBool("StaticMacAddress");
    }
    auto wmi = context->GetWmiVirtualizationV2();
    // With kMachine, a synthetic adapter LAN and the id 42 this reads "synthetic adapter (name:
    // 'LAN') to VM (ID: 42).", which follows "Adding " in the log and "Failed to add " in the
    // failure text.
    const std::string text = std::string(synthetic ? "synthetic " : "emulated ") + owner.addedAdapter + " (name: '" +
                             U8(name) + "') to " + owner.kind + " (ID: " + U8(vmId) + ").";
    Guarded(HVI_HERE, "Failed to add " + text, [&] {
        Log("Adding " + text);
        if (synthetic) {
            const std::u16string instanceId = in.GetWString("InstanceId");
            mac = in.GetWString("MacAddress");
            staticMac = in.GetBool("StaticMacAddress");
            // The owner is looked up only now, after the arguments are read. The returned adapter
            // is dropped, as the add commands have no output.
            M::CreateSyntheticNetworkAdapter(owner.find(wmi, vmId), name, instanceId, mac, staticMac, wmi);
        } else {
            M::CreateEmulatedNetworkAdapter(owner.find(wmi, vmId), name, mac, staticMac, wmi);
        }
    });
}

// The four connect commands: their arguments, log line and failure text
// differ only by the adapter kind and whether a switch is named.
void ConnectNetworkAdapter(const input_t& in, output_t& out, const context_ptr& context, const SAdapterOwner& owner,
                           bool synthetic, bool toSwitch) {
    using M = CHvWmiNetworkMethods;
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string name = in.GetWString("AdapterName");
    // InstanceId and VirtualSwitchName are read just in the forms that use them, so the other
    // forms needn't carry them; the empty strings set in their place aren't passed on.
    const std::u16string instanceId = synthetic ? in.GetWString("InstanceId") : std::u16string();
    const std::u16string mac = in.GetWString("MacAddress");
    const bool staticMac = in.GetBool("StaticMacAddress");
    const std::u16string switchName = toSwitch ? in.GetWString("VirtualSwitchName") : std::u16string();
    const std::string quote = owner.connectedNameQuote;
    // With kMachine, id 42, a synthetic adapter LAN and switch Ext this gives "VM (ID: 42)
    // synthetic network adapter (name: 'LAN') to virtual switch (name: 'Ext')."
    const std::string text =
        std::string(owner.kind) + " (ID: " + U8(vmId) + ") " + (synthetic ? "synthetic" : "emulated") +
        " network adapter (name: " + quote + U8(name) + quote + ") to " +
        (toSwitch ? "virtual switch (name: '" + U8(switchName) + "')." : "disabled virtual switch.");
    // Logged before the connection is asked for, so the attempt is on record even if that fails.
    // The add and delete commands log inside Guarded, after they have the connection.
    Log("Connecting " + text);
    auto wmi = context->GetWmiVirtualizationV2();
    Guarded(HVI_HERE, "Failed to connect " + text, [&] {
        // One lookup serves both steps, the adapter and its connection, so both go to the same
        // machine object.
        managment_object_ptr vm = owner.find(wmi, vmId);
        std::u16string connection;
        if (synthetic && toSwitch)
            connection = M::ConnectVmToVirtualSwitch(wmi, vm, name, instanceId, staticMac, mac, switchName);
        else if (synthetic)
            connection = M::ConnectVmToDisabledVirtualSwitch(wmi, vm, name, instanceId, staticMac, mac);
        else if (toSwitch)
            connection = M::ConnectVmToVirtualSwitchByEmulatedAdapter(wmi, vm, name, mac, staticMac, switchName);
        else
            connection = M::ConnectVmToDisabledVirtualSwitchByEmulatedAdapter(wmi, vm, name, staticMac, mac);
        // Reached only when the adapter and its connection were both added; a failure before this
        // leaves "Name" out of the output.
        out.AddWString("Name", connection);
    });
}

// Deletes in two passes: first the ids of all emulated adapters are collected, then each is
// removed by its id.
void DeleteAllEmulatedAdapters(const input_t& in, const context_ptr& context, const SAdapterOwner& owner) {
    using M = CHvWmiNetworkMethods;
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = std::string("all ") + owner.kind + " (ID: " + U8(vmId) + ") emulated network adapters.";
    Guarded(HVI_HERE, "Failed to delete " + text, [&] {
        Log("Deleting " + text);
        managment_object_ptr vm = owner.find(wmi, vmId);
        // Read once and used for every deletion, while EnumVmEthernetPorts looks the settings up
        // for itself from the machine object.
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        // The list is built once, before the first removal. Each removal then enumerates the
        // adapters again to find its id, so three adapters take one listing and three searches.
        for (const auto& id : M::EnumVmEthernetPorts(wmi, vm, kEmulated))
            M::DeleteNetworkAdapterFromVm(wmi, settings, id, kEmulated);
    });
}

}  // namespace handler

namespace {

// The values are positional and must follow the order of the fields in SAdapterOwner: the kind,
// the noun for an added adapter, the quote around names in the connect texts, and the lookup by
// id.
constexpr SAdapterOwner kMachine{"VM", "adapter", "'", &CHvWmiUtilMethods::GetVmObject};

}  // namespace

// The last argument chooses the kind: true for synthetic, false for emulated.
void CHvWmiNetworkMethods::HviAddSyntNetworkAdapterToVm(const input_t& in, output_t&, context_ptr context) {
    AddNetworkAdapter(in, context, kMachine, true);
}

void CHvWmiNetworkMethods::HviAddEmulatedNetworkAdapterToVm(const input_t& in, output_t&, context_ptr context) {
    AddNetworkAdapter(in, context, kMachine, false);
}

// The two flags are synthetic and toSwitch, in this order. As both are bool, swapping them would
// compile and turn one connect command into another.
void CHvWmiNetworkMethods::HviConnectVmToVirtualSwitch(const input_t& in, output_t& out, context_ptr context) {
    ConnectNetworkAdapter(in, out, context, kMachine, true, true);
}

void CHvWmiNetworkMethods::HviConnectVmToVirtualSwitchByEmulatedAdapter(const input_t& in, output_t& out,
                                                                        context_ptr context) {
    ConnectNetworkAdapter(in, out, context, kMachine, false, true);
}

// With toSwitch false no VirtualSwitchName is read, so the command needs no switch argument.
void CHvWmiNetworkMethods::HviConnectVmToDisabledVirtualSwitch(const input_t& in, output_t& out, context_ptr context) {
    ConnectNetworkAdapter(in, out, context, kMachine, true, false);
}

void CHvWmiNetworkMethods::HviConnectVmToDisabledVirtualSwitchByEmulatedAdapter(const input_t& in, output_t& out,
                                                                                context_ptr context) {
    ConnectNetworkAdapter(in, out, context, kMachine, false, false);
}

void CHvWmiNetworkMethods::HviDeleteAllEmulatedEthernetPortsForVm(const input_t& in, output_t&, context_ptr context) {
    DeleteAllEmulatedAdapters(in, context, kMachine);
}

void CHvWmiNetworkMethods::HviDeleteSyntNetworkAdapterFromVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string deviceId = in.GetWString("DeviceId");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "all VM (ID: " + U8(vmId) + ") synthetic network adapters.";
    Guarded(HVI_HERE, "Failed to delete " + text, [&] {
        Log("Deleting " + text);
        // Uses the form of GetActualVmSettings that takes the id, so no machine object is fetched
        // first. DeviceId is compared with the adapter's InstanceID, regardless of case.
        DeleteNetworkAdapterFromVm(wmi, CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId), deviceId, kSynthetic);
    });
}

void CHvWmiNetworkMethods::HviEnumVmEthernetPorts(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string className = in.GetWString("ClassName");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "VM (ID: " + U8(vmId) + ") ethernet ports.";
    Guarded(HVI_HERE, "Failed to collect " + text, [&] {
        Log("Collecting " + text);
        // Checked ahead of the query, so an unfit class name fails before the machine is looked
        // up. EnumVmEthernetPorts checks again because it can be called without this command.
        RequirePlainClassName(className);
        // Just the relative path is selected, as the object serves here only to reach the
        // machine's settings; other properties can't be read from it. An unknown id throws instead
        // of giving an empty list.
        managment_object_ptr vm =
            wmi->ExecQuery(u"SELECT __RELPATH FROM Msvm_ComputerSystem WHERE Name = " + Quoted(vmId))->NextOrThrow();
        // The output holds the adapters' InstanceID values, the same ids that
        // DeleteNetworkAdapterFromVm compares with.
        out.AddWStringList("Ports", EnumVmEthernetPorts(wmi, vm, className));
    });
}

}  // namespace wmiproxy::methods
