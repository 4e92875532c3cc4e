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

#include "KorvoHvWmiProxy/impl/util_methods.h"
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

    // The planned machine of the id (compared literally with "Name"), or
    // null; the Get form fails with "Failed to find planned VM object.".
    static managment_object_ptr FindPlannedVmObject(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
    static managment_object_ptr GetPlannedVmObject(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
};

// Binds the built commands of the class to their rows of the table.
void BindPlannedVmMethods(CWmiProxyCommandTable& table);

}  // namespace wmiproxy::methods
