#pragma once
// The virtual disk commands: the controllers of a machine, the places of its
// drives (bus, channel or channel instance id, port), adding and removing
// drives and images there, removable media, and the per-disk IOPS limits.
//
// A machine's storage stands in three layers linked by "Parent", the path of
// the layer above: controller, drive ("AddressOnParent" is its port) and the
// image or medium in the drive ("HostResource"). Texts are compared without
// regard to case unless said otherwise. Nothing is rolled back: what an
// operation added before a failure stays added.
#include <cstdint>
#include <string>
#include <vector>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/Server/command_table.h"
#include "KorvoHvWmiProxy/Server/server_context.h"
#include "KorvoHvWmiProxy/hyperv/vm_devs_collection.h"
#include "KorvoHvWmiProxy/impl/disk_walk.h"
#include "KorvoHvWmiProxy/info/vm_port_info.h"

namespace wmiproxy::methods {

class CHvWmiDiskMethods {
public:
    using context_ptr = std::shared_ptr<CWmiProxyServerContext>;
    using input_t = wrap::CInvokeInputArgs;
    using output_t = wrap::CInvokeOutputArgsBuilder;
    using object_t = impl::wmi::managment_object_ptr;
    using enum_t = impl::wmi::enumerator_object_ptr;
    using wmi_t = impl::wmi::wmi_invoker_ptr;

    // Controller lookup. The filters read the enumeration to its end and
    // answer null when nothing matches. IDE: the first controller of the
    // sub-type whose "Address" begins with the channel number; SCSI: the last
    // one whose "VirtualSystemIdentifiers" holds the id (stored entries
    // stripped of braces, the argument not).
    static object_t FilterIdeControllerResAllocation(const enum_t& resources, std::int32_t channel,
                                                     const std::u16string& subType);
    static object_t FilterScsiControllerResAllocation(const enum_t& resources, const std::u16string& channelInstanceId,
                                                      const std::u16string& subType);
    static object_t FilterDriveController(const wmi_t& wmi, const enum_t& resources, bool isIde,
                                          std::int32_t ideChannel, const std::u16string& channelInstanceId);
    // None fails with "There is no IDE bus adapter.".
    static object_t GetIdeControllerResAllocation(const wmi_t& wmi, const object_t& vm, std::int32_t channel,
                                                  const std::u16string& subType);
    // A missing controller is added with "{<id>}" as its identifier.
    static object_t HviGetScsiControllerResAllocation(const wmi_t& wmi, const object_t& vm,
                                                      const std::u16string& channelInstanceId,
                                                      const std::u16string& subType);
    static object_t GetDriveController(const wmi_t& wmi, const object_t& vm, bool isIde, std::int32_t ideChannel,
                                       const std::u16string& channelInstanceId, const std::u16string& scsiSubType,
                                       const std::u16string& ideSubType);
    // Position among the machine's SCSI controllers; 0 when it is none.
    static std::int32_t GetScsciControllerNum(const wmi_t& wmi, const object_t& settings, const object_t& controller);
    // The first resource of the type (and sub-type, when not empty), or null.
    static object_t FindResourceAllocationData(const wmi_t& wmi, const object_t& settings, std::uint16_t type);
    static object_t FindResourceAllocationData(const wmi_t& wmi, const object_t& settings, std::uint16_t type,
                                               const std::u16string& subType);
    // The default settings of the pools of the kind; of several, the one met
    // last. Null when there is none.
    static object_t GetDefaultResourceAllocationSettingData(const wmi_t& wmi, std::uint16_t type,
                                                            const std::u16string& subType);

