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
#include "KorvoHvWmiProxy/impl/disk_walk.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

constexpr char16_t kLegacyDvdImage[] = u"Microsoft Virtual CD/DVD Disk";
constexpr char16_t kLegacyFloppyImage[] = u"Microsoft Virtual Floppy Disk";

// The legacy names of optical and floppy media, left out besides the disk
// lists' names. A legacy ISO or floppy image hangs in a drive that is no disk
// drive, so were it listed, its drive could not be found and the whole
// collection would fail for a machine with a medium inserted.
constexpr const char16_t* kLegacyMedia[] = {kLegacyDvdImage, kLegacyFloppyImage};

// A drive's position as a text stream reads a number (0 for none).
std::int32_t PositionNumber(const std::u16string& text) {
    return static_cast<std::int32_t>(CHvWmiV1Methods::StreamNumber(text));
}

disk_walk::DriveNumberCut DriveNumberOf(const std::u16string& hostResource, std::int32_t& number) {
    try {
        return CHvWmiV1Methods::HostDriveNumberOf(hostResource, number) ? disk_walk::DriveNumberCut::kFound
                                                                        : disk_walk::DriveNumberCut::kNoDeviceId;
    } catch (const std::exception&) {
        // A tail that does not convert: the warning, and the next entry.
        return disk_walk::DriveNumberCut::kNoNumber;
    }
}

void AddIdeController(const managment_object_ptr& controller, CHvWmiVmDevsCollection& devices) {
    CHvWmiDiskMethods::ParseIdeControllerInfo(controller, devices);
}

}  // namespace

namespace disk_walk {

const SDiskNamespace kLegacyDisks{
    .ideController = LegacyResourceTypes::kIdeController,
    .scsiController = LegacyResourceTypes::kScsiController,
    .persistentMemoryController = 0,
    .diskDrive = LegacyResourceTypes::kDiskDrive,
    .image = LegacyResourceTypes::kImage,
    .moreSkipped = kLegacyMedia,
    .announce = false,
    .addIdeController = &AddIdeController,
    .positionProperty = u"Address",
    .position = &PositionNumber,
    .hostDriveNumber = &DriveNumberOf,
    .diskFailureBefore = "Failed to parse VM disk (ID: ",
    .diskFailureAfter = ") properties.",
    .extentIdProperty = u"InstanceId",
    .readsReservations = false,
};

}  // namespace disk_walk

bool CHvWmiV1Methods::HostDriveNumberOf(const std::u16string& hostResource, std::int32_t& number) {
    std::u16string binding;
    if (!disk_walk::DeviceIdBinding(hostResource, binding)) return false;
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
    return disk_walk::ReadDisk(disk_walk::kLegacyDisks, drive);
}

disk_extent_ptr CHvWmiV1Methods::ParseStorageExtentInfo(const wmi_invoker_ptr&, const managment_object_ptr& image) {
    return disk_walk::ReadExtent(disk_walk::kLegacyDisks, image);
}

boost::shared_ptr<CHvWmiVmDevsCollection> CHvWmiV1Methods::CollectVmDiskDevices(const wmi_invoker_ptr& wmi,
                                                                                const managment_object_ptr& settings) {
    return disk_walk::CollectDevices(disk_walk::kLegacyDisks, wmi, settings);
}

void CHvWmiV1Methods::HviV1GetVhdInfo(const input_t& in, output_t& out, context_ptr context) {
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
}

void CHvWmiV1Methods::HviV1GetVmUpperVhds(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    disk_walk::WriteUpperImages(disk_walk::kLegacyDisks, context->GetWmiVirtualization(), vmId, out);
}

void CHvWmiV1Methods::HviV1PopulateVmUpperVhdExtentsSafe(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiVirtualization();
    const std::string what = "all upper VHD disk extents.";
    Log("Collecting " + what);
    Guarded(HVI_HERE, "Failed to collect " + what, [&] {
        CHvWmiDiskMethods::AddExtentsByMachine(wmi,
                                               u"select * from msvm_resourceallocationsettingdata where ResourceType=" +
                                                   util::Utf8ToWide(std::to_string(LegacyResourceTypes::kImage)),
                                               VmIdOfImage, u"Connection", out);
    });
}

}  // namespace wmiproxy::methods
