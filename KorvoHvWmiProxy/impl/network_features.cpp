// The feature settings of switch ports put back after a restore: bandwidth,
// offload, security and VLAN settings restored (added from the feature's
// default setting where the port has none), a feature removed, and the VLAN
// of the switch's physical ports trunked.
#include <exception>
#include <string>

#include "Basekit/runtime/wcase.h"
#include "Basekit/win/wmi/wmi_method.h"
#include "KorvoHvWmiProxy/impl/network_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

// Values for OperationMode: access for a setting newly added to a machine's port, trunk for the
// switch's physical ports.
constexpr std::uint16_t kAccessMode = 1;
constexpr std::uint16_t kTrunkMode = 2;

// The kind as log lines name it.
std::string FeatureTypeText(int type) {
    // Takes a plain int because the type comes from a command's argument and can be any number.
    // One that fits no case, say 99, is shown as "<unknown:99>", so the text can be built before
    // the type is put to use.
    switch (type) {
        case Acl: return "ACL";
        case Bandwidth: return "bandwidth";
        case Offload: return "offload";
        case Profile: return "profile";
        case Security: return "security";
        case VLan: return "VLAN";
        default: return "<unknown:" + std::to_string(type) + ">";
    }
}

// Runs a method of the management service with the in-parameters that fill
// sets and checks its result, waiting for its job.
template <class Fill>
void RunManagementMethod(const wmi_invoker_ptr& wmi, const std::u16string& method, Fill&& fill) {
    // Two objects are needed: the service instance is the target of the call, while the class
    // definition supplies the empty in-parameters to fill.
    managment_object_ptr service = wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemManagementService")->NextOrThrow();
    managment_object_ptr args = wmi->GetObject(u"Msvm_VirtualSystemManagementService")->GetMethodInParameters(method);
    // Runs once, just before the call, so whatever the method needs must be set in here. An
    // exception from it means that the method isn't run.
    fill(*args);
    managment_object_ptr result = wmi->ExecMethod(service, method, args);
    impl::wmi::CheckReturnValue(wmi, result, method);
}

// The security properties are written through SetUInt64, so the flags become 1 and 0 first.
std::uint64_t Flag01(bool value) { return value ? 1 : 0; }

// Turns a search that finds nothing into an error, for the restores, which have nowhere to put a
// setting without the port.
managment_object_ptr RequirePortSettings(const wmi_invoker_ptr& wmi, const std::u16string& name) {
    managment_object_ptr port = CHvWmiUtilMethods::FindSwitchPortSettings(wmi, name);
    if (!port) TARN_THROW("Switch port settings not found.");
    return port;
}

// The restore of a feature that is not VLAN: the port's setting of the kind,
// or a new one from the default, set and written back.
template <class Set>
void RestoreFeature(const wmi_invoker_ptr& wmi, const std::u16string& portName, SwitchPortFeatureType type, Set&& set) {
    // The changes are made on a local object, and the host sees them only with the final add or
    // modify. If set throws, the port stays as it was.
    managment_object_ptr port = RequirePortSettings(wmi, portName);
    managment_object_ptr feature = CHvWmiUtilMethods::FindSwitchPortFeature(wmi, port, type);
    // Has to be kept before the default setting is fetched: afterwards the pointer is filled in
    // both cases and no longer tells an add from a modify.
    const bool added = !feature;
    if (added)
        feature = CHvWmiNetworkMethods::HviGetDefaultSwitchPortFeatureSetting(
            wmi, CHvWmiNetworkMethods::GetPortFeatureId(type));
    set(*feature);
    if (added)
        CHvWmiNetworkMethods::AddSwitchPortFeature(wmi, port, feature);
    else
        CHvWmiNetworkMethods::ModifySwitchPortFeature(wmi, feature);
}

}  // namespace

