// How machines and the host reach their switches: a machine's ethernet
// connections with their adapters, the switches it is connected to, the
// switch-port list of its current settings or of a snapshot's, and the
// host's ethernet ports of a class. They change nothing.
#include <exception>
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/impl/network_handler.h"
#include "KorvoHvWmiProxy/impl/network_methods.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

constexpr char16_t kConnectionClass[] = u"Msvm_EthernetPortAllocationSettingData";
// Compared with a connection's enabledState. A connection in another state is still listed, with
// IsConnected false.
constexpr std::int32_t kConnectedState = 2;

// The switch a connection names: the "Name" of the object at the first
// entry of its HostResource. A switched-off connection names none (an
// absent or empty array, or an empty first entry) and gives the empty text
// without a fetch. With safe, a switch that cannot be fetched or read gives
// the empty text as well.
std::u16string SwitchNameOf(const wmi_invoker_ptr& wmi, const managment_object_ptr& connection, bool safe) {
    // This read stands outside the try, so an exception from it reaches the caller even with safe
    // set. Only the fetch of the switch and the read of its Name are covered.
    const std::vector<std::u16string> hosts = connection->GetStringArray(u"HostResource");
    if (hosts.empty() || hosts.front().empty()) return {};
    try {
        return wmi->GetObject(hosts.front())->GetString(u"Name");
    } catch (const std::exception&) {
        // The bare throw passes on the original exception with its type and message intact.
        if (!safe) throw;
        return {};
    }
}

}  // namespace

// Walks the connections associated with the VM's current settings and writes one numbered group of
// values for each. The adapter is fetched through the connection's parent path, the switch through
// SwitchNameOf. Safe relaxes the switch lookup alone: an adapter that cannot be fetched still ends
// the collection.
void CHvWmiNetworkMethods::HviCollectVmEthernetPorts(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const bool safe = in.GetBool("Safe");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "VM (ID: " + U8(vmId) + ") ethernet ports.";
    Guarded(HVI_HERE, "Failed to collect " + text, [&] {
        Log("Collecting " + text);
        auto connections = wmi->GetAssociatorsByClass(CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId),
                                                      kConnectionClass);
        std::size_t i = 0;
        // The index doubles as the row count, since it rises once after each finished row. Two
        // connections give the suffixes -0 and -1 and a count of 2; no connections give just the
        // count, 0.
        for (; managment_object_ptr connection = connections->Next(); ++i) {
            const bool connected = connection->GetInt32(u"enabledState") == kConnectedState;
            // Everything that can fail on a WMI read is read into locals before the first Add
            // call, so an exception here leaves no half-written row for this index.
            managment_object_ptr adapter = wmi->GetObject(connection->GetString(u"parent"));
            const std::u16string mac = adapter->GetString(u"address");
            const bool staticMac = adapter->GetBool(u"StaticMacAddress");
            const std::u16string deviceId = adapter->GetString(u"InstanceID");
            const std::u16string className = adapter->GetString(u"__CLASS");
            const std::u16string systemName = SwitchNameOf(wmi, connection, safe);
            const std::string n = std::to_string(i);
            out.AddBool("IsConnected-" + n, connected);
            out.AddWString("ClassName-" + n, className);
            out.AddWString("DeviceId-" + n, deviceId);
            // For a VM the adapter's InstanceID serves as both DeviceId and Name, whereas
            // HviEnumHostEthernetPorts puts the switch port's name here.
            out.AddWString("Name-" + n, deviceId);
            out.AddWString("SystemName-" + n, systemName);
            out.AddWString("MacAddress-" + n, mac);
            out.AddBool("IsStaticMacAddress-" + n, staticMac);
        }
        out.AddString("EthernetPortsCount", std::to_string(i));
    });
}

