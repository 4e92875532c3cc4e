// The drive and media commands: DVD drives, the SCSI controller check, floppy
// and ISO images in and out, and disk images attached to or removed from a
// controller port.
#include "KorvoHvWmiProxy/common/resource_subtypes.h"
#include "KorvoHvWmiProxy/common/resource_types.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

using object_t = CHvWmiDiskMethods::object_t;
using wmi_t = CHvWmiDiskMethods::wmi_t;
namespace names = ResourceSubTypeNames;

std::u16string Text(std::u16string_view view) { return std::u16string(view); }

// Puts a new medium of the sub-type with the image into the drive.
void InsertMedium(const wmi_t& wmi, const object_t& settings, const object_t& drive, std::u16string_view subType,
                  const std::u16string& path) {
    // The medium starts as a default device of its sub-type and is filled in before it is added.
    // HostResource names the image and Parent the drive, and both have to be set by the time the
    // add call hands the medium to the machine.
    object_t medium = CHvWmiUtilMethods::GetDefaultDevice(wmi, Text(subType));
    medium->SetStringArray(u"HostResource", &path, 1);
    medium->SetString(u"Parent", drive->GetPath());
    CHvWmiUtilMethods::AddVirtualSystemResources(wmi, medium, settings);
}

// Takes the first medium of the sub-type out of the machine, whichever drive
// holds it.
void RemoveMedium(const wmi_t& wmi, const object_t& settings, std::u16string_view subType) {
    // Floppy and ISO media share one resource type, so the sub-type is what keeps a floppy command
    // from taking out an ISO image and the other way round.
    object_t medium = CHvWmiDiskMethods::FindResourceAllocationData(wmi, settings, ResourceTypes::kLogicalDisk,
                                                                    Text(subType));
    // A missing medium is no error. The attach commands can therefore call this without checking
    // first whether the drive is empty.
    if (medium) CHvWmiUtilMethods::RemoveVirtualSystemResources(wmi, medium);
}

// The detach commands: the medium out of the drive, the drive kept.
void Detach(const CHvWmiDiskMethods::input_t& in, const CHvWmiDiskMethods::context_ptr& context,
            std::uint16_t driveType, std::u16string_view subType, const std::string& kind, const std::string& failure,
            const std::string& skipping) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Detaching " + kind + " disk from VM (ID: " + U8(vmId) + ").");
    // The failure text comes in with its bracket still open, and the ID closes it: "Failed to
    // detach ISO disk from VM (ID: " becomes "Failed to detach ISO disk from VM (ID: 5)." for the
    // ID 5.
    Guarded(HVI_HERE, failure + U8(vmId) + ").", [&] {
        object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, CHvWmiUtilMethods::GetVmObject(wmi, vmId));
        // The drive is looked up just to see that there is one; the medium is then found by its
        // own sub-type, not through this drive.
        if (!CHvWmiDiskMethods::FindResourceAllocationData(wmi, settings, driveType)) {
            Log("Skipping " + kind + " disk detaching for VM (ID: " + U8(vmId) + "): " + skipping);
            // This leaves the lambda and not Detach itself, and nothing is thrown, so a machine
            // without such a drive counts as a normal end of the command.
            return;
        }
        RemoveMedium(wmi, settings, subType);
    });
}

}  // namespace

