// The disks of a planned machine as a restore puts them back: virtual disks
// attached at a controller port, renamed or removed, ISO images taken out of
// the DVD drives, IOPS limits set, and where its disks and pass-through disks
// sit. The storage is read from the planned machine's current settings.
#include <algorithm>
#include <string>
#include <vector>

#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/common/resource_types.h"
#include "KorvoHvWmiProxy/impl/planned_vm_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

using P = CHvWmiPlannedVmMethods;
using D = CHvWmiDiskMethods;

// Gives the machine's label for log and error texts: an id of 42 becomes "(ID: 42)".
std::string Id(const std::u16string& vmId) { return "(ID: " + U8(vmId) + ")"; }

// The planned machine and its current settings.
struct SPlanned {
    // The two belong together: settings are those of vm at the time of the lookup and are not
    // refreshed afterwards.
    managment_object_ptr vm, settings;
};
// Runs the lookups anew on each call; nothing is cached. The settings are found from the object
// just fetched, so both come from the same machine.
SPlanned FindWithSettings(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    managment_object_ptr vm = P::GetPlannedVmObject(wmi, vmId);
    return {vm, CHvWmiUtilMethods::GetActualVmSettings(wmi, vm)};
}

void InternalChangePlannedVmDiskQualitySettings(const wmi_invoker_ptr& wmi, const managment_object_ptr& planned,
                                                const managment_object_ptr& settings, const std::u16string& vmId,
                                                std::uint64_t minimum, std::uint64_t maximum, bool isIde,
                                                const std::u16string& channelInstanceId, std::int32_t ideBusNumber,
                                                std::int32_t port) {
    try {
        // Each disk has its own message with its port, so a failure names the disk, which the
        // command's outer message cannot do.
        const std::string what = "planned VM " + Id(vmId) + " VHD disk (port: " +
                                 CHvVmPortInfo::CreatePortNameV1(isIde, ideBusNumber, U8(channelInstanceId), port) +
                                 ") quality setting.";
        Log("Changing " + what);
        Guarded(HVI_HERE, "Failed to change " + what, [&] {
            D::ChangeDiskQualitySettings(wmi, planned, settings, port, minimum, maximum, isIde, ideBusNumber,
                                         channelInstanceId);
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace

// Returns the object paths of the DVD drives themselves, not of the images in them.
// HviUnmountAllIsoFromPlannedVm compares these paths with the Parent of the storage allocations.
std::vector<std::u16string> CHvWmiPlannedVmMethods::CollectDvdDrives(const wmi_invoker_ptr& wmi,
                                                                     const std::u16string& vmId) {
    try {
        const SPlanned planned = FindWithSettings(wmi, vmId);
        auto resources = wmi->GetAssociatorsByClass(planned.settings, u"Msvm_ResourceAllocationSettingData");
        std::vector<std::u16string> drives;
        // The query returns resources of many kinds, so the drives are picked out here by their
        // type number.
        while (managment_object_ptr resource = resources->Next())
            if (resource->GetUInt32(u"ResourceType") == ResourceTypes::kDvdDrive) drives.push_back(resource->GetPath());
        return drives;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiPlannedVmMethods::HviAttachVhdToPlannedVm(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    const D::SAttachVhdInputs a = D::ReadAttachVhdInputs(in);
    const std::string what = "VHD disk to planned VM " + Id(a.vmId) + ".";
    Log("Attaching " + what);
    Guarded(HVI_HERE, "Failed to attach " + what, [&] {
        managment_object_ptr planned = CHvWmiUtilMethods::FindPlannedVmObject(wmi, a.vmId);
        // FindPlannedVmObject can come back with nothing, so this check must stay ahead of
        // AttachVhd, which needs the machine.
        if (!planned) TARN_THROW("Planned VM not found.");
        D::AttachVhd(wmi, planned, a.isIde, a.ideChannel, a.channelInstanceId, a.path, a.port,
                     a.persistentReservations);
    });
}

void CHvWmiPlannedVmMethods::HviChangePlannedVmDiskQualitySettings(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    const std::u16string vmId = in.GetWString("VmId");
    Guarded(HVI_HERE, "Failed to change planned VM " + Id(vmId) + " VHD disks quality setting.", [&] {
        managment_object_ptr planned = CHvWmiUtilMethods::FindPlannedVmObject(wmi, vmId);
        if (!planned) TARN_THROW("Planned VM " + Id(vmId) + " not found");
        // Machine and settings are looked up once and shared by all the disks of the request.
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, planned);
        const std::int32_t count = in.GetInt("Settings-Count");
        // The disks are changed one by one with no rollback. With a count of 3 and a failure at k
        // = 1, disk 0 stays changed and disk 2 is not tried. A count of zero or less changes
        // nothing.
        for (std::int32_t k = 0; k < count; ++k) {
            const D::SDiskQualitySetting q = D::ReadDiskQualitySetting(in, k);
            InternalChangePlannedVmDiskQualitySettings(wmi, planned, settings, vmId, q.minimum, q.maximum, q.isIde,
                                                       q.channelInstanceId, q.ideBusNumber, q.port);
        }
    });
}

void CHvWmiPlannedVmMethods::HviCollectPlannedVmPathThroughDisks(const input_t& in, output_t& out,
                                                                 context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    // The second connection is for WritePassThroughDiskInfo, which describes the disks through it;
    // the machine itself is read through the virtualization one.
    auto cimv2 = context->GetWmiCimV2();
    const bool safe = in.GetBool("IsSafe");
    const std::u16string vmId = in.GetWString("VmId");
    const std::string what = "planned VM " + Id(vmId) + " path-through disks.";
    // In safe mode a failure ends the command at once, without a word and
    // without the count; a disk that does not read is left out.
    try {
        Log("Collecting " + what);
        Guarded(HVI_HERE, "Failed to collect " + what, [&] {
            // The resources belong to the current settings, not to the planned machine object.
            const auto devices = D::CollectVmDiskDevices(wmi, FindWithSettings(wmi, vmId).settings);
            std::uint32_t n = 0;
            for (const auto& disk : devices->GetPassThroughDisks()) {
                // Such a disk is left out in both modes, without an error and without using up a
                // number.
                if (disk->HostDriveNumber() == -1) continue;
                try {
                    D::WritePassThroughDiskInfo(cimv2, *devices, disk, vmId, n, out);
                    // Moves on only after a disk was written, so the numbers stay without gaps. In
                    // safe mode, if the second of three disks fails, the third gets number 1 and
                    // the count is 2.
                    ++n;
                } catch (const std::exception&) {
                    if (!safe) throw;
                }
            }
            out.AddUInt("DiskInfoCount", n);
        });
    } catch (const std::exception&) {
        // Outside safe mode the failure goes on to the caller. In safe mode it ends here, so a
        // caller has to read a missing "DiskInfoCount" as a failed collection and not as zero
        // disks.
        if (!safe) throw;
    }
}

void CHvWmiPlannedVmMethods::HviCollectPlannedVmDisksPortInfo(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    const bool safe = in.GetBool("IsSafe");
    const std::u16string vmId = in.GetWString("VmId");
    const std::string what = "planned VM " + Id(vmId) + " disks port information.";
    Log("Collecting " + what);
    Guarded(HVI_HERE, "Failed to collect " + what, [&] {
        // Safe mode is handled inside the collector alone. Unlike in the pass-through command, an
        // exception that gets out of it fails this command in either mode.
        const auto places = D::CollectVmDisksPortInfo(wmi, FindWithSettings(wmi, vmId).settings, safe);
        for (std::size_t i = 0; i < places.size(); ++i) {
            const std::string n = std::to_string(i);
            // These keys join name and number without a hyphen, "BusType0" for the first disk,
            // unlike the switch-port outputs.
            out.AddString("BusType" + n, std::to_string(places[i]->BusType()));
            out.AddString("Channel" + n, std::to_string(places[i]->Channel()));
            out.AddString("Port" + n, std::to_string(places[i]->Port()));
            out.AddWString("ChannelInstanceId" + n, places[i]->ChannelInstanceId());
        }
        out.AddString("PortInfoCount", std::to_string(places.size()));
    });
}

void CHvWmiPlannedVmMethods::HviRenameVhdForPlannedVm(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string oldPath = in.GetWString("OldPath");
    const std::u16string newPath = in.GetWString("NewPath");
    const std::string what = "planned VM " + Id(vmId) + " virtual disk (source path: '" + U8(oldPath) +
                             "', destination path: '" + U8(newPath) + "').";
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Renaming " + what);
    Guarded(HVI_HERE, "Failed to rename " + what, [&] {
        auto allocations = wmi->GetAssociatorsByClass(FindWithSettings(wmi, vmId).settings,
                                                      u"Msvm_StorageAllocationSettingData");
        // Upper-cased once for the whole loop. The path is compared as text without regard to
        // case, so another spelling of the same file, such as a relative path, does not match.
        const std::u16string wanted = util::ToUpperW(oldPath);
        while (managment_object_ptr allocation = allocations->Next()) {
            const std::vector<std::u16string> paths = allocation->GetStringArray(u"hostresource");
            // An allocation without a path (an empty drive) names nothing to rename.
            if (paths.empty() || util::ToUpperW(paths.front()) != wanted) continue;
            // Replaces the whole array with the single new path. This alters only the local
            // object; the call below sends it to the host. The file on disk is not renamed here.
            allocation->SetStringArray(u"HostResource", &newPath, 1);
            CHvWmiUtilMethods::ModifyVirtualSystemResources(wmi, allocation);
            out.AddBool("IsRenamed", true);
            // Leaves the lambda after the first match, so one allocation at most is changed and
            // the "false" below is not added as well.
            return;
        }
        // No disk with the old path is a normal result, reported to the caller and not thrown.
        out.AddBool("IsRenamed", false);
    });
}

void CHvWmiPlannedVmMethods::HviRemoveDiskFromPlannedVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const bool isIde = in.GetBool("IsIdeController");
    // Only the address that fits the controller is read: for IDE the bus number, with the channel
    // left empty, otherwise the channel, with the bus number 0. A request therefore need not carry
    // the other key.
    const std::u16string channelInstanceId = isIde ? std::u16string() : in.GetWString("ChannelInstanceId");
    const std::int32_t ideBusNumber = isIde ? in.GetInt("IdeBusNumber") : 0;
    const std::int32_t port = in.GetInt("Port");
    const std::string what = "virtual disk (port: " +
                             CHvVmPortInfo::CreatePortNameV1(isIde, ideBusNumber, U8(channelInstanceId), port) +
                             ") from planned VM " + Id(vmId) + " configuration.";
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Removing " + what);
    Guarded(HVI_HERE, "Failed to remove " + what, [&] {
        const SPlanned planned = FindWithSettings(wmi, vmId);
        // Machine and settings come from the same lookup, so the disk is searched for in the
        // settings of the machine it is removed from.
        D::RemoveDisk(wmi, planned.vm, planned.settings, isIde, channelInstanceId, ideBusNumber, port);
    });
}

void CHvWmiPlannedVmMethods::HviUnmountAllIsoFromPlannedVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string what = "planned VM " + Id(vmId) + " ISO disks.";
    Log("Unmounting " + what);
    Guarded(HVI_HERE, "Failed to unmount " + what, [&] {
        // The drives have to be known first, since an allocation tells only its parent's path and
        // not what kind of drive that is. With no DVD drives the list is empty and nothing is
        // removed.
        const std::vector<std::u16string> drives = CollectDvdDrives(wmi, vmId);
        auto allocations = wmi->GetAssociatorsByClass(FindWithSettings(wmi, vmId).settings,
                                                      u"Msvm_StorageAllocationSettingData");
        while (managment_object_ptr allocation = allocations->Next()) {
            // The drive's path exactly, letter case included; the drives stay.
            const std::u16string parent = allocation->GetString(u"Parent");
            // Allocations under other parents, such as virtual hard disks, are not in the list and
            // stay attached.
            if (std::find(drives.begin(), drives.end(), parent) != drives.end())
                CHvWmiUtilMethods::RemoveVirtualSystemResources(wmi, allocation);
        }
    });
}

}  // namespace wmiproxy::methods
