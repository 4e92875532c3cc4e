// Where a machine's disks sit: the entry of a pass-through drive in the disk
// information list, and the places of the attached images and pass-through
// drives.
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

void CHvWmiDiskMethods::WritePassThroughDiskInfo(const wmi_t& cimv2, const CHvWmiVmDevsCollection& devices,
                                                 const disk_info_ptr& disk, const std::u16string& vmId,
                                                 std::uint32_t index, output_t& out) {
    try {
        std::uint32_t bus = 0;
        std::uint16_t lun = 0, scsiPort = 0, target = 0;
        GetDiskDrive(cimv2, static_cast<std::uint32_t>(disk->HostDriveNumber()), &bus, &lun, &scsiPort, &target);
        const auto place = devices.GetController(disk->ParentId())->MakeVmPortInfo(disk->AddressOnParent());
        const std::string p = "DiskInfo-" + std::to_string(index);
        out.AddWString("VmId-" + std::to_string(index), vmId);
        out.AddString(p + "_PortInfo_BusType", std::to_string(place->BusType()));
        out.AddString(p + "_PortInfo_Channel", std::to_string(place->Channel()));
        out.AddString(p + "_PortInfo_Port", std::to_string(place->Port()));
        out.AddWString(p + "_PortInfo_ChannelInstanceId", place->ChannelInstanceId());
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

std::vector<vm_port_info_ptr> CHvWmiDiskMethods::CollectVmDisksPortInfo(const wmi_t& wmi, const object_t& settings,
                                                                        bool safe) {
    try {
        const auto devices = CollectVmDiskDevices(wmi, settings);
        std::vector<vm_port_info_ptr> places;
        // A map that cannot be built fails in either mode.
        for (const auto& entry : devices->BuildExtentsList()) places.push_back(entry.first);
        for (const auto& disk : devices->GetPassThroughDisks()) {
            if (disk->HostDriveNumber() == -1) continue;
            try {
                places.push_back(devices->GetController(disk->ParentId())->MakeVmPortInfo(disk->AddressOnParent()));
            } catch (const std::exception&) {
                if (!safe) throw;
            }
        }
        return places;
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
