// The switch ports of a machine's network adapters, and their removal.
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "KorvoHvWmiProxy/wmi/wql_literal.h"

namespace wmiproxy::methods {

namespace {

// The two adapter kinds that are searched. The name also ends up in the port's
// EthernetPortClassName, where it tells the kinds apart later.
constexpr char16_t kSynthetic[] = u"Msvm_SyntheticEthernetPortSettingData";
constexpr char16_t kEmulated[] = u"Msvm_EmulatedEthernetPortSettingData";

std::string U8(const std::u16string& text) { return util::WideToUtf8(text); }

}  // namespace

// Fields without a parameter keep the defaults of their declaration, for example VMQWeight 100 and
// ChimneyWeight 100, until a Collect method finds a setting on the port.
boost::shared_ptr<CHvVmSwitchPortInfo> CHvVmSwitchPortInfo::Create(const std::u16string& switchName,
                                                                   const std::u16string& portName,
                                                                   const std::u16string& nicName,
                                                                   const std::u16string& ethernetPortClassName,
                                                                   const std::u16string& channelInstanceId) {
    auto port = boost::shared_ptr<CHvVmSwitchPortInfo>(new CHvVmSwitchPortInfo);
    port->SwitchName = switchName;
    port->PortName = portName;
    port->NicName = nicName;
    port->EthernetPortClassName = ethernetPortClassName;
    port->ChannelInstanceId = channelInstanceId;
    return port;
}

// The primary id goes to DefaultVLanId. All three are 16-bit numbers, so the compiler won't notice
// swapped arguments.
void CHvVmSwitchPortInfo::SetVLanIds(std::uint16_t access, std::uint16_t native, std::uint16_t primary) {
    AccessVLanId = access;
    NativeVLanId = native;
    DefaultVLanId = primary;
}

// Synthetic adapters come first in the result, then emulated ones. One adapter that can't be read
// fails the whole call, so a caller never gets a partial list.
std::vector<switch_port_ptr> CHvWmiUtilMethods::CollectVmSwitchPorts(const wmi_invoker_ptr& wmi,
                                                                     const managment_object_ptr& settings) {
    try {
        std::vector<switch_port_ptr> ports;
        PopulatePortsList(kSynthetic, ports, settings, wmi);
        PopulatePortsList(kEmulated, ports, settings, wmi);
        return ports;
    } catch (...) {
        TARN_RETHROW("Failed to collect VM switch ports.");
    }
}

// Appends one entry for each connected adapter of the given class. The adapter leads to its port
// allocation and switch, and the allocation in turn leads to the feature settings that the Collect
// methods copy into the port.
void CHvWmiUtilMethods::PopulatePortsList(const std::u16string& className, std::vector<switch_port_ptr>& ports,
                                          const managment_object_ptr& settings, const wmi_invoker_ptr& wmi) {
    auto adapters = wmi->GetAssociatorsByClass(settings, className);
    // WMI class names don't depend on case, so the comparison doesn't either.
    const bool synthetic = util::ToUpperW(className) == util::ToUpperW(kSynthetic);
    while (managment_object_ptr adapter = adapters->Next()) {
        // Declared outside the try block so that the error message can name the adapter. It is
        // still empty there if GetPath() itself throws.
        std::u16string path;
        try {
            path = adapter->GetPath();
            std::u16string portName, switchName;
            GetSwitchPortInfo4EthernetPort(wmi, adapter, &portName, &switchName);
            if (portName.empty() || switchName.empty()) continue;  // not connected
            const std::u16string nic = GetNicNameByInstanceId(adapter->GetString(u"instanceID"));
            std::u16string channel;
            // Only a synthetic adapter has a channel here: the first of its
            // VirtualSystemIdentifiers. For an emulated adapter, or when the array is empty, the
            // channel stays empty.
            if (synthetic) {
                const auto ids = adapter->GetStringArray(u"VirtualSystemIdentifiers");
                if (!ids.empty()) channel = ids.front();
            }
            switch_port_ptr port = CHvVmSwitchPortInfo::Create(switchName, portName, nic, className, channel);
            // The allocation is queried again, now by its InstanceID. If it vanished since the
            // first query, this throws instead of handing a null object to the Collect methods.
            managment_object_ptr allocation = GetSwitchPortSettings(wmi, portName);
            CollectVLanProps(wmi, allocation, port);
            CollectSpoofingProps(wmi, allocation, port);
            if (synthetic) CollectNetworkOptimizationProps(wmi, allocation, port);
            // The property is probed first, because a provider may not offer it. When the probe
            // yields VT_EMPTY, ProtectedNetwork stays false.
            if (synthetic && impl::wmi::WbemTryGetValue(adapter->Object(), u"ClusterMonitored").vt != VT_EMPTY)
                port->ProtectedNetwork = adapter->GetBool(u"ClusterMonitored");
            // Added last, so the list never holds a port whose settings were read only in part.
            ports.push_back(port);
        } catch (...) {
            TARN_RETHROW("Failed to process switch port (WMI path: '" + U8(path) + "')");
        }
    }
}

// Finds the allocation whose Parent is the adapter, then the switch that the allocation names.
// Both results are cleared first, so an adapter without a connection leaves them empty and isn't
// an error; PopulatePortsList() skips such an adapter.
void CHvWmiUtilMethods::GetSwitchPortInfo4EthernetPort(const wmi_invoker_ptr& wmi, const managment_object_ptr& adapter,
                                                       std::u16string* portName, std::u16string* switchName) {
    try {
        if (!portName) TARN_THROW("Input variable 'out_name' can't be NULL");
        if (!switchName) TARN_THROW("Input variable 'out_sysName' can't be NULL");
        portName->clear();
        switchName->clear();
        // Parent holds the adapter's object path, which itself contains quotes and backslashes, so
        // it must be escaped inside the WQL literal. Only the first match is used.
        managment_object_ptr allocation =
            wmi->ExecQuery(u"select * from Msvm_EthernetPortAllocationSettingData where Parent ='" +
                           EscapeWqlSingleQuoted(adapter->GetPath()) + u"'")
                ->Next();
        if (!allocation) return;
        const auto hosts = allocation->GetStringArray(u"HostResource");
        // A switched-off connection names its switch as the empty text.
        if (hosts.empty() || hosts.front().empty()) return;
        // The first HostResource entry is the object path of the switch, which can be fetched
        // directly.
        managment_object_ptr ethernetSwitch = wmi->GetObject(hosts.front());
        *portName = allocation->GetString(u"InstanceID");
        *switchName = ethernetSwitch->GetString(u"Name");
    } catch (...) {
        TARN_RETHROW("Failed to get switch port for ethernet port.");
    }
}

// Takes the part between the first backslash and the first blank, or the ends of the text where
// one is missing. For "Microsoft:AB\CD" the backslash is at 12, so start is 13, stop is 15 and the
// result is "CD".
std::u16string CHvWmiUtilMethods::GetNicNameByInstanceId(const std::u16string& instanceId) {
    const std::size_t slash = instanceId.find(u'\\');
    const std::size_t start = slash == std::u16string::npos ? 0 : slash + 1;
    const std::size_t blank = instanceId.find(u' ');
    const std::size_t stop = blank == std::u16string::npos ? instanceId.size() : blank;
    // start reaches or passes stop when nothing follows the backslash or a blank comes before it.
    // The test then gives an empty name instead of letting the unsigned difference wrap.
    return start < stop ? instanceId.substr(start, stop - start) : std::u16string();
}

// Returns null when no allocation has the id; GetSwitchPortSettings() turns that into an error.
managment_object_ptr CHvWmiUtilMethods::FindSwitchPortSettings(const wmi_invoker_ptr& wmi, const std::u16string& id) {
    try {
        return wmi
            ->ExecQuery(u"SELECT * FROM Msvm_EthernetPortAllocationSettingData WHERE InstanceID = '" +
                        EscapeWqlSingleQuoted(id) + u"'")
            ->Next();
    } catch (...) {
        TARN_RETHROW();
    }
}

managment_object_ptr CHvWmiUtilMethods::GetSwitchPortSettings(const wmi_invoker_ptr& wmi, const std::u16string& id) {
    try {
        if (managment_object_ptr found = FindSwitchPortSettings(wmi, id)) return found;
        TARN_THROW("Failed to find switch port (ID: " + U8(id) + ")");
    } catch (...) {
        TARN_RETHROW();
    }
}

// Returns the first settings object of that kind tied to the allocation, or null when the port has
// none. Null is an ordinary answer: the Collect methods then leave the port's defaults alone.
managment_object_ptr CHvWmiUtilMethods::FindSwitchPortFeature(const wmi_invoker_ptr& wmi,
                                                              const managment_object_ptr& allocation,
                                                              SwitchPortFeatureType type) {
    try {
        return wmi->GetAssociatorsByClass(allocation, GetPortFeatureClassName(type))->Next();
    } catch (...) {
        TARN_RETHROW();
    }
}

// A type without a case here, such as Profile, throws, so FindSwitchPortFeature() can't be asked
// for it.
std::u16string CHvWmiUtilMethods::GetPortFeatureClassName(SwitchPortFeatureType type) {
    try {
        switch (type) {
            case Acl: return u"Msvm_EthernetSwitchPortAclSettingData";
            case Bandwidth: return u"Msvm_EthernetSwitchPortBandwidthSettingData";
            case Offload: return u"Msvm_EthernetSwitchPortOffloadSettingData";
            case Security: return u"Msvm_EthernetSwitchPortSecuritySettingData";
            case VLan: return u"Msvm_EthernetSwitchPortVlanSettingData";
            default: TARN_THROW("Unknown feature type");
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiUtilMethods::CollectVLanProps(const wmi_invoker_ptr& wmi, const managment_object_ptr& allocation,
                                         const switch_port_ptr& port) {
    try {
        managment_object_ptr vlan = FindSwitchPortFeature(wmi, allocation, VLan);
        // A port without VLAN settings keeps 0 for all three ids.
        if (!vlan) return hwp_section().info("VLan settings for switch port isn't set");
        // VLAN ids have 12 bits, so narrowing them to 16 loses nothing.
        port->SetVLanIds(static_cast<std::uint16_t>(vlan->GetUInt32(u"AccessVLanId")),
                         static_cast<std::uint16_t>(vlan->GetUInt32(u"NativeVLanId")),
                         static_cast<std::uint16_t>(vlan->GetUInt32(u"PrimaryVLanId")));
    } catch (...) {
        TARN_RETHROW("Failed to collect switch port (name: '" + U8(port->PortName) + "') VLAN settings.");
    }
}

// AllowMacSpoofing is the one security setting copied. Without a security object it stays false,
// and nothing is logged.
void CHvWmiUtilMethods::CollectSpoofingProps(const wmi_invoker_ptr& wmi, const managment_object_ptr& allocation,
                                             const switch_port_ptr& port) {
    try {
        if (managment_object_ptr security = FindSwitchPortFeature(wmi, allocation, Security))
            port->AllowMacSpoofing = security->GetBool(u"AllowMacSpoofing");
    } catch (...) {
        TARN_RETHROW("Failed to collect switch port (name: '" + U8(port->PortName) + "') security settings.");
    }
}

// Called for synthetic adapters only. It replaces VMQWeight alone; SRIOWeight and ChimneyWeight
// keep their defaults of 0 and 100.
void CHvWmiUtilMethods::CollectNetworkOptimizationProps(const wmi_invoker_ptr& wmi,
                                                        const managment_object_ptr& allocation,
                                                        const switch_port_ptr& port) {
    try {
        managment_object_ptr offload = FindSwitchPortFeature(wmi, allocation, Offload);
        if (!offload) return hwp_section().info("Offload settings for switch port isn't set");
        port->VMQWeight = static_cast<std::int32_t>(offload->GetUInt32(u"VMQOffloadWeight"));
    } catch (...) {
        TARN_RETHROW("Failed to collect switch port (name: '" + U8(port->PortName) + "') offload settings.");
    }
}

// The reference is an object path. The object is fetched first because
// RemoveVirtualSystemResources() works on an object, from which it takes the relative path.
void CHvWmiUtilMethods::RemoveSwitchPortByRef(const std::u16string& reference, const wmi_invoker_ptr& wmi) {
    try {
        hwp_section().info("Removing switch port (reference: '" + U8(reference) + "'.");
        RemoveVirtualSystemResources(wmi, wmi->GetObject(reference));
    } catch (...) {
        TARN_RETHROW("Failed to remove switch port (reference: '" + U8(reference) + "'.");
    }
}

}  // namespace wmiproxy::methods
