// Disk information in the legacy namespace: an image's description from the
// legacy image service, the images a machine's disks hold, and the images of
// every machine of the host. The legacy device collection reads drives of
// type 22 (position in "Address") and images of type 21.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/common/resource_subtypes.h"
#include "KorvoHvWmiProxy/common/resource_types.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

namespace names = ResourceSubTypeNames;

constexpr char16_t kLegacyDvdImage[] = u"Microsoft Virtual CD/DVD Disk";
constexpr char16_t kLegacyFloppyImage[] = u"Microsoft Virtual Floppy Disk";

// Optical and floppy drives and media: the disk lists' names and the legacy
// names of the media. A legacy ISO or floppy image hangs in a drive that is
// no disk drive, so were it listed, its drive could not be found and the
// whole collection would fail for a machine with a medium inserted.
std::vector<std::u16string> SkippedSubTypes() {
    std::vector<std::u16string> skipped;
    for (const auto name : {names::kSyntheticDisketteDrive, names::kPhysicalDvdDrive, names::kSyntheticDvdDrive,
                            names::kPhysicalCdDrive, names::kSyntheticCdDrive, names::kVirtualCdDvdDisk,
                            names::kVirtualDvdDisk, names::kIsoImage, names::kVirtualFloppyDisk})
        skipped.emplace_back(name);
    skipped.emplace_back(kLegacyDvdImage);
    skipped.emplace_back(kLegacyFloppyImage);
    return skipped;
}

std::u16string TrimQuotes(std::u16string text) {
    while (!text.empty() && text.front() == u'"') text.erase(0, 1);
    while (!text.empty() && text.back() == u'"') text.pop_back();
    return text;
}

}  // namespace

bool CHvWmiV1Methods::HostDriveNumberOf(const std::u16string& hostResource, std::int32_t& number) {
    const std::size_t device = util::ToUpperW(hostResource).find(u"DEVICEID=");
    if (device == std::u16string::npos) return false;
    const std::size_t comma = hostResource.find(u',', device);
    std::u16string binding = hostResource.substr(device, comma == std::u16string::npos ? comma : comma - device);
    binding = TrimQuotes(binding.substr(binding.find(u'=') + 1));
    const std::size_t slash = binding.find(u'\\');
    if (slash == std::u16string::npos) return false;
    std::istringstream in(util::WideToUtf8(binding.substr(slash + 1)));
    std::int32_t value = 0;
    in >> value;
    number = in.fail() ? 0 : value;
    return true;
}

std::u16string CHvWmiV1Methods::VmIdOfImage(const std::u16string& instanceId, bool& wellFormed) {
    return CHvWmiDiskMethods::StorageVmId(instanceId, wellFormed);
}