// Finds the controller first and then hangs a DVD drive on it at the given port. A missing IDE
// controller ends in an error, while a missing SCSI controller is added with the given channel
// instance ID, so one call can add two resources.
void CHvWmiDiskMethods::HviAddDvdDiskDrive(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    const std::u16string vmId = in.GetWString("VmId");
    // The arguments of both bus types are read whatever the type is. The channel matters for IDE
    // alone and the channel instance ID for SCSI alone.
    const std::int32_t busType = in.GetInt("BusType");
    const std::u16string channelInstanceId = in.GetWString("ChannelInstanceId");
    const std::int32_t channel = in.GetInt("Channel");
    const std::int32_t port = in.GetInt("Port");
    Log("Adding DVD disk drive to VM (ID: " + U8(vmId) + ").");
    Guarded(HVI_HERE, "Failed to add DVD disk drive to VM (ID: " + U8(vmId) + ").", [&] {
        // The relative path is enough here, because the object just serves to reach the machine's
        // settings further down. The query text has no quotes of its own around the ID; they have
        // to come from Quoted.
        object_t vm =
            wmi->ExecQuery(u"SELECT __RELPATH FROM Msvm_ComputerSystem WHERE Name=" + Quoted(vmId))->NextOrThrow();
        // Only 1 is IDE; every other bus type is taken as SCSI.
        object_t controller = GetDriveController(wmi, vm, busType == 1, channel, channelInstanceId,
                                                 Text(names::kSyntheticScsiController),
                                                 Text(names::kEmulatedIdeController));
        HviAddDriveToVm(wmi, vm, controller, port);
    });
}

// Answers with the text "true" or "false" under one output name. If the lookup throws, neither is
// written.
void CHvWmiDiskMethods::HviIsAnyScsiController(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    const std::u16string vmId = in.GetWString("VmId");
    Log("Checking the existence of at least one SCSI controller in VM (ID: " + U8(vmId) + ") configuration.");
    Guarded(HVI_HERE,
            "Failed to check the existence of at least one SCSI controller in VM (ID: " + U8(vmId) + ") configuration.",
            [&] {
                object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId);
                auto resources = wmi->GetAssociatorsByClass(settings, u"CIM_ResourceAllocationSettingData");
                while (object_t resource = resources->Next()) {
                    if (resource->GetUInt32(u"ResourceType") == ResourceTypes::kScsiController) {
                        out.AddWString("IsAnyScsiController", u"true");
                        // Ends the lambda at the first match, which also keeps the "false" below
                        // from being added as a second answer.
                        return;
                    }
                }
                out.AddWString("IsAnyScsiController", u"false");
            });
}

// Needs a floppy drive that is already there. Unlike the ISO command, it does not add one.
void CHvWmiDiskMethods::HviAttachFloppyDiskToVm(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string path = in.GetWString("FloppyDiskPath");
    Log("Attaching floppy disk '" + U8(path) + "' to VM (ID: " + U8(vmId) + ").");
    Guarded(HVI_HERE, "Failed to attach floppy disk '" + U8(path) + "' to VM (ID: " + U8(vmId) + ").", [&] {
        object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId);
        object_t drive = FindResourceAllocationData(wmi, settings, ResourceTypes::kFloppyDrive);
        // Thrown before the old medium is touched, so a machine without a floppy drive is left as
        // it was.
        if (!drive) TARN_THROW("Cannot find VM floppy drive");
        // The old floppy has to go first, since the drive takes one medium at a time.
        RemoveMedium(wmi, settings, names::kVirtualFloppyDisk);
        InsertMedium(wmi, settings, drive, names::kVirtualFloppyDisk, path);
    });
}

void CHvWmiDiskMethods::HviAttachISODiskToVm(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string path = in.GetWString("IsoDiskPath");
    Log("Attaching ISO disk '" + U8(path) + "' to VM (ID: " + U8(vmId) + ").");
    Guarded(HVI_HERE, "Failed to attach ISO disk '" + U8(path) + "' to VM (ID: " + U8(vmId) + ").", [&] {
        object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId);
        object_t drive = FindResourceAllocationData(wmi, settings, ResourceTypes::kDvdDrive);
        // A machine without a DVD drive gets one at a fixed place, address 1 on IDE channel 1. The
        // call returns the drive as fetched from the host, so its path can serve as the Parent of
        // the medium.
        if (!drive) drive = AddDriveToVmToIde(wmi, vmId);
        RemoveMedium(wmi, settings, names::kVirtualCdDvdDisk);
        InsertMedium(wmi, settings, drive, names::kVirtualCdDvdDisk, path);
    });
}

