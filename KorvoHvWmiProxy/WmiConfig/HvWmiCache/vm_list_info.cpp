#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/vm_list_info.h"

#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/wmi/wmi_enumerator.h"
#include "Basekit/win/wmi/wmi_invoker.h"
#include "Basekit/win/wmi/wmi_object.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

bool IsPropertyExist(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& property) {
    try {
        const auto result = wmi->ExecQuery(u"SELECT * FROM meta_class WHERE __Class = 'Msvm_VirtualSystemSettingData'");
        const auto meta = result->NextOrThrow();
        return meta->HasProperty(property);
    } catch (...) {
        TARN_RETHROW();
    }
}

std::vector<CVMListInfo::SVMInfo> CVMListInfo::Get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
}

void CVMListInfo::Update(const impl::wmi::wmi_invoker_ptr& wmi) {
    try {
        std::uint64_t place = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            place = ++updates_;
        }
        const bios_map_t guids = GetBiosGuids(wmi);
        std::vector<SVMInfo> records = GetVmsBaseInfo(wmi);
        SetBiosGuids(records, guids);
        std::lock_guard<std::mutex> guard(lock_);
        if (landed_ > place) return;
        landed_ = place;
        records_.swap(records);
    } catch (...) {
        TARN_RETHROW();
    }
}

std::vector<CVMListInfo::SVMInfo> CVMListInfo::GetVmsBaseInfo(const impl::wmi::wmi_invoker_ptr& wmi) const {
    try {
        static const std::u16string query = u"SELECT ElementName, Name, EnabledState FROM Msvm_ComputerSystem";
        std::vector<SVMInfo> records;
        const auto systems = wmi->ExecQuery(query);
        while (const impl::wmi::managment_object_ptr system = systems->Next()) {
            if (!methods::CHvWmiUtilMethods::IsVmObj(system)) continue;
            SVMInfo record;
            record.identifier = system->GetString(u"name");
            record.name = system->GetString(u"elementName");
            const ATL::CComVariant state = system->GetValue(u"enabledState");
            if (state.vt != VT_I4)
                throw exc::runtime_exc_t("Unexpected type '%1' of the property '%2'. Expected: 'VT_I4'.",
                                         std::to_string(state.vt), "enabledState");
            record.state = state.lVal;
            records.push_back(std::move(record));
        }
        return records;
    } catch (...) {
        TARN_RETHROW();
    }
}

CVMListInfo::bios_map_t CVMListInfo::GetBiosGuids(const impl::wmi::wmi_invoker_ptr& wmi) const {
    try {
        std::u16string query;
        {
            std::lock_guard<std::mutex> guard(lock_);
            query = biosQuery_;
        }
        if (query.empty()) {
            query = IsPropertyExist(wmi, u"SettingType")
                        ? u"SELECT VirtualSystemIdentifier, BiosGuid, VirtualSystemType, SettingType FROM "
                          u"Msvm_VirtualSystemSettingData"
                        : u"SELECT VirtualSystemIdentifier, BiosGuid, VirtualSystemType FROM "
                          u"Msvm_VirtualSystemSettingData";
            std::lock_guard<std::mutex> guard(lock_);
            biosQuery_ = query;
        }
        bios_map_t guids;
        const auto settings = wmi->ExecQuery(query);
        while (const impl::wmi::managment_object_ptr object = settings->Next()) {
            try {
                if (methods::CHvWmiUtilMethods::IsSnapshotSettings(object)) continue;
                guids.emplace(object->GetString(u"VirtualSystemIdentifier"), object->GetString(u"BiosGuid"));
            } catch (const std::exception& e) {
                hwp_section().warning(e);
            }
        }
        return guids;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CVMListInfo::SetBiosGuids(std::vector<SVMInfo>& records, const bios_map_t& guids) {
    for (SVMInfo& record : records) {
        const auto found = guids.find(record.identifier);
        if (found != guids.end()) record.biosGuid = found->second;
    }
}

}  // namespace wmiproxy
