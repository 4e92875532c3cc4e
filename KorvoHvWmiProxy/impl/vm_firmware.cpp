// Secure boot and the security flags, the firmware and BIOS boot orders, and
// the checkpoint type of a machine.
#include <vector>

#include "Basekit/runtime/guid.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

namespace {

constexpr char16_t kZeroGuid[] = u"{00000000-0000-0000-0000-000000000000}";

bool Present(const managment_object_ptr& object, const std::u16string& name) {
    return impl::wmi::WbemTryGetValue(object->Object(), name).vt != VT_EMPTY;
}

bool FlagIfPresent(const managment_object_ptr& object, const std::u16string& name) {
    return Present(object, name) && object->GetBool(name);
}

void WriteSecurity(output_t& out, bool secureBoot, const std::u16string& templateId, bool dataProtection,
                   bool shielding, bool tpm, bool ksd) {
    out.AddString("SecureBootEnabled", Flag(secureBoot));
    out.AddWString("SecureBootTemplateId", templateId);
    out.AddString("DataProtectionRequested", Flag(dataProtection));
    out.AddString("ShieldingRequested", Flag(shielding));
    out.AddString("TpmEnabled", Flag(tpm));
    out.AddString("KeyStorageDriveEnabled", Flag(ksd));
}

void WriteSecurityFallback(output_t& out, const std::exception& cause) {
    hwp_section().warning("Failed to read the security settings of the VM; the defaults are reported.", cause);
    WriteSecurity(out, false, kZeroGuid, false, false, false, false);
}

}  // namespace

void CHvWmiVmMethods::HviConfigureSecureBoot(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const bool enable = in.GetBool("SecureBootEnabled");
    auto wmi = context->GetWmiVirtualizationV2();
    Log(std::string(enable ? "Enabling" : "Disabling") + " secure boot for VM (ID: " + U8(vmId) + ").");
    Guarded(HVI_HERE,
            std::string("Failed to ") + (enable ? "enable" : "disable") + " secure boot for VM (ID:" + U8(vmId) + ").",
            [&] {
                auto settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, CHvWmiUtilMethods::GetVmObject(wmi, vmId));
                if (ParseVmGeneration(settings) != 2) {
                    Log("Secure boot not supported for generation 1 virtual machines: Skipping modification for VM "
                        "(ID: " +
                        U8(vmId) + ").");
                    return;
                }
                settings->SetBool(u"SecureBootEnabled", enable);
                CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
            });
}

void CHvWmiVmMethods::HviGetSecuritySettings(const input_t& in, output_t& out, context_ptr context) {
    std::u16string vmId = util::GuidToWideString(in.GetGuid("VmId"));
    while (!vmId.empty() && std::u16string_view(u"{}() ").find(vmId.back()) != std::u16string_view::npos)
        vmId.pop_back();
    while (!vmId.empty() && std::u16string_view(u"{}() ").find(vmId.front()) != std::u16string_view::npos)
        vmId.erase(vmId.begin());
    auto wmi = context->GetWmiVirtualizationV2();
    managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
    managment_object_ptr settings;
    try {
        settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
    } catch (const std::exception& e) {
        return WriteSecurityFallback(out, e);
    }
    HviGetSecuritySettings(settings, out, context);
}

void CHvWmiVmMethods::HviGetSecuritySettings(const managment_object_ptr& settings, output_t& out, context_ptr context) {
    try {
        auto wmi = context->GetWmiVirtualizationV2();
        const bool secureBoot = FlagIfPresent(settings, u"SecureBootEnabled");
        std::u16string templateId = kZeroGuid;
        if (Present(settings, u"SecureBootTemplateId")) {
            // A null template is no template: the zero GUID, like an absent one.
            const std::u16string text = settings->GetString(u"SecureBootTemplateId");
            if (!text.empty()) {
                GUID guid;
                util::StringToGuid(text, guid);
                templateId = util::GuidToWideString(guid);
            }
        }
        managment_object_ptr security = wmi->GetAssociatorsByClass(settings, u"Msvm_SecuritySettingData")->Next();
        if (!security) return WriteSecurity(out, secureBoot, templateId, false, false, false, false);
        const bool dataProtection = FlagIfPresent(security, u"DataProtectionRequested");
        const bool shielding = FlagIfPresent(security, u"ShieldingRequested");
        const bool tpm = FlagIfPresent(security, u"TpmEnabled");
        const bool ksd = FlagIfPresent(security, u"KsdEnabled");
        WriteSecurity(out, secureBoot, templateId, dataProtection, shielding, tpm, ksd);
    } catch (const std::exception& e) {
        WriteSecurityFallback(out, e);
    }
}

