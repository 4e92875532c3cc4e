// Where a machine's disks sit: the places of the attached images and
// pass-through drives.
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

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
