// Drives and images in the legacy namespace: DVD drives, floppy and ISO media,
// and disk images on IDE and SCSI controllers. Legacy resources sit by
// "Parent" (the path of the device above) and "Address" (the position); a
// drive of type 22 holds an image of type 21 whose "Connection" names the file.
// Resources are added and removed through the legacy management methods.
#include <sstream>
#include <string>

#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/common/bus_type.h"
#include "KorvoHvWmiProxy/common/resource_types.h"
#include "KorvoHvWmiProxy/common/resource_subtypes.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/info/vm_port_info.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

namespace names = ResourceSubTypeNames;

constexpr char16_t kSyntheticDvdDrive[] = u"Microsoft Synthetic DVD Drive";
constexpr char16_t kSyntheticDiskDrive[] = u"Microsoft Synthetic Disk Drive";
constexpr char16_t kHardDiskImage[] = u"Microsoft Virtual Hard Disk";
constexpr char16_t kFloppyImage[] = u"Microsoft Virtual Floppy Disk";
constexpr char16_t kDvdImage[] = u"Microsoft Virtual CD/DVD Disk";

std::u16string Text(std::u16string_view view) { return std::u16string(view); }
std::string Id(const std::u16string& vmId) { return "(ID: " + U8(vmId) + ")"; }

impl::wmi::enumerator_object_ptr ResourcesOf(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
    return wmi->GetAssociatorsByClass(settings, u"CIM_ResourceAllocationSettingData");
}

// Replaces the machine's image of the sub-type, if it has one, by a new one
// of the file in the drive.
void InsertMedium(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm, const managment_object_ptr& settings,
                  const managment_object_ptr& drive, const char16_t* subType, const std::u16string& path) {
    if (managment_object_ptr old = CHvWmiDiskMethods::FindResourceAllocationData(wmi, settings,
                                                                                 LegacyResourceTypes::kImage, subType))
        CHvWmiV1Methods::RemoveVirtualSystemResourcesV1(wmi, vm, old);
    managment_object_ptr medium = CHvWmiUtilMethods::GetDefaultDevice(wmi, subType);
    medium->SetStringArray(u"Connection", &path, 1);
    medium->SetString(u"Parent", drive->GetString(u"__PATH"));
    CHvWmiV1Methods::AddVirtualSystemResourcesV1(wmi, medium, vm);
}

// Takes the machine's image of the sub-type out of its drive of the type;
// without the drive the skip line is logged.
void EjectMedium(const wmi_invoker_ptr& wmi, const std::u16string& vmId, std::uint16_t driveType,
                 const char16_t* subType, const std::string& skipped) {
    managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
    managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
    if (!CHvWmiDiskMethods::FindResourceAllocationData(wmi, settings, driveType)) {
        Log(skipped);
        return;
    }
    if (managment_object_ptr medium = CHvWmiDiskMethods::FindResourceAllocationData(
            wmi, settings, LegacyResourceTypes::kImage, subType))
        CHvWmiV1Methods::RemoveVirtualSystemResourcesV1(wmi, vm, medium);
}

}  // namespace

std::uint32_t CHvWmiV1Methods::StreamNumber(const std::u16string& text) {
    std::istringstream in(util::WideToUtf8(text));
    std::uint32_t value = 0;
    in >> value;
    return in.fail() ? 0 : value;
}

managment_object_ptr CHvWmiV1Methods::GetDefaultDevice(const wmi_invoker_ptr& wmi, const std::u16string& subType) {
    try {
        managment_object_ptr capabilities =
            wmi->ExecQuery(u"SELECT * FROM Msvm_AllocationCapabilities WHERE ResourceSubType = \"" +
                           EscapeWqlDoubleQuoted(subType) + u"\"")
                ->NextOrThrow();
        impl::wmi::enumerator_object_ptr settings = wmi->GetAssociatorsByClass(capabilities,
                                                                               u"CIM_ResourceAllocationSettingData");
        while (managment_object_ptr setting = settings->Next())
            if (setting->GetString(u"InstanceID").ends_with(u"Default")) return setting;
        TARN_THROW("There is no default device");
    } catch (...) {
        TARN_RETHROW();
    }
}

