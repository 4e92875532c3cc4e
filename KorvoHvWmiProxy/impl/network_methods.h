#pragma once
// The proxy's commands on virtual networks: network adapters of a machine and
// their connections to virtual switches, the switches of the host, the switch
// port and switch behind an adapter, a machine's LAN end points and the flat
// list of a machine's switch ports. Every handler takes
// "root\virtualization\v2" from the processor's context; failures of the
// work leave with the command's failure text in front, as the machine
// commands do.
//
// The adapter helpers take the machine as an object (a Msvm_ComputerSystem
// or a planned machine) and find its current settings themselves, so that
// the planned-machine commands share them.
#include <cstdint>
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

class CHvWmiNetworkMethods {
public:
    // Adapters and their connections.
    static void HviAddSyntNetworkAdapterToVm(const input_t& in, output_t& out, context_ptr context);
    static void HviAddEmulatedNetworkAdapterToVm(const input_t& in, output_t& out, context_ptr context);
    static void HviConnectVmToVirtualSwitch(const input_t& in, output_t& out, context_ptr context);
    static void HviConnectVmToVirtualSwitchByEmulatedAdapter(const input_t& in, output_t& out, context_ptr context);
    static void HviConnectVmToDisabledVirtualSwitch(const input_t& in, output_t& out, context_ptr context);
    static void HviConnectVmToDisabledVirtualSwitchByEmulatedAdapter(const input_t& in, output_t& out,
                                                                     context_ptr context);
    static void HviDeleteAllEmulatedEthernetPortsForVm(const input_t& in, output_t& out, context_ptr context);
    static void HviDeleteSyntNetworkAdapterFromVm(const input_t& in, output_t& out, context_ptr context);
    static void HviEnumVmEthernetPorts(const input_t& in, output_t& out, context_ptr context);

