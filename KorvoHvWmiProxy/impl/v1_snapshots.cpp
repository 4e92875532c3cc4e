// Snapshots in the legacy namespace: creating, listing, deleting and renaming
// them, and the disk images they hold with their places on the controllers.
#include <string>
#include <vector>

#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/wcase.h"
#include "Basekit/win/wmi/wmi_method.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/common/resource_types.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

// Carries out the snapshot commands through the legacy management service and the associations
// around a machine's settings objects. A handler reads its inputs and takes the connection first,
// logs, and then does the WMI work inside Guarded, which puts the command's failure text in front
// of an error; a missing input therefore fails without that text. Creating and deleting run a
// service method and check its return value, the listings walk associated objects, and renaming
// goes through ModifySystemSettingsV1. Lists are returned as numbered keys with a count, or as one
// string list.
constexpr char16_t kService[] = u"Msvm_VirtualSystemManagementService";

// Gives the service instance that methods are run on; their empty in-parameters come from the
// class object, fetched by kService. A host without the instance fails here through NextOrThrow.
managment_object_ptr Service(const wmi_invoker_ptr& wmi) {
    return wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemManagementService")->NextOrThrow();
}

std::string Id(const std::u16string& vmId) { return "(ID: " + U8(vmId) + ")"; }

bool IsImage(const managment_object_ptr& resource) {
    // Only the low 16 bits hold the type, so bits above them must not spoil the comparison:
    // 0x10015 is reduced to 0x15, which is 21, the image type.
    return (resource->GetUInt32(u"ResourceType") & 0xFFFFu) == LegacyResourceTypes::kImage;
}

}  // namespace

snapshot_info_ptr CHvWmiV1Methods::ParseSnapshot(const managment_object_ptr& settings) {
    try {
        std::u16string path = settings->GetString(u"__PATH");
        const std::u16string instanceId = settings->GetString(u"InstanceID");
        const std::size_t colon = instanceId.find(u':');
        // Cuts at the first colon only, so "Microsoft:6C02:rev:2" gives "6C02:rev:2"; an id
        // without a colon is kept whole. EnumVmSnapshots tells snapshots apart by this value, so a
        // change here also changes which ones count as duplicates.
        std::u16string configId = colon == std::u16string::npos ? instanceId : instanceId.substr(colon + 1);
        std::u16string name = settings->GetString(u"ElementName");
        std::u16string parent = settings->GetString(u"Parent");
        std::u16string created = settings->GetString(u"CreationTime");
        std::u16string vmId = settings->GetString(u"SystemName");
        return snapshot_info_ptr(new CSnapshotInfo(std::move(path), std::move(configId), std::move(name),
                                                   std::move(parent), std::move(created), std::move(vmId)));
    } catch (...) {
        TARN_RETHROW();
    }
}

