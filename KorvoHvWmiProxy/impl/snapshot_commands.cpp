// The checkpoint commands: creating standard and recovery checkpoints,
// listing a machine's or the host's checkpoints and a checkpoint's disks,
// renaming, reverting and deleting them, converting one into a reference
// point, and where a checkpoint's configuration lies. Every change goes
// through the first Msvm_VirtualSystemSnapshotService; what a method makes is
// found through its job.
#include <cstdint>
#include <exception>
#include <vector>

#include "KorvoHvWmiProxy/common/resource_subtypes.h"
#include "KorvoHvWmiProxy/common/resource_types.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::CManagmentObject;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

namespace {

// Used to fetch the class definition; the query in Service spells the same name out again, so the
// two have to stay alike.
constexpr char16_t kService[] = u"Msvm_VirtualSystemSnapshotService";
// Counts the first try as well, so 4 means one try and up to three repeats.
constexpr int kGetAllSnapshotsAttempts = 4;

// Takes the first instance the query returns and throws when there is none.
managment_object_ptr Service(const wmi_invoker_ptr& wmi) {
    return wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemSnapshotService")->NextOrThrow();
}

// The in-parameters come from the class and not from the instance that Service returns, because
// WMI gives method signatures only on class definitions.
managment_object_ptr ServiceArgs(const wmi_invoker_ptr& wmi, const std::u16string& method) {
    return wmi->GetObject(kService)->GetMethodInParameters(method);
}

// Runs the method on the service object with the in-parameters and checks its result.
managment_object_ptr Execute(const wmi_invoker_ptr& wmi, const managment_object_ptr& service,
                             const std::u16string& method, const managment_object_ptr& args) {
    // A WMI call can succeed while the method itself reports a failure in its out-parameters,
    // which is why the result is checked separately below.
    managment_object_ptr result = wmi->ExecMethod(service, method, args);
    impl::wmi::CheckReturnValue(wmi, result, method);
    return result;
}

// A method of the service whose one in-parameter is a checkpoint's path.
managment_object_ptr CallOnPath(const wmi_invoker_ptr& wmi, const std::u16string& method,
                                const std::u16string& parameter, const std::u16string& path) {
    // The caller names the parameter because the service's methods call the path differently:
    // AffectedSnapshot, SnapshotSettingData or Snapshot.
    managment_object_ptr service = Service(wmi);
    managment_object_ptr args = ServiceArgs(wmi, method);
    args->SetString(parameter, path);
    return Execute(wmi, service, method, args);
}

managment_object_ptr VmReference(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    // Selects only the relative path, which is enough to name the machine in a method call or to
    // start an association query. An unknown id gives no row, and NextOrThrow throws.
    return wmi->ExecQuery(u"SELECT __RELPATH FROM Msvm_ComputerSystem WHERE Name = " + Quoted(vmId))->NextOrThrow();
}

// What the method made, of the class, as its job names it; a method that
// ended without a job names none, and the fetch of its job fails.
managment_object_ptr Resulting(const wmi_invoker_ptr& wmi, const managment_object_ptr& result,
                               const std::u16string& resultClass) {
    // The method's out-parameters hold only the path of the job; the new object is found as an
    // associator of that job, of the wanted class.
    managment_object_ptr job = wmi->GetObject(result->GetString(u"Job"));
    return wmi->GetAssociatorsByClass(job, resultClass)->NextOrThrow();
}

// CreateSnapshot of the machine with the in-parameters filled so far; the new
// checkpoint's settings.
managment_object_ptr CreateSnapshot(const wmi_invoker_ptr& wmi, const managment_object_ptr& service,
                                    const managment_object_ptr& args, const std::u16string& vmId) {
    // The machine is filled in here for both creating commands, so callers set only the snapshot
    // type and, if they have any, the snapshot settings.
    args->SetString(u"AffectedSystem", VmReference(wmi, vmId)->GetRelPath());
    managment_object_ptr result = Execute(wmi, service, u"CreateSnapshot", args);
    return Resulting(wmi, result, u"Msvm_VirtualSystemSettingData");
}

// The media that are no disks of a checkpoint, built for each call.
std::vector<std::u16string> ExcludedMedia() {
    namespace names = ResourceSubTypeNames;
    // These subtypes are left out by name because the resource type alone does not tell a hard
    // disk image from an ISO or floppy image.
    return {std::u16string(names::kSyntheticDisketteDrive), std::u16string(names::kPhysicalDvdDrive),
            std::u16string(names::kSyntheticDvdDrive),      std::u16string(names::kPhysicalCdDrive),
            std::u16string(names::kSyntheticCdDrive),       std::u16string(names::kVirtualCdDvdDisk),
            std::u16string(names::kVirtualDvdDisk),         std::u16string(names::kIsoImage),
            std::u16string(names::kVirtualFloppyDisk)};
}

// Calls f for each virtual hard disk of the checkpoint, in WMI's order.
template <class F>
void ForEachDisk(const wmi_invoker_ptr& wmi, const std::u16string& path, F&& f) {
    managment_object_ptr checkpoint = wmi->SelectObjectByPath(path);
    // Built once ahead of the loop, since the list is the same for each resource.
    const std::vector<std::u16string> excluded = ExcludedMedia();
    auto resources = wmi->GetAssociatorsByClass(checkpoint, u"CIM_ResourceAllocationSettingData");
    while (managment_object_ptr resource = resources->Next()) {
        // The associators are resource settings of many kinds; comparing one number first spares
        // the other kinds the search through the subtype list.
        if (resource->GetUInt16(u"ResourceType") != ResourceTypes::kLogicalDisk) continue;
        if (CHvWmiUtilMethods::IsDevSubtypeInList(resource, excluded)) continue;
        f(resource);
    }
}

// A drive's "AddressOnParent": its decimal number, 0 when it is none.
std::int32_t PortNumber(const std::u16string& text) {
    // Nine digits give at most 999999999, which fits into 32 signed bits, so the sum below cannot
    // overflow. Longer texts read as 0, like an empty one.
    if (text.empty() || text.size() > 9) return 0;
    std::int32_t port = 0;
    for (char16_t c : text) {
        // One character that is no digit turns the whole text into 0, so "-1" and "1 " both give
        // 0. A result of 0 can thus be a real port 0 or an unusable text.
        if (c < u'0' || c > u'9') return 0;
        // For "12" the value goes from 0 to 1 and then to 1 * 10 + 2 = 12.
        port = port * 10 + (c - u'0');
    }
    return port;
}

}  // namespace

