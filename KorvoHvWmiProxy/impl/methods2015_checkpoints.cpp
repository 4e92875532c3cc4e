// Recovery checkpoints of a collection of virtual machines, their conversion
// to reference points, and the snapshot id of a VHD Set disk of a checkpoint.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>

#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/impl/methods2015.h"
#include "KorvoHvWmiProxy/common/resource_types.h"
#include "KorvoHvWmiProxy/impl/methods2015_scope.h"
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

namespace {

constexpr char16_t kSnapshotService[] = u"Msvm_CollectionSnapshotService";

std::atomic<conversion_sleep_t> g_conversionSleep{nullptr};

void ConversionSleep(DWORD milliseconds) {
    if (conversion_sleep_t sleep = g_conversionSleep.load()) return sleep(milliseconds);
    Sleep(milliseconds);
}

// A method of the collection snapshot service.
template <class Fill>
managment_object_ptr CallSnapshots(const wmi_invoker_ptr& wmi, const std::u16string& method, Fill&& fill) {
    return methods2015::CallService(wmi, wmi->GetObject(kSnapshotService), kSnapshotService, method, fill);
}

// The text of an out-parameter, empty when the method has no such one or left it null.
std::u16string OutText(const managment_object_ptr& out, const std::u16string& name) {
    return out && out->Object() && out->HasProperty(name) ? out->GetString(name) : std::u16string();
}

// The snapshot collection that CreateSnapshot made: associated with its job,
// or, when it completed at once, named by it.
managment_object_ptr SnapshotCollection(const wmi_invoker_ptr& wmi, const managment_object_ptr& out) {
    const std::u16string job = OutText(out, u"Job");
    if (!job.empty()) return wmi->GetAssociatorsByClass(wmi->GetObject(job), u"Msvm_SnapshotCollection")->NextOrThrow();
    const std::u16string resulting = OutText(out, u"ResultingSnapshotCollection");
    if (resulting.empty())
        TARN_THROW("The checkpoint was created, but WMI named neither its job nor the resulting snapshot collection.");
    return wmi->GetObject(resulting);
}

// The reference points that ConvertToReferencePoint made: associated with its
// job, or, when it completed at once, members of the collection it names.
boost::shared_ptr<impl::wmi::CEnumeratorObject> NewReferencePoints(const wmi_invoker_ptr& wmi,
                                                                   const managment_object_ptr& out) {
    constexpr char16_t kPoint[] = u"Msvm_VirtualSystemReferencePoint";
    const std::u16string job = OutText(out, u"Job");
    if (!job.empty()) return wmi->GetAssociatorsByClass(wmi->GetObject(job), kPoint);
    const std::u16string resulting = OutText(out, u"ResultingReferencePointCollection");
    if (resulting.empty())
        TARN_THROW(
            "The checkpoint collection was converted, but WMI named neither its job nor the resulting "
            "reference point collection.");
    return wmi->GetAssociatorsByClass(wmi->GetObject(resulting), kPoint);
}

std::vector<std::u16string> Paths(const std::vector<reference_point_ptr>& points) {
    std::vector<std::u16string> paths;
    for (const auto& point : points) paths.push_back(point->WmiPath());
    return paths;
}

bool IsNone(const std::u16string& candidate) { return util::ToUpperW(candidate) == u"N/A"; }

}  // namespace

void SetConversionDelaySleep(conversion_sleep_t sleep) noexcept { g_conversionSleep.store(sleep); }

