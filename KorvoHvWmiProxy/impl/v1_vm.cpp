// Machines in the legacy namespace: creating and deleting them, their start
// and stop actions, folders and busy state, and the legacy management methods
// the other legacy commands share.
#include <string>
#include <vector>

#include "Basekit/win/wmi/wmi_com.h"
#include "Basekit/win/wmi/wmi_method.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "KorvoHvWmiProxy/common/resource_types.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

// ServiceArgs loads the class by this name. Service spells the same class name out inside its
// query, so the two have to change together.
constexpr char16_t kService[] = u"Msvm_VirtualSystemManagementService";

// Takes the first instance the query yields. NextOrThrow raises an error on an empty result, so
// callers use the returned object without a null check.
managment_object_ptr Service(const wmi_invoker_ptr& wmi) {
    return wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemManagementService")->NextOrThrow();
}

// Parameters come from the class object, while the call itself goes to the instance that Service
// returns. A caller therefore needs both objects, and fills the parameters before it hands them to
// Run.
managment_object_ptr ServiceArgs(const wmi_invoker_ptr& wmi, const std::u16string& method) {
    return wmi->GetObject(kService)->GetMethodInParameters(method);
}

// One call with its check: the out-parameters go through CheckReturnValue before anyone sees them,
// because a WMI method can be executed successfully and still report a failure in its return
// value. The method name is passed on for that check. Callers that need a result, such as
// NewResources or DefinedSystem, read it from the returned object; the others drop it.
managment_object_ptr Run(const wmi_invoker_ptr& wmi, const managment_object_ptr& service, const std::u16string& method,
                         const managment_object_ptr& args) {
    managment_object_ptr out = wmi->ExecMethod(service, method, args);
    impl::wmi::CheckReturnValue(wmi, out, method);
    return out;
}

// The message of a failure for a warning line.
std::string MessageOf(const std::exception& e) {
    // Tried first because what() is all the standard base class offers; exceptions of other types
    // fall through to it.
    if (const auto* own = dynamic_cast<const tarn::exception*>(&e)) return own->Message();
    return e.what();
}

// For the id ABC this gives "(ID: ABC)", the form shared by the log lines and failure texts below.
std::string Id(const std::u16string& vmId) { return "(ID: " + U8(vmId) + ")"; }

// The switch ports the machine's network adapters are connected to: the
// "Connection" entries of its current settings' adapters.
std::vector<std::u16string> CollectSwitchPorts(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    // Stays empty when the machine has no adapter or no adapter is connected; the caller then has
    // no port to remove.
    std::vector<std::u16string> ports;
    managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId);
    impl::wmi::enumerator_object_ptr resources = wmi->GetAssociatorsByClass(settings,
                                                                            u"CIM_ResourceAllocationSettingData");
    // Next returns null at the end of the enumeration, which ends the loop.
    while (managment_object_ptr resource = resources->Next()) {
        // The low 16 bits alone are compared, so whatever the upper half of the 32-bit value holds
        // does not affect the match.
        if ((resource->GetUInt32(u"ResourceType") & 0xFFFFu) != LegacyResourceTypes::kEthernetAdapter) continue;
        // Connection is an array, so one adapter can add several ports. Empty entries name no port
        // and are dropped here, which spares the later removal a lookup by an empty path.
        for (const auto& port : resource->GetStringArray(u"Connection"))
            if (!port.empty()) ports.push_back(port);
    }
    return ports;
}

}  // namespace

// The new resource travels as text: HviGetText turns the object into a string, and the service
// receives that string with the relative path of the machine to attach it to. The result is the
// first entry of NewResources.
std::u16string CHvWmiV1Methods::AddVirtualSystemResourcesV1(const wmi_invoker_ptr& wmi,
                                                            const managment_object_ptr& resource,
                                                            const managment_object_ptr& vm) {
    try {
        managment_object_ptr service = Service(wmi);
        managment_object_ptr args = ServiceArgs(wmi, u"AddVirtualSystemResources");
        const std::u16string text = CHvWmiUtilMethods::HviGetText(resource);
        // The parameter is an array even for a single resource, hence the pointer with a count of
        // 1.
        args->SetStringArray(u"ResourcesettingData", &text, 1);
        args->SetString(u"TargetSystem", vm->GetString(u"__RELPATH"));
        managment_object_ptr out = Run(wmi, service, u"AddVirtualSystemResources", args);
        const std::vector<std::u16string> created = out->GetStringArray(u"NewResources");
        // A call that succeeds without naming its resource is no success.
        if (created.empty()) TARN_THROW("Failed to add resource: the management service named no new resources.");
        return created.front();
    } catch (...) {
        TARN_RETHROW();
    }
}