// Runs ConvertToReferencePoint on the checkpoint's path, finds the new point through the method's
// job and writes its record without an index suffix.
void CHvWmiSnapshotMethods::HviConvertSnapshotToReferencePoint(const input_t& in, output_t& out, context_ptr context) {
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    const std::u16string path = in.GetWString("SnapshotPath");
    const std::string text = "VM snapshot (path: '" + U8(path) + "') to reference point.";
    Log("Converting " + text);
    Guarded(HVI_HERE, "Failed to convert " + text, [&] {
        managment_object_ptr result = CallOnPath(wmi, u"ConvertToReferencePoint", u"AffectedSnapshot", path);
        SerializeReferencePointWmiObject(Resulting(wmi, result, u"Msvm_VirtualSystemReferencePoint"), out, "");
    });
}

// Differs from HviCreateVmSnapshot in that it passes a settings object with the request, takes the
// snapshot type from the caller and returns only the new checkpoint's id.
void CHvWmiSnapshotMethods::HviCreateVmRecoverySnapshot(const input_t& in, output_t& out, context_ptr context) {
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    const std::u16string vmId = in.GetWString("VmId");
    const std::string text = "VM (ID: " + U8(vmId) + ") recovery checkpoint.";
    Log("Creating " + text);
    Guarded(HVI_HERE, "Failed to create " + text, [&] {
        // The options are read inside Guarded, so a bad one is reported as a failure to create
        // this machine's checkpoint.
        const auto consistency = static_cast<std::uint16_t>(in.GetUInt("ConsistencyLevel"));
        // Only the log text is chosen here: 1 is logged as application consistent and other values
        // as crash consistent, while the number itself is written to the settings as given.
        Log(consistency == 1 ? "Consistency level: Application consistent" : "Consistency level: Crash consistent");
        const auto snapshotType = static_cast<std::uint16_t>(in.GetInt("SnapshotType"));
        // A missing GuestBackupType becomes 0, and 0 means below that the property is not set at
        // all, leaving the class default in place.
        const auto guestBackupType = static_cast<std::uint8_t>(
            in.FindArgument("GuestBackupType").node ? in.GetInt("GuestBackupType") : 0);
        // Looks for the argument before reading it; left out, it counts as false.
        const bool ignoreDisks = in.FindArgument("IgnoreNonSnapshottableDisks").node &&
                                 in.GetBool("IgnoreNonSnapshottableDisks");
        managment_object_ptr service = Service(wmi);
        managment_object_ptr args = ServiceArgs(wmi, u"CreateSnapshot");
        // A fresh instance made from the class definition. It is not stored in WMI itself and
        // serves only to be turned into text for the request.
        managment_object_ptr settings = CManagmentObject::Create(
            impl::wmi::WbemSpawnInstance(wmi->GetObject(u"Msvm_VirtualSystemSnapshotSettingData")->Object(),
                                         u"CreateRecoverySnapshot"),
            hwp_section());
        settings->SetUInt64(u"ConsistencyLevel", consistency);
        settings->SetBool(u"IgnoreNonSnapshottableDisks", ignoreDisks);
        if (guestBackupType != 0) settings->SetUInt64(u"GuestBackupType", guestBackupType);
        // The method takes the settings as text, so each property has to be set before this line;
        // a later change to the object would not reach the request.
        args->SetString(u"Snapshotsettings", CHvWmiUtilMethods::HviGetText(settings));
        args->SetUInt64(u"SnapshotType", snapshotType);
        // CreateSnapshot adds the machine to the in-parameters, runs the method and returns the
        // settings of the new checkpoint, from which the id is taken.
        managment_object_ptr checkpoint = CreateSnapshot(wmi, service, args, vmId);
        out.AddWString("SnapshotInstanceId", checkpoint->GetString(u"InstanceID"));
    });
}

