/*
 * Reads the resources of a machine's settings into one collection of controllers, disks and image
 * extents. A row describes how a namespace is read: its resource type numbers, property names and
 * reader functions, so the same walk serves different namespaces. CollectDevices sorts the
 * resources by type and passes drives to ReadDisk and images to ReadExtent, which keep the path of
 * their parent. WriteUpperImages runs the walk for one machine and writes the paths of its images
 * to the output.
 */
#include "KorvoHvWmiProxy/impl/disk_walk.h"

#include <boost/make_shared.hpp>

#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/common/resource_subtypes.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods::disk_walk {

using namespace handler;

namespace {

// Joins the fixed removable media subtypes with those the row adds. The names are copied into
// strings because the subtype check takes a list of them.
std::vector<std::u16string> SkippedSubTypes(const SDiskNamespace& row) {
    namespace names = ResourceSubTypeNames;
    std::vector<std::u16string> skipped;
    for (const std::u16string_view name :
         {names::kSyntheticDisketteDrive, names::kPhysicalDvdDrive, names::kSyntheticDvdDrive, names::kPhysicalCdDrive,
          names::kSyntheticCdDrive, names::kVirtualCdDvdDisk, names::kVirtualDvdDisk, names::kIsoImage,
          names::kVirtualFloppyDisk})
        skipped.emplace_back(name);
    for (const char16_t* name : row.moreSkipped) skipped.emplace_back(name);
    return skipped;
}

}  // namespace

// Takes the quotes off both ends, however many there are, and leaves inner ones alone: a"b in
// quotes comes out as a"b.
std::u16string TrimQuotes(std::u16string text) {
    while (!text.empty() && text.front() == u'"') text.erase(0, 1);
    while (!text.empty() && text.back() == u'"') text.pop_back();
    return text;
}

// Cuts the DeviceID value out of an object path. From X.DeviceID="A\\1",SystemName="H" it takes
// A\\1, without quotes and with the backslashes still doubled. When the path has no DeviceID it
// returns false and leaves the output as it was.
bool DeviceIdBinding(const std::u16string& hostResource, std::u16string& binding) {
    // The upper-case copy is for the search alone; the value is cut from the original at the same
    // position, so its case is kept.
    const std::size_t device = util::ToUpperW(hostResource).find(u"DEVICEID=");
    if (device == std::u16string::npos) return false;
    const std::size_t comma = hostResource.find(u',', device);
    // With no comma after it the value runs to the end of the path, as npos is then passed as the
    // length.
    binding = hostResource.substr(device, comma == std::u16string::npos ? comma : comma - device);
    // The cut begins at the key's name, so the first "=" is the one after DeviceID, and a later
    // "=" stays in the value.
    binding = TrimQuotes(binding.substr(binding.find(u'=') + 1));
    return true;
}

disk_info_ptr ReadDisk(const SDiskNamespace& row, const object_t& drive) {
    // Declared outside the try so that the failure text can name the disk. If InstanceID itself
    // cannot be read, the text carries an empty id.
    std::u16string id;
    try {
        id = drive->GetString(u"InstanceID");
        const std::u16string parent = CHvWmiDiskMethods::GetDevParentPath(drive->GetString(u"Parent"));
        const std::u16string address = drive->GetString(row.positionProperty);
        const std::u16string subType = drive->GetString(u"ResourceSubType");
        std::int32_t hostDrive = -1;
        // Compared as upper-case text and by containment. Other drives skip the block and keep -1,
        // the value by which CollectVmDisksPortInfo leaves a disk out of the pass-through places.
        if (util::ToUpperW(subType).find(util::ToUpperW(std::u16string(ResourceSubTypeNames::kPhysicalDiskDrive))) !=
            std::u16string::npos) {
            for (const auto& entry : drive->GetStringArray(u"HostResource")) {
                std::int32_t number = -1;
                // The row's function has more than one way to say no: kNoNumber is worth a
                // warning, other results are passed over silently, and the first entry with a
                // number ends the loop.
                const DriveNumberCut cut = row.hostDriveNumber(entry, number);
                if (cut == DriveNumberCut::kFound) {
                    hostDrive = number;
                    break;
                }
                if (cut == DriveNumberCut::kNoNumber)
                    hwp_section().warning(
                        std::string("Could not obtain drive number. Perhaps the disk is not accessible."));
            }
        }
        return boost::make_shared<CHvWmiDiskInfo>(id, row.position(address), parent, subType, hostDrive);
    } catch (...) {
        TARN_RETHROW(row.diskFailureBefore + U8(id) + row.diskFailureAfter);
    }
}

