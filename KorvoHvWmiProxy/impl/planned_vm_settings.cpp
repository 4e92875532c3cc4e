// The settings of a planned machine: memory and processors, name, folders,
// checkpoint mode, start and stop actions, notes, and its checkpoints.
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/impl/planned_vm_methods.h"
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

using P = CHvWmiPlannedVmMethods;

// Takes the connection, logs "<doing> planned VM (ID: x)<what>" and runs the
// work on the planned machine and its current settings under the failure
// text.
template <class Work>
void OnSettings(const char* file, int line, const char* function, context_ptr context, const std::u16string& vmId,
                const std::string& logLine, const std::string& failure, Work&& work) {
    // The connection is taken outside Guarded and ahead of the log line, so when this throws,
    // nothing is logged and the error goes out without the command's failure text.
    auto wmi = context->GetWmiVirtualizationV2();
    Log(logLine);
    Guarded(file, line, function, failure, [&] {
        // The settings are reached through the machine object, so the order is fixed: first the
        // machine by its id, then its current settings. Both lookups run under Guarded, and an
        // unknown id is therefore reported with the failure text.
        managment_object_ptr planned = P::GetPlannedVmObject(wmi, vmId);
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, planned);
        // The work gets a local copy of the settings object. What it sets there reaches Hyper-V
        // only through a modify call that the work makes itself.
        work(wmi, settings);
    });
}

// Gives the id as it stands in the log and failure texts: "AB-1" becomes "(ID: AB-1)".
std::string Id(const std::u16string& vmId) { return "(ID: " + U8(vmId) + ")"; }

}  // namespace

// Reads all sizes and options before the machine is looked up, then leaves the change to
// ChangeVmMemoryLimit, which takes the settings object as its target. The reservation and limit
// are read and passed on even when dynamic memory is off.
void CHvWmiPlannedVmMethods::HviChangePlannedVmMemoryLimit(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::uint64_t staticMb = in.GetUInt64("StaticMemoryMb");
    const std::uint64_t reservationMb = in.GetUInt64("DynamicMemoryReservationMb");
    const std::uint64_t limitMb = in.GetUInt64("DynamicMemoryLimitMb");
    const bool dynamic = in.GetBoolOrFalse("DynamicMemoryEnabled");
    // The buffer and the weight are optional: left out, they become 0 and 5000. These defaults are
    // sent like given values, so leaving an argument out does not keep the machine's present
    // setting.
    const std::uint32_t buffer = in.GetUIntOrDefault("TargetMemoryBuffer", 0);
    const std::uint32_t weight = in.GetUIntOrDefault("Weight", 5000);
    // One text serves both messages; with the verb in front it reads "Changing planned VM (ID: x)
    // memory limit." or "Failed to change planned VM (ID: x) memory limit."
    const std::string what = "planned VM " + Id(vmId) + " memory limit.";
    OnSettings(HVI_HERE, context, vmId, "Changing " + what, "Failed to change " + what,
               [&](const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
                   CHvWmiVmMethods::ChangeVmMemoryLimit(wmi, settings, staticMb, reservationMb, limitMb, dynamic,
                                                        buffer, weight);
               });
}

// Unlike the memory command, this one reads its value inside the work, so a bad count is reported
// under the "Failed to change" text, and an unknown machine is reported before a bad count.
void CHvWmiPlannedVmMethods::HviChangePlannedVmProcessorLimit(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::string what = "planned VM " + Id(vmId) + " processor limit.";
    OnSettings(HVI_HERE, context, vmId, "Changing " + what, "Failed to change " + what,
               [&](const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
                   // Read only once the planned machine and its settings were found.
                   const std::int32_t count = in.GetInt("VmCoreCount");
                   // A negative count would be written as a huge unsigned one.
                   if (count < 0) TARN_THROW("The processor count is negative: " + std::to_string(count) + ".");
                   // The count is zero or more here. There is no upper bound and no special case
                   // for zero: both are passed on as given.
                   CHvWmiVmMethods::ChangeVmProcessorLimit(wmi, settings, count);
               });
}

// Only reads: the settings object is not changed and no modify call follows.
void CHvWmiPlannedVmMethods::HviGetPlannedVmProcessorCount(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::string what = "planned VM " + Id(vmId) + " processor count.";
    OnSettings(HVI_HERE, context, vmId, "Getting " + what, "Failed to get " + what,
               [&](const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
                   // The count is fetched and turned into decimal text before AddString runs, so 4
                   // processors give "4" and a failed read adds no output.
                   out.AddString("VmProcessorCount",
                                 std::to_string(CHvWmiVmMethods::GetVmProcessorCount(wmi, settings)));
               });
}

void CHvWmiPlannedVmMethods::HviGetPlannedMemoryMb(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::string what = "planned VM " + Id(vmId) + " memory settings.";
    OnSettings(HVI_HERE, context, vmId, "Getting " + what, "Failed to get " + what,
               [&](const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
                   // The memory settings are read in full before WriteMemorySettings adds its
                   // outputs, so a failed read leaves none of them in the answer.
                   CHvWmiVmMethods::WriteMemorySettings(*CHvWmiVmMethods::GetVmMemoryMb(wmi, settings), out);
               });
}

