// Planned machines from import to realisation or removal, and their state.
#include <string>
#include <vector>

#include "Basekit/win/wmi/wmi_method.h"
#include "KorvoHvWmiProxy/impl/planned_vm_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

// Imports a configuration as a planned machine, then checks, realises, queries or destroys it
// through WMI. A command reads its arguments and takes the connection first, logs, and does the
// work inside Guarded, which puts the failure text in front. Calls to the management service go
// through Prepare, which gives the parameter object to fill, and then Run under the same method
// name. Nothing is kept between commands: the id that the import returns as VmId is what the
// others use to look the machine up again.
constexpr char16_t kService[] = u"Msvm_VirtualSystemManagementService";
constexpr std::uint16_t kInService = 11;

// The in-parameters of a method of the management service.
managment_object_ptr Prepare(const wmi_invoker_ptr& wmi, const std::u16string& method) {
    // Reads the signature from the class, so no service instance is queried here; Run fetches the
    // instance when the filled object is handed to it.
    return wmi->GetObject(kService)->GetMethodInParameters(method);
}

// Runs the method on the management service and waits for its job; the
// out-parameters.
managment_object_ptr Run(const wmi_invoker_ptr& wmi, const std::u16string& method, const managment_object_ptr& in) {
    // The method is called on the service instance, not on its class. NextOrThrow turns an empty
    // query result into an error, so there is no null test.
    managment_object_ptr service = wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemManagementService")->NextOrThrow();
    managment_object_ptr out = wmi->ExecMethod(service, method, in);
    // Stands before the return so that a failed call throws here, and HviCreatePlannedVm reads
    // ImportedSystem only from a call that succeeded.
    impl::wmi::CheckReturnValue(wmi, out, method);
    return out;
}

// "(ID: <id>)" of the log lines and failure texts.
std::string Id(const std::u16string& vmId) { return "(ID: " + U8(vmId) + ")"; }

// A command on one planned machine: reads "VmId", takes the connection, logs
// "<Doing> planned VM (ID: x)<what>." and runs the work under "Failed to <do>
// planned VM (ID: x)<what>.".
template <class Work>
void OnPlannedVm(const char* file, int line, const char* function, const input_t& in, context_ptr context,
                 const std::string& doing, const std::string& failing, const std::string& what, Work&& work) {
    // Read outside Guarded, like the connection: a missing VmId or a failed connection leaves
    // without the "Failed to" text and before anything is logged.
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    // The text in what brings its own leading blank and no full stop: "Checking" with " is in busy
    // state" logs "Checking planned VM (ID: x) is in busy state.", while an empty what leaves just
    // the id and the stop.
    Log(doing + " planned VM " + Id(vmId) + what + ".");
    // The file, line and function come from the handler through HVI_HERE, so the error is tied to
    // the command and not to this shared template.
    Guarded(file, line, function, "Failed to " + failing + " planned VM " + Id(vmId) + what + ".",
            [&] { work(wmi, vmId); });
}

}  // namespace

managment_object_ptr CHvWmiPlannedVmMethods::FindPlannedVmObject(const wmi_invoker_ptr& wmi,
                                                                 const std::u16string& vmId) {
    try {
        // The class name in front is needed: unqualified, the call would find this very method and
        // recurse without end. A null result is passed on to the caller as it is.
        return CHvWmiUtilMethods::FindPlannedVmObject(wmi, vmId);
    } catch (...) {
        TARN_RETHROW();
    }
}

managment_object_ptr CHvWmiPlannedVmMethods::GetPlannedVmObject(const wmi_invoker_ptr& wmi,
                                                                const std::u16string& vmId) {
    try {
        managment_object_ptr planned = FindPlannedVmObject(wmi, vmId);
        // Makes a missing machine an error, so callers of this form use the result at once without
        // a null test. Commands that handle absence themselves call FindPlannedVmObject instead.
        if (!planned) TARN_THROW("Failed to find planned VM object.");
        return planned;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiPlannedVmMethods::HviCreatePlannedVm(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string configPath = in.GetWString("ConfigFilePath");
    const std::u16string snapshotFolder = in.GetWString("SnapshotFolder");
    const std::u16string genNewId = in.GetWString("GenNewId");
    auto wmi = context->GetWmiVirtualizationV2();
    // Ends in its own full stop because the log line and the failure text both take it whole.
    const std::string what = "planned VM configuration (path: '" + U8(configPath) + "').";
    Log("Creating " + what);
    Guarded(HVI_HERE, "Failed to create " + what, [&] {
        managment_object_ptr args = Prepare(wmi, u"ImportSystemDefinition");
        args->SetString(u"SystemDefinitionFile", configPath);
        args->SetString(u"SnapshotFolder", snapshotFolder);
        // Passed as the caller wrote it ("true", "false"): WMI converts it.
        args->SetString(u"GenerateNewSystemIdentifier", genNewId);
        managment_object_ptr result = Run(wmi, u"ImportSystemDefinition", args);
        // The service returns a WMI path to the new machine, not its id, so the object is loaded
        // to read Name. With a newly generated identifier this differs from the id in the file, so
        // later commands need the VmId given back here.
        const std::u16string imported = result->GetString(u"ImportedSystem");
        out.AddWString("VmId", wmi->GetObject(imported)->GetString(u"Name"));
    });
}

void CHvWmiPlannedVmMethods::HviValidatePlannedVm(const input_t& in, output_t&, context_ptr context) {
    OnPlannedVm(HVI_HERE, in, context, "Validating", "validate", "",
                [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                    managment_object_ptr args = Prepare(wmi, u"ValidatePlannedSystem");
                    // A missing machine fails the command: "Failed to validate planned VM (ID: x).
                    // Failed to find planned VM object."
                    managment_object_ptr planned = GetPlannedVmObject(wmi, vmId);
                    // The parameter is a reference and takes the object's path as text; the
                    // relative path is enough within the connection's namespace.
                    args->SetString(u"PlannedSystem", planned->GetString(u"__RELPATH"));
                    Run(wmi, u"ValidatePlannedSystem", args);
                });
}

void CHvWmiPlannedVmMethods::HviRealizePlannedVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string storePath = in.GetWString("VmStorePath");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Realizing planned VM " + Id(vmId) + ".");
    Guarded(HVI_HERE, "Failed to realize planned VM " + Id(vmId) + ".", [&] {
        managment_object_ptr args = Prepare(wmi, u"RealizePlannedSystem");
        managment_object_ptr planned = GetPlannedVmObject(wmi, vmId);
        // An empty store path keeps the configuration folder as imported.
        if (!storePath.empty()) {
            managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, planned);
            // SetString changes only the local object; ModifySystemSettings sends it to the host.
            // This has to come before RealizePlannedSystem, and if it throws, the machine is not
            // realised.
            settings->SetString(u"ConfigurationDataRoot", storePath);
            CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
        }
        args->SetString(u"PlannedSystem", planned->GetString(u"__RELPATH"));
        Run(wmi, u"RealizePlannedSystem", args);
    });
}

