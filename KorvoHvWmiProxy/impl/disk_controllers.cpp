// A machine's storage controllers, the places of its drives, and adding or
// removing drives and disk images at those places.
#include <map>
#include <memory>
#include <mutex>

#include <boost/lexical_cast.hpp>

#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/common/resource_types.h"
#include "KorvoHvWmiProxy/common/resource_subtypes.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "KorvoHvWmiProxy/wmi/wql_literal.h"

namespace wmiproxy::methods {

namespace {

using object_t = CHvWmiDiskMethods::object_t;
using enum_t = CHvWmiDiskMethods::enum_t;
namespace names = ResourceSubTypeNames;

// Compares without regard to case, which the paths, sub-types and identifiers below rely on. Texts
// of different length are turned down before the lowercase copies are made.
bool SameText(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && util::ToLowerW(a) == util::ToLowerW(b);
}

std::u16string Text(std::u16string_view view) { return std::u16string(view); }

// The lock of one machine's disk attachments. Finding the controller of a
// place and adding one when there is none would otherwise give two callers
// two controllers of one id, which the host takes; the drives then meet the
// host's refusal of a taken place instead.
std::shared_ptr<std::mutex> AttachLockOf(const std::u16string& machinePath) {
    // Guards the map and is held just for the lookup. The machine's own mutex is locked later by
    // the caller, so a long attachment on one machine does not hold up the lookup for another.
    static std::mutex guard;
    // The map holds weak pointers, so it does not keep a mutex alive. The callers' shared pointers
    // do that, and an entry expires once the last of them is gone.
    static std::map<std::u16string, std::weak_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> lock(guard);
    // Drops the expired entries at each call, so the map does not grow with the number of machines
    // ever handled. erase returns the following iterator, which keeps the loop valid after a
    // removal.
    for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
    // The key is lowercased so that two spellings of one path lead to the same mutex. A machine
    // not seen before gets an empty slot here.
    std::weak_ptr<std::mutex>& slot = locks[util::ToLowerW(machinePath)];
    // The result is null for a new slot, and also when the last holder let go after the sweep
    // above, since holders drop their pointers without taking the guard.
    std::shared_ptr<std::mutex> held = slot.lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        // Stored while the guard is still held, so the next caller for this machine gets this
        // mutex and does not make a second one.
        slot = held;
    }
    // The caller has to keep this pointer for as long as it holds the mutex, as nothing else is
    // sure to keep it alive.
    return held;
}

// An identifier entry without its braces: trailing then leading "}", then
// trailing then leading "{".
std::u16string StripBraces(std::u16string text) {
    // For "{{AB}}" the first round takes the closing braces and leaves "{{AB", and the second
    // takes the opening ones and leaves "AB". Text made up of closing braces alone, or of opening
    // ones alone, ends up empty, which the bounds checks in both loops allow for.
    for (char16_t brace : {u'}', u'{'}) {
        while (!text.empty() && text.back() == brace) text.pop_back();
        std::size_t lead = 0;
        while (lead < text.size() && text[lead] == brace) ++lead;
        text.erase(0, lead);
    }
    return text;
}

// The whole text a decimal number with an optional sign, as lexical_cast
// takes it.
std::int32_t LexicalInt(const std::u16string& text) {
    // Empty text, surrounding blanks, trailing characters and values outside 32 bits make
    // lexical_cast throw: "12" gives 12, but "12 " is an error and not 12.
    return boost::lexical_cast<std::int32_t>(util::WideToUtf8(text));
}

// Starts a new enumeration at each call. A search uses up its enumeration through Next, so a
// second search needs a second call.
enum_t ResourcesOf(const CHvWmiDiskMethods::wmi_t& wmi, const object_t& settings, const char16_t* className) {
    return wmi->GetAssociatorsByClass(settings, className);
}

}  // namespace