managment_object_ptr CHvWmiV1Methods::AddDriveToVm(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                                                   const managment_object_ptr& controller, std::int32_t position,
                                                   const std::u16string& subType) {
    try {
        managment_object_ptr drive = CHvWmiUtilMethods::GetDefaultDevice(wmi, subType);
        drive->SetString(u"Parent", controller->GetString(u"__PATH"));
        drive->SetString(u"Address", util::Utf8ToWide(std::to_string(position)));
        return wmi->GetObject(AddVirtualSystemResourcesV1(wmi, drive, vm));
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiV1Methods::CreateDisk(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                                 const managment_object_ptr& controller, std::int32_t position,
                                 const std::u16string& path) {
    try {
        managment_object_ptr drive = CHvWmiDiskMethods::GetDefaultResourceAllocationSettingData(
            wmi, LegacyResourceTypes::kDiskDrive, kSyntheticDiskDrive);
        // Without the drive's default nothing can be added: fail before the
        // machine changes.
        if (!drive) TARN_THROW("There is no default device");
        drive->SetString(u"Parent", controller->GetString(u"__PATH"));
        drive->SetString(u"Address", util::Utf8ToWide(std::to_string(position)));
        managment_object_ptr added = wmi->GetObject(AddVirtualSystemResourcesV1(wmi, drive, vm));
        managment_object_ptr image = CHvWmiUtilMethods::GetDefaultDevice(wmi, kHardDiskImage);
        image->SetString(u"Parent", added->GetString(u"__PATH"));
        image->SetStringArray(u"Connection", &path, 1);
        AddVirtualSystemResourcesV1(wmi, image, vm);
    } catch (...) {
        TARN_RETHROW();
    }
}

managment_object_ptr CHvWmiV1Methods::GetScsiControllerResAllocation(const wmi_invoker_ptr& wmi,
                                                                     const managment_object_ptr& vm,
                                                                     const std::u16string& channelInstanceId) {
    try {
        const std::u16string subType = Text(names::kLegacySyntheticScsiController);
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        if (managment_object_ptr controller = CHvWmiDiskMethods::FilterScsiControllerResAllocation(
                wmi->GetAssociatorsByClass(settings, u"Msvm_ResourceAllocationSettingData"), channelInstanceId,
                subType))
            return controller;
        managment_object_ptr controller = GetDefaultDevice(wmi, subType);
        const std::u16string identifier = u"{" + channelInstanceId + u"}";
        controller->SetStringArray(u"VirtualSystemIdentifiers", &identifier, 1);
        return wmi->GetObject(AddVirtualSystemResourcesV1(wmi, controller, vm));
    } catch (...) {
        TARN_RETHROW();
    }
}

managment_object_ptr CHvWmiV1Methods::FindDiskDriveByController(const impl::wmi::enumerator_object_ptr& resources,
                                                                const std::u16string& controllerPath,
                                                                std::int32_t position) {
    try {
        while (managment_object_ptr resource = resources->Next()) {
            const std::u16string parent = resource->GetString(u"Parent");
            const std::uint32_t address = StreamNumber(resource->GetString(u"Address"));
            if (controllerPath.empty() || parent.empty()) continue;
            if (util::ToUpperW(parent) != util::ToUpperW(controllerPath)) continue;
            if (address == static_cast<std::uint32_t>(position)) return resource;
        }
        return nullptr;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiV1Methods::RemoveDisk(const wmi_invoker_ptr& wmi, const std::u16string& vmId, std::int32_t busType,
                                 const std::u16string& channelInstanceId, std::int32_t ideBusNumber,
                                 std::int32_t position) {
    try {
        managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        managment_object_ptr controller;
        if (busType == EHvBusType::IDE) {
            controller = CHvWmiDiskMethods::FilterIdeControllerResAllocation(ResourcesOf(wmi, settings), ideBusNumber,
                                                                             Text(names::kLegacyEmulatedIdeController));
        } else if (busType == EHvBusType::SCSI) {
            controller = CHvWmiDiskMethods::FilterScsiControllerResAllocation(
                ResourcesOf(wmi, settings), channelInstanceId, Text(names::kLegacySyntheticScsiController));
        } else {
            TARN_THROW("Disk remove operation does not supported for bus type '" + std::to_string(busType) + "'");
        }
        if (!controller) return;
        managment_object_ptr drive = FindDiskDriveByController(ResourcesOf(wmi, settings),
                                                               controller->GetString(u"__PATH"), position);
        if (!drive) return;
        managment_object_ptr image = CHvWmiDiskMethods::FindVHDBySyntheticDiskDrive(ResourcesOf(wmi, settings),
                                                                                    drive->GetString(u"__PATH"));
        // The legacy service has no "RemoveResourceSettings": both go through
        // its own removal.
        if (image) RemoveVirtualSystemResourcesV1(wmi, vm, image);
        RemoveVirtualSystemResourcesV1(wmi, vm, drive);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiV1Methods::HviV1AddDvdDiskDrive(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::int32_t busType = in.GetInt("BusType");
    const std::u16string channelInstanceId = in.GetWString("ChannelInstanceId");
    const std::int32_t channel = in.GetInt("Channel");
    const std::int32_t port = in.GetInt("Port");
    auto wmi = context->GetWmiVirtualization();
    Log("Adding DVD drive to VM " + Id(vmId) + ".");
    Guarded(HVI_HERE, "Failed to add DVD drive to VM " + Id(vmId) + ".", [&] {
        managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        // A missing SCSI controller is made the legacy way: the shared
        // lookup would add it through the current namespace's method.
        managment_object_ptr controller = busType == EHvBusType::IDE
                                              ? CHvWmiDiskMethods::GetIdeControllerResAllocation(
                                                    wmi, vm, channel, Text(names::kLegacyEmulatedIdeController))
                                              : GetScsiControllerResAllocation(wmi, vm, channelInstanceId);
        AddDriveToVm(wmi, vm, controller, port, kSyntheticDvdDrive);
    });
}

void CHvWmiV1Methods::HviV1AttachFloppyDiskToVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string path = in.GetWString("FloppyDiskPath");
    auto wmi = context->GetWmiVirtualization();
    const std::string what = "floppy disk (path: '" + U8(path) + "') to VM " + Id(vmId) + ".";
    Log("Attaching " + what);
    Guarded(HVI_HERE, "Failed to attach " + what, [&] {
        managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        managment_object_ptr drive = CHvWmiDiskMethods::FindResourceAllocationData(wmi, settings,
                                                                                   LegacyResourceTypes::kFloppyDrive);
        if (!drive) TARN_THROW("Cannot find VM floppy drive");
        InsertMedium(wmi, vm, settings, drive, kFloppyImage, path);
    });
}

void CHvWmiV1Methods::HviV1AttachISODiskToVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string path = in.GetWString("IsoDiskPath");
    auto wmi = context->GetWmiVirtualization();
    const std::string what = "ISO disk (path: '" + U8(path) + "') to VM " + Id(vmId) + ".";
    Log("Attaching " + what);
    Guarded(HVI_HERE, "Failed to attach " + what, [&] {
        managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        managment_object_ptr drive = CHvWmiDiskMethods::FindResourceAllocationData(wmi, settings,
                                                                                   LegacyResourceTypes::kDvdDrive);
        if (!drive) {
            managment_object_ptr controller = CHvWmiDiskMethods::GetDriveController(
                wmi, vm, true, 1, std::u16string(), Text(names::kLegacySyntheticScsiController),
                Text(names::kLegacyEmulatedIdeController));
            drive = AddDriveToVm(wmi, vm, controller, 1, kSyntheticDvdDrive);
        }
        InsertMedium(wmi, vm, settings, drive, kDvdImage, path);
    });
}

void CHvWmiV1Methods::HviV1DetachFloppyDiskFromVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualization();
    Log("Detaching floppy disk from VM " + Id(vmId) + ".");
    Guarded(HVI_HERE, "Failed to detach floppy drive from VM " + Id(vmId) + ".", [&] {
        EjectMedium(wmi, vmId, LegacyResourceTypes::kFloppyDrive, kFloppyImage,
                    "Skipping floppy disk detaching for VM " + Id(vmId) + ": Floppy disk drive not found.");
    });
}

void CHvWmiV1Methods::HviV1DetachISODiskFromVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualization();
    Log("Detaching ISO disk from VM " + Id(vmId) + ".");
    Guarded(HVI_HERE, "Failed to detach ISO disk from VM " + Id(vmId) + ".", [&] {
        EjectMedium(wmi, vmId, LegacyResourceTypes::kDvdDrive, kDvdImage,
                    "Skipping ISO disk detaching for VM " + Id(vmId) + ": CD/DVD drive not found.");
    });
}

void CHvWmiV1Methods::HviV1AttachVhd(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const bool isIde = in.GetBool("IsIdeController");
    const std::int32_t ideChannel = in.GetInt("IdeChannelNumber");
    const std::u16string channelInstanceId = in.GetWString("ChannelInstanceId");
    const std::int32_t port = in.GetInt("Port");
    const std::u16string path = in.GetWString("VhdPath");
    auto wmi = context->GetWmiVirtualization();
    const std::string what = "virtual disk (path: '" + U8(path) + "') to VM " + Id(vmId) + ".";
    Log("Attaching " + what);
    Guarded(HVI_HERE, "Failed to attach " + what, [&] {
        managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        managment_object_ptr controller = isIde ? CHvWmiDiskMethods::GetIdeControllerResAllocation(
                                                      wmi, vm, ideChannel, Text(names::kLegacyEmulatedIdeController))
                                                : GetScsiControllerResAllocation(wmi, vm, channelInstanceId);
        CreateDisk(wmi, vm, controller, port, path);
    });
}

void CHvWmiV1Methods::HviV1RemoveDisk(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiVirtualization();
    const std::u16string vmId = in.GetWString("VmId");
    const int busType = EHvBusType::Parse(in, "%arg%");
    std::int32_t ideBusNumber = 0;
    std::u16string channelInstanceId;
    if (busType == EHvBusType::IDE)
        ideBusNumber = in.GetInt("IdeBusNumber");
    else
        channelInstanceId = in.GetWString("ChannelInstanceId");
    const std::int32_t port = in.GetInt("Port");
    const std::string portName = CHvVmPortInfo::CreatePortNameV1(busType == EHvBusType::IDE, ideBusNumber,
                                                                 U8(channelInstanceId), port);
    const std::string what = "VHD (port: " + portName + ") disk from VM " + Id(vmId) + ".";
    Log("Removing " + what);
    Guarded(HVI_HERE, "Failed to remove " + what,
            [&] { RemoveDisk(wmi, vmId, busType, channelInstanceId, ideBusNumber, port); });
}

}  // namespace wmiproxy::methods
