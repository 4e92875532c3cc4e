// A machine's storage devices read into its device collection: controllers,
// drives (with the host disk number of a pass-through disk) and attached
// images, optical and floppy drives and media left out; a machine's disk list,
// its pass-through disks and the images its current configuration uses; and
// the shared images of every machine.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/common/resource_subtypes.h"
#include "KorvoHvWmiProxy/common/resource_types.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/disk_walk.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using object_t = CHvWmiDiskMethods::object_t;

namespace {

// A signed decimal number with an optional sign and digits only, in range.
bool SignedNumber(const std::u16string& text, std::int32_t& number) {
    // Digits are gathered as a magnitude in 64 bits and the sign is applied at the end. An empty
    // text, a lone sign or any other character gives false, and number is written only on success,
    // so a caller keeps its old value after a failure.
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) negative = text[at++] == u'-';
    if (at == text.size()) return false;
    std::int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < u'0' || text[at] > u'9') return false;
        value = value * 10 + (text[at] - u'0');
        // The bound is one above INT32_MAX because -2147483648 has the magnitude 2147483648. That
        // text passes here and again after the negation, while +2147483648 passes here and is
        // refused by the last check. Stopping inside the loop also keeps a long run of digits from
        // overflowing the 64-bit value.
        if (value > std::int64_t{INT32_MAX} + 1) return false;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    number = static_cast<std::int32_t>(value);
    return true;
}

// The place of an entry of the disk list.
void WritePort(CHvWmiDiskMethods::output_t& out, const std::string& p, const vm_port_info_ptr& place) {
    // The three numbers go out as decimal text, and p is the entry's prefix, such as DiskInfo-0.
    // The list of HviCollectVmPathThroughDisks has names of another form and so doesn't use this
    // helper.
    out.AddString(p + "_PortInfo_BusType", std::to_string(place->BusType()));
    out.AddString(p + "_PortInfo_Channel", std::to_string(place->Channel()));
    out.AddString(p + "_PortInfo_Port", std::to_string(place->Port()));
    out.AddWString(p + "_PortInfo_ChannelInstanceId", place->ChannelInstanceId());
}

// The chain of each image of an attached image entry, from the image down to
// its base, then the number of images.
void WriteChains(const CHvWmiDiskMethods::wmi_t& wmi, CHvWmiDiskMethods::output_t& out, const std::string& p,
                 const disk_extent_ptr& extent) {
    const auto& paths = extent->VhdPaths();
    for (std::size_t k = 0; k < paths.size(); ++k) {
        // The three vectors are new for each image, so no level of an earlier chain can slip into
        // the next. They are read with one index below, which relies on GetVhdChain filling them
        // to the same length.
        std::vector<std::u16string> settings, states, chain;
        CHvWmiDiskMethods::GetVhdChain(wmi, paths[k], settings, states, chain);
        const std::string v = p + "_VhdInfo-" + std::to_string(k);
        for (std::size_t j = 0; j < chain.size(); ++j) {
            out.AddWString(v + "_XmlSettings-" + std::to_string(j), settings[j]);
            out.AddWString(v + "_XmlStates-" + std::to_string(j), states[j]);
            out.AddWString(v + "_VhdRootPath-" + std::to_string(j), chain[j]);
        }
        // This is the length of one image's chain: an image with one parent has the levels 0 and 1
        // and the length 2. The number of images in the entry, _VhdInfo_VhdDiskCount, is written
        // by the callers.
        out.AddString(v + "_VhdChainLength", std::to_string(chain.size()));
    }
}

// The position of a drive: a signed decimal number, in range.
std::int32_t PositionNumber(const std::u16string& text) { return util::ParseInt32(util::WideToAnsi(text)); }

// Gives the IDE reader the form that the addIdeController slot of kCurrentDisks takes: parse the
// controller, then put it in the collection being built.
void AddIdeController(const object_t& controller, CHvWmiVmDevsCollection& devices) {
    devices.AddController(CHvWmiDiskMethods::ParseIdeControllerInfo(controller));
}

}  // namespace

