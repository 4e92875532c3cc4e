// Virtual switches of the host, the switch port and switch behind a
// machine's adapter, a machine's LAN end points and its switch-port list.
#include <string>
#include <vector>

#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/impl/network_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

// These two class names serve both searches here: FindByNic passes them as the class to enumerate
// under a machine's settings, and GetEthernetPortAdditionalInfo as the settings class behind an
// Ethernet port device.
constexpr char16_t kSynthetic[] = u"Msvm_SyntheticEthernetPortSettingData";
constexpr char16_t kEmulated[] = u"Msvm_EmulatedEthernetPortSettingData";

// Takes plain void pointers because just the addresses matter. The callers run it as the first
// step inside their try block, so a null output is refused before any WMI query and leaves through
// the same rethrow as other failures.
void RequireOutputs(const void* name, const void* systemName) {
    if (!name) TARN_THROW("Input variable 'out_name' can't be NULL");
    if (!systemName) TARN_THROW("Input variable 'out_sysName' can't be NULL");
}

// The first element of an adapter's VirtualSystemIdentifiers, without the
// braces at its ends when it holds one.
std::u16string ChannelOf(const managment_object_ptr& adapter) {
    // An adapter without identifiers gives empty text. That cannot match in
    // FindVSwitchPortByNICInClass, which compares channels only when the requested one is not
    // empty.
    const auto ids = adapter->GetStringArray(u"VirtualSystemIdentifiers");
    if (ids.empty()) return {};
    std::u16string id = ids.front();
    // Only an opening brace starts the trimming, so text without one is returned unchanged, even
    // if it ends in a closing brace.
    if (id.find(u'{') == std::u16string::npos) return id;
    auto brace = [](char16_t c) { return c == u'{' || c == u'}'; };
    // Both loops are bounded by the other end, so "{}" yields empty text and not a range turned
    // inside out. With "{1a2b}", begin stops at 1 and end at 5, and substr(1, 4) gives "1a2b".
    std::size_t begin = 0, end = id.size();
    while (begin < end && brace(id[begin])) ++begin;
    while (end > begin && brace(id[end - 1])) --end;
    return id.substr(begin, end - begin);
}

// A property as text: a string as it is, an integer in decimal (LANType is
// a number in the documented class), nothing for null.
std::u16string TextOf(const managment_object_ptr& object, const std::u16string& name) {
    // The variant is read first just to learn its type, since the same property may come back as
    // text or as a number. Strings are then read again through GetString.
    const ATL::CComVariant value = object->GetValue(name);
    switch (value.vt) {
        case VT_NULL:
        case VT_EMPTY: return {};
        case VT_BSTR: return object->GetString(name);
        // std::to_string promotes the byte to an integer, so a value of 6 becomes the text "6" and
        // not the character with that code.
        case VT_UI1: return util::Utf8ToWide(std::to_string(value.bVal));
        case VT_I2: return util::Utf8ToWide(std::to_string(value.iVal));
        case VT_I4: return util::Utf8ToWide(std::to_string(value.lVal));
        case VT_UI4: return util::Utf8ToWide(std::to_string(value.ulVal));
        default: return object->GetString(name);  // fails with the type it found
    }
}

// Ignores letter case by upper-casing both sides. Two empty texts compare equal, so a caller for
// which empty means "not given" has to test for that first, as the channel comparison does.
bool SameText(const std::u16string& a, const std::u16string& b) { return util::ToUpperW(a) == util::ToUpperW(b); }

// The lookup of both NIC commands, for the request's "VmId" and
// "ChannelInstanceId": synthetic adapters by name or channel, then emulated
// ones by name only.
void FindByNic(const wmi_invoker_ptr& wmi, const wrap::CInvokeInputArgs& in, const std::u16string& nic,
               std::u16string& port, std::u16string& switchName) {
    // These two inputs are read here and not in the commands, so both commands need them in the
    // request besides "NICName".
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string channel = in.GetWString("ChannelInstanceId");
    managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId);
    // The search returns nothing; an adapter that does not match leaves port and switchName as
    // they were. Both must therefore be empty on entry, because the tests below take an empty port
    // as "not found".
    CHvWmiNetworkMethods::FindVSwitchPortByNICInClass(wmi, settings, kSynthetic, nic, channel, &port, &switchName);
    // The emulated pass runs only when the synthetic one gave no port name. The empty channel
    // passed to it switches the channel comparison off, which leaves the name as the sole
    // criterion.
    if (port.empty())
        CHvWmiNetworkMethods::FindVSwitchPortByNICInClass(wmi, settings, kEmulated, nic, {}, &port, &switchName);
    // A matching adapter that yields an empty port name ends here too, since the port name is the
    // one sign of success.
    if (port.empty()) TARN_THROW("No NIC was found in VM configuration.");
}

