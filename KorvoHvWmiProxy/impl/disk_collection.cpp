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
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using object_t = CHvWmiDiskMethods::object_t;

namespace {

std::vector<std::u16string> SkippedSubTypes() {
    namespace names = ResourceSubTypeNames;
    return {std::u16string(names::kSyntheticDisketteDrive), std::u16string(names::kPhysicalDvdDrive),
            std::u16string(names::kSyntheticDvdDrive),      std::u16string(names::kPhysicalCdDrive),
            std::u16string(names::kSyntheticCdDrive),       std::u16string(names::kVirtualCdDvdDisk),
            std::u16string(names::kVirtualDvdDisk),         std::u16string(names::kIsoImage),
            std::u16string(names::kVirtualFloppyDisk)};
}

// A signed decimal number with an optional sign and digits only, in range.
bool SignedNumber(const std::u16string& text, std::int32_t& number) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) negative = text[at++] == u'-';
    if (at == text.size()) return false;
    std::int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < u'0' || text[at] > u'9') return false;
        value = value * 10 + (text[at] - u'0');
        if (value > std::int64_t{INT32_MAX} + 1) return false;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    number = static_cast<std::int32_t>(value);
    return true;
}

std::u16string TrimQuotes(std::u16string text) {
    while (!text.empty() && text.front() == u'"') text.erase(0, 1);
    while (!text.empty() && text.back() == u'"') text.pop_back();
    return text;
}

// The place of an entry of the disk list.
void WritePort(CHvWmiDiskMethods::output_t& out, const std::string& p, const vm_port_info_ptr& place) {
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
        std::vector<std::u16string> settings, states, chain;
        CHvWmiDiskMethods::GetVhdChain(wmi, paths[k], settings, states, chain);
        const std::string v = p + "_VhdInfo-" + std::to_string(k);
        for (std::size_t j = 0; j < chain.size(); ++j) {
            out.AddWString(v + "_XmlSettings-" + std::to_string(j), settings[j]);
            out.AddWString(v + "_XmlStates-" + std::to_string(j), states[j]);
            out.AddWString(v + "_VhdRootPath-" + std::to_string(j), chain[j]);
        }
        out.AddString(v + "_VhdChainLength", std::to_string(chain.size()));
    }
}

}  // namespace

std::u16string CHvWmiDiskMethods::GetDevParentPath(const std::u16string& reference) {
    const std::size_t equals = reference.find(u'=');
    if (equals == std::u16string::npos) return reference;
    const std::u16string value = reference.substr(equals + 1);
    // A reference with several keys is left as it is.
    if (value.find(u'=') != std::u16string::npos) return reference;
    std::u16string unquoted = TrimQuotes(value), result;
    for (std::size_t i = 0; i < unquoted.size(); ++i) {
        result += unquoted[i];
        if (unquoted[i] == u'\\' && i + 1 < unquoted.size() && unquoted[i + 1] == u'\\') ++i;
    }
    return result;
}

CHvWmiDiskMethods::DriveNumberCut CHvWmiDiskMethods::HostDriveNumberOf(const std::u16string& hostResource,
                                                                       std::int32_t& number) {
    const std::u16string folded = util::ToUpperW(hostResource);
    const std::size_t device = folded.find(u"DEVICEID=");
    if (device == std::u16string::npos) return DriveNumberCut::kNoDeviceId;
    const std::size_t comma = hostResource.find(u',', device);
    std::u16string binding = hostResource.substr(device, comma == std::u16string::npos ? comma : comma - device);
    binding = TrimQuotes(binding.substr(binding.find(u'=') + 1));
    const std::size_t slash = binding.rfind(u'\\');
    if (slash == std::u16string::npos) return DriveNumberCut::kNoDeviceId;
    return SignedNumber(binding.substr(slash + 1), number) ? DriveNumberCut::kFound : DriveNumberCut::kNoNumber;
}