namespace disk_walk {

// The settings with which this class drives the shared routines of disk_walk: which resource types
// count as controllers, drives and images, which properties hold a drive's position and an image's
// id, and which functions decode them. ReadDisk, ReadExtent, CollectDevices and WriteUpperImages
// all get this one table, so a change here reaches the single readers and the whole walk alike.
const SDiskNamespace kCurrentDisks{
    .ideController = ResourceTypes::kIdeController,
    .scsiController = ResourceTypes::kScsiController,
    .persistentMemoryController = ResourceTypes::kPersistentMemoryController,
    .diskDrive = ResourceTypes::kDiskDrive,
    .image = ResourceTypes::kLogicalDisk,
    .moreSkipped = {},
    .announce = true,
    .addIdeController = &AddIdeController,
    .positionProperty = u"AddressOnParent",
    .position = &PositionNumber,
    .hostDriveNumber = &CHvWmiDiskMethods::HostDriveNumberOf,
    .diskFailureBefore = "Failed to parse WMI disk (ID: ",
    .diskFailureAfter = ") info.",
    .extentIdProperty = u"InstanceID",
    .readsReservations = true,
};

}  // namespace disk_walk

// Reduces a WMI object reference with one key to the bare value of that key, the form in which
// devices name each other. For a reference ending in InstanceID="Microsoft:A\\B\\0" the result is
// Microsoft:A\B\0. Text without an equals sign comes back unchanged, so a value that is already
// bare may be passed too.
std::u16string CHvWmiDiskMethods::GetDevParentPath(const std::u16string& reference) {
    const std::size_t equals = reference.find(u'=');
    if (equals == std::u16string::npos) return reference;
    const std::u16string value = reference.substr(equals + 1);
    // A reference with several keys is left as it is.
    if (value.find(u'=') != std::u16string::npos) return reference;
    // The quotes go first, then the escaping: of each pair of backslashes one is kept and the
    // second is stepped over. Four in a row therefore become two, not one, and a single backslash
    // stays.
    std::u16string unquoted = disk_walk::TrimQuotes(value), result;
    for (std::size_t i = 0; i < unquoted.size(); ++i) {
        result += unquoted[i];
        if (unquoted[i] == u'\\' && i + 1 < unquoted.size() && unquoted[i + 1] == u'\\') ++i;
    }
    return result;
}

// Takes the host disk number from the end of the DeviceID key of a pass-through drive's host
// resource: Microsoft:FF10\\1 gives 1. The result tells two failures apart: no DeviceID or no
// backslash in it gives kNoDeviceId, and a tail that isn't a 32-bit decimal number gives
// kNoNumber. In both cases number is left as it was.
CHvWmiDiskMethods::DriveNumberCut CHvWmiDiskMethods::HostDriveNumberOf(const std::u16string& hostResource,
                                                                       std::int32_t& number) {
    std::u16string binding;
    if (!disk_walk::DeviceIdBinding(hostResource, binding)) return DriveNumberCut::kNoDeviceId;
    // The search runs from the end, so only the text after the last backslash is parsed and it
    // makes no difference whether the backslashes before it are doubled.
    const std::size_t slash = binding.rfind(u'\\');
    if (slash == std::u16string::npos) return DriveNumberCut::kNoDeviceId;
    return SignedNumber(binding.substr(slash + 1), number) ? DriveNumberCut::kFound : DriveNumberCut::kNoNumber;
}

disk_info_ptr CHvWmiDiskMethods::ParseDiskInfo(const object_t& drive) {
    return disk_walk::ReadDisk(disk_walk::kCurrentDisks, drive);
}

disk_extent_ptr CHvWmiDiskMethods::ParseStorageExtentInfo(const wmi_t&, const object_t& allocation) {
    return disk_walk::ReadExtent(disk_walk::kCurrentDisks, allocation);
}

// The walk starts from a settings object, not from the machine object, so the caller chooses the
// configuration: the current one or that of a checkpoint. A null settings object ends in an
// exception that says there are no settings.
boost::shared_ptr<CHvWmiVmDevsCollection> CHvWmiDiskMethods::CollectVmDiskDevices(const wmi_t& wmi,
                                                                                  const object_t& settings) {
    return disk_walk::CollectDevices(disk_walk::kCurrentDisks, wmi, settings);
}

