// Pass-through disks: a physical disk of the host, named by its SCSI address,
// given whole to a machine at a place on one of its controllers; and the
// translation between a host disk's SCSI address and its drive number.
#include <cstdint>
#include <string>

#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/common/bus_type.h"
#include "KorvoHvWmiProxy/common/resource_types.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;
using object_t = CHvWmiDiskMethods::object_t;
using wmi_t = CHvWmiDiskMethods::wmi_t;

namespace {

// An identifier entry without the braces at its ends: "{" first, then "}".
std::u16string WithoutBraces(std::u16string text) {
    // The braces are handled one after the other, each at both ends: "{ab}" first loses "{" at the
    // front, then "}" at the back, and "ab" is left. The order shows when they are mixed: "}{ab"
    // comes out as "{ab", since the "{" pass is over before the "}" in front of it goes. Empty
    // text passes through.
    for (char16_t brace : {u'{', u'}'}) {
        while (!text.empty() && text.front() == brace) text.erase(0, 1);
        while (!text.empty() && text.back() == brace) text.pop_back();
    }
    // Braces inside the text stay: "a{b}c" is returned unchanged.
    return text;
}

// Empty and null variants both count as absent, so callers can test a property here before they
// use a typed getter on it.
bool Has(const object_t& object, const std::u16string& property) {
    const ATL::CComVariant value = impl::wmi::WbemTryGetValue(object->Object(), property);
    return value.vt != VT_EMPTY && value.vt != VT_NULL;
}

}  // namespace

// The reverse of GetDiskDrive: the four parts of the SCSI address become the filter of one query,
// and the Index of the first row is the drive number. With no disk at the address NextOrThrow
// throws, and GetHostDiskMOR fails before it looks at a pool.
std::int32_t CHvWmiDiskMethods::GetDriveNumber(const wmi_t& cimv2, std::uint32_t bus, std::int16_t lun,
                                               std::int16_t targetId, std::int16_t port) {
    try {
        // The fixed pieces begin with "AND": no blank stands between a number and the "AND" after it.
        const std::u16string query = u"SELECT * FROM Win32_DiskDrive WHERE SCSIBus=" +
                                     util::Utf8ToWide(std::to_string(bus)) + u"AND SCSILogicalUnit=" +
                                     util::Utf8ToWide(std::to_string(lun)) + u"AND SCSITargetId=" +
                                     util::Utf8ToWide(std::to_string(targetId)) + u"AND SCSIPort=" +
                                     util::Utf8ToWide(std::to_string(port));
        return cimv2->ExecQuery(query)->NextOrThrow()->GetInt32(u"Index");
    } catch (...) {
        TARN_RETHROW();
    }
}

// Two namespaces meet here. The address is first turned into a drive number through cimv2, then
// the disks of the physical drive pools are searched for that number. The disk is returned and its
// pool goes out through the last parameter, because CreateHardDiskMorObject starts from the pool.
object_t CHvWmiDiskMethods::GetHostDiskMOR(const wmi_t& wmi, const wmi_t& cimv2, std::uint32_t bus, std::int16_t lun,
                                           std::int16_t targetId, std::int16_t port, object_t& pool) {
    try {
        // Cleared before anything can throw, so a caller never keeps a pool from an earlier search
        // after a failure.
        pool.reset();
        const std::int32_t driveNumber = GetDriveNumber(cimv2, bus, lun, targetId, port);
        // The subtype is matched by LIKE with "%" at both ends, so text before or after the phrase
        // does not matter. Several pools may match, hence the nested loops.
        auto pools = wmi->ExecQuery(
            u"SELECT * FROM Msvm_ResourcePool WHERE ResourceType = 17 AND ResourceSubType LIKE '%Physical Disk "
            u"Drive%'");
        while (object_t candidate = pools->Next()) {
            auto disks = wmi->GetAssociatorsByClass(candidate, u"Msvm_DiskDrive");
            while (object_t disk = disks->Next()) {
                // Tested before the typed read below, so a disk that carries no number is passed
                // over and the search goes on.
                if (!Has(disk, u"DriveNumber")) continue;
                // Index was read as signed and DriveNumber is unsigned; the cast makes both sides
                // the same type. Drive 1 compares as 1.
                if (disk->GetUInt32(u"DriveNumber") != static_cast<std::uint32_t>(driveNumber)) continue;
                // The pool is set together with the disk found in it, so the two belong to each
                // other.
                pool = candidate;
                return disk;
            }
        }
        // Reached when the host has a disk at the address but none of the matching pools lists it.
        TARN_THROW("Cannot find host disk");
    } catch (...) {
        TARN_RETHROW();
    }
}

