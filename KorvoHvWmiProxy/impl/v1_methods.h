#pragma once
// The proxy's commands for hosts that answer only in the legacy Hyper-V
// namespace (root\virtualization): machines and their snapshots. Every
// handler takes that namespace's connection from the processor's context and
// works through the legacy management service, whose methods and parameter
// names differ from the current namespace's ("DefineVirtualSystem",
// "SystemsettingData", "ComputerSystem", ...); failures of the work leave with
// the command's failure text in front, as the machine commands do.
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/impl/snapshot_methods.h"
#include "KorvoHvWmiProxy/impl/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

class CHvWmiV1Methods {
public:
    // Machines.
    static void HviV1CreateVm(const input_t& in, output_t& out, context_ptr context);
    static void HviV1DisableVmAutoStartAndTurnOffOnHostShutDown(const input_t& in, output_t& out, context_ptr context);
    static void HviV1GetVmSnapshotsFolder(const input_t& in, output_t& out, context_ptr context);
    static void HviV1GetVmStorePath(const input_t& in, output_t& out, context_ptr context);
    static void HviV1UnregVm(const input_t& in, output_t& out, context_ptr context);
    static void HviV1IsVmBusy(const input_t& in, output_t& out, context_ptr context);

    // Snapshots.
    static void HviV1CreateVmSnapshot(const input_t& in, output_t& out, context_ptr context);
    static void HviV1EnumVmSnapshots(const input_t& in, output_t& out, context_ptr context);
    static void HviV1DeleteSnapshot(const input_t& in, output_t& out, context_ptr context);
    static void HviV1EnumSnapshotDisks(const input_t& in, output_t& out, context_ptr context);
    static void HviV1EnumVmSnapshotDisksEx(const input_t& in, output_t& out, context_ptr context);
    static void HviV1RenameSnapshot(const input_t& in, output_t& out, context_ptr context);

    // The legacy management methods. The resource's path WMI gives the new
    // resource (the first of "NewResources"); an empty answer fails.
    static std::u16string AddVirtualSystemResourcesV1(const wmi_invoker_ptr& wmi, const managment_object_ptr& resource,
                                                      const managment_object_ptr& vm);
    static void ModifySystemSettingsV1(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                                       const managment_object_ptr& settings);
    static void RemoveVirtualSystemResourcesV1(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                                               const managment_object_ptr& resource);
    // Deletes the switch port at the path through the legacy switch service.
    static void RemoveSwitchPortByRefV1(const std::u16string& reference, const wmi_invoker_ptr& wmi);

    // The snapshots of a machine: its snapshot settings whose "SystemName" is
    // its "Name" in any case, the first of each configuration id (the
    // InstanceID after its first ':', compared exactly), in WMI's order.
    static std::vector<snapshot_info_ptr> EnumVmSnapshots(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm);
    // The record of a legacy snapshot settings object (not checked to be one).
    static snapshot_info_ptr ParseSnapshot(const managment_object_ptr& settings);
};

// Binds the built commands of the class to their rows of the table.
void BindV1Methods(CWmiProxyCommandTable& table);

}  // namespace wmiproxy::methods