// The entry of a pass-through drive in the disk information list.
void CHvWmiDiskMethods::WritePassThroughDiskInfo(const wmi_t& cimv2, const CHvWmiVmDevsCollection& devices,
                                                 const disk_info_ptr& disk, const std::u16string& vmId,
                                                 std::uint32_t index, output_t& out) {
    // The host disk and the place are both looked up before the first output, so a failure in
    // either leaves no half-written entry. The caller must have dropped drives with the number -1,
    // because the cast to unsigned would turn it into 4294967295 and ask for that disk.
    try {
        std::uint32_t bus = 0;
        std::uint16_t lun = 0, scsiPort = 0, target = 0;
        GetDiskDrive(cimv2, static_cast<std::uint32_t>(disk->HostDriveNumber()), &bus, &lun, &scsiPort, &target);
        const auto place = devices.GetController(disk->ParentId())->MakeVmPortInfo(disk->AddressOnParent());
        const std::string p = "DiskInfo-" + std::to_string(index);
        out.AddWString("VmId-" + std::to_string(index), vmId);
        WritePort(out, p, place);
        // The fields that an image entry has are filled in here as well, with false, an empty id
        // and an image count of 0, so a reader of the list finds them in entries of both kinds.
        out.AddBool(p + "_IsSharedDisk", false);
        out.AddWString(p + "_DiskWmiId", u"");
        out.AddBool(p + "_IsPassThgroughDisk", true);
        out.AddWString(p + "_InstanceId", disk->Id());
        out.AddString(p + "_ScsiBus", std::to_string(bus));
        out.AddString(p + "_ScsiLun", std::to_string(lun));
        out.AddString(p + "_ScsiPort", std::to_string(scsiPort));
        out.AddString(p + "_ScsiTargetId", std::to_string(target));
        out.AddString(p + "_VhdInfo_VhdDiskCount", "0");
    } catch (...) {
        TARN_RETHROW();
    }
}

// Writes the images first and then the pass-through drives under one running number, so the two
// kinds follow each other without a gap. A single entry that fails ends the whole list, unlike in
// HviCollectAllSharedDisks, where it is only left out.
void CHvWmiDiskMethods::CollectVmDisks(const wmi_t& wmi, const wmi_t& cimv2, const object_t&,
                                       const boost::shared_ptr<CHvWmiVmDevsCollection>& devices,
                                       const std::u16string& vmId, output_t& out) {
    try {
        const extents_map_t extents = devices->BuildExtentsList();
        std::uint32_t i = 0;
        // The inner block puts its own text before a failure in an image entry, and the outer one
        // puts the general text before that. A failure among the pass-through drives gets only the
        // outer text.
        try {
            for (const auto& [place, extent] : extents) {
                const std::string p = "DiskInfo-" + std::to_string(i);
                out.AddWString("VmId-" + std::to_string(i), vmId);
                WritePort(out, p, place);
                out.AddBool(p + "_IsSharedDisk", extent->PersistentReservationsSupported());
                // The id here is that of the image's own allocation. The list of all shared disks
                // writes the id of the drive under the same name.
                out.AddWString(p + "_DiskWmiId", extent->InstanceId());
                out.AddBool(p + "_IsPassThgroughDisk", false);
                WriteChains(wmi, out, p, extent);
                out.AddString(p + "_VhdInfo_VhdDiskCount", std::to_string(extent->VhdPaths().size()));
                ++i;
            }
        } catch (...) {
            TARN_RETHROW("Failed to get shared disk extents.");
        }
        const auto passThrough = devices->GetPassThroughDisks();
        // The count is taken before drives without a host number are skipped, so it can be higher
        // than the number of entries written.
        Log("Collecting " + std::to_string(passThrough.size()) + " passthrough disks.");
        for (const auto& disk : passThrough) {
            // A skipped drive uses up no number. With one image and two drives numbered -1 and 1,
            // the image is entry 0, the second drive is entry 1 and DiskInfoCount is 2.
            if (disk->HostDriveNumber() == -1) continue;
            WritePassThroughDiskInfo(cimv2, *devices, disk, vmId, i++, out);
        }
        out.AddUInt("DiskInfoCount", i);
    } catch (...) {
        TARN_RETHROW("Failed to collect VM disks.");
    }
}