void CHvWmiSnapshotMethods::HviCreateVmSnapshot(const input_t& in, output_t& out, context_ptr context) {
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    const std::u16string vmId = in.GetWString("VmId");
    const std::string text = "VM (ID: " + U8(vmId) + ") snapshot.";
    Log("Creating " + text);
    Guarded(HVI_HERE, "Failed to create " + text, [&] {
        managment_object_ptr service = Service(wmi);
        managment_object_ptr args = ServiceArgs(wmi, u"CreateSnapshot");
        // The type is fixed here, and no snapshot settings are passed.
        args->SetUInt64(u"SnapshotType", 2);
        // Works from the inside out: create the checkpoint, parse its settings, write the record.
        // The empty suffix fits a single record, where the listing commands use "-0", "-1" and so
        // on.
        SerializeSnapshot(ParseSnapshot(CreateSnapshot(wmi, service, args, vmId)), out, "");
    });
}

// Deletes one checkpoint or, with DeleteTree, calls the tree method on the same path. The log line
// and the failure text say which of the two was asked for.
void CHvWmiSnapshotMethods::HviDeleteSnapshot(const input_t& in, output_t&, context_ptr context) {
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    const std::u16string path = in.GetWString("SnapshotPath");
    const bool tree = in.GetBool("DeleteTree");
    const std::string text = std::string("VM snapshot") + (tree ? " tree" : "") + " (path: '" + U8(path) + "').";
    Log("Deleting " + text);
    Guarded(HVI_HERE, "Failed to delete " + text, [&] {
        // The two methods name their path parameter differently, so the method and the parameter
        // have to be changed as a pair.
        if (tree)
            CallOnPath(wmi, u"DestroySnapshotTree", u"SnapshotSettingData", path);
        else
            CallOnPath(wmi, u"DestroySnapshot", u"AffectedSnapshot", path);
    });
}

