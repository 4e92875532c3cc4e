// The network of a planned machine as a restore rebuilds it: adapters added,
// connected to a switch or switched off, removed; a connection switched off;
// the adapters' MAC addresses set back; fibre channel adapters removed; and
// the adapters and switch ports listed. The adapter helpers of the network
// commands do the work on the planned machine and its current settings.
#include <string>
#include <vector>

#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/impl/network_handler.h"
#include "KorvoHvWmiProxy/impl/network_methods.h"
#include "KorvoHvWmiProxy/impl/planned_vm_methods.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

using P = CHvWmiPlannedVmMethods;
using N = CHvWmiNetworkMethods;

// Rebuilds and lists the network of a planned machine. Adding and connecting adapters is left to
// helpers shared with other machines, which get kPlanned to find the owner. The remaining commands
// read their arguments, then do their work through OnPlanned, mostly by walking WMI associations
// from the current settings to the adapters and from an adapter to its switch connection. Changes
// are made on local objects and take effect only when ModifyVirtualSystemResources sends them
// back.
constexpr char16_t kSynthetic[] = u"Msvm_SyntheticEthernetPortSettingData";
constexpr char16_t kEmulated[] = u"Msvm_EmulatedEthernetPortSettingData";
constexpr char16_t kConnection[] = u"Msvm_EthernetPortAllocationSettingData";
constexpr char16_t kFibreChannel[] = u"Msvm_SyntheticFcPortSettingData";
// Written to a connection's enabledState; the connection object itself stays in the settings.
constexpr std::uint64_t kDisabledState = 3;

// Gives the shared adapter helpers the wording and the lookup for a planned machine. The lookup is
// the Get form, so an unknown id throws instead of handing them null.
constexpr SAdapterOwner kPlanned{"planned VM", "network adapter", "", &P::GetPlannedVmObject};

std::string Id(const std::u16string& vmId) { return "(ID: " + U8(vmId) + ")"; }

// Goes from id to machine to current settings, since the adapters are associated with the
// settings. An unknown id throws in the first step.
managment_object_ptr SettingsOf(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    return CHvWmiUtilMethods::GetActualVmSettings(wmi, P::GetPlannedVmObject(wmi, vmId));
}

// Ids may come back in another letter case than the caller sent, so both sides are upper-cased:
// "Microsoft:5a7e" equals "Microsoft:5A7E".
bool SameText(const std::u16string& a, const std::u16string& b) { return util::ToUpperW(a) == util::ToUpperW(b); }

// Takes the connection and runs the work under "Failed to <failing>", its
// log line "<doing>" first.
template <class Work>
void OnPlanned(const char* file, int line, const char* function, const context_ptr& context, const std::string& doing,
               const std::string& failing, Work&& work) {
    // Taken outside Guarded, so a failed connection carries no "Failed to" text. The same holds
    // for missing arguments, which the handlers read before they call this.
    auto wmi = context->GetWmiVirtualizationV2();
    // Callers pass the same ending to both texts, full stop included: "Removing " + what is logged
    // and "remove " + what becomes "Failed to remove ...".
    Guarded(file, line, function, "Failed to " + failing, [&] {
        Log(doing);
        work(wmi);
    });
}

}  // namespace

// The last flag of AddNetworkAdapter picks the adapter kind: true for synthetic, false for
// emulated as in the next command.
void CHvWmiPlannedVmMethods::HviAddSyntNetworkAdapterToPlannedVm(const input_t& in, output_t&, context_ptr context) {
    AddNetworkAdapter(in, context, kPlanned, true);
}

void CHvWmiPlannedVmMethods::HviAddEmulatedNetworkAdapterToPlannedVm(const input_t& in, output_t&,
                                                                     context_ptr context) {
    AddNetworkAdapter(in, context, kPlanned, false);
}

// The two flags span this command and the next three. The first is the adapter kind, true for
// synthetic; the second tells whether the connection is left on. So (true, true) is a live
// synthetic adapter and (false, false) an emulated one with its connection switched off.
void CHvWmiPlannedVmMethods::HviConnectPlannedVmToVirtualSwitch(const input_t& in, output_t& out, context_ptr context) {
    ConnectNetworkAdapter(in, out, context, kPlanned, true, true);
}

void CHvWmiPlannedVmMethods::HviConnectPlannedVmToVirtualSwitchByEmulatedAdapter(const input_t& in, output_t& out,
                                                                                 context_ptr context) {
    ConnectNetworkAdapter(in, out, context, kPlanned, false, true);
}

