#pragma once
// What the object cache and its users share: the reading of a WMI object's
// properties into cached records, the class tests of a collection, the cache
// key of a path and the look-up of the host's machines.
//
//   for (const std::u16string& id : SHvWmiCacheHelper::GetVmIdList(wmi))
//       if (auto vm = SHvWmiCacheHelper::FindVmObject(id, wmi)) cache->UpdateVmObject(vm, wmi, {});
//
// Failures are tarn::exception, but IsVmObj (CHvWmiUtilMethods::IsVmObj) and
// FindVmObject never fail.
#include <set>
#include <string>
#include <vector>

#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object.h"

namespace wmiproxy {

using class_set_t = std::set<std::u16string>;

class SHvWmiCacheHelper {
public:
    // Whether the class name, ASCII capitals lowered, is in the set; the set is
    // compared as given, so only its lower-case entries can match.
    static bool IsIncludedClass(const std::u16string& className, const class_set_t& classes);
    static bool IsExcludedClass(const std::u16string& className, const class_set_t& classes);
    // The key of a path in a cache: without server and namespace, lowered.
    static std::u16string NormalizeObjectPathLower(const std::u16string& path);

    // Every property but the system ones, by lower-case name: null ones
    // without values, references into the virtualization namespace relative.
    static CHvWmiObject::properties_t CollectProperties(const impl::wmi::managment_object_ptr& object);
    // True only for Msvm_VirtualSystemSettingData (any case) of a checkpoint.
    static bool IsSnapshotSettingData(const impl::wmi::managment_object_ptr& object);
    // "__CLASS" is exactly "Msvm_ComputerSystem".
    static bool IsMsvmComputerSystem(const impl::wmi::managment_object_ptr& object);

    // The "Name" of every machine (not the host), in the order WMI gives them;
    // a machine whose name cannot be read is left out, a failed query fails.
    static std::vector<std::u16string> GetVmIdList(const impl::wmi::wmi_invoker_ptr& wmi);
    // The machine's Msvm_ComputerSystem, or null for any failure.
    static impl::wmi::managment_object_ptr FindVmObject(const std::u16string& vmId,
                                                        const impl::wmi::wmi_invoker_ptr& wmi);
};

}  // namespace wmiproxy