disk_info_ptr CHvWmiDiskMethods::ParseDiskInfo(const object_t& drive) {
    std::u16string id;
    try {
        id = drive->GetString(u"InstanceID");
        const std::u16string parent = GetDevParentPath(drive->GetString(u"Parent"));
        const std::u16string address = drive->GetString(u"AddressOnParent");
        const std::u16string subType = drive->GetString(u"ResourceSubType");
        std::int32_t hostDrive = -1;
        if (util::ToUpperW(subType).find(util::ToUpperW(std::u16string(ResourceSubTypeNames::kPhysicalDiskDrive))) !=
            std::u16string::npos) {
            for (const auto& entry : drive->GetStringArray(u"HostResource")) {
                std::int32_t number = -1;
                const DriveNumberCut cut = HostDriveNumberOf(entry, number);
                if (cut == DriveNumberCut::kFound) {
                    hostDrive = number;
                    break;
                }
                if (cut == DriveNumberCut::kNoNumber)
                    hwp_section().warning(
                        std::string("Could not obtain drive number. Perhaps the disk is not accessible."));
            }
        }
        const std::int32_t port = util::ParseInt32(util::WideToAnsi(address));
        return boost::make_shared<CHvWmiDiskInfo>(id, port, parent, subType, hostDrive);
    } catch (...) {
        TARN_RETHROW("Failed to parse WMI disk (ID: " + U8(id) + ") info.");
    }
}