void CHvWmiSnapshotMethods::HviEnumVmSnapshots(const input_t& in, output_t& out, context_ptr context) {
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    const std::u16string vmId = in.GetWString("VmId");
    const std::string text = "VM (ID: " + U8(vmId) + ") snapshots.";
    Log("Collecting " + text);
    Guarded(HVI_HERE, "Failed to collect " + text, [&] {
        // The machine object passed on carries only its relative path. The search finishes before
        // any output is written.
        const std::vector<snapshot_info_ptr> snapshots = EnumVmSnapshots(wmi, VmReference(wmi, vmId));
        for (std::size_t i = 0; i < snapshots.size(); ++i)
            SerializeSnapshot(snapshots[i], out, "-" + std::to_string(i));
        // Also written, as "0", when the machine has no checkpoints.
        out.AddString("SnapshotsCount", std::to_string(snapshots.size()));
    });
}

void CHvWmiSnapshotMethods::HviEnumVmSnapshotDisks(const input_t& in, output_t& out, context_ptr context) {
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    const std::u16string path = in.GetWString("SnapshotPath");
    const std::string text = "VM snapshot (path: '" + U8(path) + "') disks.";
    Log("Collecting " + text);
    Guarded(HVI_HERE, "Failed to collect " + text, [&] {
        std::vector<std::u16string> disks;
        ForEachDisk(wmi, path, [&](const managment_object_ptr& resource) {
            // Takes each entry of HostResource, so a resource with two paths adds two and one
            // without paths adds none. HviEnumVmSnapshotDisksEx uses only the first entry.
            for (auto& image : resource->GetStringArray(u"HostResource")) disks.push_back(std::move(image));
        });
        // Added once after the walk, so a walk that fails leaves no partial list in the answer.
        out.AddWStringList("Disks", disks);
    });
}

// Gives each disk's image together with its place on the machine. It climbs from the disk to its
// drive and on to the controller: the port comes from the drive, the bus type and channel from the
// controller.
void CHvWmiSnapshotMethods::HviEnumVmSnapshotDisksEx(const input_t& in, output_t& out, context_ptr context) {
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    const std::u16string path = in.GetWString("SnapshotPath");
    const std::string text = "VM snapshot (path: '" + U8(path) + "') disks.";
    Log("Collecting " + text);
    Guarded(HVI_HERE, "Failed to collect " + text, [&] {
        // Counts only disks that are written out, so the suffixes run without gaps and the final
        // value is the number of disks.
        int index = 0;
        // Counts the disks on SCSI controllers, not the controllers.
        std::int32_t scsiChannel = 0;
        ForEachDisk(wmi, path, [&](const managment_object_ptr& resource) {
            const std::vector<std::u16string> images = resource->GetStringArray(u"HostResource");
            // A disk without an image is skipped before any counter moves, so it uses up neither
            // an index nor a SCSI channel number.
            if (images.empty()) return;
            managment_object_ptr drive = wmi->GetObject(resource->GetString(u"Parent"));
            // An address that is no plain number is taken as port 0 and does not fail the listing.
            const std::int32_t port = PortNumber(drive->GetString(u"AddressOnParent"));
            managment_object_ptr controller = wmi->GetObject(drive->GetString(u"Parent"));
            controller_info_ptr info;
            switch (controller->GetUInt16(u"ResourceType")) {
                case ResourceTypes::kIdeController: info = CHvWmiDiskMethods::ParseIdeControllerInfo(controller); break;
                case ResourceTypes::kScsiController:
                    // The number goes up with each SCSI disk: an IDE disk followed by two disks on
                    // one SCSI controller passes 0 for the first SCSI disk and 1 for the second.
                    info = CHvWmiDiskMethods::ParseScsiControllerInfo(controller, scsiChannel++);
                    break;
                // A controller of another kind ends the whole listing with an error; the disk is
                // not skipped.
                default: TARN_THROW("Unexpected controller type.");
            }
            const auto place = info->MakeVmPortInfo(port);
            const std::string n = std::to_string(index++);
            // Outputs of one disk share a suffix, so the first disk has DiskPath-0, BusType-0,
            // Channel-0, Port-0 and ChannelInstanceId-0.
            out.AddWString("DiskPath-" + n, images.front());
            out.AddString("BusType-" + n, std::to_string(place->BusType()));
            out.AddString("Channel-" + n, std::to_string(place->Channel()));
            out.AddString("Port-" + n, std::to_string(place->Port()));
            out.AddWString("ChannelInstanceId-" + n, place->ChannelInstanceId());
        });
        out.AddString("DiskInfoCount", std::to_string(index));
    });
}