void CHvWmiDiskMethods::HviCollectVmDisks(const input_t& in, output_t& out, context_ptr context) {
    const wmi_t wmi = context->GetWmiVirtualizationV2();
    const wmi_t cimv2 = context->GetWmiCimV2();
    // IsSafe may be missing here and then counts as false. The argument is looked up before it is
    // read, since GetBool is only meant for one that is present.
    const bool safe = in.FindArgument("IsSafe").node && in.GetBool("IsSafe");
    const std::u16string vmId = in.GetWString("VmId");
    const std::string failure = "Failed to collect VM (ID: " + U8(vmId) + ") disks.";
    try {
        Log("Collecting VM (ID " + U8(vmId) + ") disks.");
        // In safe mode the failure text is logged on its own, before the cause.
        Guarded(HVI_HERE, safe ? std::string() : failure, [&] {
            // NextOrThrow turns an unknown machine id into an exception, which becomes an empty
            // list in safe mode and a failure otherwise.
            object_t vm = wmi->ExecQuery(u"SELECT Name, __RELPATH FROM Msvm_ComputerSystem WHERE Name = " +
                                         Quoted(vmId))
                              ->NextOrThrow();
            object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
            CollectVmDisks(wmi, cimv2, settings, CollectVmDiskDevices(wmi, settings), vmId, out);
        });
    } catch (const std::exception& e) {
        if (!safe) throw;
        // Two warnings in a fixed order, first what was being done and then the cause. Guarded was
        // given an empty text in this mode, so the cause doesn't repeat the first line.
        hwp_section().warning(failure);
        hwp_section().warning(e);
        out.AddString("DiskInfoCount", "0");
    }
}

// Lists only the pass-through drives, with other output names than HviCollectVmDisks. IsSafe must
// be given here: it is read outside the try block, so a missing one fails the call even though
// nothing has been collected.
void CHvWmiDiskMethods::HviCollectVmPathThroughDisks(const input_t& in, output_t& out, context_ptr context) {
    const wmi_t wmi = context->GetWmiVirtualizationV2();
    const wmi_t cimv2 = context->GetWmiCimV2();
    const bool safe = in.GetBool("IsSafe");
    const std::u16string vmId = in.GetWString("VmId");
    const std::string failure = "Failed to collect VM (ID: " + U8(vmId) + ") path-through disks.";
    try {
        Log("Collecting VM (ID: " + U8(vmId) + ") path-through disks.");
        Guarded(HVI_HERE, safe ? std::string() : failure, [&] {
            // The resource settings belong to the machine's current settings, not to the machine object.
            const auto devices = CollectVmDiskDevices(
                wmi, CHvWmiUtilMethods::GetActualVmSettings(wmi, CHvWmiUtilMethods::GetVmObject(wmi, vmId)));
            std::uint32_t n = 0;
            for (const auto& disk : devices->GetPassThroughDisks()) {
                if (disk->HostDriveNumber() == -1) continue;
                // In safe mode a drive that can't be read is dropped and the others are still
                // listed. Both lookups come before the first output and n grows only after the
                // last one, so the next drive takes the number of the dropped one.
                try {
                    std::uint32_t bus = 0;
                    std::uint16_t lun = 0, scsiPort = 0, target = 0;
                    GetDiskDrive(cimv2, static_cast<std::uint32_t>(disk->HostDriveNumber()), &bus, &lun, &scsiPort,
                                 &target);
                    const auto place =
                        devices->GetController(disk->ParentId())->MakeVmPortInfo(disk->AddressOnParent());
                    // Only the PortInfo and VhdInfo names have colons. The others follow the
                    // number directly, as in DiskInfo-0IsSharedDisk, and callers look them up in
                    // exactly this form.
                    const std::string q = "DiskInfo-" + std::to_string(n);
                    out.AddWString("VmId-" + std::to_string(n), vmId);
                    out.AddString(q + ":PortInfo:BusType", std::to_string(place->BusType()));
                    out.AddString(q + ":PortInfo:Channel", std::to_string(place->Channel()));
                    out.AddString(q + ":PortInfo:Port", std::to_string(place->Port()));
                    out.AddWString(q + ":PortInfo:ChannelInstanceId", place->ChannelInstanceId());
                    out.AddBool(q + "IsSharedDisk", false);
                    out.AddBool(q + "IsPassThgroughDisk", true);
                    out.AddWString(q + "InstanceId", disk->Id());
                    out.AddString(q + "ScsiBus", std::to_string(bus));
                    out.AddString(q + "ScsiLun", std::to_string(lun));
                    out.AddString(q + "ScsiPort", std::to_string(scsiPort));
                    out.AddString(q + "ScsiTargetId", std::to_string(target));
                    out.AddWString(q + "Inquiry", u"");
                    out.AddString(q + ":VhdInfo:VhdDiskCount", "0");
                    ++n;
                } catch (const std::exception&) {
                    // Outside safe mode the exception goes on to Guarded, which puts the failure
                    // text before it.
                    if (!safe) throw;
                }
            }
            out.AddUInt("DiskInfoCount", n);
        });
    } catch (const std::exception& e) {
        if (!safe) throw;
        hwp_section().warning(failure);
        hwp_section().warning(e);
        out.AddString("DiskInfoCount", "0");
    }
}

