// Creating, deleting, unregistering and upgrading machines, power and guest
// shutdown, the host's start and stop actions, and the cluster's marks in a
// machine's notes.
#include <atomic>
#include <vector>

#include "Basekit/win/osver/os_version.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"
#include "KorvoHvWmiProxy/wmi/wmi_is_vm_removed.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

namespace {

constexpr char16_t kService[] = u"Msvm_VirtualSystemManagementService";
constexpr std::u16string_view kClusterMark = u"#cluster-invariant#";

std::atomic<os_version_code_t> g_osVersionCode{nullptr};

std::uint32_t OsVersionCode() {
    if (os_version_code_t code = g_osVersionCode.load()) return code();
    return win::GetOsVersionCode();
}

managment_object_ptr Service(const wmi_invoker_ptr& wmi) {
    return wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemManagementService")->NextOrThrow();
}

managment_object_ptr ServiceArgs(const wmi_invoker_ptr& wmi, const std::u16string& method) {
    return wmi->GetObject(kService)->GetMethodInParameters(method);
}

managment_object_ptr VmReference(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    return wmi->ExecQuery(u"SELECT __RELPATH FROM Msvm_ComputerSystem WHERE Name = " + Quoted(vmId))->NextOrThrow();
}

// A new machine from settings filled by fill; its "Name" as "VmId".
template <class Fill>
void DefineVm(const wmi_invoker_ptr& wmi, output_t& out, Fill&& fill) {
    managment_object_ptr service = Service(wmi);
    managment_object_ptr args = ServiceArgs(wmi, u"DefineSystem");
    managment_object_ptr settingsClass = wmi->GetObject(u"Msvm_VirtualSystemSettingData");
    managment_object_ptr settings = impl::wmi::CManagmentObject::Create(
        impl::wmi::WbemSpawnInstance(settingsClass->Object(), u"CreateVm"), hwp_section());
    fill(*settings);
    args->SetString(u"SystemSettings", CHvWmiUtilMethods::HviGetText(settings));
    managment_object_ptr result = wmi->ExecMethod(service, u"DefineSystem", args);
    impl::wmi::CheckReturnValue(wmi, result, u"DefineSystem");
    out.AddWString("VmId", wmi->GetObject(result->GetString(u"ResultingSystem"))->GetString(u"Name"));
}

// DestroySystem of the machine; the out-parameters.
managment_object_ptr Destroy(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    managment_object_ptr service = Service(wmi);
    managment_object_ptr args = ServiceArgs(wmi, u"DestroySystem");
    args->SetString(u"AffectedSystem", VmReference(wmi, vmId)->GetRelPath());
    return wmi->ExecMethod(service, u"DestroySystem", args);
}

}  // namespace

void CHvWmiVmMethods::HviCreateVm(const input_t& in, output_t& out, context_ptr context) {
    if (!in.FindArgument("InputArgs.Version").node) return CreateVm1(in, out, context);
    const std::int32_t version = in.GetInt("InputArgs.Version");
    if (version == 1) return CreateVm1(in, out, context);
    if (version == 2) return CreateVm2(in, out, context);
    TARN_THROW("Incorrect input arguments version: " + std::to_string(version));
}

void CHvWmiVmMethods::CreateVm1(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string name = in.GetWString("VmName");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Creating VM (name: '" + U8(name) + "').");
    Guarded(HVI_HERE, "Failed to create VM (name: '" + U8(name) + "').", [&] {
        DefineVm(wmi, out, [&](impl::wmi::CManagmentObject& settings) { settings.SetString(u"ElementName", name); });
    });
}

void CHvWmiVmMethods::CreateVm2(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string name = in.GetWString("VmName");
    const std::u16string bios = in.GetWString("VmBiosUuid");
    const std::u16string root = in.GetWString("VmRootPath");
    const std::int32_t generation = in.GetInt("VmGeneration");
    if (generation != 1 && generation != 2)
        TARN_THROW("Unexpected VM generation value '" + std::to_string(generation) + "'");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string description = "VM (name: '" + U8(name) + "', generation: " + std::to_string(generation) +
                                    ", path: '" + U8(root) + "', BIOS ID: " + U8(bios) + ").";
    Log("Creating " + description);
    Guarded(HVI_HERE, "Failed to create " + description, [&] {
        const std::uint32_t os = OsVersionCode();
        DefineVm(wmi, out, [&](impl::wmi::CManagmentObject& settings) {
            settings.SetString(u"ElementName", name);
            settings.SetString(u"BIOSGUID", bios);
            settings.SetString(u"ConfigurationDataRoot", root);
            settings.SetString(u"SnapshotDataRoot", root);
            // Windows 8 and Server 2012 know no sub-types.
            if (os != 0x60200 && os != 0x60201)
                settings.SetString(u"VirtualSystemSubType",
                                   generation == 1 ? u"Microsoft:Hyper-V:SubType:1" : u"Microsoft:Hyper-V:SubType:2");
        });
    });
}

void CHvWmiVmMethods::HviDestroyVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Deleting VM (ID: " + U8(vmId) + ").");
    Guarded(HVI_HERE, "Failed to delete VM (ID: " + U8(vmId) + ").",
            [&] { impl::wmi::CheckReturnValue(wmi, Destroy(wmi, vmId), u"DestroySystem"); });
}