    // Switches and switch ports.
    static void HviFindSwitchPortObjectPath(const input_t& in, output_t& out, context_ptr context);
    static void HviFindSwitchPortByNIC(const input_t& in, output_t& out, context_ptr context);
    static void HviFindVirtualSwitchByNIC(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVirtualSwitches(const input_t& in, output_t& out, context_ptr context);
    static void HviGetExternalVirtualSwitches(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVmLanEndPoints(const input_t& in, output_t& out, context_ptr context);
    static void HviRemoveSwitchPortByRef(const input_t& in, output_t& out, context_ptr context);

    // Ethernet ports and networks of machines and of the host.
    static void HviCollectVmEthernetPorts(const input_t& in, output_t& out, context_ptr context);
    static void HviCollectVmNetworks(const input_t& in, output_t& out, context_ptr context);
    static void HviCollectVmSwitchPorts(const input_t& in, output_t& out, context_ptr context);
    static void HviEnumHostEthernetPorts(const input_t& in, output_t& out, context_ptr context);

    // Virtual switches made from their display name and deleted by their Name.
    static void HviCreateVirtualSwitch(const input_t& in, output_t& out, context_ptr context);
    static void HviDeleteVirtualSwitch(const input_t& in, output_t& out, context_ptr context);

    // Feature settings of switch ports restored, reset and removed.
    static void HviRemoveSwitchPortFeature(const input_t& in, output_t& out, context_ptr context);
    static void HviResetNicVLanSettings(const input_t& in, output_t& out, context_ptr context);
    static void HviRestoreNicBandwidthSettings(const input_t& in, output_t& out, context_ptr context);
    static void HviRestoreNicOffloadSettings(const input_t& in, output_t& out, context_ptr context);
    static void HviRestoreNicSecuritySettings(const input_t& in, output_t& out, context_ptr context);
    static void HviRestoreNicVLanSettings(const input_t& in, output_t& out, context_ptr context);

    // The protected-network and device-naming flags of the first synthetic
    // adapter of the host with a NIC name, and the guests' IP settings on a
    // switch.
    static void HviRestoreProtectedNetworkSettings(const input_t& in, output_t& out, context_ptr context);
    static void HviSuggestIpSettingsForSwitch(const input_t& in, output_t& out, context_ptr context);

    // A new adapter in the machine's current settings, from the default
    // settings of its sub-type; an empty MAC address keeps the default's
    // Address and StaticMacAddress. The created settings object.
    static managment_object_ptr CreateSyntheticNetworkAdapter(const managment_object_ptr& vm,
                                                              const std::u16string& elementName,
                                                              const std::u16string& instanceId,
                                                              const std::u16string& macAddress, bool staticMac,
                                                              const wmi_invoker_ptr& wmi);
    static managment_object_ptr CreateEmulatedNetworkAdapter(const managment_object_ptr& vm,
                                                             const std::u16string& elementName,
                                                             const std::u16string& macAddress, bool staticMac,
                                                             const wmi_invoker_ptr& wmi);
    // A new adapter with a connection to the switch of the name (or to none,
    // switched off); the connection's InstanceID. The adapter stays when the
    // connection fails.
    static std::u16string ConnectVmToVirtualSwitch(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                                                   const std::u16string& adapterName, const std::u16string& instanceId,
                                                   bool staticMac, const std::u16string& macAddress,
                                                   const std::u16string& switchName);
    static std::u16string ConnectVmToDisabledVirtualSwitch(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                                                           const std::u16string& adapterName,
                                                           const std::u16string& instanceId, bool staticMac,
                                                           const std::u16string& macAddress);
    static std::u16string ConnectVmToVirtualSwitchByEmulatedAdapter(const wmi_invoker_ptr& wmi,
                                                                    const managment_object_ptr& vm,
                                                                    const std::u16string& adapterName,
                                                                    const std::u16string& macAddress, bool staticMac,
                                                                    const std::u16string& switchName);
    static std::u16string ConnectVmToDisabledVirtualSwitchByEmulatedAdapter(const wmi_invoker_ptr& wmi,
                                                                            const managment_object_ptr& vm,
                                                                            const std::u16string& adapterName,
                                                                            bool staticMac,
                                                                            const std::u16string& macAddress);
    // The InstanceIDs of the machine's adapters of a settings class, in
    // enumeration order; the class must be a plain WMI class name.
    static std::vector<std::u16string> EnumVmEthernetPorts(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                                                           const std::u16string& className);
    // Removes the first adapter of the class whose InstanceID equals the id in
    // any letter case; none is no failure.
    static void DeleteNetworkAdapterFromVm(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings,
                                           const std::u16string& instanceId, const std::u16string& className);

    // The switch-port list of a machine's current settings: twenty outputs
    // per connected adapter ("SwitchName-<i>" ...) and "SwitchPortsCount".
    static void CollectVmSwitchPorts(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings, output_t& out);
    // The same list, with or without the "VirtualSubnetId-" and
    // "ProtectedNetwork-" columns (a planned machine's list has eighteen);
    // unlike the list above it puts no failure text of its own in front of
    // the records' failure.
    static void CollectVmSwitchPorts(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings, output_t& out,
                                     bool subnetAndProtection);
    // The device id without a leading "Microsoft:" in any letter case.
    static std::u16string ParseDeviceId(const std::u16string& deviceId);
    // The switch port behind a LAN end point (through the end point on the
    // switch's side): its Name and SystemName. The Try form answers false
    // and leaves the outputs alone where the other fails.
    static void GetSwitchPortInfo4VmEndPoint(const wmi_invoker_ptr& wmi, const managment_object_ptr& endPoint,
                                             std::u16string* portName, std::u16string* switchName);
    static bool TryGetSwitchPortInfo4VmEndPoint(const wmi_invoker_ptr& wmi, const managment_object_ptr& endPoint,
                                                std::u16string* portName, std::u16string* switchName);
    // The switch port and switch of the adapter of the class that matches by
    // NIC name (which ends the search) or by channel instance id (a later
    // match replaces it); the outputs stay as they were without a match.
    static void FindVSwitchPortByNICInClass(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings,
                                            const std::u16string& className, const std::u16string& nicName,
                                            const std::u16string& channelInstanceId, std::u16string* portName,
                                            std::u16string* switchName);
    // The MAC address and sub-type of the synthetic and the emulated adapter
    // behind a LAN end point; empty where there is none.
    // The feature GUID of a kind (profile included), in capitals without
    // braces; an unknown kind fails with "The given port feature type is
    // unrecognized.".
    static std::u16string GetPortFeatureId(SwitchPortFeatureType type);
    // The default settings of a feature: the first feature setting tied to the
    // capabilities whose FeatureId begins with the id (in any case).
    static managment_object_ptr HviGetDefaultSwitchPortFeatureSetting(const wmi_invoker_ptr& wmi,
                                                                      const std::u16string& featureId);
    // A port is a machine's port allocation or a switch's Msvm_EthernetSwitchPort.
    static void AddSwitchPortFeature(const wmi_invoker_ptr& wmi, const managment_object_ptr& port,
                                     const managment_object_ptr& feature);
    static void ModifySwitchPortFeature(const wmi_invoker_ptr& wmi, const managment_object_ptr& feature);
    static void HviRemoveSwitchPortFeature(const wmi_invoker_ptr& wmi, const managment_object_ptr& feature);
    // Whether the port's VLAN ids need restoring: without a VLAN setting the
    // flag decides; with one, any of the three ids that differs from the
    // saved one.
    static bool NeedVLanTagIdRestore(const wmi_invoker_ptr& wmi, const managment_object_ptr& port,
                                     std::uint16_t accessVLanId, std::uint16_t nativeVLanId,
                                     std::uint16_t primaryVLanId, bool haveVLanId);
    // Trunked: the port's VLAN setting gets OperationMode 2; else the three
    // ids (and, when new, OperationMode 1). A port without a VLAN setting gets
    // one from the default.
    static void UpdateVLanTagId(const wmi_invoker_ptr& wmi, const managment_object_ptr& port,
                                std::uint16_t accessVLanId, std::uint16_t nativeVLanId, std::uint16_t primaryVLanId,
                                bool trunk);
    static void GetEthernetPortAdditionalInfo(const wmi_invoker_ptr& wmi, const managment_object_ptr& endPoint,
                                              std::u16string* syntMacAddress, std::u16string* syntResourceSubType,
                                              std::u16string* emulMacAddress, std::u16string* emulResourceSubType);
};

// Binds the built commands of the class to their rows of the table.
void BindNetworkMethods(CWmiProxyCommandTable& table);

}  // namespace wmiproxy::methods