    // Drive placement.
    static std::u16string HviAddDriveToVm(const wmi_t& wmi, const object_t& vm, const object_t& controller,
                                          std::int32_t port);
    static object_t AddDriveToVmToIde(const wmi_t& wmi, const std::u16string& vmId);
    static void CreateDisk(const wmi_t& wmi, const object_t& vm, const object_t& controller, std::int32_t port,
                           const std::u16string& path, bool persistentReservations);
    static void AttachVhd(const wmi_t& wmi, const object_t& vm, bool isIde, std::int32_t ideChannel,
                          const std::u16string& channelInstanceId, const std::u16string& path, std::int32_t port,
                          bool persistentReservations);
    // The inputs of the attach commands, in the order read: "VmId",
    // "IsIdeController", "IdeChannelNumber", "IdeChannelInstanceId", "Port",
    // "VhdPath" and, only when given, "PersistentReservationsSupported".
    struct SAttachVhdInputs {
        std::u16string vmId;
        bool isIde = false;
        std::int32_t ideChannel = 0;
        std::u16string channelInstanceId;
        std::int32_t port = 0;
        std::u16string path;
        bool persistentReservations = false;
    };
    static SAttachVhdInputs ReadAttachVhdInputs(const input_t& in);
    // Removes the image and the drive at the place; nothing there is no error.
    static void RemoveDisk(const wmi_t& wmi, const object_t& vm, const object_t& settings, bool isIde,
                           const std::u16string& channelInstanceId, std::int32_t ideChannel, std::int32_t port);
    static object_t FindDiskDriveByController(const enum_t& resources, const std::u16string& controllerPath,
                                              std::int32_t port);
    static object_t FindVHDBySyntheticDiskDrive(const enum_t& resources, const std::u16string& drivePath);

    // Controller records.
    static controller_info_ptr ParseIdeControllerInfo(const object_t& controller);
    static void ParseIdeControllerInfo(const object_t& controller, CHvWmiVmDevsCollection& devices);
    static controller_info_ptr ParseScsiControllerInfo(const object_t& controller, std::int32_t channel);
    static controller_info_ptr ParsePMemControllerInfo(const object_t& controller);
    static void ParsePMemControllerInfo(const object_t& controller, CHvWmiVmDevsCollection& devices);

    // Drive and media commands.
    static void HviAddDvdDiskDrive(const input_t& in, output_t& out, context_ptr context);
    static void HviIsAnyScsiController(const input_t& in, output_t& out, context_ptr context);
    static void HviAttachFloppyDiskToVm(const input_t& in, output_t& out, context_ptr context);
    static void HviAttachISODiskToVm(const input_t& in, output_t& out, context_ptr context);
    static void HviAttachVhd(const input_t& in, output_t& out, context_ptr context);
    static void HviDetachFloppyDiskFromVm(const input_t& in, output_t& out, context_ptr context);
    static void HviDetachISODiskFromVm(const input_t& in, output_t& out, context_ptr context);
    static void HviRemoveDisk(const input_t& in, output_t& out, context_ptr context);

    // Quality of service and storage settings.
    static void HviChangeDiskQualitySettings(const input_t& in, output_t& out, context_ptr context);
    // Entry k of a list of quality settings ("Settings-<k>-Minimum" ...): an
    // IDE entry reads its "IdeBusNumber" and has no channel instance id, a
    // SCSI entry reads its "ChannelInstanceId" and has bus number 0.
    struct SDiskQualitySetting {
        std::uint64_t minimum = 0;
        std::uint64_t maximum = 0;
        bool isIde = false;
        std::u16string channelInstanceId;
        std::int32_t ideBusNumber = 0;
        std::int32_t port = 0;
    };
    static SDiskQualitySetting ReadDiskQualitySetting(const input_t& in, std::int32_t index);
    // Sets "iopsreservation" and "iopslimit" of the image at the place; a place
    // without drive or image is skipped, and so are minimum and maximum 0.
    static void ChangeDiskQualitySettings(const wmi_t& wmi, const object_t& vm, const object_t& settings,
                                          std::int32_t port, std::uint64_t minimum, std::uint64_t maximum, bool isIde,
                                          std::int32_t ideBusNumber, const std::u16string& channelInstanceId);
    static void SerializeStorageSettings(output_t& out, const enum_t& settings);
    static void SerializeEmptyStorageSettings(output_t& out);
    static void SerializePmStorageControllers(output_t& out, const enum_t& controllers);
    static void SerializeEmptyPmStorageControllers(output_t& out);