CHvWmiDiskMethods::SAttachVhdInputs CHvWmiDiskMethods::ReadAttachVhdInputs(const input_t& in) {
    SAttachVhdInputs a;
    a.vmId = in.GetWString("VmId");
    a.isIde = in.GetBool("IsIdeController");
    a.ideChannel = in.GetInt("IdeChannelNumber");
    a.channelInstanceId = in.GetWString("IdeChannelInstanceId");
    a.port = in.GetInt("Port");
    a.path = in.GetWString("VhdPath");
    // This argument is optional. Without it the field keeps the value the structure starts with,
    // so callers that do not send it still work.
    if (in.FindArgument("PersistentReservationsSupported").node)
        a.persistentReservations = in.GetBool("PersistentReservationsSupported");
    return a;
}

void CHvWmiDiskMethods::HviAttachVhd(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    const SAttachVhdInputs a = ReadAttachVhdInputs(in);
    // The shared tail of two messages: it follows "Attaching " in the log and "Failed to attach "
    // in the error.
    const std::string what = "virtual disk '" + U8(a.path) + "' to VM (ID: " + U8(a.vmId) + ").";
    Log("Attaching " + what);
    Guarded(HVI_HERE, "Failed to attach " + what, [&] {
        // AttachVhd takes the machine object and not the ID, because it derives the machine's lock
        // from the object's path.
        object_t vm = CHvWmiUtilMethods::GetVmObject(wmi, a.vmId);
        AttachVhd(wmi, vm, a.isIde, a.ideChannel, a.channelInstanceId, a.path, a.port, a.persistentReservations);
    });
}

void CHvWmiDiskMethods::HviDetachFloppyDiskFromVm(const input_t& in, output_t&, context_ptr context) {
    Detach(in, context, ResourceTypes::kFloppyDrive, names::kVirtualFloppyDisk, "floppy",
           "Failed to detach floppy drive from VM (ID: ", "Floppy disk drive not found.");
}

void CHvWmiDiskMethods::HviDetachISODiskFromVm(const input_t& in, output_t&, context_ptr context) {
    Detach(in, context, ResourceTypes::kDvdDrive, names::kVirtualCdDvdDisk, "ISO",
           "Failed to detach ISO disk from VM (ID: ", "CD/DVD drive not found.");
}

// Takes a disk image and its drive off a controller port. RemoveDisk returns quietly when it finds
// no controller or no drive at that place, so repeating the command for a disk already gone is not
// an error.
void CHvWmiDiskMethods::HviRemoveDisk(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    const std::u16string vmId = in.GetWString("VmId");
    const bool isIde = in.GetBool("IsIdeController");
    std::u16string channelInstanceId;
    std::int32_t busNumber = 0;
    // Just the argument of the chosen bus is read; the other keeps its zero or empty start value.
    // The names differ from those of the attach command, which reads "IdeChannelNumber" and
    // "IdeChannelInstanceId".
    if (isIde)
        busNumber = in.GetInt("IdeBusNumber");
    else
        channelInstanceId = in.GetWString("ChannelInstanceId");
    const std::int32_t port = in.GetInt("Port");
    // The port name goes into the messages alone. The disk itself is found by the separate bus, ID
    // and port values.
    const std::string portName = CHvVmPortInfo::CreatePortNameV1(isIde, busNumber, U8(channelInstanceId), port);
    Log("Removing VHD (port: " + portName + ") disk from VM (ID: " + U8(vmId) + ").");
    Guarded(HVI_HERE, "Failed to remove VHD (port: " + portName + ") disk from VM (ID: " + U8(vmId) + ").", [&] {
        object_t vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        RemoveDisk(wmi, vm, settings, isIde, channelInstanceId, busNumber, port);
    });
}

}  // namespace wmiproxy::methods