// Builds the setting of a new drive without touching the machine. The way leads from the pool to
// its allocation capabilities, from there to a setting those capabilities define, and that setting
// then gets its place and its controller. A missing link on the way throws.
object_t CHvWmiDiskMethods::CreateHardDiskMorObject(const wmi_t& wmi, const object_t& pool, const object_t& controller,
                                                    std::int32_t port) {
    try {
        object_t caps = wmi->GetAssociatorsByClass(pool, u"Msvm_AllocationCapabilities")->NextOrThrow();
        std::u16string path;
        // A backslash is the escape character in a WQL string, so each one in the path is doubled
        // before it goes between the quotes: \\HOST\root becomes \\\\HOST\\root. Without this the
        // comparison with GroupComponent would not match.
        for (char16_t c : caps->GetString(u"__PATH")) path += c == u'\\' ? u"\\\\" : std::u16string(1, c);
        object_t defines = wmi->ExecQuery(
                                  u"Select * From Msvm_SettingsDefineCapabilities Where ValueRange = 0 AND "
                                  u"GroupComponent = '" +
                                  path + u"'")
                               ->NextOrThrow();
        // PartComponent is a reference, a path in text form, so the setting itself has to be
        // fetched before it can be filled in.
        object_t setting = wmi->GetObject(defines->GetString(u"PartComponent"));
        // The port is widened as a signed number first and then made unsigned: 1 stays 1, while -1
        // would turn into 18446744073709551615.
        setting->SetUInt64(u"AddressOnParent", static_cast<std::uint64_t>(static_cast<std::int64_t>(port)));
        // Parent takes the controller's full path. Together with AddressOnParent it fixes the
        // place of the drive.
        setting->SetString(u"Parent", controller->GetString(u"__PATH"));
        return setting;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Finds the controller among the machine's resources and returns the drive setting built for it.
// For IDE the controller's Address must equal ideChannel; for SCSI one of its identifiers must
// equal channelInstanceId. A bus type that is neither matches nothing and ends in the throw at the
// bottom.
object_t CHvWmiDiskMethods::CreateHardDiskResAllocObject(const wmi_t& wmi, const object_t& settings,
                                                         std::int32_t busType, const std::u16string& channelInstanceId,
                                                         std::int32_t ideChannel, std::int32_t port,
                                                         const object_t& pool) {
    try {
        auto resources = wmi->GetAssociatorsByClass(settings, u"Msvm_ResourceAllocationSettingData");
        // Lowered once here and compared with lowered entries, so case does not matter. Braces are
        // taken off the controller's entries and not off this id, so the id has to come without
        // them.
        const std::u16string wanted = util::ToLowerW(channelInstanceId);
        while (object_t resource = resources->Next()) {
            const std::uint16_t type = resource->GetUInt16(u"ResourceType");
            if (busType == EHvBusType::IDE && type == ResourceTypes::kIdeController) {
                // The try covers the building of the drive as well as the reading of the address:
                // a std::exception from either moves the search on to the next resource.
                try {
                    if (util::ParseInt32(util::WideToAnsi(resource->GetString(u"Address"))) != ideChannel) continue;
                    object_t setting = CreateHardDiskMorObject(wmi, pool, resource, port);
                    Log("Hard drive object was created. Port: [" + std::to_string(port) + "]");
                    return setting;
                } catch (const std::exception&) {
                    // A controller that does not read is passed over.
                }
            } else if (busType == EHvBusType::SCSI && type == ResourceTypes::kScsiController) {
                // A controller may list several identifiers, and one match is enough. The build in
                // this branch has no catch of its own, so a failure there leaves the method at
                // once.
                for (const auto& entry : resource->GetStringArray(u"VirtualSystemIdentifiers")) {
                    if (util::ToLowerW(WithoutBraces(entry)) != wanted) continue;
                    Log("Ignore channel number for SCSI controllers...");
                    object_t setting = CreateHardDiskMorObject(wmi, pool, resource, port);
                    Log("Hard drive object was created. SCSI controller instance id: [" + U8(channelInstanceId) + "]");
                    return setting;
                }
            }
        }
        TARN_THROW("VM port was not found.");
    } catch (...) {
        TARN_RETHROW();
    }
}

// The reverse of GetDriveNumber. A property the disk lacks is logged as an error and its output is
// left as it was, so callers should set the outputs beforehand to be able to tell.
void CHvWmiDiskMethods::GetDiskDrive(const wmi_t& cimv2, std::uint32_t driveNumber, std::uint32_t* bus,
                                     std::uint16_t* lun, std::uint16_t* port, std::uint16_t* targetId) {
    try {
        // The pointers are checked before the query and outside Guarded, so these messages arrive
        // without the prefix about parsing.
        if (!bus) TARN_THROW("Input variable 'out_scsiBus' can't be NULL");
        if (!lun) TARN_THROW("Input variable 'out_scsiLun' can't be NULL");
        if (!port) TARN_THROW("Input variable 'out_scsiPort' can't be NULL");
        if (!targetId) TARN_THROW("Input variable 'out_scsiTargetId' can't be NULL");
        Guarded(HVI_HERE, "Failed to parse path-through disk drive properties.", [&] {
            object_t disk = cimv2
                                ->ExecQuery(u"SELECT * FROM Win32_DiskDrive WHERE Index=" +
                                            util::Utf8ToWide(std::to_string(driveNumber)))
                                ->NextOrThrow();
            // SCSIBus is read as 32 bits while the other three parts are 16 bits wide, which keeps
            // it out of the table below.
            if (Has(disk, u"SCSIBus"))
                *bus = disk->GetUInt32(u"SCSIBus");
            else
                hwp_section().error("Disk property SCSIBus was not found.");
            struct Field {
                const char16_t* name;
                std::uint16_t* out;
                const char* missing;
            };
            for (const Field& f : {Field{u"SCSILogicalUnit", lun, "Disk property SCSILogicalUnit was not found."},
                                   Field{u"SCSIPort", port, "Disk property SCSIPort was not found."},
                                   Field{u"SCSITargetId", targetId, "Disk property SCSITargetId was not found."}}) {
                if (Has(disk, f.name))
                    *f.out = disk->GetUInt16(f.name);
                else
                    hwp_section().error(f.missing);
            }
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

// The inputs are read before Guarded, so a missing argument is reported without the "Failed to
// add" text. Inside, the order matters: settings, host disk with its pool, drive setting,
// HostResource, and last the call that adds it.
void CHvWmiDiskMethods::HviAddPassThroughDiskToVm(const input_t& in, output_t&, context_ptr context) {
    const wmi_t wmi = context->GetWmiVirtualizationV2();
    const wmi_t cimv2 = context->GetWmiCimV2();
    const std::u16string vmId = in.GetWString("VmId");
    const std::uint32_t bus = in.GetUInt("ScsiBus");
    const auto lun = static_cast<std::int16_t>(in.GetInt("ScsiLogicalUnit"));
    const auto targetId = static_cast<std::int16_t>(in.GetInt("ScsiTargetId"));
    const auto port = static_cast<std::int16_t>(in.GetInt("ScsiPort"));
    const int busType = EHvBusType::Parse(in, "%arg%");
    const std::u16string channelInstanceId = in.GetWString("ChannelInstanceId");
    const std::int32_t ideChannel = in.GetInt("IdeChannelNumber");
    const std::int32_t drivePort = in.GetInt("Port");
    const std::string text = "passthrough disk to VM (ID: " + U8(vmId) + ").";
    Log("Adding " + text);
    Guarded(HVI_HERE, "Failed to add " + text, [&] {
        // An unknown machine fails here, before the host's disks are searched.
        object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId);
        object_t pool;
        object_t disk = GetHostDiskMOR(wmi, cimv2, bus, lun, targetId, port, pool);
        object_t drive = CreateHardDiskResAllocObject(wmi, settings, busType, channelInstanceId, ideChannel, drivePort,
                                                      pool);
        const std::u16string diskPath = disk->GetString(u"__PATH");
        // HostResource is an array property, so the single path is handed over as an array of one.
        drive->SetStringArray(u"HostResource", &diskPath, 1);
        // The one step that changes the machine. A failure in the steps above it leaves the
        // machine as it was.
        CHvWmiUtilMethods::AddVirtualSystemResources(wmi, drive, settings);
    });
}

}  // namespace wmiproxy::methods
