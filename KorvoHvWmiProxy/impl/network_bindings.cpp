/*
 * Ties the text names of the network commands to the handlers that run them, and gives the whole
 * list to the command table in one call. The rows are constant data that refer to methods defined
 * elsewhere, so a new command needs both its handler and a row here.
 */
#include "KorvoHvWmiProxy/impl/network_methods.h"

namespace wmiproxy::methods {

// Has to be called with the table before network commands can be found in it; it keeps no state of
// its own apart from the constant rows.
void BindNetworkMethods(CWmiProxyCommandTable& table) {
    using M = CHvWmiNetworkMethods;
    // Static storage keeps the rows alive for the whole run, whatever the table keeps of them.
    // Each name repeats its method's name, but as plain text, so the compiler doesn't notice a
    // mistyped one. HviRemoveSwitchPortFeature is overloaded, and the handler type in
    // SCommandBinding selects the form that takes input, output and context.
    static constexpr SCommandBinding kHandlers[] = {
        {u"HviAddSyntNetworkAdapterToVm", &M::HviAddSyntNetworkAdapterToVm},
        {u"HviAddEmulatedNetworkAdapterToVm", &M::HviAddEmulatedNetworkAdapterToVm},
        {u"HviConnectVmToVirtualSwitch", &M::HviConnectVmToVirtualSwitch},
        {u"HviConnectVmToVirtualSwitchByEmulatedAdapter", &M::HviConnectVmToVirtualSwitchByEmulatedAdapter},
        {u"HviConnectVmToDisabledVirtualSwitch", &M::HviConnectVmToDisabledVirtualSwitch},
        {u"HviConnectVmToDisabledVirtualSwitchByEmulatedAdapter",
         &M::HviConnectVmToDisabledVirtualSwitchByEmulatedAdapter},
        {u"HviDeleteAllEmulatedEthernetPortsForVm", &M::HviDeleteAllEmulatedEthernetPortsForVm},
        {u"HviDeleteSyntNetworkAdapterFromVm", &M::HviDeleteSyntNetworkAdapterFromVm},
        {u"HviEnumVmEthernetPorts", &M::HviEnumVmEthernetPorts},
        {u"HviFindSwitchPortObjectPath", &M::HviFindSwitchPortObjectPath},
        {u"HviFindSwitchPortByNIC", &M::HviFindSwitchPortByNIC},
        {u"HviFindVirtualSwitchByNIC", &M::HviFindVirtualSwitchByNIC},
        {u"HviGetVirtualSwitches", &M::HviGetVirtualSwitches},
        {u"HviGetExternalVirtualSwitches", &M::HviGetExternalVirtualSwitches},
        {u"HviGetVmLanEndPoints", &M::HviGetVmLanEndPoints},
        {u"HviRemoveSwitchPortByRef", &M::HviRemoveSwitchPortByRef},
        {u"HviCollectVmEthernetPorts", &M::HviCollectVmEthernetPorts},
        {u"HviCollectVmNetworks", &M::HviCollectVmNetworks},
        {u"HviCollectVmSwitchPorts", &M::HviCollectVmSwitchPorts},
        {u"HviEnumHostEthernetPorts", &M::HviEnumHostEthernetPorts},
        {u"HviCreateVirtualSwitch", &M::HviCreateVirtualSwitch},
        {u"HviDeleteVirtualSwitch", &M::HviDeleteVirtualSwitch},
        {u"HviRemoveSwitchPortFeature", &M::HviRemoveSwitchPortFeature},
        {u"HviResetNicVLanSettings", &M::HviResetNicVLanSettings},
        {u"HviRestoreNicBandwidthSettings", &M::HviRestoreNicBandwidthSettings},
        {u"HviRestoreNicOffloadSettings", &M::HviRestoreNicOffloadSettings},
        {u"HviRestoreNicSecuritySettings", &M::HviRestoreNicSecuritySettings},
        {u"HviRestoreNicVLanSettings", &M::HviRestoreNicVLanSettings},
        {u"HviRestoreProtectedNetworkSettings", &M::HviRestoreProtectedNetworkSettings},
        {u"HviSuggestIpSettingsForSwitch", &M::HviSuggestIpSettingsForSwitch},
    };
    // All rows go under the same family. A handler left out of the array still compiles but isn't
    // bound by this call.
    table.Bind(EProxyFamily::NetworkMethods, kHandlers);
}

}  // namespace wmiproxy::methods
