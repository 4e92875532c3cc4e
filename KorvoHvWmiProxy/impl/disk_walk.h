#pragma once
// The walk of a machine's storage resources into its device collection, one
// for both namespaces: what sets them apart (the resource types, the drive's
// position property and how it and the host disk number read, the extra
// media left out, the extent's properties and the texts) is the namespace's
// row, kCurrentDisks (root\virtualization\v2) or kLegacyDisks
// (root\virtualization).
//
//   auto devices = disk_walk::CollectDevices(disk_walk::kCurrentDisks, wmi, settings);
//
// Failures leave as tarn::exception with the row's texts in front.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/hyperv/vm_devs_collection.h"

namespace wmiproxy::methods::disk_walk {

using object_t = impl::wmi::managment_object_ptr;
using wmi_t = impl::wmi::wmi_invoker_ptr;

// What a "HostResource" entry of a pass-through drive gives: the host disk
// number, no "DeviceID=" binding with a '\' (the entry is passed over), or a
// tail that is no number (a warning, and the next entry).
enum class DriveNumberCut { kFound, kNoDeviceId, kNoNumber };

struct SDiskNamespace {
    // ResourceType of each resource the walk keeps; 0: none of that kind.
    std::uint16_t ideController;
    std::uint16_t scsiController;
    std::uint16_t persistentMemoryController;
    std::uint16_t diskDrive;
    std::uint16_t image;
    // ResourceSubType names left out besides the optical and floppy drives
    // and media of both namespaces.
    std::span<const char16_t* const> moreSkipped;
    // The collection logs "Collecting VM disk devices." and refuses a null
    // settings object ("There is no settings for the specified VM.").
    bool announce;
    // Adds the IDE controller of the resource to the collection.
    void (*addIdeController)(const object_t& controller, CHvWmiVmDevsCollection& devices);
    // The drive: its position's property and reader, the host disk number
    // of an entry, and the failure's text around the drive's id.
    const char16_t* positionProperty;
    std::int32_t (*position)(const std::u16string& text);
    DriveNumberCut (*hostDriveNumber)(const std::u16string& hostResource, std::int32_t& number);
    const char* diskFailureBefore;
    const char* diskFailureAfter;
    // The extent: its id property, and whether it reads
    // "PersistentReservationsSupported" (else never shared).
    const char16_t* extentIdProperty;
    bool readsReservations;
};

extern const SDiskNamespace kCurrentDisks;
extern const SDiskNamespace kLegacyDisks;

// The text without every '"' at both ends.
std::u16string TrimQuotes(std::u16string text);
// The value of a "HostResource" entry's "DeviceID=" binding (found in any
// case, up to the next ',', quotes trimmed); false without one.
bool DeviceIdBinding(const std::u16string& hostResource, std::u16string& binding);

// The collection of the settings object's resources (see the row).
boost::shared_ptr<CHvWmiVmDevsCollection> CollectDevices(const SDiskNamespace& row, const wmi_t& wmi,
                                                         const object_t& settings);
disk_info_ptr ReadDisk(const SDiskNamespace& row, const object_t& drive);
disk_extent_ptr ReadExtent(const SDiskNamespace& row, const object_t& allocation);

// "VhdPaths-<i>" for every image of the machine's current configuration, in
// the collection's order, then "VhdPathsCount".
void WriteUpperImages(const SDiskNamespace& row, const wmi_t& wmi, const std::u16string& vmId,
                      wrap::CInvokeOutputArgsBuilder& out);

}  // namespace wmiproxy::methods::disk_walk