void CHvWmiPlannedVmMethods::HviConnectPlannedVmToDisabledVirtualSwitch(const input_t& in, output_t& out,
                                                                        context_ptr context) {
    ConnectNetworkAdapter(in, out, context, kPlanned, true, false);
}

void CHvWmiPlannedVmMethods::HviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter(const input_t& in,
                                                                                         output_t& out,
                                                                                         context_ptr context) {
    ConnectNetworkAdapter(in, out, context, kPlanned, false, false);
}

void CHvWmiPlannedVmMethods::HviDeleteAllEmulatedEthernetPortsForPlannedVm(const input_t& in, output_t&,
                                                                           context_ptr context) {
    DeleteAllEmulatedAdapters(in, context, kPlanned);
}

void CHvWmiPlannedVmMethods::HviDeleteSyntNetworkAdapterFromPlannedVm(const input_t& in, output_t&,
                                                                      context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string deviceId = in.GetWString("DeviceId");
    const std::string what = "planned VM " + Id(vmId) + " synthetic network adapter (ID: " + U8(deviceId) + ").";
    OnPlanned(HVI_HERE, context, "Removing " + what, "remove " + what, [&](const wmi_invoker_ptr& wmi) {
        // SettingsOf runs before the removal, so an unknown machine fails the command before any
        // adapter is touched.
        N::DeleteNetworkAdapterFromVm(wmi, SettingsOf(wmi, vmId), deviceId, kSynthetic);
    });
}

void CHvWmiPlannedVmMethods::HviEnumPlannedVmSyntEthernetPorts(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::string what = "planned VM " + Id(vmId) + " synthetic ethernet ports.";
    OnPlanned(HVI_HERE, context, "Collecting " + what, "collect " + what, [&](const wmi_invoker_ptr& wmi) {
        // This helper takes the planned machine object itself, unlike the commands around it,
        // which start from the settings.
        out.AddWStringList("PortsName", N::EnumVmEthernetPorts(wmi, GetPlannedVmObject(wmi, vmId), kSynthetic));
    });
}

void CHvWmiPlannedVmMethods::HviCollectPlannedVmSwitchPorts(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::string what = "planned VM " + Id(vmId) + " switch ports.";
    // The helper writes its results straight into out, so nothing is added here.
    OnPlanned(HVI_HERE, context, "Collecting " + what, "collect " + what,
              [&](const wmi_invoker_ptr& wmi) { N::CollectVmSwitchPorts(wmi, SettingsOf(wmi, vmId), out, false); });
}

void CHvWmiPlannedVmMethods::HviCollectPlannedVmSwitchPortsNames(const input_t& in, output_t& out,
                                                                 context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::string what = "planned VM " + Id(vmId) + " switch ports names.";
    OnPlanned(HVI_HERE, context, "Collecting " + what, "collect " + what, [&](const wmi_invoker_ptr& wmi) {
        // The adapters are resources of the current settings, not of the planned machine object.
        managment_object_ptr settings = SettingsOf(wmi, vmId);
        std::vector<std::u16string> names;
        // Synthetic adapters come first and emulated ones after them, which fixes the order of
        // PortNames.
        for (const char16_t* cls : {kSynthetic, kEmulated}) {
            auto adapters = wmi->GetAssociatorsByClass(settings, cls);
            while (managment_object_ptr adapter = adapters->Next()) {
                // Declared inside the loop so that each adapter starts with empty strings and
                // cannot show the port of the one before it.
                std::u16string port, switchName;
                CHvWmiUtilMethods::GetSwitchPortInfo4EthernetPort(wmi, adapter, &port, &switchName);
                // An adapter without a port is left out, so the list can be shorter than the
                // number of adapters and its positions do not match theirs. With three adapters of
                // which the second has no port, two names are returned.
                if (!port.empty()) names.push_back(port);
            }
        }
        out.AddWStringList("PortNames", names);
    });
}

void CHvWmiPlannedVmMethods::HviDisableNetworkForPlannedVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string portName = in.GetWString("SwitchPortName");
    const std::string what = "planned VM " + Id(vmId) + " network adapter (name: '" + U8(portName) + "').";
    OnPlanned(HVI_HERE, context, "Disabling " + what, "disable " + what, [&](const wmi_invoker_ptr& wmi) {
        auto connections = wmi->GetAssociatorsByClass(SettingsOf(wmi, vmId), kConnection);
        while (managment_object_ptr connection = connections->Next()) {
            // SwitchPortName is matched against the connection's InstanceId, without regard to
            // case, and not against a display name.
            if (!SameText(connection->GetString(u"InstanceId"), portName)) continue;
            connection->SetUInt64(u"enabledState", kDisabledState);
            CHvWmiUtilMethods::ModifyVirtualSystemResources(wmi, connection);
            // Ends the work at the first match. If no connection matches, the loop runs out and
            // the command succeeds without a change.
            return;
        }
    });
}