void CHvWmiPlannedVmMethods::HviDestroyPlannedVm(const input_t& in, output_t&, context_ptr context) {
    OnPlannedVm(HVI_HERE, in, context, "Removing", "remove", "",
                [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                    managment_object_ptr args = Prepare(wmi, u"DestroySystem");
                    // The Find form makes removal repeatable: an id that is already gone is logged
                    // and the command succeeds, as the return leaves only the lambda.
                    managment_object_ptr planned = FindPlannedVmObject(wmi, vmId);
                    if (!planned) {
                        Log("Planned VM not found.");
                        return;
                    }
                    args->SetString(u"AffectedSystem", planned->GetString(u"__RELPATH"));
                    Run(wmi, u"DestroySystem", args);
                });
}

void CHvWmiPlannedVmMethods::HviIsPlannedVmBusy(const input_t& in, output_t& out, context_ptr context) {
    OnPlannedVm(HVI_HERE, in, context, "Checking", "check", " is in busy state",
                [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                    managment_object_ptr planned = FindPlannedVmObject(wmi, vmId);
                    // An unknown id must not be reported as "not busy", so it fails.
                    if (!planned) TARN_THROW("Failed to find planned VM object.");
                    // Only the first value decides: {11, 2} gives busy, {2, 11} does not. The test
                    // for empty has to come first, since front() on an empty vector is undefined.
                    const std::vector<std::uint16_t> status = planned->GetUInt16Array(u"OperationalStatus");
                    // No status at all is no busy one.
                    const bool busy = !status.empty() && status.front() == kInService;
                    Log(std::string("  VM is in busy state: ") + Flag(busy));
                    out.AddString("IsVmBusy", Flag(busy));
                });
}

void CHvWmiPlannedVmMethods::HviIsPlannedVmExists(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Checking that planned VM " + Id(vmId) + " exists.");
    Guarded(HVI_HERE, "Failed to check that planned VM " + Id(vmId) + " exists.", [&] {
        // Null is a valid answer here and gives false; an error during the lookup still throws, so
        // a failed query is not mistaken for a missing machine.
        const bool exists = FindPlannedVmObject(wmi, vmId) != nullptr;
        Log(std::string("  Planned VM exists: ") + Flag(exists));
        out.AddString("IsExists", Flag(exists));
    });
}

void CHvWmiPlannedVmMethods::HviGetPlannedVmState(const input_t& in, output_t& out, context_ptr context) {
    OnPlannedVm(HVI_HERE, in, context, "Getting", "get", " state",
                [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                    // The number is passed on as decimal text without translation: an EnabledState
                    // of 3 gives "3".
                    out.AddString("State", std::to_string(GetPlannedVmObject(wmi, vmId)->GetInt32(u"EnabledState")));
                });
}

void CHvWmiPlannedVmMethods::HviGetPlannedVmObjectWmiPath(const input_t& in, output_t& out, context_ptr context) {
    OnPlannedVm(HVI_HERE, in, context, "Getting", "get", " WMI object path",
                [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                    // The relative path carries neither server nor namespace, so it resolves only
                    // on a connection to the same namespace.
                    out.AddWString("WmiPath", GetPlannedVmObject(wmi, vmId)->GetString(u"__RELPATH"));
                });
}

void CHvWmiPlannedVmMethods::HviClearPlannedVmSavedState(const input_t& in, output_t&, context_ptr context) {
    OnPlannedVm(HVI_HERE, in, context, "Clearing", "clear", " saved state",
                [&](const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
                    managment_object_ptr planned = GetPlannedVmObject(wmi, vmId);
                    // RequestStateChange belongs to the machine itself, so Prepare and Run, which
                    // are bound to the management service, do not fit: the parameters come from
                    // the planned machine's class and the call goes to the instance found above.
                    managment_object_ptr args =
                        wmi->GetObject(u"Msvm_PlannedComputerSystem")->GetMethodInParameters(u"RequestStateChange");
                    args->SetUInt64(u"RequestedState", 3);
                    managment_object_ptr result = wmi->ExecMethod(planned, u"RequestStateChange", args);
                    // The same check as in Run; without it a refused state change would look like
                    // success.
                    impl::wmi::CheckReturnValue(wmi, result, u"RequestStateChange");
                });
}

}  // namespace wmiproxy::methods
