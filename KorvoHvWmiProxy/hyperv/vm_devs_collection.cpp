/*
 * Resolves one virtual machine's storage by joining its stored records on their id strings. An
 * extent names its drive and a drive names its controller, so BuildExtentsList follows that chain
 * through GetDisk and GetController, and the records it needs must have been added before the
 * call. These methods only read the collection, and what they return shares ownership of the
 * stored objects.
 */
#include "KorvoHvWmiProxy/hyperv/vm_devs_collection.h"

#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/common/resource_subtypes.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy::methods {
namespace {

// Scans in insertion order and returns a null pointer when nothing matches, leaving the caller to
// decide whether that is an error. Records are dereferenced unchecked, so the vectors must hold no
// null entries.
template <class Record, class IdOf>
boost::shared_ptr<Record> FindById(const std::vector<boost::shared_ptr<Record>>& records, const std::u16string& id,
                                   IdOf idOf) {
    const std::u16string wanted = util::ToUpperW(id);
    for (const auto& record : records)
        if (util::ToUpperW(idOf(*record)) == wanted) return record;
    return {};
}

}  // namespace

disk_info_ptr CHvWmiVmDevsCollection::GetDisk(const std::u16string& deviceId) const {
    try {
        if (auto disk = FindById(disks_, deviceId, [](const CHvWmiDiskInfo& d) { return d.Id(); })) return disk;
        TARN_THROW("Disk with <deviceId: '" + util::WideToUtf8(deviceId) +
                   "'> is not associated with the virtual machine.");
    } catch (...) {
        TARN_RETHROW();
    }
}

controller_info_ptr CHvWmiVmDevsCollection::GetController(const std::u16string& deviceId) const {
    try {
        if (auto controller = FindById(controllers_, deviceId,
                                       [](const CHvWmiControllerInfo& c) { return c.DeviceId(); }))
            return controller;
        TARN_THROW("Controller with <deviceId: '" + util::WideToUtf8(deviceId) +
                   "'> is not associated with the virtual machine.");
    } catch (...) {
        TARN_RETHROW();
    }
}

extents_map_t CHvWmiVmDevsCollection::BuildExtentsList() const {
    try {
        extents_map_t map;
        for (const auto& extent : extents_) {
            disk_info_ptr disk = GetDisk(extent->ParentId());
            // The port alone does not identify a place, since drives on two controllers can both
            // sit at port 0; the controller therefore builds the location.
            vm_port_info_ptr location = GetController(disk->ParentId())->MakeVmPortInfo(disk->AddressOnParent());
            bool taken = false;
            // Locations are compared by value through IsEqual, because comparing the pointers
            // would miss equal places. With extents at places A, B, A, the third is dropped and
            // the result has two entries.
            for (const auto& [held, first] : map) taken = taken || held->IsEqual(*location);
            if (!taken) map.emplace_back(location, extent);
        }
        return map;
    } catch (...) {
        TARN_RETHROW();
    }
}

std::vector<disk_info_ptr> CHvWmiVmDevsCollection::GetPassThroughDisks() const {
    const std::u16string passThrough = util::ToUpperW(std::u16string(ResourceSubTypeNames::kPhysicalDiskDrive));
    std::vector<disk_info_ptr> found;
    // A substring match, so text around the sub-type name does not matter; no match gives an empty
    // vector instead of an error.
    for (const auto& disk : disks_)
        if (util::ToUpperW(disk->ResSubType()).find(passThrough) != std::u16string::npos) found.push_back(disk);
    return found;
}

}  // namespace wmiproxy::methods