void CHvWmiPlannedVmMethods::HviSetPlannedVmName(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string name = in.GetWString("Name");
    const std::string what = "planned VM " + Id(vmId) + " name '" + U8(name) + "'.";
    OnSettings(HVI_HERE, context, vmId, "Setting " + what, "Failed to set " + what,
               [&](const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
                   // This changes the name only in the local settings object; the modify call
                   // below sends it to Hyper-V, and without that call the new name would be lost.
                   settings->SetString(u"ElementName", name);
                   CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
               });
}

// Sets three folders of the planned machine together. The paths are written just as given, with no
// check that they exist or are not empty.
void CHvWmiPlannedVmMethods::HviSetVmFoldersForPlannedVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string snapshots = in.GetWString("SnapshotFolderPath");
    const std::u16string swapFiles = in.GetWString("SwapFilesFolderPath");
    const std::u16string config = in.GetWString("ConfigFilesPath");
    // The log line and the failure text are worded differently here, so each is built in full
    // instead of sharing one text as the other commands do.
    const std::string logLine = "Setting planned VM " + Id(vmId) + " snapshots folder (path: '" + U8(snapshots) +
                                "') swap files folder (path: '" + U8(swapFiles) + "') config folder (path: '" +
                                U8(config) + "').";
    const std::string failure = "Failed to set planned VM " + Id(vmId) + " folders. Snapshots folder (path: '" +
                                U8(snapshots) + "'), swap files folder (path: '" + U8(swapFiles) +
                                "'), config folder (path: '" + U8(config) + "').";
    OnSettings(HVI_HERE, context, vmId, logLine, failure,
               [&](const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
                   // The three paths are first set on the local object and then go out in one
                   // modify request, not in one request per folder.
                   settings->SetString(u"SnapshotDataRoot", snapshots);
                   settings->SetString(u"SwapFileDataRoot", swapFiles);
                   settings->SetString(u"ConfigurationDataRoot", config);
                   CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
               });
}

void CHvWmiPlannedVmMethods::HviSetUserSnapshotModeForPlannedVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    // Keeps the low 16 bits of the argument, so 65538 (0x10002) becomes 2. The log line shows the
    // value after this cut, which is also the one written.
    const std::uint16_t mode = static_cast<std::uint16_t>(in.GetUInt("SnapshotType") & 0xFFFFu);
    OnSettings(HVI_HERE, context, vmId,
               "Setting planned VM " + Id(vmId) + " snapshots mode ('" + std::to_string(mode) + "').",
               "Failed to set planned VM " + Id(vmId) + " snapshot mode.",
               [&](const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
                   settings->SetUInt64(u"UserSnapshotType", mode);
                   CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
               });
}

void CHvWmiPlannedVmMethods::HviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown(const input_t& in, output_t&,
                                                                                  context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::string what = "planned VM " + Id(vmId) + " auto start and turn off on host shutdown actions.";
    OnSettings(HVI_HERE, context, vmId, "Disabling " + what, "Failed to disable " + what,
               [&](const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
                   // All three actions get the same value and are sent by the single modify call
                   // below. The machine's earlier choices are overwritten without being read or
                   // kept.
                   settings->SetUInt64(u"AutomaticRecoveryAction", 2);
                   settings->SetUInt64(u"AutomaticShutdownAction", 2);
                   settings->SetUInt64(u"AutomaticStartupAction", 2);
                   CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
               });
}

void CHvWmiPlannedVmMethods::HviDeleteClusterInvariant(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    // Given notes, even an empty list, replace the planned machine's own.
    const bool given = in.FindArgument("Notes").node != nullptr;
    // Declared outside the work because it has two sources: the argument, read here, or the
    // machine's own notes, which can be read only once its settings are found.
    std::vector<std::u16string> notes;
    if (given) notes = in.GetWStringList("Notes");
    const std::string what = "planned VM " + Id(vmId) + " cluster invariant.";
    OnSettings(HVI_HERE, context, vmId, "Removing " + what, "Failed to remove " + what,
               [&](const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
                   // WMI property names ignore case, so "notes" here and "Notes" below are the
                   // same property.
                   if (!given) notes = settings->GetStringArray(u"notes");
                   // Edits the list in place, so it has to come before data() and size() are taken
                   // for the write. Whatever it leaves in the list replaces the whole Notes
                   // property.
                   CHvWmiVmMethods::RemoveClusterInvariant(&notes);
                   settings->SetStringArray(u"Notes", notes.data(), notes.size());
                   CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
               });
}

// Does without OnSettings because the checkpoints are found from the machine object, and the
// machine's current settings are not needed.
void CHvWmiPlannedVmMethods::HviEnumPlannedVmSnapshots(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string what = "planned VM " + Id(vmId) + " snapshots.";
    Log("Collecting " + what);
    Guarded(HVI_HERE, "Failed to collect " + what, [&] {
        managment_object_ptr planned = GetPlannedVmObject(wmi, vmId);
        // The list is complete before the first output is written, so a failed search leaves no
        // checkpoints in the answer.
        const std::vector<snapshot_info_ptr> snapshots = CHvWmiSnapshotMethods::EnumVmSnapshots(wmi, planned);
        // Each record's outputs carry its position as a suffix: two checkpoints use "-0" and "-1",
        // and the count below is "2".
        for (std::size_t i = 0; i < snapshots.size(); ++i)
            CHvWmiSnapshotMethods::SerializeSnapshot(snapshots[i], out, "-" + std::to_string(i));
        // Written for a machine without checkpoints too, as "0", so a caller can tell an empty
        // list from a missing answer.
        out.AddString("SnapshotsCount", std::to_string(snapshots.size()));
    });
}

}  // namespace wmiproxy::methods