disk_extent_ptr CHvWmiDiskMethods::ParseStorageExtentInfo(const wmi_t&, const object_t& allocation) {
    try {
        const std::u16string id = allocation->GetString(u"InstanceID");
        const std::u16string parent = GetDevParentPath(allocation->GetString(u"Parent"));
        std::vector<std::u16string> paths = allocation->GetStringArray(u"HostResource");
        bool shared = false;
        try {
            if (allocation->HasProperty(u"PersistentReservationsSupported"))
                shared = allocation->GetBool(u"PersistentReservationsSupported");
        } catch (const std::exception&) {
            shared = false;
        }
        return boost::make_shared<CHvWmiDiskExtentInfo>(id, parent, std::move(paths), shared);
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiVmDevsCollection> CHvWmiDiskMethods::CollectVmDiskDevices(const wmi_t& wmi,
                                                                                  const object_t& settings) {
    try {
        Log("Collecting VM disk devices.");
        const std::vector<std::u16string> skipped = SkippedSubTypes();
        if (!settings) TARN_THROW("There is no settings for the specified VM.");
        auto devices = boost::make_shared<CHvWmiVmDevsCollection>();
        auto resources = wmi->GetAssociatorsByClass(settings, u"CIM_ResourceAllocationSettingData");
        std::int32_t scsiChannel = 0;
        while (object_t resource = resources->Next()) {
            if (CHvWmiUtilMethods::IsDevSubtypeInList(resource, skipped)) continue;
            switch (static_cast<std::uint16_t>(resource->GetUInt32(u"ResourceType"))) {
                case ResourceTypes::kIdeController: devices->AddController(ParseIdeControllerInfo(resource)); break;
                case ResourceTypes::kScsiController:
                    devices->AddController(ParseScsiControllerInfo(resource, scsiChannel++));
                    break;
                case ResourceTypes::kPersistentMemoryController:
                    devices->AddController(ParsePMemControllerInfo(resource));
                    break;
                case ResourceTypes::kDiskDrive: devices->AddDisk(ParseDiskInfo(resource)); break;
                case ResourceTypes::kLogicalDisk: devices->AddExtent(ParseStorageExtentInfo(wmi, resource)); break;
                default: break;
            }
        }
        return devices;
    } catch (...) {
        TARN_RETHROW("Failed to collect VM disk devices.");
    }
}

// The entry of a pass-through drive in the disk information list.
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
        WritePort(out, p, place);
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

void CHvWmiDiskMethods::CollectVmDisks(const wmi_t& wmi, const wmi_t& cimv2, const object_t&,
                                       const boost::shared_ptr<CHvWmiVmDevsCollection>& devices,
                                       const std::u16string& vmId, output_t& out) {
    try {
        const extents_map_t extents = devices->BuildExtentsList();
        std::uint32_t i = 0;
        try {
            for (const auto& [place, extent] : extents) {
                const std::string p = "DiskInfo-" + std::to_string(i);
                out.AddWString("VmId-" + std::to_string(i), vmId);
                WritePort(out, p, place);
                out.AddBool(p + "_IsSharedDisk", extent->PersistentReservationsSupported());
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
        Log("Collecting " + std::to_string(passThrough.size()) + " passthrough disks.");
        for (const auto& disk : passThrough) {
            if (disk->HostDriveNumber() == -1) continue;
            WritePassThroughDiskInfo(cimv2, *devices, disk, vmId, i++, out);
        }
        out.AddUInt("DiskInfoCount", i);
    } catch (...) {
        TARN_RETHROW("Failed to collect VM disks.");
    }
}

void CHvWmiDiskMethods::HviCollectVmDisks(const input_t& in, output_t& out, context_ptr context) {
    try {
        const wmi_t wmi = context->GetWmiVirtualizationV2();
        const wmi_t cimv2 = context->GetWmiCimV2();
        const bool safe = in.FindArgument("IsSafe").node && in.GetBool("IsSafe");
        const std::u16string vmId = in.GetWString("VmId");
        const std::string failure = "Failed to collect VM (ID: " + U8(vmId) + ") disks.";
        try {
            Log("Collecting VM (ID " + U8(vmId) + ") disks.");
            // In safe mode the failure text is logged on its own, before the cause.
            Guarded(HVI_HERE, safe ? std::string() : failure, [&] {
                object_t vm = wmi->ExecQuery(u"SELECT Name, __RELPATH FROM Msvm_ComputerSystem WHERE Name = " +
                                             Quoted(vmId))
                                  ->NextOrThrow();
                object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
                CollectVmDisks(wmi, cimv2, settings, CollectVmDiskDevices(wmi, settings), vmId, out);
            });
        } catch (const std::exception& e) {
            if (!safe) throw;
            hwp_section().warning(failure);
            hwp_section().warning(e);
            out.AddString("DiskInfoCount", "0");
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiDiskMethods::HviCollectVmPathThroughDisks(const input_t& in, output_t& out, context_ptr context) {
    try {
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
                    try {
                        std::uint32_t bus = 0;
                        std::uint16_t lun = 0, scsiPort = 0, target = 0;
                        GetDiskDrive(cimv2, static_cast<std::uint32_t>(disk->HostDriveNumber()), &bus, &lun, &scsiPort,
                                     &target);
                        const auto place =
                            devices->GetController(disk->ParentId())->MakeVmPortInfo(disk->AddressOnParent());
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
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiDiskMethods::HviCollectAllSharedDisks(const input_t&, output_t& out, context_ptr context) {
    try {
        const wmi_t wmi = context->GetWmiVirtualizationV2();
        Log("Collecting all shared disks information.");
        Guarded(HVI_HERE, "Failed to collect all shared disks information.", [&] {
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
                auto& devices = machines[settings->GetString(u"VirtualSystemIdentifier")];
                if (!devices) devices = boost::make_shared<CHvWmiVmDevsCollection>();
                devices->AddExtent(ParseStorageExtentInfo(wmi, allocation));
                const object_t drive = wmi->GetObject(allocation->GetString(u"Parent"));
                devices->AddDisk(ParseDiskInfo(drive));
                const object_t controller = wmi->GetObject(drive->GetString(u"Parent"));
                devices->AddController(
                    ParseScsiControllerInfo(controller, GetScsciControllerNum(wmi, settings, controller)));
            }
            std::uint32_t i = 0;
            for (const auto& [vmId, devices] : machines) {
                for (const auto& [place, extent] : devices->BuildExtentsList()) {
                    // A failing entry is left out; the next one takes its number.
                    try {
                        const std::string p = "DiskInfo-" + std::to_string(i);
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
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiDiskMethods::HviGetVmUpperVhds(const input_t& in, output_t& out, context_ptr context) {
    try {
        const wmi_t wmi = context->GetWmiVirtualizationV2();
        const std::u16string vmId = in.GetWString("VmId");
        const std::string text = "VM (ID: " + U8(vmId) + ") upper VHD disks.";
        Log("Collecting " + text);
        Guarded(HVI_HERE, "Failed to collect " + text, [&] {
            const auto devices = CollectVmDiskDevices(wmi, CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId));
            std::size_t i = 0;
            for (const auto& [place, extent] : devices->BuildExtentsList())
                for (const auto& path : extent->VhdPaths()) out.AddWString("VhdPaths-" + std::to_string(i++), path);
            out.AddString("VhdPathsCount", std::to_string(i));
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