void CHvWmiVmMethods::HviUnregVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Deleting VM (ID: " + U8(vmId) + ").");
    Guarded(HVI_HERE, "Failed to delete VM (ID: " + U8(vmId) + ").", [&] {
        std::vector<switch_port_ptr> ports;
        try {
            ports = CHvWmiUtilMethods::CollectVmSwitchPorts(wmi, CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId));
        } catch (const std::exception& e) {
            hwp_section().warning(e);
        }
        // The machine may be gone before its job says so.
        const managment_object_ptr result = Destroy(wmi, vmId);
        const auto removed = CWmiIsVmRemoved::Create(wmi, vmId);
        SWmiHelper::WaitForJob(wmi, result, "DestroySystem", removed);
        for (const auto& port : ports) {
            try {
                managment_object_ptr found = wmi->ExecQuery(u"SELECT * FROM Msvm_EthernetSwitchPort WHERE Name = " +
                                                            Quoted(port->NicName))
                                                 ->Next();
                if (found) CHvWmiUtilMethods::RemoveSwitchPortByRef(found->GetPath(), wmi);
            } catch (const std::exception& e) {
                hwp_section().warning("Switch port " + U8(port->PortName) + " was not removed");
                hwp_section().warning(e);
            }
        }
    });
}

void CHvWmiVmMethods::HviUpgradeVmConfigVersion(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Upgrading VM (ID: " + U8(vmId) + ") configuration version.");
    Guarded(HVI_HERE, "Failed to upgrade VM (ID: " + U8(vmId) + ") configuration version.", [&] {
        managment_object_ptr vm = VmReference(wmi, vmId);
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        managment_object_ptr args = ServiceArgs(wmi, u"UpgradeSystemVersion");
        args->SetString(u"ComputerSystem", vm->GetRelPath());
        args->SetString(u"UpgradeSettingData", CHvWmiUtilMethods::HviGetText(settings));
        impl::wmi::CheckReturnValue(wmi, wmi->ExecMethod(Service(wmi), u"UpgradeSystemVersion", args),
                                    u"UpgradeSystemVersion");
    });
}

void CHvWmiVmMethods::HviPowerVmOn(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const bool on = in.GetBool("VmPowerOn");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Powering VM (ID: " + U8(vmId) + ") " + (on ? "on" : "off") + ".");
    Guarded(HVI_HERE, std::string("Failed to power ") + (on ? "on" : "off") + " VM (ID: " + U8(vmId) + ").",
            [&] { CHvWmiUtilMethods::PowerVmOn(wmi, vmId, on); });
}

void CHvWmiVmMethods::HviInitiateVmShutdown(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Shutting VM (ID: " + U8(vmId) + ") down.");
    try {
        managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        managment_object_ptr component = wmi->GetAssociatorsByClass(vm, u"Msvm_ShutdownComponent")->Next();
        if (!component) TARN_THROW("Shutdown Component not found. VM may be is powered off.");
        managment_object_ptr args =
            wmi->GetObject(u"Msvm_ShutdownComponent")->GetMethodInParameters(u"InitiateShutdown");
        args->SetUInt64(u"Force", 1);
        args->SetString(u"Reason", u"Korvo WMI Shutdown");
        impl::wmi::CheckReturnValue(wmi, wmi->ExecMethod(component, u"InitiateShutdown", args), u"InitiateShutdown");
        out.AddString("Success", "true");
    } catch (const std::exception& e) {
        hwp_section().warning("Failed to shutdown VM (ID: " + U8(vmId) + ").");
        hwp_section().warning(e);
        out.AddString("Success", "false");
    }
}

void CHvWmiVmMethods::HviDisableVmAutoStartAndTurnOffOnHostShutDown(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string what = "VM (ID: " + U8(vmId) + ") auto start and turn off on host shutdown actions.";
    Log("Disabling " + what);
    Guarded(HVI_HERE, "Failed to disable " + what, [&] {
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId);
        settings->SetUInt64(u"AutomaticRecoveryAction", 2);
        settings->SetUInt64(u"AutomaticShutdownAction", 2);
        settings->SetUInt64(u"AutomaticStartupAction", 2);
        CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
    });
}

void CHvWmiVmMethods::HviDeleteClusterInvariantForVm(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const bool given = in.FindArgument("Notes").node != nullptr;
    std::vector<std::u16string> notes;
    if (given) notes = in.GetWStringList("Notes");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Removing VM (ID: " + U8(vmId) + ") cluster invariant.");
    Guarded(HVI_HERE, "Failed to remove VM (ID: " + U8(vmId) + ") cluster invariant.", [&] {
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(
            wmi, CHvWmiUtilMethods::GetVmObject(wmi, vmId));
        if (!given) notes = settings->GetStringArray(u"notes");
        RemoveClusterInvariant(&notes);
        settings->SetStringArray(u"notes", notes.data(), notes.size());
        CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
    });
}

std::u16string CHvWmiVmMethods::RemoveClusterInvariant(const std::u16string& text) {
    std::u16string result = text;
    std::u16string lower = GetLowerInvariant(text);
    for (;;) {
        const std::size_t mark = lower.find(kClusterMark);
        if (mark == std::u16string::npos) return result;
        // A mark without its closing brace runs to the end of the text.
        const std::size_t close = lower.find(u'}', mark);
        const std::size_t end = close == std::u16string::npos ? lower.size() : close + 1;
        result.erase(mark, end - mark);
        lower.erase(mark, end - mark);
        if (close == std::u16string::npos) return result;
    }
}

void CHvWmiVmMethods::RemoveClusterInvariant(std::vector<std::u16string>* notes) {
    try {
        if (!notes) TARN_THROW("Fatal logic error: <ref_notes> argument is nullptr");
        for (auto& note : *notes) note = RemoveClusterInvariant(note);
    } catch (...) {
        TARN_RETHROW();
    }
}

std::u16string CHvWmiVmMethods::GetLowerInvariant(const std::u16string& text) {
    std::u16string lower = text;
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return lower;
}

void SetOsVersionCode(os_version_code_t code) noexcept { g_osVersionCode.store(code); }

}  // namespace wmiproxy::methods