// Lists switches by HostResource entry, not by connection: a connection with no entries adds
// nothing, and two connections to the same switch give two rows, as duplicates are not merged.
void CHvWmiNetworkMethods::HviCollectVmNetworks(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "VM (ID: " + U8(vmId) + ") networks.";
    Guarded(HVI_HERE, "Failed to collect " + text, [&] {
        Log("Collecting " + text);
        auto connections = wmi->GetAssociatorsByClass(CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId),
                                                      kConnectionClass);
        std::size_t i = 0;
        while (managment_object_ptr connection = connections->Next()) {
            for (const std::u16string& host : connection->GetStringArray(u"HostResource")) {
                // The try sits inside the inner loop so that one unreachable switch costs only its
                // own entry. The failure is logged as a warning and the walk goes on.
                try {
                    managment_object_ptr ethernetSwitch = wmi->GetObject(host);
                    const std::u16string name = ethernetSwitch->GetString(u"Name");
                    const std::u16string elementName = ethernetSwitch->GetString(u"ElementName");
                    out.AddWString("Name-" + std::to_string(i), name);
                    out.AddWString("ElementName-" + std::to_string(i), elementName);
                    // Advanced only after both values are written, which keeps the numbering free
                    // of gaps. With three entries of which the second cannot be fetched, the rows
                    // are -0 and -1 and NetworksCount is 2.
                    ++i;
                } catch (const std::exception& e) {
                    hwp_section().warning("Can't get switch port for network interface");
                    hwp_section().warning(e.what());
                }
            }
        }
        out.AddString("NetworksCount", std::to_string(i));
    });
}

void CHvWmiNetworkMethods::HviCollectVmSwitchPorts(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string snapshotId = in.GetWString("SnapshotId");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string snapshot = snapshotId.empty() ? "" : " snapshot (ID: " + U8(snapshotId) + ")";
    const std::string text = "VM (ID: " + U8(vmId) + ")" + snapshot + " switch ports.";
    Guarded(HVI_HERE, "Failed to collect " + text, [&] {
        Log("Collecting " + text);
        // An empty SnapshotId selects the VM's current settings. Either way the result is a
        // settings object, so the same CollectVmSwitchPorts call serves both cases.
        managment_object_ptr settings = snapshotId.empty()
                                            ? CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId)
                                            : CHvWmiUtilMethods::GetSnapshotSettingsObj(wmi, vmId, snapshotId);
        CollectVmSwitchPorts(wmi, settings, out);
    });
}

void CHvWmiNetworkMethods::HviEnumHostEthernetPorts(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string className = in.GetWString("EthernetPortClassName");
    auto wmi = context->GetWmiVirtualizationV2();
    Guarded(HVI_HERE, "Failed to collect host ethernet ports.", [&] {
        Log("Collecting host ethernet ports.");
        // The class name is joined to the query as a bare identifier, where quoting cannot be
        // used, so this check must come before the query is built.
        RequirePlainClassName(className);
        // A WQL select that names its columns returns only those. DeviceId is read below, and
        // __RELPATH lets the port object serve as the starting point of the association lookup.
        auto ports = wmi->ExecQuery(u"SELECT DeviceId, __RELPATH FROM " + className);
        std::size_t i = 0;
        for (; managment_object_ptr port = ports->Next(); ++i) {
            // Only the first associated endpoint is used, and it supplies both the connected flag
            // and the MAC address.
            managment_object_ptr endPoint = wmi->GetAssociatorsByClass(port, u"Msvm_LANEndpoint")->NextOrThrow();
            const std::u16string deviceId = ParseDeviceId(port->GetString(u"DeviceId"));
            const bool connected = endPoint->GetBool(u"Connected");
            const std::u16string mac = endPoint->GetString(u"MACAddress");
            // Both stay empty for an unconnected port, which still gets its row, so the count
            // covers connected and unconnected ports alike.
            std::u16string name, systemName;
            if (connected) {
                std::u16string portName, switchName;
                // The lookup takes two steps: the endpoint leads to a port name, and that name is
                // the key for the query that yields the reported Name and SystemName.
                GetSwitchPortInfo4VmEndPoint(wmi, endPoint, &portName, &switchName);
                managment_object_ptr switchPort =
                    wmi->ExecQuery(u"SELECT Name, SystemName FROM Msvm_EthernetSwitchPort WHERE Name = " +
                                   Quoted(portName))
                        ->NextOrThrow();
                name = switchPort->GetString(u"Name");
                systemName = switchPort->GetString(u"SystemName");
            }
            const std::string n = std::to_string(i);
            out.AddBool("IsConnected-" + n, connected);
            out.AddWString("DeviceId-" + n, deviceId);
            out.AddWString("Name-" + n, name);
            out.AddWString("SystemName-" + n, systemName);
            out.AddWString("MacAddress-" + n, mac);
            // A constant for host ports; unlike the VM listing, no adapter property is consulted.
            out.AddBool("IsStaticMacAddress-" + n, true);
        }
        out.AddString("EthernetPortsCount", std::to_string(i));
    });
}

}  // namespace wmiproxy::methods
