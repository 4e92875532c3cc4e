#pragma once
// The proxy's commands on planned virtual machines: a machine's configuration
// imported as a planned machine (Msvm_PlannedComputerSystem), fitted to the
// host it is restored to (memory, processors, name, folders, checkpoint mode,
// start and stop actions, notes), checked and realised as a machine, or thrown
// away. Every handler takes "root\virtualization\v2" from the processor's
// context and finds its planned machine by "VmId", the planned machine's
// "Name"; failures of the work leave with the command's failure text in
// front, as the machine commands do.
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

class CHvWmiPlannedVmMethods {
public:
    // Lifecycle and state.
    static void HviCreatePlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviValidatePlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviRealizePlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviDestroyPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviIsPlannedVmBusy(const input_t& in, output_t& out, context_ptr context);
    static void HviIsPlannedVmExists(const input_t& in, output_t& out, context_ptr context);
    static void HviGetPlannedVmState(const input_t& in, output_t& out, context_ptr context);
    static void HviGetPlannedVmObjectWmiPath(const input_t& in, output_t& out, context_ptr context);
    static void HviClearPlannedVmSavedState(const input_t& in, output_t& out, context_ptr context);

    // Settings.
    static void HviChangePlannedVmMemoryLimit(const input_t& in, output_t& out, context_ptr context);
    static void HviChangePlannedVmProcessorLimit(const input_t& in, output_t& out, context_ptr context);
    static void HviGetPlannedVmProcessorCount(const input_t& in, output_t& out, context_ptr context);
    static void HviGetPlannedMemoryMb(const input_t& in, output_t& out, context_ptr context);
    static void HviSetPlannedVmName(const input_t& in, output_t& out, context_ptr context);
    static void HviSetVmFoldersForPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviSetUserSnapshotModeForPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown(const input_t& in, output_t& out,
                                                                     context_ptr context);
    static void HviDeleteClusterInvariant(const input_t& in, output_t& out, context_ptr context);
    static void HviEnumPlannedVmSnapshots(const input_t& in, output_t& out, context_ptr context);

    // Disks: attached, renamed, removed at a place, ISO images taken out,
    // IOPS limits set, and where the disks and pass-through disks sit.
    static void HviAttachVhdToPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviChangePlannedVmDiskQualitySettings(const input_t& in, output_t& out, context_ptr context);
    static void HviCollectPlannedVmPathThroughDisks(const input_t& in, output_t& out, context_ptr context);
    static void HviCollectPlannedVmDisksPortInfo(const input_t& in, output_t& out, context_ptr context);
    static void HviRenameVhdForPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviRemoveDiskFromPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviUnmountAllIsoFromPlannedVm(const input_t& in, output_t& out, context_ptr context);
    // Network: adapters added, connected or switched off, removed; a
    // connection switched off; MAC addresses set back; fibre channel adapters
    // removed; adapters and switch ports listed.
    static void HviAddSyntNetworkAdapterToPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviAddEmulatedNetworkAdapterToPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviConnectPlannedVmToVirtualSwitch(const input_t& in, output_t& out, context_ptr context);
    static void HviConnectPlannedVmToVirtualSwitchByEmulatedAdapter(const input_t& in, output_t& out,
                                                                    context_ptr context);
    static void HviConnectPlannedVmToDisabledVirtualSwitch(const input_t& in, output_t& out, context_ptr context);
    static void HviConnectPlannedVmToDisabledVirtualSwitchByEmulatedAdapter(const input_t& in, output_t& out,
                                                                            context_ptr context);
    static void HviDeleteAllEmulatedEthernetPortsForPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviDeleteSyntNetworkAdapterFromPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviEnumPlannedVmSyntEthernetPorts(const input_t& in, output_t& out, context_ptr context);
    static void HviCollectPlannedVmSwitchPorts(const input_t& in, output_t& out, context_ptr context);
    static void HviCollectPlannedVmSwitchPortsNames(const input_t& in, output_t& out, context_ptr context);
    static void HviDisableNetworkForPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviPreserveMacAddressForPlannedVm(const input_t& in, output_t& out, context_ptr context);
    static void HviRemoveFibreChannelFromPlannedVm(const input_t& in, output_t& out, context_ptr context);

    // The full paths of the planned machine's DVD drives.
    static std::vector<std::u16string> CollectDvdDrives(const wmi_invoker_ptr& wmi, const std::u16string& vmId);

    // The planned machine of the id (compared literally with "Name"), or
    // null; the Get form fails with "Failed to find planned VM object.".
    static managment_object_ptr FindPlannedVmObject(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
    static managment_object_ptr GetPlannedVmObject(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
};

// Binds the built commands of the class to their rows of the table.
void BindPlannedVmMethods(CWmiProxyCommandTable& table);

}  // namespace wmiproxy::methods