void CHvWmiPlannedVmMethods::HviPreserveMacAddressForPlannedVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string deviceId = in.GetWString("DeviceId");
    const std::int32_t portType = in.GetInt("PortType");
    const std::u16string mac = in.GetWString("MacAddress");
    // Mode is optional: without it the value is 0, which takes the "AsIs" branch below, as does
    // any number other than 1 and 2.
    const std::int32_t mode = in.FindArgument("Mode").node ? in.GetInt("Mode") : 0;
    const std::string what = "planned VM " + Id(vmId) + " network adapter (ID: " + U8(deviceId) + ") MAC address.";
    OnPlanned(HVI_HERE, context, "Preserving " + what, "preserve " + what, [&](const wmi_invoker_ptr& wmi) {
        // Port type 3 selects synthetic adapters and 2 emulated ones. Any other value throws
        // before the machine is looked up.
        const char16_t* cls = portType == 3 ? kSynthetic : portType == 2 ? kEmulated : nullptr;
        if (!cls) TARN_THROW("Unknown ethernet port type.");
        auto adapters = wmi->GetAssociatorsByClass(SettingsOf(wmi, vmId), cls);
        managment_object_ptr adapter;
        // DeviceId names a connection, not an adapter, so the search goes through each adapter's
        // connections and keeps the adapter that owns the matching one. The inner loop reads on to
        // its end after a match; the outer one then stops because adapter is set.
        while (!adapter) {
            managment_object_ptr candidate = adapters->Next();
            if (!candidate) return;  // no adapter has that connection: nothing changes
            auto connections = wmi->GetAssociatorsByClass(candidate, kConnection);
            while (managment_object_ptr connection = connections->Next())
                if (SameText(connection->GetString(u"InstanceId"), deviceId)) adapter = candidate;
        }
        const std::string restoring = "Restoring MAC address: Mode = ";
        // Forces a static address. With a MacAddress argument that address is written; with an
        // empty one the adapter becomes static and keeps the address it already has.
        if (mode == 1) {
            adapter->SetBool(u"StaticMacAddress", true);
            if (!mac.empty()) adapter->SetString(u"Address", mac);
            Log(restoring + "'ForceStatic', Address = " + (mac.empty() ? std::string("Not changed") : U8(mac)));
        } else if (mode == 2) {
            // Forces a dynamic address: the stored one is cleared along with the flag, and the
            // MacAddress argument is not used.
            adapter->SetBool(u"StaticMacAddress", false);
            adapter->SetString(u"Address", u"");
            Log(restoring + "'ForceDynamic', Address = Reset");
        } else if (adapter->GetBool(u"StaticMacAddress")) {
            // Without a forced mode the adapter's own flag decides, and MacAddress is ignored: a
            // static adapter keeps its address.
            Log(restoring + "'AsIs', Address = Not changed");
        } else {
            // A dynamic adapter loses the address that came with the imported configuration; the
            // flag stays as it was.
            adapter->SetString(u"Address", u"");
            Log(restoring + "'AsIs', Address = Reset (current adapter mode is dynamic)");
        }
        // Written back in every mode, also when nothing changed.
        CHvWmiUtilMethods::ModifyVirtualSystemResources(wmi, adapter);
    });
}

void CHvWmiPlannedVmMethods::HviRemoveFibreChannelFromPlannedVm(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::string what = "planned VM " + Id(vmId) + " fiber channel adapters.";
    OnPlanned(HVI_HERE, context, "Removing " + what, "remove " + what, [&](const wmi_invoker_ptr& wmi) {
        auto adapters = wmi->GetAssociatorsByClass(SettingsOf(wmi, vmId), kFibreChannel);
        // Stays false when the machine has no fibre channel adapter, which is a success and not a
        // failure.
        bool removed = false;
        while (managment_object_ptr adapter = adapters->Next()) {
            // Adapters are removed one by one. If one removal throws, those before it stay removed
            // and IsRemoved is not written, so the caller sees only the error.
            CHvWmiUtilMethods::RemoveVirtualSystemResources(wmi, adapter);
            removed = true;
        }
        out.AddBool("IsRemoved", removed);
    });
}

}  // namespace wmiproxy::methods