void CHvWmiDiskMethods::HviCollectAllSharedDisks(const input_t&, output_t& out, context_ptr context) {
    const wmi_t wmi = context->GetWmiVirtualizationV2();
    Log("Collecting all shared disks information.");
    Guarded(HVI_HERE, "Failed to collect all shared disks information.", [&] {
        // The class itself is asked for the property first, because the query below filters on it.
        // A host whose class lacks it gets an empty list and a log line, not an error.
        if (!wmi->GetObject(u"MSVM_StorageAllocationSettingData")->HasProperty(u"PersistentReservationsSupported")) {
            Log("SCSI-3 Persistent reservations are not supported by target host. No disk sharing is possible.");
            out.AddString("DiskInfoCount", "0");
            return;
        }
        // By machine id, in the order of its code units.
        std::map<std::u16string, boost::shared_ptr<CHvWmiVmDevsCollection>> machines;
        const enum_t allocations = wmi->ExecQuery(
            u"Select * From MSVM_StorageAllocationSettingData Where PersistentReservationsSupported='TRUE'");
        while (object_t allocation = allocations->Next()) {
            const object_t settings =
                wmi->GetAssociatorsByClass(allocation, u"MSVM_VirtualSystemSettingData")->NextOrThrow();
            // An image that only a checkpoint holds is no machine's shared disk.
            if (CHvWmiUtilMethods::IsSnapshotSettings(settings)) continue;
            // The first image of a machine creates an empty pointer in the map, which the next
            // line fills. Later images of that machine are added to the same collection.
            auto& devices = machines[settings->GetString(u"VirtualSystemIdentifier")];
            if (!devices) devices = boost::make_shared<CHvWmiVmDevsCollection>();
            devices->AddExtent(ParseStorageExtentInfo(wmi, allocation));
            // The parents are followed upwards, from the image to its drive and from the drive to
            // its controller. All three go into the collection, since an image's place is made of
            // the drive's position and the controller's channel.
            const object_t drive = wmi->GetObject(allocation->GetString(u"Parent"));
            devices->AddDisk(ParseDiskInfo(drive));
            const object_t controller = wmi->GetObject(drive->GetString(u"Parent"));
            devices->AddController(
                ParseScsiControllerInfo(controller, GetScsciControllerNum(wmi, settings, controller)));
        }
        // The number runs on across the machines and doesn't start again for each of them.
        std::uint32_t i = 0;
        for (const auto& [vmId, devices] : machines) {
            for (const auto& [place, extent] : devices->BuildExtentsList()) {
                // A failing entry is left out; the next one takes its number.
                try {
                    const std::string p = "DiskInfo-" + std::to_string(i);
                    // The chain is written first because reading it can fail on a missing image
                    // file. The machine id and the place of such an entry are then never written.
                    WriteChains(wmi, out, p, extent);
                    out.AddWString("VmId-" + std::to_string(i), vmId);
                    WritePort(out, p, place);
                    out.AddBool(p + "_IsSharedDisk", true);
                    out.AddWString(p + "_DiskWmiId", extent->ParentId());
                    out.AddBool(p + "_IsPassThgroughDisk", false);
                    out.AddString(p + "_VhdInfo_VhdDiskCount", std::to_string(extent->VhdPaths().size()));
                    ++i;
                } catch (const std::exception& e) {
                    hwp_section().error("Failed to get shared disks extents", e);
                }
            }
        }
        out.AddUInt("DiskInfoCount", i);
    });
}

// Gives the images that the machine's current configuration uses directly, which for a machine
// with a checkpoint is the top of the chain and not its base.
void CHvWmiDiskMethods::HviGetVmUpperVhds(const input_t& in, output_t& out, context_ptr context) {
    const wmi_t wmi = context->GetWmiVirtualizationV2();
    disk_walk::WriteUpperImages(disk_walk::kCurrentDisks, wmi, in.GetWString("VmId"), out);
}

}  // namespace wmiproxy::methods