// "ElementName" and "Name" of every switch, in enumeration order.
struct SSwitches {
    // The vectors run in parallel: index i in both belongs to the same switch, so they must be
    // filled together.
    std::vector<std::u16string> elementNames, names;
};

SSwitches ReadSwitches(const wmi_invoker_ptr& wmi) {
    SSwitches switches;
    // Only the two properties read below are selected; reading another one from these objects
    // means extending the query too.
    auto all = wmi->ExecQuery(u"SELECT Name, ElementName FROM Msvm_VirtualEthernetSwitch");
    while (managment_object_ptr s = all->Next()) {
        switches.elementNames.push_back(s->GetString(u"ElementName"));
        switches.names.push_back(s->GetString(u"Name"));
    }
    return switches;
}

}  // namespace

// Drops a leading "Microsoft:" in whatever letter case and returns the rest with its own case
// kept. "Microsoft:AB12" has the 10-character prefix, so "AB12" is returned; an id without the
// prefix comes back whole, and the bare prefix gives empty text.
std::u16string CHvWmiNetworkMethods::ParseDeviceId(const std::u16string& deviceId) {
    constexpr std::u16string_view prefix = u"MICROSOFT:";
    if (deviceId.size() >= prefix.size() && util::ToUpperW(deviceId.substr(0, prefix.size())) == prefix)
        return deviceId.substr(prefix.size());
    return deviceId;
}