// Reads one image allocation: its id, the path of its parent and the files behind it. An
// unreadable id, parent or path list fails the walk.
disk_extent_ptr ReadExtent(const SDiskNamespace& row, const object_t& allocation) {
    try {
        const std::u16string id = allocation->GetString(row.extentIdProperty);
        const std::u16string parent = CHvWmiDiskMethods::GetDevParentPath(allocation->GetString(u"Parent"));
        std::vector<std::u16string> paths = allocation->GetStringArray(u"HostResource");
        bool shared = false;
        if (row.readsReservations) {
            // A failure to read the reservation flag does not fail the walk; the image then counts
            // as not shared, the same as when the property is absent.
            try {
                if (allocation->HasProperty(u"PersistentReservationsSupported"))
                    shared = allocation->GetBool(u"PersistentReservationsSupported");
            } catch (const std::exception&) {
                shared = false;
            }
        }
        return boost::make_shared<CHvWmiDiskExtentInfo>(id, parent, std::move(paths), shared);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Sorts each resource by its type number into the collection, and resources of a type the row does
// not name are ignored. An error on one resource ends the whole collection.
boost::shared_ptr<CHvWmiVmDevsCollection> CollectDevices(const SDiskNamespace& row, const wmi_t& wmi,
                                                         const object_t& settings) {
    try {
        if (row.announce) Log("Collecting VM disk devices.");
        const std::vector<std::u16string> skipped = SkippedSubTypes(row);
        // Rows that announce get this clear message for missing settings, raised before the query
        // that needs them.
        if (row.announce && !settings) TARN_THROW("There is no settings for the specified VM.");
        auto devices = boost::make_shared<CHvWmiVmDevsCollection>();
        auto resources = wmi->GetAssociatorsByClass(settings, u"CIM_ResourceAllocationSettingData");
        // Counts the SCSI controllers in the order they are listed: the first gets channel 0, the
        // second 1. Other resources do not raise it.
        std::int32_t scsiChannel = 0;
        while (object_t resource = resources->Next()) {
            // Checked before the type, so that a DVD or floppy device is dropped even if its type
            // number is one the row collects.
            if (CHvWmiUtilMethods::IsDevSubtypeInList(resource, skipped)) continue;
            const auto type = static_cast<std::uint16_t>(resource->GetUInt32(u"ResourceType"));
            if (type == 0) continue;  // a kind the row has none of reads 0: no match

            if (type == row.ideController) {
                row.addIdeController(resource, *devices);
            } else if (type == row.scsiController) {
                devices->AddController(CHvWmiDiskMethods::ParseScsiControllerInfo(resource, scsiChannel++));
            } else if (type == row.persistentMemoryController) {
                devices->AddController(CHvWmiDiskMethods::ParsePMemControllerInfo(resource));
            } else if (type == row.diskDrive) {
                devices->AddDisk(ReadDisk(row, resource));
            } else if (type == row.image) {
                devices->AddExtent(ReadExtent(row, resource));
            }
        }
        return devices;
    } catch (...) {
        TARN_RETHROW("Failed to collect VM disk devices.");
    }
}

// Writes the image paths as numbered keys with a count at the end. The "upper" disks are the
// extents that BuildExtentsList returns.
void WriteUpperImages(const SDiskNamespace& row, const wmi_t& wmi, const std::u16string& vmId,
                      wrap::CInvokeOutputArgsBuilder& out) {
    const std::string text = "VM (ID: " + U8(vmId) + ") upper VHD disks.";
    Log("Collecting " + text);
    Guarded(HVI_HERE, "Failed to collect " + text, [&] {
        const auto devices = CollectDevices(row, wmi, CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId));
        // Counts paths and not extents: one extent with two paths and one with a single path give
        // VhdPaths-0 to VhdPaths-2 and a count of 3.
        std::size_t i = 0;
        for (const auto& [place, extent] : devices->BuildExtentsList())
            for (const auto& path : extent->VhdPaths()) out.AddWString("VhdPaths-" + std::to_string(i++), path);
        out.AddString("VhdPathsCount", std::to_string(i));
    });
}

}  // namespace wmiproxy::methods::disk_walk