// Finds the IDE controller by its sub-type and by an Address equal to the channel, and gives null
// when there is none. The first match is kept.
object_t CHvWmiDiskMethods::FilterIdeControllerResAllocation(const enum_t& resources, std::int32_t channel,
                                                             const std::u16string& subType) {
    try {
        object_t result;
        while (object_t resource = resources->Next()) {
            // Once a match is found, the remaining resources are still read from the enumeration
            // but no longer examined.
            if (result) continue;
            if (!SameText(resource->GetString(u"ResourceSubType"), subType)) continue;
            // Parsed after the sub-type check, so the Address of other kinds of resource is not
            // touched.
            const std::int32_t address = util::ParseInt32(util::WideToAnsi(resource->GetString(u"Address")));
            if (address == channel) result = resource;
        }
        return result;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Finds the SCSI controller by one of its identifiers, or gives null. Unlike the IDE search, a
// later match replaces an earlier one.
object_t CHvWmiDiskMethods::FilterScsiControllerResAllocation(const enum_t& resources,
                                                              const std::u16string& channelInstanceId,
                                                              const std::u16string& subType) {
    try {
        object_t result;
        while (object_t resource = resources->Next()) {
            if (!SameText(resource->GetString(u"ResourceSubType"), subType)) continue;
            for (const auto& entry : resource->GetStringArray(u"VirtualSystemIdentifiers")) {
                // Braces are stripped from the listed entry but not from the ID asked for, so
                // callers have to pass it without braces: the entry "{1A}" matches "1a" but not
                // "{1a}".
                if (!SameText(StripBraces(entry), channelInstanceId)) continue;
                result = resource;
                hwp_section().info("Found result scsi allocation object.");
                // Leaves the identifier list of this one controller; the outer loop goes on to the
                // next resource.
                break;
            }
        }
        return result;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Searches a list the caller supplies and gives null when nothing fits. It does not add a
// controller as GetDriveController can, which is why RemoveDisk uses it: a removal must not change
// the machine just by looking.
object_t CHvWmiDiskMethods::FilterDriveController(const wmi_t&, const enum_t& resources, bool isIde,
                                                  std::int32_t ideChannel, const std::u16string& channelInstanceId) {
    try {
        if (isIde) return FilterIdeControllerResAllocation(resources, ideChannel, Text(names::kEmulatedIdeController));
        return FilterScsiControllerResAllocation(resources, channelInstanceId, Text(names::kSyntheticScsiController));
    } catch (...) {
        TARN_RETHROW();
    }
}

// Looks the controller up in the machine's current settings. The caller gets a controller or an
// exception, not null.
object_t CHvWmiDiskMethods::GetIdeControllerResAllocation(const wmi_t& wmi, const object_t& vm, std::int32_t channel,
                                                          const std::u16string& subType) {
    try {
        object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        object_t controller = FilterIdeControllerResAllocation(
            ResourcesOf(wmi, settings, u"Msvm_ResourceAllocationSettingData"), channel, subType);
        if (!controller) TARN_THROW("There is no IDE bus adapter.");
        return controller;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Returns the SCSI controller with this ID and adds one if the machine has none, so a call that
// looks like a plain lookup can change the machine.
object_t CHvWmiDiskMethods::HviGetScsiControllerResAllocation(const wmi_t& wmi, const object_t& vm,
                                                              const std::u16string& channelInstanceId,
                                                              const std::u16string& subType) {
    try {
        object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        object_t controller = FilterScsiControllerResAllocation(
            ResourcesOf(wmi, settings, u"Msvm_ResourceAllocationSettingData"), channelInstanceId, subType);
        if (controller) return controller;
        // The machine lacks it: a new synthetic controller that carries the id.
        object_t added = CHvWmiUtilMethods::GetDefaultDevice(wmi, Text(names::kSyntheticScsiController));
        // The braces match the form that the search strips again. For the ID "1A" the new
        // controller carries "{1A}", and the next lookup for "1A" finds it and does not add
        // another.
        const std::u16string identifier = u"{" + channelInstanceId + u"}";
        added->SetStringArray(u"VirtualSystemIdentifiers", &identifier, 1);
        // The add call gives back the path of the new resource. The object filled in above is just
        // the template, so the real controller is fetched by that path for callers that need its
        // own path as a Parent.
        const std::u16string path = CHvWmiUtilMethods::AddVirtualSystemResources(
            wmi, added, CHvWmiUtilMethods::GetActualVmSettings(wmi, vm));
        return wmi->GetObject(path);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Picks the lookup by bus. The two differ when the controller is missing: IDE throws, SCSI adds
// one. The SCSI sub-type comes before the IDE one in the parameters, and as both are strings the
// compiler will not notice a swap.
object_t CHvWmiDiskMethods::GetDriveController(const wmi_t& wmi, const object_t& vm, bool isIde,
                                               std::int32_t ideChannel, const std::u16string& channelInstanceId,
                                               const std::u16string& scsiSubType, const std::u16string& ideSubType) {
    try {
        if (isIde) return GetIdeControllerResAllocation(wmi, vm, ideChannel, ideSubType);
        return HviGetScsiControllerResAllocation(wmi, vm, channelInstanceId, scsiSubType);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Gives the controller's zero-based position among the SCSI controllers, in the order the host
// lists them. With the list IDE, SCSI A, SCSI B, the result is 0 for A and 1 for B.
std::int32_t CHvWmiDiskMethods::GetScsciControllerNum(const wmi_t& wmi, const object_t& settings,
                                                      const object_t& controller) {
    try {
        enum_t resources = ResourcesOf(wmi, settings, u"Msvm_ResourceAllocationSettingData");
        const std::u16string path = controller->GetPath();
        std::int32_t count = 0;
        while (object_t resource = resources->Next()) {
            // Resources of other types are passed over without counting, so they do not shift the
            // numbers.
            if (resource->GetUInt16(u"ResourceType") != ResourceTypes::kScsiController) continue;
            if (SameText(resource->GetPath(), path)) return count;
            ++count;
        }
        // The controller has to belong to these settings, because one that is not listed also
        // gives 0.
        return 0;
    } catch (...) {
        TARN_RETHROW();
    }
}

object_t CHvWmiDiskMethods::FindResourceAllocationData(const wmi_t& wmi, const object_t& settings, std::uint16_t type) {
    try {
        // The empty sub-type tells the other overload to match on the type alone.
        return FindResourceAllocationData(wmi, settings, type, std::u16string());
    } catch (...) {
        TARN_RETHROW();
    }
}

// Returns the first resource of the type and, if one is given, the sub-type. Null means that
// nothing matched, and callers have to check for it; a failed query throws instead.
object_t CHvWmiDiskMethods::FindResourceAllocationData(const wmi_t& wmi, const object_t& settings, std::uint16_t type,
                                                       const std::u16string& subType) {
    try {
        try {
            enum_t resources = ResourcesOf(wmi, settings, u"CIM_ResourceAllocationSettingData");
            while (object_t resource = resources->Next()) {
                // The property is read as 32 bits and narrowed, so that it compares with the
                // 16-bit type of the parameter.
                const auto found = static_cast<std::uint16_t>(resource->GetUInt32(u"ResourceType"));
                const std::u16string foundSubType = resource->GetString(u"ResourceSubType");
                if (found == type && (subType.empty() || SameText(foundSubType, subType))) return resource;
            }
            return nullptr;
        } catch (...) {
            // The extra text is added just for searches with a sub-type; a search by type alone
            // passes on an empty message.
            TARN_RETHROW(subType.empty() ? std::string() : "Failed to obtain resource allocation setting data.");
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// Walks from the resource pool to its capabilities, and from there to the setting object that a
// reference with ValueRole 0 points to. The result is null when no such reference is found, so the
// caller has to check it.
object_t CHvWmiDiskMethods::GetDefaultResourceAllocationSettingData(const wmi_t& wmi, std::uint16_t type,
                                                                    const std::u16string& subType) {
    try {
        // The sub-type stands between single quotes in the query, so it is escaped first; a quote
        // inside it would otherwise end the literal early.
        enum_t pools = wmi->ExecQuery(u"SELECT * FROM Msvm_ResourcePool WHERE ResourceType='" +
                                      util::Utf8ToWide(std::to_string(type)) + u"' and ResourceSubType='" +
                                      EscapeWqlSingleQuoted(subType) + u"'");
        object_t result;
        while (object_t pool = pools->Next()) {
            enum_t capabilities = wmi->GetAssociatorsByClass(pool, u"Msvm_AllocationCapabilities");
            while (object_t caps = capabilities->Next()) {
                enum_t references = wmi->GetReferencesByClass(caps, u"Msvm_SettingsDefineCapabilities");
                while (object_t reference = references->Next()) {
                    if (reference->GetUInt32(u"ValueRole") != 0) continue;
                    result = wmi->GetObject(reference->GetString(u"PartComponent"));
                    // Ends the reference loop alone. The outer loops go on, so with several pools
                    // or capabilities the last match is the one returned.
                    break;
                }
            }
        }
        return result;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Adds a DVD drive to the controller at the port and returns the path of the new resource. Disk
// drives go through CreateDisk instead.
std::u16string CHvWmiDiskMethods::HviAddDriveToVm(const wmi_t& wmi, const object_t& vm, const object_t& controller,
                                                  std::int32_t port) {
    try {
        object_t drive = CHvWmiUtilMethods::GetDefaultDevice(wmi, Text(names::kSyntheticDvdDrive));
        drive->SetString(u"Parent", controller->GetPath());
        // The address is stored as decimal text, so port 1 becomes "1".
        drive->SetString(u"AddressOnParent", util::Utf8ToWide(std::to_string(port)));
        return CHvWmiUtilMethods::AddVirtualSystemResources(wmi, drive,
                                                            CHvWmiUtilMethods::GetActualVmSettings(wmi, vm));
    } catch (...) {
        TARN_RETHROW();
    }
}

// Adds a DVD drive at address 1 of IDE channel 1 and returns it as an object. A machine without an
// IDE controller on that channel makes the lookup throw before anything is added.
object_t CHvWmiDiskMethods::AddDriveToVmToIde(const wmi_t& wmi, const std::u16string& vmId) {
    try {
        object_t vm = wmi->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem WHERE Name='" + EscapeWqlSingleQuoted(vmId) +
                                     u"'")
                          ->NextOrThrow();
        object_t controller = GetIdeControllerResAllocation(wmi, vm, 1, Text(names::kEmulatedIdeController));
        object_t drive = CHvWmiUtilMethods::GetDefaultDevice(wmi, Text(names::kSyntheticDvdDrive));
        drive->SetString(u"Parent", controller->GetPath());
        drive->SetString(u"AddressOnParent", u"1");
        const std::u16string path = CHvWmiUtilMethods::AddVirtualSystemResources(
            wmi, drive, CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId));
        // The new drive is fetched from the host because the caller needs its path to put a medium
        // into it.
        return wmi->GetObject(path);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Attaching takes two resources: a drive at the controller's port, and the disk image inside that
// drive. The drive has to be added first, since the image names it as its Parent.
void CHvWmiDiskMethods::CreateDisk(const wmi_t& wmi, const object_t& vm, const object_t& controller, std::int32_t port,
                                   const std::u16string& path, bool persistentReservations) {
    try {
        object_t drive = GetDefaultResourceAllocationSettingData(wmi, ResourceTypes::kDiskDrive,
                                                                 Text(names::kSyntheticDiskDrive));
        // Without the drive's default nothing can be added: fail before the
        // machine changes.
        if (!drive)
            TARN_THROW("There is no default resource allocation setting data of resource type 17 (" +
                       util::WideToUtf8(Text(names::kSyntheticDiskDrive)) + ").");
        drive->SetString(u"Parent", controller->GetRelPath());
        drive->SetString(u"AddressOnParent", util::Utf8ToWide(std::to_string(port)));
        object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        // The path of the added drive exists only after this call. The default object filled in
        // above is not the drive in the machine and could not serve as the image's Parent.
        object_t added = wmi->GetObject(CHvWmiUtilMethods::AddVirtualSystemResources(wmi, drive, settings));

        object_t image = CHvWmiUtilMethods::GetDefaultDevice(wmi, Text(names::kVirtualHardDisk));
        image->SetString(u"Parent", added->GetRelPath());
        image->SetStringArray(u"HostResource", &path, 1);
        // Written just when asked for; otherwise the property stays as the default device has it.
        // The flag goes in as the 64-bit number 1, not as a boolean.
        if (persistentReservations) image->SetUInt64(u"PersistentReservationsSupported", 1);
        CHvWmiUtilMethods::AddVirtualSystemResources(wmi, image, settings);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Finds or adds the controller and then creates the disk on it, both under the machine's lock, so
// attachments to one machine run one after another while other machines go on in parallel.
void CHvWmiDiskMethods::AttachVhd(const wmi_t& wmi, const object_t& vm, bool isIde, std::int32_t ideChannel,
                                  const std::u16string& channelInstanceId, const std::u16string& path,
                                  std::int32_t port, bool persistentReservations) {
    try {
        // Built outside the inner try block so that its catch can still use it.
        const std::string failure = "Failed to attach VHD disk (path: '" + util::WideToUtf8(path) + "') to VM.";
        try {
            hwp_section().info("Attaching VHD disk (path: '" + util::WideToUtf8(path) + "') to VM.");
            // Declared before the lock guard on purpose: locals are destroyed in reverse order, so
            // the mutex is unlocked before the last pointer to it can go away.
            const std::shared_ptr<std::mutex> machineLock = AttachLockOf(vm->GetPath());
            std::lock_guard<std::mutex> oneAtATime(*machineLock);
            object_t controller = GetDriveController(wmi, vm, isIde, ideChannel, channelInstanceId,
                                                     Text(names::kSyntheticScsiController),
                                                     Text(names::kEmulatedIdeController));
            CreateDisk(wmi, vm, controller, port, path, persistentReservations);
        } catch (...) {
            TARN_RETHROW(failure);
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// Follows the chain from controller to drive to image. If the controller or the drive is not
// found, it returns without an error and without a change.
void CHvWmiDiskMethods::RemoveDisk(const wmi_t& wmi, const object_t&, const object_t& settings, bool isIde,
                                   const std::u16string& channelInstanceId, std::int32_t ideChannel,
                                   std::int32_t port) {
    try {
        object_t controller = FilterDriveController(wmi,
                                                    ResourcesOf(wmi, settings, u"CIM_ResourceAllocationSettingData"),
                                                    isIde, ideChannel, channelInstanceId);
        if (!controller) return;
        // The controller search has read its enumeration to the end, so the drive search starts
        // with a new one.
        object_t drive = FindDiskDriveByController(ResourcesOf(wmi, settings, u"CIM_ResourceAllocationSettingData"),
                                                   controller->GetPath(), port);
        if (!drive) return;
        // The image is looked for in a fresh enumeration: it may be listed
        // before its drive, and removing the drive alone would orphan it.
        object_t image = FindVHDBySyntheticDiskDrive(ResourcesOf(wmi, settings, u"CIM_ResourceAllocationSettingData"),
                                                     drive->GetPath());
        // The image goes before the drive that holds it, the reverse of the order in CreateDisk. A
        // drive without an image is still removed.
        if (image) CHvWmiUtilMethods::RemoveVirtualSystemResources(wmi, image);
        CHvWmiUtilMethods::RemoveVirtualSystemResources(wmi, drive);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Finds the resource whose Parent is the controller and whose address equals the port, or gives
// null.
object_t CHvWmiDiskMethods::FindDiskDriveByController(const enum_t& resources, const std::u16string& controllerPath,
                                                      std::int32_t port) {
    try {
        while (object_t resource = resources->Next()) {
            // An empty controller path matches nothing: the loop just runs to the end and the
            // result is null.
            if (controllerPath.empty()) continue;
            const std::u16string parent = resource->GetString(u"Parent");
            if (parent.empty() || !SameText(parent, controllerPath)) continue;
            // The address is parsed after the Parent check, so text that is not a number matters
            // just for children of this controller, where it makes the search throw.
            if (LexicalInt(resource->GetString(u"AddressOnParent")) == port) return resource;
        }
        return nullptr;
    } catch (...) {
        TARN_RETHROW();
    }
}

object_t CHvWmiDiskMethods::FindVHDBySyntheticDiskDrive(const enum_t& resources, const std::u16string& drivePath) {
    try {
        while (object_t resource = resources->Next()) {
            const std::u16string parent = resource->GetString(u"Parent");
            // The check for an empty Parent keeps a resource without one from matching an empty
            // drive path.
            if (!parent.empty() && SameText(parent, drivePath)) return resource;
        }
        return nullptr;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Builds the description of an IDE controller. It has no channel instance ID, so that field is
// empty, and its channel comes from the Address property.
controller_info_ptr CHvWmiDiskMethods::ParseIdeControllerInfo(const object_t& controller) {
    try {
        // Declared outside the inner try block so that the error text can name the controller. It
        // is still empty there if reading InstanceID is what failed.
        std::u16string id;
        try {
            id = controller->GetString(u"InstanceID");
            const std::int32_t channel = LexicalInt(controller->GetString(u"Address"));
            return CHvWmiControllerInfo::Create(std::u16string(), 1, channel, id);
        } catch (...) {
            TARN_RETHROW("Failed to parse IDE controller (ID: " + util::WideToUtf8(id) + ") properties.");
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiDiskMethods::ParseIdeControllerInfo(const object_t& controller, CHvWmiVmDevsCollection& devices) {
    try {
        // Parsing comes first, so a controller that cannot be parsed throws and is not added to
        // the collection.
        devices.AddController(ParseIdeControllerInfo(controller));
    } catch (...) {
        TARN_RETHROW();
    }
}

// The channel comes from the caller here and is not read from the controller, as it is for IDE.
// What identifies a SCSI controller is its channel instance ID.
controller_info_ptr CHvWmiDiskMethods::ParseScsiControllerInfo(const object_t& controller, std::int32_t channel) {
    try {
        std::u16string id;
        try {
            id = controller->GetString(u"InstanceID");
            const auto identifiers = controller->GetStringArray(u"VirtualSystemIdentifiers");
            // The list has to hold at least one entry, because front() below is not defined for an
            // empty one. More than one is logged as an error but tolerated, and the first is used
            // as listed, with its braces if it has them.
            if (identifiers.empty()) TARN_THROW("There are no ChannelInstanceId specified.");
            if (identifiers.size() > 1) hwp_section().error("More than one ChannelInstanceId specified.");
            return CHvWmiControllerInfo::Create(identifiers.front(), 2, channel, id);
        } catch (...) {
            TARN_RETHROW("Failed to parse SCSI controller (ID: " + util::WideToUtf8(id) + ") properties.");
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// Neither a channel instance ID nor an address is read for this kind, so the ID is empty and the
// channel is 0; InstanceID alone tells two such controllers apart.
controller_info_ptr CHvWmiDiskMethods::ParsePMemControllerInfo(const object_t& controller) {
    try {
        std::u16string id;
        try {
            id = controller->GetString(u"InstanceID");
            return CHvWmiControllerInfo::Create(std::u16string(), 3, 0, id);
        } catch (...) {
            TARN_RETHROW("Failed to parse persistent memory controller (ID: " + util::WideToUtf8(id) + ") properties.");
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiDiskMethods::ParsePMemControllerInfo(const object_t& controller, CHvWmiVmDevsCollection& devices) {
    try {
        devices.AddController(ParsePMemControllerInfo(controller));
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