// The id leads to the feature's default setting through HviGetDefaultSwitchPortFeatureSetting. An
// unrecognized kind throws here, so no lookup starts without an id.
std::u16string CHvWmiNetworkMethods::GetPortFeatureId(SwitchPortFeatureType type) {
    try {
        switch (type) {
            case Acl: return u"998BEF4A-5D55-492A-9C43-8B2F5EAE9F2B";
            case Bandwidth: return u"24AD3CE1-69BD-4978-B2AC-DAAD389D699C";
            case Offload: return u"C885BFD1-ABB7-418F-8163-9F379C9F7166";
            case Profile: return u"9940CD46-8B06-43BB-B9D5-93D50381FD56";
            case Security: return u"776E0BA7-94A1-41C8-8F28-951F524251B5";
            case VLan: return u"952C5004-4465-451C-8CB8-FA9AB382B773";
            default: TARN_THROW("The given port feature type is unrecognized.");
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// Works in two steps: finds the capability object whose FeatureId fits, then takes the setting
// associated with it. Callers fill in that setting and pass it to AddSwitchPortFeature.
managment_object_ptr CHvWmiNetworkMethods::HviGetDefaultSwitchPortFeatureSetting(const wmi_invoker_ptr& wmi,
                                                                                 const std::u16string& featureId) {
    try {
        const std::string text = "default switch port feature (ID: " + U8(featureId) + ") settings.";
        // Declared outside the lambda so that the result outlives it; if the lookup throws, the
        // return below isn't reached.
        managment_object_ptr found;
        Guarded(HVI_HERE, "Failed to get " + text, [&] {
            Log("Getting " + text);
            const std::u16string wanted = util::ToUpperW(featureId);
            auto capabilities = wmi->ExecQuery(u"SELECT * FROM Msvm_EthernetSwitchFeatureCapabilities");
            managment_object_ptr capability;
            while (managment_object_ptr c = capabilities->Next()) {
                // Compares the beginning only and ignores case, so a FeatureId that goes on after
                // the wanted id still matches. The first match ends the search.
                if (util::ToUpperW(c->GetString(u"FeatureId")).starts_with(wanted)) {
                    capability = c;
                    break;
                }
            }
            if (!capability) TARN_THROW("Feature not found.");
            // The first associated setting is taken as the default; a capability without one
            // throws instead of giving null.
            found = wmi->GetAssociatorsByClass(capability, u"Msvm_EthernetSwitchPortFeatureSettingData")->NextOrThrow();
        });
        return found;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Sends the setting as text and the port as a path, so the feature object needn't exist on the
// host yet: filling in a default setting is enough.
void CHvWmiNetworkMethods::AddSwitchPortFeature(const wmi_invoker_ptr& wmi, const managment_object_ptr& port,
                                                const managment_object_ptr& feature) {
    try {
        // The method takes a list of settings, so the one feature goes in as an array of length 1.
        const std::u16string settings[] = {CHvWmiUtilMethods::HviGetText(feature)};
        const std::u16string target = port->GetPath();
        RunManagementMethod(wmi, u"AddFeatureSettings", [&](impl::wmi::CManagmentObject& args) {
            args.SetStringArray(u"FeatureSettings", settings, 1);
            args.SetString(u"AffectedConfiguration", target);
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

// Names no port, unlike the add: the setting's own text has to tell which one is meant. It must
// therefore be an object found on the port, not a filled-in default.
void CHvWmiNetworkMethods::ModifySwitchPortFeature(const wmi_invoker_ptr& wmi, const managment_object_ptr& feature) {
    try {
        const std::u16string settings[] = {CHvWmiUtilMethods::HviGetText(feature)};
        RunManagementMethod(wmi, u"ModifyFeatureSettings", [&](impl::wmi::CManagmentObject& args) {
            args.SetStringArray(u"FeatureSettings", settings, 1);
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

// Does the removal for both commands that drop a feature, the general one and the VLAN reset.
void CHvWmiNetworkMethods::HviRemoveSwitchPortFeature(const wmi_invoker_ptr& wmi, const managment_object_ptr& feature) {
    try {
        Guarded(HVI_HERE, "Failed to remove switch port feature.", [&] {
            Log("Removing switch port feature.");
            // Removing needs just the path of the existing setting, where adding and modifying
            // send its full text.
            const std::u16string settings[] = {feature->GetPath()};
            RunManagementMethod(wmi, u"RemoveFeatureSettings", [&](impl::wmi::CManagmentObject& args) {
                args.SetStringArray(u"FeatureSettings", settings, 1);
            });
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

// Compares the port's live ids with the saved ones. With 10, 0 and 0 saved, a port holding 10, 0
// and 0 gives false, and one holding 10, 1 and 0 gives true.
bool CHvWmiNetworkMethods::NeedVLanTagIdRestore(const wmi_invoker_ptr& wmi, const managment_object_ptr& port,
                                                std::uint16_t accessVLanId, std::uint16_t nativeVLanId,
                                                std::uint16_t primaryVLanId, bool haveVLanId) {
    try {
        managment_object_ptr vlan = CHvWmiUtilMethods::FindSwitchPortFeature(wmi, port, VLan);
        // A port without a VLAN setting needs one only if ids were saved. The restore command has
        // already left when there were none, so for it this is true.
        if (!vlan) return haveVLanId;
        // Only a port that already carries all three saved ids is left alone.
        return vlan->GetUInt32(u"AccessVLanId") != accessVLanId || vlan->GetUInt32(u"NativeVLanId") != nativeVLanId ||
               vlan->GetUInt32(u"PrimaryVlanId") != primaryVLanId;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Works in two ways. With trunk set the three ids are ignored and just the mode is changed;
// otherwise the ids are written. Either way a missing setting is built from the default and added,
// and an existing one is modified.
void CHvWmiNetworkMethods::UpdateVLanTagId(const wmi_invoker_ptr& wmi, const managment_object_ptr& port,
                                           std::uint16_t accessVLanId, std::uint16_t nativeVLanId,
                                           std::uint16_t primaryVLanId, bool trunk) {
    try {
        managment_object_ptr vlan = CHvWmiUtilMethods::FindSwitchPortFeature(wmi, port, VLan);
        // Remembered now, because the next line fills the pointer and the choice at the end
        // depends on whether the port had a setting.
        const bool added = !vlan;
        if (added) vlan = HviGetDefaultSwitchPortFeatureSetting(wmi, GetPortFeatureId(VLan));
        if (trunk) {
            if (vlan->GetUInt16(u"OperationMode") != kTrunkMode) vlan->SetUInt64(u"OperationMode", kTrunkMode);
        } else {
            vlan->SetUInt64(u"AccessVLanId", accessVLanId);
            vlan->SetUInt64(u"NativeVLanId", nativeVLanId);
            vlan->SetUInt64(u"PrimaryVlanId", primaryVLanId);
        }
        if (added) {
            // Only a new setting is put in access mode. One that the port already had keeps its
            // mode and just gets the new ids.
            if (!trunk) vlan->SetUInt64(u"OperationMode", kAccessMode);
            AddSwitchPortFeature(wmi, port, vlan);
        } else {
            // Sent even when the port was in trunk mode already and nothing was changed above.
            ModifySwitchPortFeature(wmi, vlan);
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// The command form of the removal: finds the port and its feature by name and type, then passes
// the feature to the overload that takes the object.
void CHvWmiNetworkMethods::HviRemoveSwitchPortFeature(const input_t& in, output_t&, context_ptr context) {
    const std::u16string name = in.GetWString("SwitchPortName");
    const std::int32_t type = in.GetInt("FeatureType");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "Removing switch port (name: '" + U8(name) + "') " + FeatureTypeText(type) + " feature.";
    Guarded(HVI_HERE, text, [&] {
        Log(text);
        managment_object_ptr port = CHvWmiUtilMethods::GetSwitchPortSettings(wmi, name);
        managment_object_ptr feature = CHvWmiUtilMethods::FindSwitchPortFeature(
            wmi, port, static_cast<SwitchPortFeatureType>(type));
        // A port without this feature is left alone and the command succeeds, so it can be
        // repeated.
        if (feature) HviRemoveSwitchPortFeature(wmi, feature);
    });
}

// Resetting means removing the VLAN setting altogether, not writing zero ids into it. A port that
// has none is noted in the log and isn't an error.
void CHvWmiNetworkMethods::HviResetNicVLanSettings(const input_t& in, output_t&, context_ptr context) {
    const std::u16string name = in.GetWString("SwitchPortName");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "switch port (name: '" + U8(name) + "') VLAN settings.";
    Guarded(HVI_HERE, "Failed to reset " + text, [&] {
        Log("Resetting " + text);
        managment_object_ptr port = CHvWmiUtilMethods::GetSwitchPortSettings(wmi, name);
        managment_object_ptr vlan = CHvWmiUtilMethods::FindSwitchPortFeature(wmi, port, VLan);
        if (vlan)
            HviRemoveSwitchPortFeature(wmi, vlan);
        else
            Log("VLan settings for switch port isn't set");
    });
}

void CHvWmiNetworkMethods::HviRestoreNicBandwidthSettings(const input_t& in, output_t&, context_ptr context) {
    const std::u16string name = in.GetWString("SwitchPortName");
    const std::uint64_t minimum = in.GetUInt64("BandwidthMinimum");
    const std::uint64_t maximum = in.GetUInt64("BandwidthMaximum");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "switch port (name: '" + U8(name) + "') bandwidth settings.";
    Guarded(HVI_HERE, "Failed to restore " + text, [&] {
        Log("Restoring " + text);
        // The values go in as they came, the minimum as Reservation and the maximum as Limit, with
        // no conversion or comparison. Capturing by reference works because RestoreFeature calls
        // the lambda before it returns.
        RestoreFeature(wmi, name, Bandwidth, [&](impl::wmi::CManagmentObject& feature) {
            feature.SetUInt64(u"Reservation", minimum);
            feature.SetUInt64(u"Limit", maximum);
        });
    });
}

void CHvWmiNetworkMethods::HviRestoreNicOffloadSettings(const input_t& in, output_t&, context_ptr context) {
    const std::u16string name = in.GetWString("SwitchPortName");
    const std::uint32_t vmq = in.GetUInt("VMQWeight");
    const std::uint32_t sriov = in.GetUInt("SRIOVWeight");
    const std::uint32_t offloadedSa = in.GetUInt("MaxNumberOffloadedSA");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "switch port (name: '" + U8(name) + "') offload settings.";
    Guarded(HVI_HERE, "Failed to restore " + text, [&] {
        Log("Restoring " + text);
        // The arguments and the properties have different names: VMQWeight goes to
        // VMQOffloadWeight, SRIOVWeight to IOVOffloadWeight and MaxNumberOffloadedSA to
        // IPSecOffloadLimit.
        RestoreFeature(wmi, name, Offload, [&](impl::wmi::CManagmentObject& feature) {
            feature.SetUInt64(u"VMQOffloadWeight", vmq);
            feature.SetUInt64(u"IOVOffloadWeight", sriov);
            feature.SetUInt64(u"IPSecOffloadLimit", offloadedSa);
        });
    });
}

void CHvWmiNetworkMethods::HviRestoreNicSecuritySettings(const input_t& in, output_t&, context_ptr context) {
    const std::u16string name = in.GetWString("SwitchPortName");
    const bool spoofing = in.GetBool("AllowMacSpoofing");
    const bool teaming = in.GetBool("AllowTeaming");
    const bool dhcpGuard = in.GetBool("EnableDhcpGuard");
    const bool routerGuard = in.GetBool("EnableRouterGuard");
    const std::int32_t monitorMode = in.GetInt("MonitorMode");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "switch port (name: '" + U8(name) + "') security settings.";
    Guarded(HVI_HERE, "Failed to restore " + text, [&] {
        Log("Restoring " + text);
        // All five properties are written each time, so a value that the port had before is
        // replaced even where the saved flag is false.
        RestoreFeature(wmi, name, Security, [&](impl::wmi::CManagmentObject& feature) {
            feature.SetUInt64(u"AllowMacSpoofing", Flag01(spoofing));
            feature.SetUInt64(u"AllowTeaming", Flag01(teaming));
            feature.SetUInt64(u"EnableDhcpGuard", Flag01(dhcpGuard));
            feature.SetUInt64(u"EnableRouterGuard", Flag01(routerGuard));
            // The sign is extended on the way to 64 bits: 1 stays 1, and -1 becomes
            // 18446744073709551615.
            feature.SetUInt64(u"MonitorMode", static_cast<std::uint64_t>(static_cast<std::int64_t>(monitorMode)));
        });
    });
}

// Decides in steps whether anything needs doing, then trunks the switch's physical ports and, last
// of all, sets the ids on the machine's port.
void CHvWmiNetworkMethods::HviRestoreNicVLanSettings(const input_t& in, output_t&, context_ptr context) {
    const std::u16string name = in.GetWString("SwitchPortName");
    // The ids are cut to 16 bits: 100 stays 100, while 65537 would become 1.
    const auto access = static_cast<std::uint16_t>(in.GetInt("AccessVLanId"));
    const auto native = static_cast<std::uint16_t>(in.GetInt("NativeVLanId"));
    // The argument is called DefaultVLanId, but its value is compared with and written to
    // PrimaryVlanId.
    const auto primary = static_cast<std::uint16_t>(in.GetInt("DefaultVLanId"));
    const std::u16string switchName = in.GetWString("SwitchName");
    const bool haveVLanId = in.GetBool("HaveVLanId");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "switch port (name: '" + U8(name) + "') VLAN settings.";
    Guarded(HVI_HERE, "Failed to restore " + text, [&] {
        Log("Restoring " + text);
        // Leaves just the lambda, so the command ends normally with a warning and without looking
        // for the port.
        if (!haveVLanId) return hwp_section().warning("Port doesn't have VLanId.");
        managment_object_ptr port = RequirePortSettings(wmi, name);
        // Leaving here skips the physical ports as well: they are touched only when the machine's
        // port needs a change.
        if (!NeedVLanTagIdRestore(wmi, port, access, native, primary, haveVLanId))
            return Log("Port doesn't need VLAN tag ID restore.");
        managment_object_ptr ethernetSwitch =
            wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualEthernetSwitch WHERE Name = " + Quoted(switchName))->Next();
        // This stands outside the inner try, so an unknown switch fails the command before any
        // port is changed.
        if (!ethernetSwitch) TARN_THROW("Virtual switch not found.");
        // The switch's physical ports pass the VLAN on in trunk mode; a
        // host that cannot do it still gets the machine's port restored.
        try {
            auto ports = wmi->GetAssociatorsByClass(ethernetSwitch, u"Msvm_EthernetSwitchPort");
            while (managment_object_ptr switchPort = ports->Next()) {
                auto endPoints = wmi->GetAssociatorsByClass(switchPort, u"Msvm_LANEndpoint");
                while (managment_object_ptr endPoint = endPoints->Next()) {
                    // A switch port counts as physical when one of its LAN endpoints leads to an
                    // external Ethernet port; the others are passed over. The final true selects
                    // trunk mode, so the ids passed along aren't used.
                    if (wmi->GetAssociatorsByClass(endPoint, u"Msvm_ExternalEthernetPort")->Next())
                        UpdateVLanTagId(wmi, switchPort, access, native, primary, true);
                }
            }
        } catch (const std::exception& e) {
            // The failure ends the whole walk, not just the current port: ports updated before it
            // stay trunked and later ones aren't tried. Both warnings are logged, the second with
            // the cause.
            hwp_section().warning(
                "Failed to update physical Ethernet port TrunkedVLanList property (may be normal for Win2k12)");
            hwp_section().warning(e.what());
        }
        // Runs whether or not the trunking worked, but its own failure isn't caught here and fails
        // the command. The false makes it write the three ids.
        UpdateVLanTagId(wmi, port, access, native, primary, false);
    });
}

}  // namespace wmiproxy::methods
