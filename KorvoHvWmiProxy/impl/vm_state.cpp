// Single-purpose queries on a machine: power, busy and health state,
// operational statuses, integration components and folders.
#include <functional>
#include <vector>

#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

namespace {

// The common course of a query on one machine: "VmId", the connection, the
// log line "<what> VM (ID: <id>) <subject>.", then the work inside the guard
// "Failed to <what in lower case> VM (ID: <id>) <subject>.".
void QueryVm(const char* file, int line, const char* function, const input_t& in, const context_ptr& context,
             const std::string& logVerb, const std::string& failVerb, const std::string& subject,
             const std::function<void(const wmi_invoker_ptr&, const std::u16string&)>& work) {
    // The id and the connection are obtained before the guard starts, so a failure in either
    // leaves without the "Failed to ..." text and before the log line is written.
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    // The sentence is pieced together from the arguments: "Checking that" and "is powered on" give
    // "Checking that VM (ID: <id>) is powered on.". The subject therefore carries no final full
    // stop, and it has to read well after both verbs.
    Log(logVerb + " VM (ID: " + U8(vmId) + ") " + subject + ".");
    Guarded(file, line, function, "Failed to " + failVerb + " VM (ID: " + U8(vmId) + ") " + subject + ".",
            [&] { work(wmi, vmId); });
}

// The first component of the class tied to the machine, or null.
managment_object_ptr Component(const wmi_invoker_ptr& wmi, const std::u16string& vmId, const std::u16string& cls) {
    // Only the path is selected, because the machine serves merely as the starting point of the
    // association lookup. An unknown id throws here, so a null result of this function always
    // means that the machine exists but has no such component.
    managment_object_ptr vm =
        wmi->ExecQuery(u"SELECT __RELPATH FROM Msvm_ComputerSystem WHERE Name = " + Quoted(vmId))->NextOrThrow();
    // Next rather than NextOrThrow: a machine without the component is an ordinary answer, which
    // callers must test for before reading properties.
    return wmi->GetAssociatorsByClass(vm, cls)->Next();
}

}  // namespace

// HVI_HERE fills the first three parameters of QueryVm (file, line and function). It stands in
// each query rather than inside QueryVm, so that the position handed to the guard is that of the
// query itself.
void CHvWmiVmMethods::HviIsVmPoweredOn(const input_t& in, output_t& out, context_ptr context) {
    QueryVm(HVI_HERE, in, context, "Checking that", "check that", "is powered on",
            [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                // The answer is fetched once and used for both the log and the output. Asking
                // twice could give two different answers if the machine changed state in between.
                const bool on = CHvWmiUtilMethods::IsVmPoweredOn(wmi, vmId);
                Log(std::string("  VM is powered on: ") + Flag(on));
                out.AddString("VmIsPoweredOn", Flag(on));
            });
}

void CHvWmiVmMethods::HviIsVmBusy(const input_t& in, output_t& out, context_ptr context) {
    QueryVm(HVI_HERE, in, context, "Checking", "check", "is in busy state",
            [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                // As in the power query, one reading feeds both the log line and the output.
                const bool busy = CHvWmiUtilMethods::IsVmBusy(wmi, vmId);
                Log(std::string("  VM is in busy state: ") + Flag(busy));
                out.AddString("IsVmBusy", Flag(busy));
            });
}

void CHvWmiVmMethods::HviGetMainOpeartionalStatus(const input_t& in, output_t& out, context_ptr context) {
    QueryVm(HVI_HERE, in, context, "Getting", "get", "main operational status",
            [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                // The status code goes out as decimal text, with no translation into a name; the
                // same holds for the additional status and the health state.
                out.AddString("MainOperationStatus",
                              std::to_string(CHvWmiUtilMethods::GetMainOperationalStatus(wmi, vmId)));
            });
}

void CHvWmiVmMethods::HviGetAdditionOperationalStatus(const input_t& in, output_t& out, context_ptr context) {
    QueryVm(HVI_HERE, in, context, "Getting", "get", "additional operational status",
            [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                out.AddString("AdditionalOperationStatus",
                              std::to_string(CHvWmiUtilMethods::GetAdditionOperationalStatus(wmi, vmId)));
            });
}

void CHvWmiVmMethods::HviGetVmHealthState(const input_t& in, output_t& out, context_ptr context) {
    QueryVm(HVI_HERE, in, context, "Getting", "get", "health state",
            [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                // HealthState is the one property requested, so reading another from this object
                // means extending the SELECT list. A machine that is not found throws inside the
                // guard and does not yield a default state.
                managment_object_ptr vm = wmi->ExecQuery(u"SELECT HealthState FROM Msvm_ComputerSystem WHERE Name = " +
                                                         Quoted(vmId))
                                              ->NextOrThrow();
                out.AddString("VmHealthState", std::to_string(vm->GetInt32(u"HealthState")));
            });
}