    // Pass-through disks. A host disk's drive number ("Index" of its
    // Win32_DiskDrive) by its SCSI address; "[WMI] Empty result." for none.
    static std::int32_t GetDriveNumber(const wmi_t& cimv2, std::uint32_t bus, std::int16_t lun, std::int16_t targetId,
                                       std::int16_t port);
    // The host disk's Msvm_DiskDrive among the physical disk pools' drives of
    // the same "DriveNumber", and its pool; none fails with "Cannot find host disk".
    static object_t GetHostDiskMOR(const wmi_t& wmi, const wmi_t& cimv2, std::uint32_t bus, std::int16_t lun,
                                   std::int16_t targetId, std::int16_t port, object_t& pool);
    // The pool's default drive setting at the controller's port (not added).
    static object_t CreateHardDiskMorObject(const wmi_t& wmi, const object_t& pool, const object_t& controller,
                                            std::int32_t port);
    // That setting on the machine's IDE controller of the channel or SCSI
    // controller of the id (in any case, braces aside); no such controller
    // fails with "VM port was not found.".
    static object_t CreateHardDiskResAllocObject(const wmi_t& wmi, const object_t& settings, std::int32_t busType,
                                                 const std::u16string& channelInstanceId, std::int32_t ideChannel,
                                                 std::int32_t port, const object_t& pool);
    // The host disk's SCSI address by its drive number; a property the disk
    // lacks is logged and leaves its output as it was.
    static void GetDiskDrive(const wmi_t& cimv2, std::uint32_t driveNumber, std::uint32_t* bus, std::uint16_t* lun,
                             std::uint16_t* port, std::uint16_t* targetId);
    static void HviAddPassThroughDiskToVm(const input_t& in, output_t& out, context_ptr context);

    // A machine's device collection from the resources of the settings
    // object; optical and floppy drives and media are left out, SCSI
    // controllers numbered in the order met.
    static boost::shared_ptr<CHvWmiVmDevsCollection> CollectVmDiskDevices(const wmi_t& wmi, const object_t& settings);
    static disk_info_ptr ParseDiskInfo(const object_t& drive);
    static disk_extent_ptr ParseStorageExtentInfo(const wmi_t& wmi, const object_t& allocation);
    // A single-key reference's key value, quotes trimmed and doubled
    // backslashes single; any other text as it is.
    static std::u16string GetDevParentPath(const std::u16string& reference);
    // The host disk number at the end of the "DeviceID=" binding of a
    // pass-through drive's HostResource entry.
    using DriveNumberCut = disk_walk::DriveNumberCut;
    static DriveNumberCut HostDriveNumberOf(const std::u16string& hostResource, std::int32_t& number);
    static void HviGetVmUpperVhds(const input_t& in, output_t& out, context_ptr context);
    // The disk information list: an entry per attached image place (with
    // each image's chain), then one per pass-through drive with a host disk
    // number, then "DiskInfoCount".
    static void CollectVmDisks(const wmi_t& wmi, const wmi_t& cimv2, const object_t& settings,
                               const boost::shared_ptr<CHvWmiVmDevsCollection>& devices, const std::u16string& vmId,
                               output_t& out);
    static void HviCollectVmDisks(const input_t& in, output_t& out, context_ptr context);
    // Entry <index> of the disk information list for a pass-through drive
    // with a host disk number: its place, the host disk's SCSI address and
    // "_VhdInfo_VhdDiskCount" 0. What was written before a failure stays.
    static void WritePassThroughDiskInfo(const wmi_t& cimv2, const CHvWmiVmDevsCollection& devices,
                                         const disk_info_ptr& disk, const std::u16string& vmId, std::uint32_t index,
                                         output_t& out);
    // The places of the attached images, then of the pass-through drives with
    // a host disk number; in safe mode a place that cannot be made is left out.
    static std::vector<vm_port_info_ptr> CollectVmDisksPortInfo(const wmi_t& wmi, const object_t& settings, bool safe);
    // The pass-through drives with a host disk number, under names with
    // colons; in safe mode a drive that does not read is left out.
    static void HviCollectVmPathThroughDisks(const input_t& in, output_t& out, context_ptr context);
    // The disk list of the images with persistent reservations of every
    // machine (by machine id, ordered by its code units), a checkpoint's left
    // out; a failing entry is logged and its number taken by the next.
    static void HviCollectAllSharedDisks(const input_t& in, output_t& out, context_ptr context);