// Repeats the whole walk when it fails. Each try takes the connection and runs the query anew,
// with no pause in between.
void CHvWmiSnapshotMethods::HviGetAllSnapshots(const input_t& in, output_t& out, context_ptr context) {
    TiXmlElement* const root = out.root.element();
    // The loop has no end condition of its own: it is left by the return after a good walk or by
    // the throw after the last failed one.
    for (int attempt = 1;; ++attempt) {
        // Each walk writes into the answer; a failed walk's outputs are dropped.
        TiXmlNode* const before = root->LastChild();
        try {
            GetAllSnapshotsImpl(in, out, context);
            return;
        } catch (const std::exception&) {
            // Removes nodes from the end until the one that was last before the walk. If the
            // answer held A and the walk added B and C, then C and B go and A stays. An answer
            // that was empty has a null marker and is emptied completely.
            for (TiXmlNode* last = root->LastChild(); last && last != before; last = root->LastChild())
                root->RemoveChild(last);
            // The clean-up above has already run, so the last failure goes to the caller without
            // leftovers in the answer.
            if (attempt == kGetAllSnapshotsAttempts) throw;
        }
    }
}

void CHvWmiSnapshotMethods::GetAllSnapshotsImpl(const input_t&, output_t& out, context_ptr context) {
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    Log("Collecting all snapshots.");
    Guarded(HVI_HERE, "Failed to collect all snapshots.", [&] {
        // Returns the settings of machines and checkpoints alike for the whole host, so the loop
        // has to sort out the checkpoints itself.
        auto settings = wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemSettingData");
        int i = 0;
        while (managment_object_ptr object = settings->Next()) {
            if (!CHvWmiUtilMethods::IsSnapshotSettings(object)) continue;
            // One checkpoint that cannot be parsed is logged and left out. A failure of the query
            // or of Next lies outside this try, ends the walk and leads to the repeat in
            // HviGetAllSnapshots.
            try {
                SerializeSnapshot(ParseSnapshot(object), out, "-" + std::to_string(i));
                // Moves on only after a record was written: if the second of three checkpoints
                // cannot be parsed, the others get "-0" and "-1" and the count is 2.
                ++i;
            } catch (const std::exception& e) {
                std::u16string objectPath;
                // Reading the path of a broken object may fail too. That error is dropped, so the
                // warning is still written, with an empty path, and the walk goes on.
                try {
                    objectPath = object->GetString(u"__PATH");
                } catch (const std::exception&) {
                }
                hwp_section().warning("Failed to parse snapshot (path: '" + U8(objectPath) + "') settings.");
                hwp_section().warning(e);
            }
        }
        out.AddString("SnapshotsCount", std::to_string(i));
    });
}