// Settings are edited on a local object by the caller, and the machine changes when their text is
// sent here. HviV1DisableVmAutoStartAndTurnOffOnHostShutDown is one such caller: it reads the
// global settings, sets three values and passes the object on.
void CHvWmiV1Methods::ModifySystemSettingsV1(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                                             const managment_object_ptr& settings) {
    try {
        managment_object_ptr args = ServiceArgs(wmi, u"ModifyVirtualSystem");
        args->SetString(u"SystemsettingData", CHvWmiUtilMethods::HviGetText(settings));
        args->SetString(u"ComputerSystem", vm->GetString(u"__RELPATH"));
        Run(wmi, Service(wmi), u"ModifyVirtualSystem", args);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Unlike adding, which sends the text of a resource, removing refers to an existing one, so the
// service gets its full __PATH. The machine is still named by its relative path.
void CHvWmiV1Methods::RemoveVirtualSystemResourcesV1(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                                                     const managment_object_ptr& resource) {
    try {
        managment_object_ptr args = ServiceArgs(wmi, u"RemoveVirtualSystemResources");
        const std::u16string path = resource->GetString(u"__PATH");
        args->SetStringArray(u"ResourcesettingData", &path, 1);
        args->SetString(u"TargetSystem", vm->GetString(u"__RELPATH"));
        Run(wmi, Service(wmi), u"RemoveVirtualSystemResources", args);
    } catch (...) {
        TARN_RETHROW();
    }
}

// The reference goes to the service unchanged as the SwitchPort parameter. Switch ports belong to
// a different service from the machines, so neither Service nor ServiceArgs can be used, but Run
// still checks the outcome. HviV1UnregVm calls this after a machine is deleted.
void CHvWmiV1Methods::RemoveSwitchPortByRefV1(const std::u16string& reference, const wmi_invoker_ptr& wmi) {
    try {
        Log("Removing switch port (reference: '" + U8(reference) + "').");
        Guarded(HVI_HERE, "Failed to remove switch port (reference: '" + U8(reference) + "').", [&] {
            managment_object_ptr service =
                wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSwitchManagementService")->NextOrThrow();
            // From the class: WMI gives the in-parameters of a method by the
            // class object only, never by an instance.
            managment_object_ptr args =
                wmi->GetObject(u"Msvm_VirtualSwitchManagementService")->GetMethodInParameters(u"DeleteSwitchPort");
            args->SetString(u"SwitchPort", reference);
            Run(wmi, service, u"DeleteSwitchPort", args);
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiV1Methods::HviV1CreateVm(const input_t& in, output_t& out, context_ptr context) {
    // Read before the guarded part because the failure text is built from the name; a missing
    // argument is therefore reported without that text.
    const std::u16string name = in.GetWString("VmName");
    auto wmi = context->GetWmiVirtualization();
    Log("Creating VM (name: '" + U8(name) + "').");
    Guarded(HVI_HERE, "Failed to create VM (name: '" + U8(name) + "').", [&] {
        managment_object_ptr service = Service(wmi);
        managment_object_ptr args = ServiceArgs(wmi, u"DefineVirtualSystem");
        managment_object_ptr settingsClass = wmi->GetObject(u"Msvm_VirtualSystemGlobalsettingData");
        // Spawns a new, unsaved instance of the settings class. Just its ElementName is filled in
        // here, and its text becomes the definition of the machine.
        managment_object_ptr settings = impl::wmi::CManagmentObject::Create(
            impl::wmi::WbemSpawnInstance(settingsClass->Object(), u"CreateVm"), hwp_section());
        settings->SetString(u"ElementName", name);
        args->SetString(u"SystemsettingData", CHvWmiUtilMethods::HviGetText(settings));
        managment_object_ptr result = Run(wmi, service, u"DefineVirtualSystem", args);
        // DefinedSystem is a reference to the new machine, not its id. The object has to be loaded
        // to read Name, which holds the id that the other commands take as VmId.
        out.AddWString("VmId", wmi->GetObject(result->GetString(u"DefinedSystem"))->GetString(u"Name"));
    });
}

void CHvWmiV1Methods::HviV1DisableVmAutoStartAndTurnOffOnHostShutDown(const input_t& in, output_t&,
                                                                      context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualization();
    // One phrase serves both the log line and the failure text, so it has to read well after
    // "Disabling " and after "Failed to disable ".
    const std::string what = "VM " + Id(vmId) + " auto start and turn off on host shutdown actions.";
    Log("Disabling " + what);
    Guarded(HVI_HERE, "Failed to disable " + what, [&] {
        managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        // The whole settings object is read first and sent back with three values replaced, so its
        // other properties go back as they were read.
        managment_object_ptr global = CHvWmiUtilMethods::GetGlobalVmSettings(wmi, vm);
        global->SetUInt64(u"AutomaticRecoveryAction", 0);
        global->SetUInt64(u"AutomaticShutdownAction", 0);
        global->SetUInt64(u"AutomaticStartupAction", 0);
        // Until this call the zeros exist just in the local object.
        ModifySystemSettingsV1(wmi, vm, global);
    });
}

void CHvWmiV1Methods::HviV1GetVmSnapshotsFolder(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualization();
    const std::string what = "VM " + Id(vmId) + " snapshots store path.";
    Log("Getting " + what);
    Guarded(HVI_HERE, "Failed to get " + what, [&] {
        managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        // The folder is a property of the global settings, not of the machine object, so the
        // machine is looked up first and its settings are reached from it.
        out.AddWString("VmSnapshotsFolder",
                       CHvWmiUtilMethods::GetGlobalVmSettings(wmi, vm)->GetString(u"SnapshotDataRoot"));
    });
}

void CHvWmiV1Methods::HviV1GetVmStorePath(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualization();
    const std::string what = "VM " + Id(vmId) + " store path.";
    Log("Getting " + what);
    Guarded(HVI_HERE, "Failed to get " + what, [&] {
        managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        // Same route as the snapshots folder, but from ExternalDataRoot; the two roots are
        // separate properties and may differ.
        out.AddWString("VmStorePath", CHvWmiUtilMethods::GetGlobalVmSettings(wmi, vm)->GetString(u"ExternalDataRoot"));
    });
}

// Deletes in a fixed order: collect the connected ports, destroy the machine, then remove the
// ports. The ports are found through the machine's settings, so they could not be collected
// afterwards. If the destroy call fails, the exception leaves before the loop and the ports stay
// in place.
void CHvWmiV1Methods::HviV1UnregVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualization();
    Log("Deleting VM " + Id(vmId) + ".");
    Guarded(HVI_HERE, "Failed to delete VM " + Id(vmId) + ".", [&] {
        // The ports are read while the machine still exists; without them
        // the machine is deleted all the same.
        std::vector<std::u16string> ports;
        try {
            ports = CollectSwitchPorts(wmi, vmId);
        } catch (const std::exception& e) {
            // Logged as a warning and not passed on: the list stays empty and the deletion goes
            // ahead.
            hwp_section().warning(MessageOf(e));
        }
        managment_object_ptr service = Service(wmi);
        managment_object_ptr args = ServiceArgs(wmi, u"DestroyVirtualSystem");
        // This lookup is outside the inner try, so a failure to find the machine fails the
        // command, unlike a failure to collect its ports.
        args->SetString(u"ComputerSystem", CHvWmiUtilMethods::GetVmObject(wmi, vmId)->GetString(u"__RELPATH"));
        Run(wmi, service, u"DestroyVirtualSystem", args);
        for (const auto& port : ports) {
            // The try sits inside the loop so that one port that cannot be removed does not keep
            // the next from being tried. By now the machine is deleted, and a leftover port gives
            // two warnings, its name and the cause, instead of a failed command.
            try {
                // A lookup that gives null is passed over without a warning. Otherwise the removal
                // uses the __PATH of the loaded object, not the string read from the adapter.
                if (managment_object_ptr object = wmi->GetObject(port))
                    RemoveSwitchPortByRefV1(object->GetString(u"__PATH"), wmi);
            } catch (const std::exception& e) {
                hwp_section().warning("Switch port " + U8(port) + " was not removed");
                hwp_section().warning(MessageOf(e));
            }
        }
    });
}

void CHvWmiV1Methods::HviV1IsVmBusy(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualization();
    const std::string what = "VM " + Id(vmId) + " is in busy state.";
    Log("Checking " + what);
    Guarded(HVI_HERE, "Failed to check " + what, [&] {
        // The value is kept in a local so that the log line and the output come from the same
        // query, as the state could change between two.
        const bool busy = CHvWmiUtilMethods::IsVmBusy(wmi, vmId);
        Log(std::string("  VM is in busy state: ") + Flag(busy));
        out.AddString("IsVmBusy", Flag(busy));
    });
}

}  // namespace wmiproxy::methods
