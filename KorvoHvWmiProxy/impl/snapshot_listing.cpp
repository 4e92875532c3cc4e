#include <set>

#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"
#include "KorvoHvWmiProxy/impl/util_methods.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy::methods {

std::vector<snapshot_info_ptr> CHvWmiSnapshotMethods::EnumVmSnapshots(const impl::wmi::wmi_invoker_ptr& wmi,
                                                                      const impl::wmi::managment_object_ptr& vm) {
    try {
        const std::u16string vmId = util::ToUpperW(vm->GetString(u"Name"));
        std::vector<snapshot_info_ptr> snapshots;
        std::set<std::u16string> configIds;
        impl::wmi::enumerator_object_ptr settings = wmi->GetAssociatorsByClass(vm, u"Msvm_VirtualSystemSettingData");
        while (impl::wmi::managment_object_ptr object = settings->Next()) {
            if (!CHvWmiUtilMethods::IsSnapshotSettings(object)) continue;
            snapshot_info_ptr snapshot = ParseSnapshot(object);
            if (util::ToUpperW(snapshot->GetVmId()) != vmId) continue;
            if (!configIds.insert(snapshot->GetConfigId()).second) continue;
            snapshots.push_back(snapshot);
        }
        return snapshots;
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