void CHvWmiSnapshotMethods::HviRenameSnapshot(const input_t& in, output_t&, context_ptr context) {
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    const std::u16string path = in.GetWString("SnapshotPath");
    const std::u16string name = in.GetWString("SnapshotName");
    // Used only in the log and failure texts; the checkpoint is found by its path alone.
    const std::u16string vmId = in.GetWString("VmId");
    const std::string text = "VM (ID: " + U8(vmId) + ") snapshot (path: '" + U8(path) + "', name: '" + U8(name) + "').";
    Log("Renaming " + text);
    Guarded(HVI_HERE, "Failed to rename " + text, [&] {
        // A checkpoint is itself a settings object, so it is renamed like a machine: set
        // ElementName on the local copy, then send it with the modify call.
        managment_object_ptr checkpoint = wmi->GetObject(path);
        checkpoint->SetString(u"ElementName", name);
        CHvWmiUtilMethods::ModifySystemSettings(wmi, checkpoint);
    });
}

void CHvWmiSnapshotMethods::HviRevertSnapshot(const input_t& in, output_t&, context_ptr context) {
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    const std::u16string path = in.GetWString("SnapshotPath");
    const std::u16string vmId = in.GetWString("VmId");
    const std::string text = "VM (ID: " + U8(vmId) + ") snapshot (path: '" + U8(path) + "').";
    Log("Reverting " + text);
    Guarded(HVI_HERE, "Failed to revert " + text, [&] {
        // Has to come before the checkpoint is applied. SnapshotClearSavedState throws when it
        // fails, and then the checkpoint is not applied.
        if (in.GetBool("SnapshotClearSavedState")) SnapshotClearSavedState(wmi, vmId, path);
        if (CHvWmiUtilMethods::IsVmPoweredOn(wmi, vmId)) CHvWmiUtilMethods::PowerVmOn(wmi, vmId, false);
        // Comes last, so it is reached only when the steps before it raised no error.
        CallOnPath(wmi, u"ApplySnapshot", u"Snapshot", path);
    });
}

// Has its own log line and failure text, so within a revert the error tells that clearing the
// saved state was the step that failed.
void CHvWmiSnapshotMethods::SnapshotClearSavedState(const wmi_invoker_ptr& wmi, const std::u16string& vmId,
                                                    const std::u16string& path) {
    try {
        const std::string text = "VM (ID: " + U8(vmId) + ") snapshot (path: '" + U8(path) + "') saved state.";
        Log("Clearing " + text);
        Guarded(HVI_HERE, "Failed to clear " + text, [&] {
            CallOnPath(wmi, u"ClearSnapshotState", u"SnapshotSettingData", path);
            // The call above may return while the clearing still runs; waiting here keeps the
            // revert from applying the checkpoint too early.
            CHvWmiUtilMethods::WaitAsyncOperation(wmi, vmId);
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiSnapshotMethods::HviGetSnapshotConfigPath(const input_t& in, output_t& out, context_ptr context) {
    const wmi_invoker_ptr wmi = context->GetWmiVirtualizationV2();
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string snapshotId = in.GetWString("SnapshotId");
    const std::string text = "VM (ID: " + U8(vmId) + ") config path.";
    Log("Getting " + text);
    Guarded(HVI_HERE, "Failed to get " + text, [&] {
        // Finds the checkpoint by the machine's id and its own id, where the other commands for a
        // single checkpoint take its WMI path.
        managment_object_ptr checkpoint = CHvWmiUtilMethods::GetSnapshotSettingsObj(wmi, vmId, snapshotId);
        // The folder and the file are separate properties and are returned as they stand; they are
        // not joined into one path.
        out.AddWString("SnapshotConfigFolder", checkpoint->GetString(u"ConfigurationDataRoot"));
        out.AddWString("SnapshotConfigFile", checkpoint->GetString(u"ConfigurationFile"));
    });
}

}  // namespace wmiproxy::methods
