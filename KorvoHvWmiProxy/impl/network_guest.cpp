// Synthetic adapters of every machine of the host: the protected-network and
// device-naming flags of one put back, found by its NIC name, and the IP
// settings the guests report on a switch.
#include <string>

#include "Basekit/runtime/wcase.h"
#include "Basekit/win/wmi/wmi_com.h"
#include "KorvoHvWmiProxy/impl/network_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

bool SameText(const std::u16string& a, const std::u16string& b) { return util::ToUpperW(a) == util::ToUpperW(b); }

// The switch port that a guest's adapter configuration reaches, from the
// guest's view of the adapter to the switch's port; null when a link of the
// chain is missing.
managment_object_ptr SwitchPortOf(const wmi_invoker_ptr& wmi, const managment_object_ptr& configuration) {
    managment_object_ptr object = configuration;
    for (const char16_t* cls : {u"Msvm_SyntheticEthernetPortSettingData", u"Msvm_SyntheticEthernetPort",
                                u"Msvm_LANEndpoint", u"Msvm_LANEndpoint", u"Msvm_EthernetSwitchPort"})
        if (!(object = wmi->GetAssociatorsByClass(object, cls)->Next())) return nullptr;
    return object;
}

}  // namespace

void CHvWmiNetworkMethods::HviRestoreProtectedNetworkSettings(const input_t& in, output_t&, context_ptr context) {
    const bool enabled = in.GetBool("Enabled");
    const bool deviceNaming = in.GetBool("EnabledDeviceNaming");
    const std::u16string nic = in.GetWString("NicName");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "synthetic adapter (name: '" + U8(nic) + "') protected settings.";
    Guarded(HVI_HERE, "Failed to restore " + text, [&] {
        Log("Restoring " + text);
        Log(std::string("  Enabled: ") + Flag(enabled));
        Log(std::string("  EnabledDeviceNaming: ") + Flag(deviceNaming));
        // The command names no machine: the first adapter of the host
        // with the NIC name is the one.
        const std::u16string wanted = util::ToUpperW(nic);
        auto adapters = wmi->ExecQuery(u"SELECT * FROM Msvm_SyntheticEthernetPortSettingData");
        while (managment_object_ptr adapter = adapters->Next()) {
            const std::u16string name = CHvWmiUtilMethods::GetNicNameByInstanceId(adapter->GetString(u"instanceID"));
            if (util::ToUpperW(name) != wanted) continue;
            adapter->SetUInt64(u"ClusterMonitored", enabled ? 1 : 0);
            if (impl::wmi::WbemTryGetValue(adapter->Object(), u"DeviceNamingEnabled").vt != VT_EMPTY)
                adapter->SetUInt64(u"DeviceNamingEnabled", deviceNaming ? 1 : 0);
            CHvWmiUtilMethods::ModifyVirtualSystemResources(wmi, adapter);
            return;
        }
        hwp_section().warning("Switch port not found. Restore skipped.");
    });
}

void CHvWmiNetworkMethods::HviSuggestIpSettingsForSwitch(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string switchName = in.GetWString("SwitchName");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "IP settings for switch (name: '" + U8(switchName) + "').";
    Guarded(HVI_HERE, "Failed to suggest " + text, [&] {
        Log("Suggesting " + text);
        auto configurations = wmi->ExecQuery(
            u"SELECT * FROM Msvm_GuestNetworkAdapterConfiguration WHERE ProtocolIFType > 1");
        std::size_t n = 0;
        while (managment_object_ptr configuration = configurations->Next()) {
            // One machine's adapter that reaches no port does not stop the others' answer.
            managment_object_ptr port = SwitchPortOf(wmi, configuration);
            if (!port) {
                hwp_section().warning("Guest network adapter configuration (ID: '" +
                                      U8(configuration->GetString(u"InstanceID")) +
                                      "') reaches no switch port. Skipped.");
                continue;
            }
            if (!SameText(port->GetString(u"SystemName"), switchName)) continue;
            const std::string prefix = "Settings-" + std::to_string(n);
            out.AddWStringList(prefix + "_IpAddresses", configuration->GetStringArray(u"IPAddresses"));
            out.AddWStringList(prefix + "_Subnets", configuration->GetStringArray(u"Subnets"));
            out.AddWStringList(prefix + "_DefaultGetways", configuration->GetStringArray(u"DefaultGateways"));
            out.AddWStringList(prefix + "_DnsServers", configuration->GetStringArray(u"DNSServers"));
            ++n;
        }
        out.AddString("SettingsCount", std::to_string(n));
    });
}

}  // namespace wmiproxy::methods
