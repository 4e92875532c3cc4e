#include "KorvoHvWmiProxy/impl/snapshot_methods.h"

#include <vector>

#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy::methods {

snapshot_info_ptr CHvWmiSnapshotMethods::ParseSnapshot(const impl::wmi::managment_object_ptr& settings) {
    try {
        std::u16string path = settings->GetString(u"__PATH");
        std::u16string configId = settings->GetString(u"ConfigurationID");
        std::u16string name = settings->GetString(u"ElementName");
        std::u16string parent = settings->GetString(u"Parent");
        std::u16string created = settings->GetString(u"CreationTime");
        std::u16string vmId = settings->GetString(u"VirtualSystemIdentifier");
        return snapshot_info_ptr(new CSnapshotInfo(std::move(path), std::move(configId), std::move(name),
                                                   std::move(parent), std::move(created), std::move(vmId)));
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiSnapshotMethods::SerializeReferencePointWmiObject(const impl::wmi::managment_object_ptr& point,
                                                             wrap::CInvokeOutputArgsBuilder& out,
                                                             const std::string& suffix) {
    try {
        const std::u16string instanceId = point->GetString(u"InstanceId");
        const std::u16string machine = point->GetString(u"VirtualSystemIdentifier");
        const std::int32_t type = point->GetInt(u"ReferencePointType");
        const std::int32_t consistency = point->GetInt32(u"ConsistencyLevel");
        const std::u16string path = point->GetString(u"__RELPATH");
        const std::u16string name = point->GetString(u"ElementName");
        const std::vector<std::u16string> rctIds = point->GetStringArray(u"ResilientChangeTrackingIdentifiers");
        const std::vector<std::u16string> diskIds = point->GetStringArray(u"VirtualDiskIdentifiers");
        out.AddWString("RpInstanceId" + suffix, instanceId);
        out.AddWString("RpVirtualSystemIdentifier" + suffix, machine);
        out.AddString("RpType" + suffix, std::to_string(type));
        out.AddString("RpConsistencyLevel" + suffix, std::to_string(consistency));
        out.AddWString("RpWmiPath" + suffix, path);
        out.AddWString("ElementName" + suffix, name);
        out.AddWStringList("RpRctIdentifiers" + suffix, rctIds);
        out.AddWStringList("RpDiskIdentifiers" + suffix, diskIds);
    } catch (...) {
        TARN_RETHROW();
    }
}

std::vector<snapshot_info_ptr> CHvWmiSnapshotMethods::EnumVmSnapshots(const impl::wmi::wmi_invoker_ptr& wmi,
                                                                      const impl::wmi::managment_object_ptr& vm) {
    try {
        const std::u16string vmId = util::ToUpperW(vm->GetString(u"Name"));
        impl::wmi::enumerator_object_ptr settings = wmi->GetAssociatorsByClass(vm, u"Msvm_VirtualSystemSettingData");
        std::vector<snapshot_info_ptr> snapshots;
        while (impl::wmi::managment_object_ptr object = settings->Next()) {
            if (!CHvWmiUtilMethods::IsSnapshotSettings(object)) continue;
            snapshot_info_ptr snapshot = ParseSnapshot(object);
            if (util::ToUpperW(snapshot->GetVmId()) != vmId) continue;
            bool seen = false;
            for (const auto& earlier : snapshots) seen = seen || earlier->GetConfigId() == snapshot->GetConfigId();
            if (!seen) snapshots.push_back(snapshot);
        }
        return snapshots;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiSnapshotMethods::SerializeSnapshot(const snapshot_info_ptr& snapshot, output_t& out,
                                              const std::string& suffix) {
    out.AddWString("SnapshotWmiPath" + suffix, snapshot->GetSnapshotPath());
    out.AddWString("SnapshotConfigurationId" + suffix, snapshot->GetConfigId());
    out.AddWString("SnapshotElementName" + suffix, snapshot->GetElementName());
    out.AddWString("SnapshotParentPath" + suffix, snapshot->GetParentPath());
    out.AddWString("SnapshotDateTime" + suffix, snapshot->GetDateTimeStr());
    out.AddWString("VmId" + suffix, snapshot->GetVmId());
}

}  // namespace wmiproxy::methods
