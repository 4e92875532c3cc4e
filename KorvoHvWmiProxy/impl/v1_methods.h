#pragma once
// The proxy's commands for hosts that answer only in the legacy Hyper-V
// namespace (root\virtualization): machines, their snapshots, drives, media
// and disk images. Every
// handler takes that namespace's connection from the processor's context and
// works through the legacy management service, whose methods and parameter
// names differ from the current namespace's ("DefineVirtualSystem",
// "SystemsettingData", "ComputerSystem", ...); failures of the work leave with
// the command's failure text in front, as the machine commands do.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "KorvoHvWmiProxy/impl/snapshot_methods.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/hyperv/vm_devs_collection.h"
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

    // Drives and media.
    static void HviV1AddDvdDiskDrive(const input_t& in, output_t& out, context_ptr context);
    static void HviV1AttachFloppyDiskToVm(const input_t& in, output_t& out, context_ptr context);
    static void HviV1AttachISODiskToVm(const input_t& in, output_t& out, context_ptr context);
    static void HviV1DetachFloppyDiskFromVm(const input_t& in, output_t& out, context_ptr context);
    static void HviV1DetachISODiskFromVm(const input_t& in, output_t& out, context_ptr context);
    static void HviV1AttachVhd(const input_t& in, output_t& out, context_ptr context);
    static void HviV1RemoveDisk(const input_t& in, output_t& out, context_ptr context);

    // Disk information.
    static void HviV1GetVhdInfo(const input_t& in, output_t& out, context_ptr context);
    static void HviV1GetVmUpperVhds(const input_t& in, output_t& out, context_ptr context);
    // The images of every machine and snapshot, by the machine id text of
    // their InstanceID (ordered by its code units); one whose id text is no
    // GUID is skipped with warnings.
    static void HviV1PopulateVmUpperVhdExtentsSafe(const input_t& in, output_t& out, context_ptr context);

    // The legacy device collection of a settings object's resources:
    // controllers, drives of type 22 and images of type 21, the sub-types of
    // the disk lists' skip list and legacy ISO and floppy images left out;
    // SCSI controllers numbered as met.
    static boost::shared_ptr<CHvWmiVmDevsCollection> CollectVmDiskDevices(const wmi_invoker_ptr& wmi,
                                                                          const managment_object_ptr& settings);
    // A drive: its position from "Address" (StreamNumber) and, for a
    // pass-through drive, the host disk number of the first "HostResource"
    // entry with a "DeviceID=" binding that has a '\'.
    static disk_info_ptr ParseDiskInfo(const managment_object_ptr& drive);
    // An image: its files from "HostResource"; never shared.
    static disk_extent_ptr ParseStorageExtentInfo(const wmi_invoker_ptr& wmi, const managment_object_ptr& image);
    // The number after the first '\' of the "DeviceID=" binding (up to the
    // next ',', quotes trimmed), as a stream reads a signed number (0 for
    // none); false when there is no such binding or '\'.
    static bool HostDriveNumberOf(const std::u16string& hostResource, std::int32_t& number);
    // The machine id text of an image's InstanceID: between its first ':'
    // and the first '\' after it; empty, and not well formed, without them.
    static std::u16string VmIdOfImage(const std::u16string& instanceId, bool& wellFormed);

    // A new drive of the sub-type (from its default) at the position of the
    // controller ("Parent" and "Address").
    static managment_object_ptr AddDriveToVm(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                                             const managment_object_ptr& controller, std::int32_t position,
                                             const std::u16string& subType);
    // A hard disk drive at the position and in it the image of the file.
    static void CreateDisk(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                           const managment_object_ptr& controller, std::int32_t position, const std::u16string& path);
    // The machine's SCSI controller of the id, added ("{<id>}") when missing.
    static managment_object_ptr GetScsiControllerResAllocation(const wmi_invoker_ptr& wmi,
                                                               const managment_object_ptr& vm,
                                                               const std::u16string& channelInstanceId);
    // The "...Default" setting among the associators of the first allocation
    // capabilities of the sub-type; none fails with "There is no default device".
    static managment_object_ptr GetDefaultDevice(const wmi_invoker_ptr& wmi, const std::u16string& subType);
    // Removes the image and the drive at the place (bus type 1 IDE, 2 SCSI);
    // a place without controller or drive is left as it is.
    static void RemoveDisk(const wmi_invoker_ptr& wmi, const std::u16string& vmId, std::int32_t busType,
                           const std::u16string& channelInstanceId, std::int32_t ideBusNumber, std::int32_t position);
    // From where the enumeration stands: the first resource whose "Parent" is
    // the controller's path (in any case) and whose "Address" is the position.
    static managment_object_ptr FindDiskDriveByController(const impl::wmi::enumerator_object_ptr& resources,
                                                          const std::u16string& controllerPath, std::int32_t position);
    // The unsigned decimal number the text begins with, as a stream reads it
    // (leading blanks skipped); 0 when it begins with none.
    static std::uint32_t StreamNumber(const std::u16string& text);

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