void CHvWmiVmMethods::HviGetVmConfigPath(const input_t& in, output_t& out, context_ptr context) {
    QueryVm(HVI_HERE, in, context, "Getting", "get", "config path",
            [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                // Both outputs come from one settings object, so the folder and the file describe
                // the same configuration even if the settings change during the call.
                auto settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId);
                out.AddWString("VmConfigFolder", settings->GetString(u"ConfigurationDataRoot"));
                out.AddWString("VmConfigFile", settings->GetString(u"ConfigurationFile"));
            });
}

void CHvWmiVmMethods::HviGetVmStorePath(const input_t& in, output_t& out, context_ptr context) {
    QueryVm(HVI_HERE, in, context, "Getting", "get", "store path",
            [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                // This is the same property that HviGetVmConfigPath returns as "VmConfigFolder";
                // the two queries differ only in the output name and the log text.
                out.AddWString("VmStorePath",
                               CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId)->GetString(u"ConfigurationDataRoot"));
            });
}

void CHvWmiVmMethods::HviGetVmSnapshotsFolder(const input_t& in, output_t& out, context_ptr context) {
    QueryVm(HVI_HERE, in, context, "Getting", "get", "snapshots store path",
            [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                out.AddWString("VmSnapshotsFolder",
                               CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId)->GetString(u"SnapshotDataRoot"));
            });
}

void CHvWmiVmMethods::HviRequestHeartbeat(const input_t& in, output_t& out, context_ptr context) {
    QueryVm(HVI_HERE, in, context, "Getting", "get", "heartbeat",
            [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                // A missing heartbeat component is reported through the outputs and does not fail
                // the query; all three outputs are written either way.
                managment_object_ptr heartbeat = Component(wmi, vmId, u"Msvm_HeartbeatComponent");
                std::vector<std::uint16_t> statuses;
                if (heartbeat) statuses = heartbeat->GetUInt16Array(u"OperationalStatus");
                // The first element of the array becomes the heartbeat status and the second the
                // operation status, with 0 for whichever is absent. For example, {2, 7} gives "2"
                // and "7", {2} gives "2" and "0", and an empty array or a missing component gives
                // "0" and "0".
                out.AddString("HeartbeatStatus", std::to_string(statuses.empty() ? 0 : statuses[0]));
                out.AddString("OperationStatus", std::to_string(statuses.size() < 2 ? 0 : statuses[1]));
                // Tells a missing component from one that reported no statuses, since both leave
                // the two values above at "0".
                out.AddString("Result", Flag(heartbeat != nullptr));
            });
}

void CHvWmiVmMethods::HviRequestVmVssComponentStatus(const input_t& in, output_t& out, context_ptr context) {
    QueryVm(HVI_HERE, in, context, "Getting", "get", "VSS component status",
            [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                // Unlike the heartbeat query, this one has no "Result" output: a missing
                // component, an empty status array and a first status of 0 all come out as "0".
                managment_object_ptr vss = Component(wmi, vmId, u"Msvm_VssComponent");
                std::vector<std::uint16_t> statuses;
                if (vss) statuses = vss->GetUInt16Array(u"OperationalStatus");
                out.AddString("OperationalStatus", std::to_string(statuses.empty() ? 0 : statuses[0]));
            });
}

// Takes one snapshot of the machine's statuses and returns at once; there is no loop or delay
// here, so any repetition is up to the caller. It bypasses QueryVm, hence it writes no log line of
// its own and adds no "Failed to ..." text to errors.
void CHvWmiVmMethods::HviWaitVmAsyncOperationIteration(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    // Every property read below has to be named in this SELECT list, as the returned object
    // carries values only for the selected ones.
    managment_object_ptr vm = wmi->ExecQuery(
                                     u"SELECT Name, OperationalStatus, StatusDescriptions FROM "
                                     u"Msvm_ComputerSystem WHERE Name = " +
                                     Quoted(vmId))
                                  ->NextOrThrow();
    std::vector<std::string> statuses;
    // All statuses are passed on in their original order, not just the first two as for the
    // heartbeat; {2, 7} becomes the list "2", "7".
    for (std::uint16_t s : vm->GetUInt16Array(u"OperationalStatus")) statuses.push_back(std::to_string(s));
    out.AddStringList("OperationalStatus__ARRAY", statuses);
    // The raw variant is probed before the array is read, and with VT_EMPTY the output is left out
    // altogether. Readers of the result must therefore accept that "StatusDescriptions__ARRAY" may
    // be absent, while "OperationalStatus__ARRAY" is added even when it has no elements.
    if (impl::wmi::WbemTryGetValue(vm->Object(), u"StatusDescriptions").vt != VT_EMPTY)
        out.AddWStringList("StatusDescriptions__ARRAY", vm->GetStringArray(u"StatusDescriptions"));
}

}  // namespace wmiproxy::methods