std::u16string CHvWmiMethods2015::GetNewRefencePointPath(std::vector<std::u16string> before,
                                                         std::vector<std::u16string> after) {
    try {
        constexpr char kNotFound[] =
            "Failed to find reference point wmi-object after converation checkpoint collection";
        if (after.size() != before.size() + 1) TARN_THROW(kNotFound);
        std::u16string candidate = u"n/a";
        for (const auto& path : after) {
            if (std::find(before.begin(), before.end(), path) != before.end()) continue;
            if (!IsNone(candidate)) TARN_THROW(kNotFound);
            candidate = path;
        }
        if (IsNone(candidate)) TARN_THROW(kNotFound);
        return candidate;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiMethods2015::HviCreateCollectionRecoverySnapshot(const input_t& in, output_t& out, context_ptr context) {
    const bool cluster = in.GetBool("IsClusterCollection");
    const std::u16string path = in.GetWString("WmiCollectionPath");
    const std::int32_t consistency = in.GetInt("ConsistencyLevel");
    const std::int32_t snapshotType = in.GetInt("SnapshotType");
    const std::int32_t guestBackupType = in.FindArgument("GuestBackupType").node ? in.GetInt("GuestBackupType") : 0;
    const bool ignoreDisks = in.FindArgument("IgnoreNonSnapshottableDisks").node &&
                             in.GetBool("IgnoreNonSnapshottableDisks");
    const methods2015::SScope scope = methods2015::Open(context, cluster);
    const std::string text = "recovery checkpoint for " + scope.word + " collection (path: '" + U8(path) + "').";
    Log("Creating " + text);
    Guarded(HVI_HERE, "Failed to create " + text, [&] {
        const wmi_invoker_ptr& wmi = scope.wmi;
        managment_object_ptr result = CallSnapshots(wmi, u"CreateSnapshot", [&](impl::wmi::CManagmentObject& args) {
            managment_object_ptr settingsClass = wmi->GetObject(u"Msvm_VirtualSystemSnapshotSettingData");
            managment_object_ptr settings = impl::wmi::CManagmentObject::Create(
                impl::wmi::WbemSpawnInstance(settingsClass->Object(), u"CreateRecoverySnapshot"), hwp_section());
            settings->SetUInt64(u"ConsistencyLevel", static_cast<std::uint64_t>(std::int64_t{consistency}));
            settings->SetBool(u"IgnoreNonSnapshottableDisks", ignoreDisks);
            if (const auto backupType = static_cast<std::uint8_t>(guestBackupType))
                settings->SetUInt64(u"GuestBackupType", backupType);
            args.SetString(u"Collection", path);
            args.SetUInt64(u"SnapshotType", static_cast<std::uint16_t>(snapshotType));
            args.SetString(u"Snapshotsettings", CHvWmiUtilMethods::HviGetText(settings));
        });
        managment_object_ptr snapshots = SnapshotCollection(wmi, result);
        auto checkpoints = wmi->GetAssociatorsByClass(snapshots, u"Msvm_VirtualSystemSettingData");
        for (int i = 0; managment_object_ptr checkpoint = checkpoints->Next(); ++i) {
            const snapshot_info_ptr info = CHvWmiSnapshotMethods::ParseSnapshot(checkpoint);
            const std::string n = "-" + std::to_string(i);
            out.AddWString("SnapshotWmiPath" + n, info->GetSnapshotPath());
            out.AddWString("SnapshotConfigurationId" + n, info->GetConfigId());
            out.AddWString("SnapshotElementName" + n, info->GetElementName());
            out.AddWString("SnapshotParentPath" + n, info->GetParentPath());
            out.AddWString("SnapshotDateTime" + n, info->GetDateTimeStr());
            out.AddWString("VmId" + n, info->GetVmId());
        }
        out.AddWString("SnapshotCollectionPath", snapshots->GetString(u"__PATH"));
        out.AddWString("SnapshotCollectionId", snapshots->GetString(u"CollectionID"));
    });
}

void CHvWmiMethods2015::HviConvertCollectionRecoverySnapshotToReferencePoints(const input_t& in, output_t& out,
                                                                              context_ptr context) {
    const bool cluster = in.GetBool("IsClusterCollection");
    const bool perVm = in.FindArgument("VmIdsMustBeNull").node != nullptr;
    const std::vector<std::u16string> vmIds = perVm ? in.GetWStringList("VmIdsMustBeNull")
                                                    : std::vector<std::u16string>{};
    const std::u16string path = in.GetWString("SnapshotCollectionPath");
    const std::int32_t delay = in.FindArgument("DelayAfterRPConversion").node ? in.GetInt("DelayAfterRPConversion") : 0;
    const methods2015::SScope scope = methods2015::Open(context, cluster);
    const std::string text = "recovery checkpoint " + scope.word + " collection (path: '" + U8(path) +
                             "') to reference point collection.";
    Log("Converting " + text);
    Guarded(HVI_HERE, "Failed to convert " + text, [&] {
        const wmi_invoker_ptr& wmi = scope.wmi;
        std::map<std::u16string, std::vector<std::u16string>> before;
        for (const auto& vmId : vmIds) before[vmId] = Paths(EnumVmRefencePoints(vmId, wmi));
        managment_object_ptr result = CallSnapshots(
            wmi, u"ConvertToReferencePoint",
            [&](impl::wmi::CManagmentObject& args) { args.SetString(u"AffectedSnapshotCollection", path); });
        if (perVm) {
            for (std::size_t i = 0; i < vmIds.size(); ++i) {
                const std::u16string created = GetNewRefencePointPath(before[vmIds[i]],
                                                                      Paths(EnumVmRefencePoints(vmIds[i], wmi)));
                CHvWmiSnapshotMethods::SerializeReferencePointWmiObject(wmi->GetObject(created), out,
                                                                        "-" + std::to_string(i));
            }
        } else {
            auto points = NewReferencePoints(wmi, result);
            int count = 0;
            for (; managment_object_ptr point = points->Next(); ++count)
                CHvWmiSnapshotMethods::SerializeReferencePointWmiObject(point, out, "-" + std::to_string(count));
            out.AddString("PointsCount", std::to_string(count));
        }
        if (delay != 0) {
            Log("Delay after reference point conversion: " + std::to_string(delay) + " second(s)...");
            if (delay > 0)
                ConversionSleep(static_cast<DWORD>(
                    std::min<std::int64_t>(std::int64_t{delay} * 1000, std::numeric_limits<std::int32_t>::max())));
        }
    });
}

void CHvWmiMethods2015::HviGetSnapshotDiskIdForVhds(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string checkpoint = in.GetWString("CheckpointPath");
    const std::u16string disk = in.GetWString("DiskPath");
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    const std::string text = "checkpoint (path: '" + U8(checkpoint) + "') VHDS disk (path: '" + U8(disk) +
                             "') snapshot ID.";
    Log("Getting " + text);
    Guarded(HVI_HERE, "Failed to get " + text, [&] {
        auto allocations = wmi->GetAssociatorsByClass(wmi->SelectObjectByPath(checkpoint),
                                                      u"msvm_storageAllocationSettingdata");
        const std::u16string wanted = util::ToUpperW(disk);
        while (managment_object_ptr allocation = allocations->Next()) {
            if (allocation->GetUInt16(u"resourceType") != ResourceTypes::kLogicalDisk) continue;
            // An allocation without a host resource is no match.
            const std::vector<std::u16string> resources = allocation->GetStringArray(u"hostresource");
            if (resources.empty() || util::ToUpperW(resources.front()) != wanted) continue;
            out.AddWString("Guid", allocation->GetString(u"SnapshotId"));
            return;
        }
        TARN_THROW("VHDS disk not found in collection.");
    });
}

}  // namespace wmiproxy::methods