disk_info_ptr CHvWmiV1Methods::ParseDiskInfo(const managment_object_ptr& drive) {
    try {
        std::u16string id;
        try {
            id = drive->GetString(u"InstanceID");
            const std::u16string parent = CHvWmiDiskMethods::GetDevParentPath(drive->GetString(u"Parent"));
            const std::u16string address = drive->GetString(u"Address");
            const std::u16string subType = drive->GetString(u"ResourceSubType");
            std::int32_t hostDrive = -1;
            if (util::ToUpperW(subType).find(util::ToUpperW(std::u16string(names::kPhysicalDiskDrive))) !=
                std::u16string::npos) {
                for (const auto& entry : drive->GetStringArray(u"HostResource")) {
                    try {
                        std::int32_t number = -1;
                        if (!HostDriveNumberOf(entry, number)) continue;
                        hostDrive = number;
                        break;
                    } catch (const std::exception&) {
                        hwp_section().warning(
                            std::string("Could not obtain drive number. Perhaps the disk is not accessible."));
                    }
                }
            }
            return boost::make_shared<CHvWmiDiskInfo>(id, static_cast<std::int32_t>(StreamNumber(address)), parent,
                                                      subType, hostDrive);
        } catch (...) {
            TARN_RETHROW("Failed to parse VM disk (ID: " + U8(id) + ") properties.");
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

disk_extent_ptr CHvWmiV1Methods::ParseStorageExtentInfo(const wmi_invoker_ptr&, const managment_object_ptr& image) {
    try {
        return boost::make_shared<CHvWmiDiskExtentInfo>(
            image->GetString(u"InstanceId"), CHvWmiDiskMethods::GetDevParentPath(image->GetString(u"Parent")),
            image->GetStringArray(u"HostResource"), false);
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiVmDevsCollection> CHvWmiV1Methods::CollectVmDiskDevices(const wmi_invoker_ptr& wmi,
                                                                                const managment_object_ptr& settings) {
    try {
        try {
            const std::vector<std::u16string> skipped = SkippedSubTypes();
            auto devices = boost::make_shared<CHvWmiVmDevsCollection>();
            std::int32_t scsi = 0;
            auto resources = wmi->GetAssociatorsByClass(settings, u"CIM_ResourceAllocationSettingData");
            while (managment_object_ptr resource = resources->Next()) {
                if (CHvWmiUtilMethods::IsDevSubtypeInList(resource, skipped)) continue;
                switch (static_cast<std::uint16_t>(resource->GetUInt32(u"ResourceType"))) {
                    case LegacyResourceTypes::kIdeController:
                        CHvWmiDiskMethods::ParseIdeControllerInfo(resource, *devices);
                        break;
                    case LegacyResourceTypes::kScsiController:
                        devices->AddController(CHvWmiDiskMethods::ParseScsiControllerInfo(resource, scsi++));
                        break;
                    case LegacyResourceTypes::kDiskDrive: devices->AddDisk(ParseDiskInfo(resource)); break;
                    case LegacyResourceTypes::kImage: devices->AddExtent(ParseStorageExtentInfo(wmi, resource)); break;
                    default: break;
                }
            }
            return devices;
        } catch (...) {
            TARN_RETHROW("Failed to collect VM disk devices.");
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiV1Methods::HviV1GetVhdInfo(const input_t& in, output_t& out, context_ptr context) {
    try {
        const std::u16string path = in.GetWString("DiskPath");
        auto wmi = context->GetWmiVirtualization();
        const std::string what = "virtual disk (path: '" + U8(path) + "') information.";
        Log("Getting " + what);
        Guarded(HVI_HERE, "Failed to get " + what, [&] {
            managment_object_ptr serviceClass = wmi->GetObject(u"Msvm_ImageManagementService");
            managment_object_ptr service = wmi->ExecQuery(u"SELECT * FROM Msvm_ImageManagementService")->NextOrThrow();
            managment_object_ptr args = serviceClass->GetMethodInParameters(u"GetVirtualHardDiskInfo");
            args->SetString(u"Path", path);
            managment_object_ptr result = wmi->ExecMethod(service, u"GetVirtualHardDiskInfo", args);
            impl::wmi::CheckReturnValue(wmi, result, u"GetVirtualHardDiskInfo");
            out.AddWString("VhdInfo", result->GetString(u"Info"));
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiV1Methods::HviV1GetVmUpperVhds(const input_t& in, output_t& out, context_ptr context) {
    try {
        const std::u16string vmId = in.GetWString("VmId");
        auto wmi = context->GetWmiVirtualization();
        const std::string what = "VM (ID: " + U8(vmId) + ") upper VHD disks.";
        Log("Collecting " + what);
        Guarded(HVI_HERE, "Failed to collect " + what, [&] {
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

void CHvWmiV1Methods::HviV1PopulateVmUpperVhdExtentsSafe(const input_t&, output_t& out, context_ptr context) {
    try {
        auto wmi = context->GetWmiVirtualization();
        const std::string what = "all upper VHD disk extents.";
        Log("Collecting " + what);
        Guarded(HVI_HERE, "Failed to collect " + what, [&] {
            CHvWmiDiskMethods::AddExtentsByMachine(
                wmi,
                u"select * from msvm_resourceallocationsettingdata where ResourceType=" +
                    util::Utf8ToWide(std::to_string(LegacyResourceTypes::kImage)),
                VmIdOfImage, u"Connection", out);
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
