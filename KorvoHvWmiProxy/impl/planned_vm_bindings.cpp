/*
 * Connects the text names of the planned-machine commands with the member functions of
 * CHvWmiPlannedVmMethods that carry them out. BindPlannedVmMethods holds the pairs in a constant
 * table and hands them to the command table in a single call, under the PlannedVmMethods family.
 * It runs no command and touches no WMI itself. Binding has to happen before a command can be
 * found by its name through that table.
 */
#include "KorvoHvWmiProxy/impl/planned_vm_methods.h"

namespace wmiproxy::methods {

// Adds to the table passed in and keeps no state of its own apart from the constant pairs.
void BindPlannedVmMethods(CWmiProxyCommandTable& table) {
    using M = CHvWmiPlannedVmMethods;
    // Static storage keeps the pairs alive after the function returns, so a pointer into them
    // stays valid for the life of the program. Each string repeats its method's name, but the
    // compiler checks only the method: renaming a method without its entry fails to build, while a
    // mistyped string builds and merely changes the name the command is bound under.
    static constexpr SCommandBinding kPlannedVm[] = {
        {u"HviCreatePlannedVm", &M::HviCreatePlannedVm},
        {u"HviValidatePlannedVm", &M::HviValidatePlannedVm},
        {u"HviRealizePlannedVm", &M::HviRealizePlannedVm},
        {u"HviDestroyPlannedVm", &M::HviDestroyPlannedVm},
        {u"HviIsPlannedVmBusy", &M::HviIsPlannedVmBusy},
        {u"HviIsPlannedVmExists", &M::HviIsPlannedVmExists},
        {u"HviGetPlannedVmState", &M::HviGetPlannedVmState},
        {u"HviGetPlannedVmObjectWmiPath", &M::HviGetPlannedVmObjectWmiPath},
        {u"HviClearPlannedVmSavedState", &M::HviClearPlannedVmSavedState},
        {u"HviChangePlannedVmMemoryLimit", &M::HviChangePlannedVmMemoryLimit},
        {u"HviChangePlannedVmProcessorLimit", &M::HviChangePlannedVmProcessorLimit},
        {u"HviGetPlannedVmProcessorCount", &M::HviGetPlannedVmProcessorCount},
        {u"HviGetPlannedMemoryMb", &M::HviGetPlannedMemoryMb},
        {u"HviSetPlannedVmName", &M::HviSetPlannedVmName},
        {u"HviSetVmFoldersForPlannedVm", &M::HviSetVmFoldersForPlannedVm},
        {u"HviSetUserSnapshotModeForPlannedVm", &M::HviSetUserSnapshotModeForPlannedVm},
        {u"HviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown",
         &M::HviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown},
        {u"HviDeleteClusterInvariant", &M::HviDeleteClusterInvariant},
        {u"HviEnumPlannedVmSnapshots", &M::HviEnumPlannedVmSnapshots},
        {u"HviAttachVhdToPlannedVm", &M::HviAttachVhdToPlannedVm},
        {u"HviChangePlannedVmDiskQualitySettings", &M::HviChangePlannedVmDiskQualitySettings},
        {u"HviCollectPlannedVmPathThroughDisks", &M::HviCollectPlannedVmPathThroughDisks},
        {u"HviCollectPlannedVmDisksPortInfo", &M::HviCollectPlannedVmDisksPortInfo},
        {u"HviRenameVhdForPlannedVm", &M::HviRenameVhdForPlannedVm},
        {u"HviRemoveDiskFromPlannedVm", &M::HviRemoveDiskFromPlannedVm},
        {u"HviUnmountAllIsoFromPlannedVm", &M::HviUnmountAllIsoFromPlannedVm},
        {u"HviAddSyntNetworkAdapterToPlannedVm", &M::HviAddSyntNetworkAdapterToPlannedVm},
        {u"HviAddEmulatedNetworkAdapterToPlannedVm", &M::HviAddEmulatedNetworkAdapterToPlannedVm},
        {u"HviConnectPlannedVmToVirtualSwitch", &M::HviConnectPlannedVmToVirtualSwitch},
        {u"HviConnectPlannedVmToVirtualSwitchByEmulatedAdapter",
         &M::HviConnectPlannedVmToVirtualSwitchByEmulatedAdapter},
        {u"HviConnectPlannedVmToDisabledVirtualSwitch", &M::HviConnectPlannedVmToDisabledVirtualSwitch},
        {u"HviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter",
         &M::HviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter},
        {u"HviDeleteAllEmulatedEthernetPortsForPlannedVm", &M::HviDeleteAllEmulatedEthernetPortsForPlannedVm},
        {u"HviDeleteSyntNetworkAdapterFromPlannedVm", &M::HviDeleteSyntNetworkAdapterFromPlannedVm},
        {u"HviEnumPlannedVmSyntEthernetPorts", &M::HviEnumPlannedVmSyntEthernetPorts},
        {u"HviCollectPlannedVmSwitchPorts", &M::HviCollectPlannedVmSwitchPorts},
        {u"HviCollectPlannedVmSwitchPortsNames", &M::HviCollectPlannedVmSwitchPortsNames},
        {u"HviDisableNetworkForPlannedVm", &M::HviDisableNetworkForPlannedVm},
        {u"HviPreserveMacAddressForPlannedVm", &M::HviPreserveMacAddressForPlannedVm},
        {u"HviRemoveFibreChannelFromPlannedVm", &M::HviRemoveFibreChannelFromPlannedVm},
    };
    // The array is passed without a count, so adding or removing a pair above needs no change
    // here.
    table.Bind(EProxyFamily::PlannedVmMethods, kPlannedVm);
}

}  // namespace wmiproxy::methods