std::vector<snapshot_info_ptr> CHvWmiV1Methods::EnumVmSnapshots(const wmi_invoker_ptr& wmi,
                                                                const managment_object_ptr& vm) {
    try {
        // Upper-cased once here and compared with each snapshot's upper-cased machine id below, so
        // the letter case of the GUID on either side does not matter.
        const std::u16string vmId = util::ToUpperW(vm->GetString(u"Name"));
        impl::wmi::enumerator_object_ptr settings = wmi->GetAssociatorsByClass(vm, u"Msvm_VirtualSystemSettingData");
        std::vector<snapshot_info_ptr> snapshots;
        while (managment_object_ptr object = settings->Next()) {
            // The association can also yield settings that are no snapshot, such as the machine's
            // current ones. ParseSnapshot does not check for that, so the test has to come before
            // it.
            if (!CHvWmiUtilMethods::IsSnapshotSettings(object)) continue;
            snapshot_info_ptr snapshot = ParseSnapshot(object);
            if (util::ToUpperW(snapshot->GetVmId()) != vmId) continue;
            // Looks through the records kept so far, so the first of each configuration id wins
            // and WMI's order is preserved: ids A, B, A give A, B. The comparison is exact, unlike
            // that of the machine ids.
            bool seen = false;
            for (const auto& earlier : snapshots) seen = seen || earlier->GetConfigId() == snapshot->GetConfigId();
            if (!seen) snapshots.push_back(snapshot);
        }
        return snapshots;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiV1Methods::HviV1CreateVmSnapshot(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualization();
    Log("Creating VM " + Id(vmId) + " snapshot.");
    Guarded(HVI_HERE, "Failed to create VM " + Id(vmId) + " snapshot.", [&] {
        managment_object_ptr service = Service(wmi);
        managment_object_ptr args = wmi->GetObject(kService)->GetMethodInParameters(u"CreateVirtualSystemSnapshot");
        args->SetString(u"SourceSystem", CHvWmiUtilMethods::GetVmObject(wmi, vmId)->GetString(u"__RELPATH"));
        managment_object_ptr result = wmi->ExecMethod(service, u"CreateVirtualSystemSnapshot", args);
        // Has to come before the job is read: a call that failed must end here with its own error,
        // not with one about a missing job.
        impl::wmi::CheckReturnValue(wmi, result, u"CreateVirtualSystemSnapshot");
        managment_object_ptr job = wmi->GetObject(result->GetString(u"Job"));
        // The new snapshot is reached through the job: the first settings object associated with
        // it is taken, and none at all fails.
        managment_object_ptr snapshot =
            wmi->GetAssociatorsByClass(job, u"Msvm_VirtualSystemSettingData")->NextOrThrow();
        // WMI property names ignore case, so this reads InstanceID. The id goes out whole, without
        // the cut at the first colon that ParseSnapshot makes for the listing.
        out.AddWString("SnapshotId", snapshot->GetString(u"InstanceId"));
    });
}

void CHvWmiV1Methods::HviV1EnumVmSnapshots(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualization();
    Log("Collecting VM " + Id(vmId) + " snapshots.");
    Guarded(HVI_HERE, "Faild to collect VM " + Id(vmId) + " snapshots.", [&] {
        const std::vector<snapshot_info_ptr> snapshots = EnumVmSnapshots(wmi,
                                                                         CHvWmiUtilMethods::GetVmObject(wmi, vmId));
        // Each record's keys end in its index, "-0", "-1" and so on. A machine without snapshots
        // gives no records, just a count of "0".
        for (std::size_t i = 0; i < snapshots.size(); ++i)
            CHvWmiSnapshotMethods::SerializeSnapshot(snapshots[i], out, "-" + std::to_string(i));
        out.AddString("SnapshotsCount", std::to_string(snapshots.size()));
    });
}

void CHvWmiV1Methods::HviV1DeleteSnapshot(const input_t& in, output_t&, context_ptr context) {
    const std::u16string path = in.GetWString("SnapshotPath");
    const bool tree = in.GetBool("DeleteTree");
    auto wmi = context->GetWmiVirtualization();
    // The name is chosen once and then used for the parameters, the call and the check, so the
    // three cannot drift apart. Both methods take the path under the same parameter name.
    const std::u16string method = tree ? u"RemoveVirtualSystemSnapshotTree" : u"RemoveVirtualSystemSnapshot";
    const std::string what = std::string("VM snapshot") + (tree ? " tree" : "") + " (path: '" + U8(path) + "').";
    Log("Deleting " + what);
    Guarded(HVI_HERE, "Failed to delete " + what, [&] {
        managment_object_ptr service = Service(wmi);
        managment_object_ptr args = wmi->GetObject(kService)->GetMethodInParameters(method);
        // The path is handed over as text and not resolved first, so a path that names nothing
        // only shows when the service is called.
        args->SetString(u"SnapshotSettingData", path);
        managment_object_ptr result = wmi->ExecMethod(service, method, args);
        impl::wmi::CheckReturnValue(wmi, result, method);
    });
}

void CHvWmiV1Methods::HviV1EnumSnapshotDisks(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string path = in.GetWString("SnapshotPath");
    auto wmi = context->GetWmiVirtualization();
    const std::string what = "VM snapshot (path: " + U8(path) + ") disks.";
    Log("Collecting " + what);
    Guarded(HVI_HERE, "Failed to collect " + what, [&] {
        managment_object_ptr snapshot = wmi->SelectObjectByPath(path);
        impl::wmi::enumerator_object_ptr resources = wmi->GetAssociatorsByClass(snapshot,
                                                                                u"CIM_ResourceAllocationSettingData");
        std::vector<std::u16string> disks;
        while (managment_object_ptr resource = resources->Next()) {
            if (!IsImage(resource)) continue;
            // In the legacy namespace an image keeps its files in "Connection". All entries are
            // listed, in order and with repeats: two images with one and two entries give three
            // disks. The Ex command reports only the first entry of each.
            for (const auto& image : resource->GetStringArray(u"Connection")) disks.push_back(image);
        }
        out.AddWStringList("Disks", disks);
    });
}

void CHvWmiV1Methods::HviV1EnumVmSnapshotDisksEx(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string path = in.GetWString("SnapshotPath");
    auto wmi = context->GetWmiVirtualization();
    const std::string what = "VM snapshot (path: " + U8(path) + ") disks.";
    Log("Collecting " + what);
    Guarded(HVI_HERE, "Failed to collect " + what, [&] {
        // Numbers the disks written, not the resources seen, so the keys have no gaps: if the
        // second of three images has no files, the third gets index 1.
        std::size_t n = 0;
        // Counts the disks found on SCSI controllers, as the legacy
        // numbering of their channels does.
        std::int32_t scsi = 0;
        managment_object_ptr snapshot = wmi->SelectObjectByPath(path);
        impl::wmi::enumerator_object_ptr resources = wmi->GetAssociatorsByClass(snapshot,
                                                                                u"CIM_ResourceAllocationSettingData");
        while (managment_object_ptr resource = resources->Next()) {
            if (!IsImage(resource)) continue;
            const std::vector<std::u16string> images = resource->GetStringArray(u"Connection");
            // Skipped before either counter moves and before the parents are fetched, so an image
            // without files uses up neither an index nor a SCSI number.
            if (images.empty()) continue;
            // Climbs from the image to its drive and on to the controller by the "Parent" paths.
            // The drive's "Address" is the port, and the controller decides bus and channel.
            managment_object_ptr drive = wmi->GetObject(resource->GetString(u"Parent"));
            const std::int32_t port = util::ParseInt32(U8(drive->GetString(u"Address")));
            managment_object_ptr controller = wmi->GetObject(drive->GetString(u"Parent"));
            // The cast keeps the low 16 bits, as the mask in IsImage does.
            const std::uint16_t type = static_cast<std::uint16_t>(controller->GetUInt32(u"ResourceType"));
            controller_info_ptr info;
            if (type == LegacyResourceTypes::kIdeController) {
                info = CHvWmiDiskMethods::ParseIdeControllerInfo(controller);
            } else if (type == LegacyResourceTypes::kScsiController) {
                info = CHvWmiDiskMethods::ParseScsiControllerInfo(controller, scsi++);
            } else {
                // One drive on another kind of controller fails the whole command; it is not left
                // out of the list, and DiskInfoCount is then never written.
                TARN_THROW("Unexpected controller type.");
            }
            // Joins what the controller knows, its bus type, channel and instance id, with the
            // port from the drive, so the keys below describe one complete place.
            const auto place = info->MakeVmPortInfo(port);
            const std::string index = std::to_string(n++);
            out.AddWString("DiskPath-" + index, images.front());
            out.AddString("BusType-" + index, std::to_string(place->BusType()));
            out.AddString("Channel-" + index, std::to_string(place->Channel()));
            out.AddString("Port-" + index, std::to_string(place->Port()));
            out.AddWString("ChannelInstanceId-" + index, place->ChannelInstanceId());
        }
        // Written last, when the number of entries is final; a reader walks the indexes from 0 to
        // one below it.
        out.AddString("DiskInfoCount", std::to_string(n));
    });
}

void CHvWmiV1Methods::HviV1RenameSnapshot(const input_t& in, output_t&, context_ptr context) {
    const std::u16string path = in.GetWString("SnapshotPath");
    const std::u16string name = in.GetWString("SnapshotName");
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualization();
    const std::string what = "VM " + Id(vmId) + " snapshot (path: '" + U8(path) + "', name: '" + U8(name) + "').";
    Log("Renaming " + what);
    Guarded(HVI_HERE, "Failed to rename " + what, [&] {
        managment_object_ptr snapshot = wmi->GetObject(path);
        managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        // Changes only the object held here. The host learns the new name when
        // ModifySystemSettingsV1 sends the whole settings object to the service, together with the
        // machine it belongs to, which is why the command needs VmId besides the path.
        snapshot->SetString(u"ElementName", name);
        ModifySystemSettingsV1(wmi, vm, snapshot);
    });
}

}  // namespace wmiproxy::methods