void CHvWmiVmMethods::HviGetFirmwareBootSettings(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Getting VM (ID: " + U8(vmId) + ") firmware boot setttings.");
    Guarded(HVI_HERE, "Failed to get VM (ID: " + U8(vmId) + ") firmware boot setttings.", [&] {
        auto settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId);
        if (ParseVmGeneration(settings) != 2)
            TARN_THROW("Firmware boot settings is available only for generation 2 VM.");
        out.AddWStringList("BootOrder", settings->GetStringArray(u"BootSourceOrder"));
    });
}

void CHvWmiVmMethods::HviFixFirmwareBootSettings(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    std::vector<std::u16string> given;
    if (in.FindArgument("BootOrder").node) given = in.GetWStringList("BootOrder");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Fixing VM (ID: " + U8(vmId) + ") firmware boot settings.");
    Guarded(HVI_HERE, "Failed to fix VM (ID: " + U8(vmId) + ") firmware boot settings.", [&] {
        managment_object_ptr vm =
            wmi->ExecQuery(u"SELECT __RELPATH FROM Msvm_ComputerSystem WHERE Name = " + Quoted(vmId))->NextOrThrow();
        auto settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        if (ParseVmGeneration(settings) == 1) {
            Log("This VM is the 1-st generation. Exit.");
            return;
        }
        const std::vector<std::u16string> candidates = given.empty() ? settings->GetStringArray(u"BootSourceOrder")
                                                                     : given;
        std::vector<std::u16string> kept;
        for (const auto& path : candidates) {
            managment_object_ptr source;
            try {
                source = wmi->GetObject(path);
            } catch (const std::exception&) {
                continue;  // a device that is gone
            }
            if (Present(source, u"BootSourceType")) kept.push_back(path);
        }
        if (kept.empty()) {
            Log("Boot source collection is empty. Exit.");
            return;
        }
        settings->SetStringArray(u"BootSourceOrder", kept.data(), kept.size());
        CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
    });
}

void CHvWmiVmMethods::HviSetBootOrder(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::int32_t length = in.GetInt("BootOrderLength");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Setting VM (ID: " + U8(vmId) + ") boot order.");
    Guarded(HVI_HERE, "Failed to set VM (ID: " + U8(vmId) + ") boot order.", [&] {
        std::vector<std::uint16_t> order;
        for (std::int32_t i = 0; i < length; ++i)
            order.push_back(static_cast<std::uint16_t>(in.GetUInt("BootOrder-" + std::to_string(i))));
        auto settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId);
        settings->SetUInt16Array(u"BootOrder", order.data(), order.size());
        CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
    });
}

void CHvWmiVmMethods::HviGetSnapshotMode(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Getting VM (ID: " + U8(vmId) + ") snapshot mode.");
    Guarded(HVI_HERE, "Failed to get VM (ID: " + U8(vmId) + ") snapshot mode.", [&] {
        auto settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, CHvWmiUtilMethods::GetVmObject(wmi, vmId));
        const std::uint16_t mode = settings->GetUInt16(u"UserSnapshotType");
        Log("  Snapshot mode: " + std::to_string(mode));
        out.AddString("SnapshotMode", std::to_string(mode));
    });
}

void CHvWmiVmMethods::HviSetSnapshotMode(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const auto mode = static_cast<std::uint16_t>(in.GetInt("SnapshotMode"));
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Setting VM (ID: " + U8(vmId) + ") snapshot mode: " + std::to_string(mode) + ".");
    Guarded(HVI_HERE, "Failed to set VM (ID: " + U8(vmId) + ") snapshot mode to " + std::to_string(mode) + ".", [&] {
        auto settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, CHvWmiUtilMethods::GetVmObject(wmi, vmId));
        settings->SetUInt64(u"UserSnapshotType", mode);
        CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
    });
}

}  // namespace wmiproxy::methods