    // Image files.
    static void HviCreateDisk(const input_t& in, output_t& out, context_ptr context);
    static void HviCreateVirtualHardDisk(const input_t& in, output_t& out, context_ptr context);
    static void HviCreateVirtualFloppyDisk(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVhdInfo(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVhdChain(const input_t& in, output_t& out, context_ptr context);
    // The attached images of every machine, by machine id (ordered by its
    // code units); a storage allocation whose InstanceID names no machine id
    // is skipped with warnings.
    static void HviPopulateVmUpperVhdExtentsSafe(const input_t& in, output_t& out, context_ptr context);
    // The image's Msvm_VirtualHardDiskSettingData and Msvm_VirtualHardDiskState
    // as the service's CIM-XML texts.
    static std::u16string GetVirtualHardDiskSettingData(const wmi_t& wmi, const std::u16string& path);
    static std::u16string GetVirtualHardDiskInfo(const wmi_t& wmi, const std::u16string& path);
    static void GetVhdInfo(const wmi_t& wmi, const object_t& serviceClass, const std::u16string& path,
                           std::u16string* settings, std::u16string* state);
    // Appends the image and each parent up to the base image; a parent
    // already in the chain (in any case) fails naming both paths.
    static void GetVhdChain(const wmi_t& wmi, const std::u16string& path, std::vector<std::u16string>& settings,
                            std::vector<std::u16string>& states, std::vector<std::u16string>& paths);
    // The "ParentPath" of setting data (the value of the first PROPERTY of
    // that NAME under the root INSTANCE; empty when it has none); text that
    // is not XML or has no INSTANCE fails with the reader's error.
    static std::u16string VhdParentPath(const std::u16string& settings);
    // The machine id in a storage allocation's InstanceID: between its first
    // ":" and the first "\" after it; empty, and not well formed, without them.
    static std::u16string StorageVmId(const std::u16string& instanceId, bool& wellFormed);
    // Every machine's upper images from the settings the query selects: the
    // machine id cut from each InstanceID by vmIdOf (a malformed one warned
    // about, one that is no GUID warned about and skipped), the images from
    // its string array pathProperty. Writes "Extents_<n>" per machine in id
    // order and "VmIds".
    static void AddExtentsByMachine(const wmi_t& wmi, const std::u16string& query,
                                    std::u16string (*vmIdOf)(const std::u16string&, bool&),
                                    const char16_t* pathProperty, output_t& out);

    // Changed byte ranges since a change-tracking id.
    static void HviGetVirtualDiskChanges(const input_t& in, output_t& out, context_ptr context);
    // One GetVirtualDiskChanges of the window: its ranges appended to the
    // lists as the service gives them; the length of the window it covered.
    // Any answer but 0 fails with GetErrorForJob's text.
    static std::uint64_t RequestChangesInInterval(const wmi_t& wmi, std::uint64_t offset, std::uint64_t length,
                                                  const std::u16string& path, bool hasTargetSnapshot,
                                                  const std::u16string& targetSnapshotId, const std::u16string& rctId,
                                                  const object_t& serviceClass, const object_t& service,
                                                  std::vector<std::u16string>& offsets,
                                                  std::vector<std::u16string>& lengths);
    // Why a call gave no ranges: its failure, or that it answered by a job
    // (which carries no ranges) that succeeded.
    static std::string GetErrorForJob(const wmi_t& wmi, const object_t& result, const std::u16string& path,
                                      const std::u16string& method);
};

// Binds the disk commands to their rows of the command table.
void BindDiskMethods(CWmiProxyCommandTable& table);

}  // namespace wmiproxy::methods
