#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"

#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_walk.h"
#include "KorvoHvWmiProxy/WmiConfig/config_helper.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

bool SHvWmiCacheHelper::IsIncludedClass(const std::u16string& className, const class_set_t& classes) {
    try {
        return classes.count(SHvWmiConfigHelper::ToLowerInvariant(className)) != 0;
    } catch (...) {
        TARN_RETHROW();
    }
}

bool SHvWmiCacheHelper::IsExcludedClass(const std::u16string& className, const class_set_t& classes) {
    try {
        return IsIncludedClass(className, classes);
    } catch (...) {
        TARN_RETHROW();
    }
}

std::u16string SHvWmiCacheHelper::NormalizeObjectPathLower(const std::u16string& path) {
    try {
        return SHvWmiConfigHelper::ToLowerInvariant(SHvWmiConfigHelper::NormalizeObjectPath(path));
    } catch (...) {
        TARN_RETHROW();
    }
}

CHvWmiObject::properties_t SHvWmiCacheHelper::CollectProperties(const impl::wmi::managment_object_ptr& object) {
    try {
        return walk::CollectProperties<CHvWmiObjectProperty>(object);
    } catch (...) {
        TARN_RETHROW();
    }
}

bool SHvWmiCacheHelper::IsSnapshotSettingData(const impl::wmi::managment_object_ptr& object) {
    try {
        if (SHvWmiConfigHelper::ToLowerInvariant(object->GetString(u"__CLASS")) != u"msvm_virtualsystemsettingdata")
            return false;
        return methods::CHvWmiUtilMethods::IsSnapshotSettings(object);
    } catch (...) {
        TARN_RETHROW();
    }
}

bool SHvWmiCacheHelper::IsMsvmComputerSystem(const impl::wmi::managment_object_ptr& object) {
    try {
        return object->GetString(u"__CLASS") == u"Msvm_ComputerSystem";
    } catch (...) {
        TARN_RETHROW();
    }
}

std::vector<std::u16string> SHvWmiCacheHelper::GetVmIdList(const impl::wmi::wmi_invoker_ptr& wmi) {
    try {
        std::vector<std::u16string> ids;
        const impl::wmi::enumerator_object_ptr systems = wmi->ExecQuery(u"SELECT Name FROM Msvm_ComputerSystem");
        while (const impl::wmi::managment_object_ptr system = systems->Next()) {
            if (!methods::CHvWmiUtilMethods::IsVmObj(system)) continue;
            try {
                ids.push_back(system->GetString(u"Name"));
            } catch (const std::exception&) {
                // a machine whose name does not read is not listed
            }
        }
        return ids;
    } catch (...) {
        TARN_RETHROW();
    }
}

impl::wmi::managment_object_ptr SHvWmiCacheHelper::FindVmObject(const std::u16string& vmId,
                                                                const impl::wmi::wmi_invoker_ptr& wmi) {
    try {
        return wmi->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem WHERE Name = '" + vmId + u"'")->NextOrThrow();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace wmiproxy