// Follows two associations: from the given end point to the LAN end point linked with it, then to
// the switch port behind that one. A missing link at either step returns false with the outputs
// untouched, while a failing query still throws. Both outputs are filled when it returns true.
bool CHvWmiNetworkMethods::TryGetSwitchPortInfo4VmEndPoint(const wmi_invoker_ptr& wmi,
                                                           const managment_object_ptr& endPoint,
                                                           std::u16string* portName, std::u16string* switchName) {
    try {
        RequireOutputs(portName, switchName);
        // Just the first associated object is used at each step; further ones are not looked at.
        managment_object_ptr other = wmi->GetAssociatorsByClass(endPoint, u"Msvm_LANEndpoint")->Next();
        if (!other) return false;
        managment_object_ptr port = wmi->GetAssociatorsByClass(other, u"Msvm_EthernetSwitchPort")->Next();
        if (!port) return false;
        *portName = port->GetString(u"Name");
        *switchName = port->GetString(u"SystemName");
        return true;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Walks the same two associations as TryGetSwitchPortInfo4VmEndPoint, but a missing link is an
// error here. Use it where a port must exist, as for an end point that reports itself connected,
// and the other where its absence is normal.
void CHvWmiNetworkMethods::GetSwitchPortInfo4VmEndPoint(const wmi_invoker_ptr& wmi,
                                                        const managment_object_ptr& endPoint, std::u16string* portName,
                                                        std::u16string* switchName) {
    try {
        RequireOutputs(portName, switchName);
        managment_object_ptr other = wmi->GetAssociatorsByClass(endPoint, u"Msvm_LANEndpoint")->NextOrThrow();
        managment_object_ptr port = wmi->GetAssociatorsByClass(other, u"Msvm_EthernetSwitchPort")->NextOrThrow();
        *portName = port->GetString(u"Name");
        *switchName = port->GetString(u"SystemName");
    } catch (...) {
        TARN_RETHROW();
    }
}

// Looks through the adapters of one settings class for a name or, if channelInstanceId is not
// empty, a channel. With no match it returns normally and leaves the outputs alone, so the caller
// has to detect the miss.
void CHvWmiNetworkMethods::FindVSwitchPortByNICInClass(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings,
                                                       const std::u16string& className, const std::u16string& nicName,
                                                       const std::u16string& channelInstanceId,
                                                       std::u16string* portName, std::u16string* switchName) {
    try {
        RequireOutputs(portName, switchName);
        auto adapters = wmi->GetAssociatorsByClass(settings, className);
        while (managment_object_ptr adapter = adapters->Next()) {
            // A name match is final and ends the search at once.
            if (SameText(CHvWmiUtilMethods::GetNicNameByInstanceId(adapter->GetString(u"instanceID")), nicName)) {
                CHvWmiUtilMethods::GetSwitchPortInfo4EthernetPort(wmi, adapter, portName, switchName);
                return;
            }
            // A channel match does not end the loop, so an adapter further on whose name matches
            // is still looked up into the same outputs. If the first adapter matches by channel
            // and the third by name, the search ends with the third.
            if (!channelInstanceId.empty() && SameText(ChannelOf(adapter), channelInstanceId))
                CHvWmiUtilMethods::GetSwitchPortInfo4EthernetPort(wmi, adapter, portName, switchName);
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// Fills the address and resource subtype for the synthetic and the emulated port behind an end
// point. The strings of a kind that is absent are not cleared, so callers should pass empty ones;
// otherwise old text would be taken for a found port.
void CHvWmiNetworkMethods::GetEthernetPortAdditionalInfo(
    const wmi_invoker_ptr& wmi, const managment_object_ptr& endPoint, std::u16string* syntMacAddress,
    std::u16string* syntResourceSubType, std::u16string* emulMacAddress, std::u16string* emulResourceSubType) {
    try {
        if (!syntMacAddress) TARN_THROW("Input variable 'out_syntMacAddress' can't be NULL");
        if (!syntResourceSubType) TARN_THROW("Input variable 'out_syntResourceSubType' can't be NULL");
        if (!emulMacAddress) TARN_THROW("Input variable 'out_emulMacAddress' can't be NULL");
        if (!emulResourceSubType) TARN_THROW("Input variable 'out_emulResourceSubType' can't be NULL");
        auto read = [&](const char16_t* deviceClass, const char16_t* settingsClass, std::u16string* mac,
                        std::u16string* subType) {
            // A missing device is normal, as an end point may have just one of the two kinds. A
            // device without its settings object is not, hence NextOrThrow below.
            managment_object_ptr device = wmi->GetAssociatorsByClass(endPoint, deviceClass)->Next();
            if (!device) return;
            managment_object_ptr settings = wmi->GetAssociatorsByClass(device, settingsClass)->NextOrThrow();
            *mac = settings->GetString(u"Address");
            *subType = settings->GetString(u"ResourceSubType");
        };
        read(u"Msvm_SyntheticEthernetPort", kSynthetic, syntMacAddress, syntResourceSubType);
        read(u"Msvm_EmulatedEthernetPort", kEmulated, emulMacAddress, emulResourceSubType);
        // Finding neither kind is reported but not thrown, so HviGetVmLanEndPoints still lists the
        // end point, with these fields empty.
        if (syntResourceSubType->empty() && emulResourceSubType->empty())
            hwp_section().error("Neither emulated nor synthetic Ethernet port was found for VM connection.");
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiNetworkMethods::CollectVmSwitchPorts(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings,
                                                output_t& out) {
    try {
        // The public form asks for the full set of fields, including VirtualSubnetId and
        // ProtectedNetwork.
        CollectVmSwitchPorts(wmi, settings, out, true);
    } catch (...) {
        TARN_RETHROW("Failed to collect VM switch ports.");
    }
}

void CHvWmiNetworkMethods::CollectVmSwitchPorts(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings,
                                                output_t& out, bool subnetAndProtection) {
    try {
        const auto ports = CHvWmiUtilMethods::CollectVmSwitchPorts(wmi, settings);
        // Fields of one port share its zero-based index as the key suffix: the second port's
        // switch name is written as "SwitchName-1".
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const CHvVmSwitchPortInfo& p = *ports[i];
            const std::string n = std::to_string(i);
            auto number = [&](const char* prefix, std::uint64_t value) {
                out.AddString(prefix + n, std::to_string(value));
            };
            out.AddWString("SwitchName-" + n, p.SwitchName);
            out.AddWString("PortName-" + n, p.PortName);
            out.AddWString("NicName-" + n, p.NicName);
            out.AddWString("EthernetPortClassName-" + n, p.EthernetPortClassName);
            out.AddWString("ChannelInstanceId-" + n, p.ChannelInstanceId);
            // The cast to 32 bits comes before number() widens the value to 64. A signed -1 is
            // thus written as 4294967295 and not as 18446744073709551615.
            number("VMQWeight-", static_cast<std::uint32_t>(p.VMQWeight));
            number("ChimneyWeight-", static_cast<std::uint32_t>(p.ChimneyWeight));
            number("SRIOWeight-", static_cast<std::uint32_t>(p.SRIOWeight));
            number("AccessVLanId-", p.AccessVLanId);
            number("NativeVLanId-", p.NativeVLanId);
            number("DefaultVLanId-", p.DefaultVLanId);
            out.AddBool("AllowMacSpoofing-" + n, p.AllowMacSpoofing);
            out.AddBool("AllowTeaming-" + n, p.AllowTeaming);
            out.AddBool("EnableDhcpGuard-" + n, p.EnableDhcpGuard);
            out.AddBool("EnableRouterGuard-" + n, p.EnableRouterGuard);
            number("MonitorMode-", p.MonitorMode);
            // With the flag off, this key and "ProtectedNetwork-" are left out altogether, not
            // written as zero.
            if (subnetAndProtection) number("VirtualSubnetId-", static_cast<std::uint32_t>(p.VirtualSubnetId));
            number("BandwidthMinimum-", p.BandwidthMinimum);
            number("BandwidthMaximum-", p.BandwidthMaximum);
            // Written as the number 1 or 0, unlike the other flags, which go through AddBool;
            // readers of the output depend on that form.
            if (subnetAndProtection) number("ProtectedNetwork-", p.ProtectedNetwork ? 1 : 0);
        }
        // The count comes after the ports, so a failure part-way leaves no count behind. A machine
        // without ports gives "0".
        out.AddString("SwitchPortsCount", std::to_string(ports.size()));
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiNetworkMethods::HviFindSwitchPortObjectPath(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string name = in.GetWString("Name");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "switch port (name: '" + U8(name) + "') object path.";
    Guarded(HVI_HERE, "Failed to find " + text, [&] {
        Log("Finding " + text);
        managment_object_ptr port = CHvWmiUtilMethods::FindSwitchPortSettings(wmi, name);
        // A port that is not found is an answer and not a failure: the command succeeds with an
        // empty "ObjectPath".
        out.AddWString("ObjectPath", port ? port->GetPath() : std::u16string());
    });
}

void CHvWmiNetworkMethods::HviFindSwitchPortByNIC(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string nic = in.GetWString("NICName");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "switch port by NIC (name: '" + U8(nic) + "').";
    Guarded(HVI_HERE, "Failed to find " + text, [&] {
        Log("Finding " + text);
        std::u16string port, switchName;
        // Throws when no adapter gave a port, so "Name" is not written empty. The switch name
        // comes along with the search and is not used here.
        FindByNic(wmi, in, nic, port, switchName);
        out.AddWString("Name", port);
    });
}

void CHvWmiNetworkMethods::HviFindVirtualSwitchByNIC(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string nic = in.GetWString("NICName");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "virtual switch by NIC (name: '" + U8(nic) + "').";
    Guarded(HVI_HERE, "Failed to find " + text, [&] {
        Log("Finding " + text);
        std::u16string port, switchName;
        // FindByNic tests the port name alone, so "SystemName" is written just as the lookup
        // returned it.
        FindByNic(wmi, in, nic, port, switchName);
        out.AddWString("SystemName", switchName);
    });
}

void CHvWmiNetworkMethods::HviGetVirtualSwitches(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    Guarded(HVI_HERE, "Failed to get virtual switches.", [&] {
        Log("Getting virtual switches.");
        // The whole list is read before the first output is added, so a failing enumeration leaves
        // no partial list.
        const SSwitches switches = ReadSwitches(wmi);
        for (std::size_t i = 0; i < switches.names.size(); ++i) {
            out.AddWString("ElementName-" + std::to_string(i), switches.elementNames[i]);
            out.AddWString("Name-" + std::to_string(i), switches.names[i]);
        }
        out.AddString("VirtualSwitchesCount", std::to_string(switches.names.size()));
    });
}

void CHvWmiNetworkMethods::HviGetExternalVirtualSwitches(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    Guarded(HVI_HERE, "Failed to get external virtual switches.", [&] {
        Log("Getting external virtual switches.");
        // Read once, ahead of the adapters, so that each adapter is compared in memory and needs
        // no further switch query.
        const SSwitches switches = ReadSwitches(wmi);
        auto adapters = wmi->ExecQuery(u"SELECT * FROM Msvm_ExternalEthernetPort");
        // Counts the entries written, not the adapters seen. Skipped adapters leave no gap: if the
        // first of three is unbound, the others get the suffixes 0 and 1 and the count is 2.
        std::size_t c = 0;
        while (managment_object_ptr adapter = adapters->Next()) {
            managment_object_ptr endPoint = wmi->GetAssociatorsByClass(adapter, u"Msvm_LANEndpoint")->Next();
            if (!endPoint) continue;
            std::u16string port, systemName;
            // The non-throwing lookup is needed because an external adapter need not be bound to a
            // switch; such an adapter is passed over.
            if (!TryGetSwitchPortInfo4VmEndPoint(wmi, endPoint, &port, &systemName)) continue;
            const std::u16string upper = util::ToUpperW(systemName);
            for (std::size_t i = 0; i < switches.names.size(); ++i) {
                // rfind with position 0 can match only at the start, so this asks whether the
                // port's SystemName begins with the switch's Name, ignoring case. "sw1-x" matches
                // a switch named "SW1", while "x-sw1" does not.
                if (upper.rfind(util::ToUpperW(switches.names[i]), 0) != 0) continue;
                out.AddWString("ElementName-" + std::to_string(c), switches.elementNames[i]);
                // The value is the port's SystemName as read, not the switch's own Name, which may
                // be just its beginning.
                out.AddWString("Name-" + std::to_string(c), systemName);
                ++c;
                // One adapter gives at most one entry, from the first switch that matches in
                // enumeration order. Two adapters on the same switch give two entries.
                break;
            }
        }
        out.AddString("VirtualSwitchesCount", std::to_string(c));
    });
}

void CHvWmiNetworkMethods::HviGetVmLanEndPoints(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "VM (ID: " + U8(vmId) + ") LAN end points.";
    Guarded(HVI_HERE, "Failed to get " + text, [&] {
        Log("Getting " + text);
        // WMI ignores letter case in class and property names, so this spelling reaches the same
        // class as Msvm_LANEndpoint. The escaping keeps a quote in vmId from ending the literal
        // early.
        auto endPoints = wmi->ExecQuery(u"SELECT * FROM msvm_LanEndPoint WHERE systemName = \"" +
                                        EscapeWqlDoubleQuoted(vmId) + u"\"");
        // Declared outside the loop because its final value is the count written at the end.
        std::size_t i = 0;
        for (; managment_object_ptr endPoint = endPoints->Next(); ++i) {
            const bool connected = endPoint->GetBool(u"Connected");
            const std::u16string lanId = TextOf(endPoint, u"LANID");
            const std::u16string lanType = TextOf(endPoint, u"LANType");
            const std::u16string mac = TextOf(endPoint, u"MACAddress");
            // Declared inside the loop so that they start empty for each end point;
            // GetEthernetPortAdditionalInfo relies on this when one kind of port is absent.
            std::u16string syntMac, syntType, emulMac, emulType, port, portSystem;
            GetEthernetPortAdditionalInfo(wmi, endPoint, &syntMac, &syntType, &emulMac, &emulType);
            // An unconnected end point has no switch port to look up, so its port fields are
            // written empty. For a connected one a missing port throws and ends the command.
            if (connected) GetSwitchPortInfo4VmEndPoint(wmi, endPoint, &port, &portSystem);
            // All reads for this end point are done by now, so a failed read does not leave a
            // half-written group of keys.
            const std::string n = std::to_string(i);
            out.AddBool("IsConnected-" + n, connected);
            out.AddWString("MacAddress-" + n, mac);
            out.AddWString("LANId-" + n, lanId);
            out.AddWString("LANType-" + n, lanType);
            out.AddWString("SyntheticMacAddress-" + n, syntMac);
            out.AddWString("SyntheticResourceSubType-" + n, syntType);
            out.AddWString("EmulatedMacAddress-" + n, emulMac);
            out.AddWString("EmulatedResourceSubType-" + n, emulType);
            out.AddWString("PortName-" + n, port);
            out.AddWString("PortSystemName-" + n, portSystem);
        }
        out.AddString("VmLANEndPointCount", std::to_string(i));
    });
}

void CHvWmiNetworkMethods::HviRemoveSwitchPortByRef(const input_t& in, output_t&, context_ptr context) {
    const std::u16string reference = in.GetWString("SwitchPortReference");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "Removing switch port (reference: '" + U8(reference) + "').";
    // The same text serves as log line and failure message, unlike in the other commands, which
    // put "Failed to" in front.
    Guarded(HVI_HERE, text, [&] {
        Log(text);
        CHvWmiUtilMethods::RemoveSwitchPortByRef(reference, wmi);
    });
}

}  // namespace wmiproxy::methods
