// What the guest of a machine reports of itself: the intrinsic items of the
// machine's key-value pair exchange component. Where the guest's own address
// items hold no address, they are rebuilt from what the guest reports of each
// synthetic network adapter.
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/common/failure_simulator.h"
#include "KorvoHvWmiProxy/impl/hv_methods.h"
#include "KorvoHvWmiProxy/impl/ip_address.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::enumerator_object_ptr;
using impl::wmi::managment_object_ptr;

namespace {

constexpr char kNoGuestInfo[] = "Properties of the guest operating system cannot be collected.";

// The adapter kinds of a guest's network configuration.
constexpr std::uint32_t kIpV4 = 4096;
constexpr std::uint32_t kIpV6 = 4097;
constexpr std::uint32_t kIpV4AndV6 = 4098;

// The simulated crash of the address rebuild: an access violation on this
// frame, which the process's crash handling records as a dump before the
// process ends.
__attribute__((noinline, no_sanitize("undefined"))) void CrashInGuestIpRebuild(volatile int* target) { *target = 1; }

volatile int* NoTarget() {
    static int* volatile target = nullptr;
    return target;
}

EIpFamily Family(const std::u16string& text) {
    if (text.starts_with(u"0.") || text.starts_with(u"*.")) return EIpFamily::None;
    return IpAddressFamily(util::WideToUtf8(text));
}

// The items of the component as two lists, in the order of the component.
void WriteItems(const std::vector<std::u16string>& keys, const std::vector<std::u16string>& values,
                const std::string& prefix, output_t& out) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out.AddWString(prefix + "Key-" + std::to_string(i), keys[i]);
        out.AddWString(prefix + "Value-" + std::to_string(i), values[i]);
    }
}

}  // namespace

bool CHvWmiMethods::IsIpV4Address(std::u16string text) {
    try {
        return Family(text) == EIpFamily::V4;
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CHvWmiMethods::IsIpV6Address(std::u16string text) {
    try {
        return Family(text) == EIpFamily::V6;
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CHvWmiMethods::IsAnyValidIpAddress(const std::u16string& list, const std::u16string& delimiter) {
    try {
        // The whole list first, then every piece a delimiter ends, then the
        // piece after the last delimiter.
        std::vector<std::u16string> candidates{list};
        if (!delimiter.empty()) {
            std::size_t begin = 0;
            for (std::size_t end = list.find(delimiter); end != std::u16string::npos;
                 end = list.find(delimiter, begin)) {
                candidates.push_back(list.substr(begin, end - begin));
                begin = end + delimiter.size();
            }
            if (begin > 0) candidates.push_back(list.substr(begin));
        }
        for (const auto& candidate : candidates)
            if (IsIpV4Address(candidate) || IsIpV6Address(candidate)) return true;
        return false;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiMethods::GetValidIpAddressesForGuestVmSafe(const impl::wmi::wmi_invoker_ptr& wmi,
                                                      const managment_object_ptr& settings,
                                                      std::vector<std::u16string>* values, int ipv4Index,
                                                      int ipv6Index) {
    try {
        Guarded(HVI_HERE, "Failed to get VM guest IP addresses from network adapter configuration.", [&] {
            std::u16string& ipv4 = values->at(static_cast<std::size_t>(ipv4Index));
            std::u16string& ipv6 = values->at(static_cast<std::size_t>(ipv6Index));
            ipv4.clear();
            ipv6.clear();
            Log("Getting VM guest IP addresses from network adapter configuration.");
            if (IsFailureSimulated("GetVmGuestIpCrash")) CrashInGuestIpRebuild(NoTarget());
            enumerator_object_ptr ports = wmi->GetAssociatorsByClass(settings,
                                                                     u"Msvm_SyntheticEthernetPortSettingData");
            while (managment_object_ptr port = ports->Next()) {
                managment_object_ptr guest =
                    wmi->GetAssociatorsByClass(port, u"Msvm_GuestNetworkAdapterConfiguration")->NextOrThrow();
                const std::vector<std::u16string> addresses = guest->GetStringArray(u"IPAddresses");
                if (addresses.empty()) continue;
                const std::uint32_t kind = guest->GetUInt32(u"ProtocolIFType");
                for (const auto& address : addresses) {
                    if ((kind == kIpV4 || kind == kIpV4AndV6) && IsIpV4Address(address))
                        ipv4 += u";" + address;
                    else if ((kind == kIpV6 || kind == kIpV4AndV6) && IsIpV6Address(address))
                        ipv6 += u";" + address;
                }
            }
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiMethods::ExtractGuestInfo(const managment_object_ptr& component, const managment_object_ptr& settings,
                                     const impl::wmi::wmi_invoker_ptr& wmi, std::vector<std::u16string>* retKeys,
                                     std::vector<std::u16string>* retValues) {
    try {
        if (!retKeys) TARN_THROW("Input variable 'retKeys' can't be NULL.");
        if (!retValues) TARN_THROW("Input variable 'retValues' can't be NULL.");
        for (const auto& text : component->GetStringArray(u"GuestIntrinsicExchangeItems")) {
            std::u16string key, value;
            ParseKvpString(text, &key, &value);
            retKeys->push_back(std::move(key));
            retValues->push_back(std::move(value));
        }
        // A valid address of either item leaves both as the guest wrote them.
        int ipv4 = -1;
        int ipv6 = -1;
        for (std::size_t i = 0; i < retKeys->size(); ++i) {
            const std::u16string name = util::ToLowerInvariantW((*retKeys)[i]);
            if (name == u"networkaddressipv4") {
                ipv4 = static_cast<int>(i);
                if (IsAnyValidIpAddress((*retValues)[i], u";")) return;
            }
            if (name == u"networkaddressipv6") {
                ipv6 = static_cast<int>(i);
                if (IsAnyValidIpAddress((*retValues)[i], u";")) return;
            }
        }
        if (ipv4 >= 0 && ipv6 >= 0) GetValidIpAddressesForGuestVmSafe(wmi, settings, retValues, ipv4, ipv6);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiMethods::TryGetVmGuestInfo(const impl::wmi::wmi_invoker_ptr& wmi, const managment_object_ptr& vm,
                                      const managment_object_ptr& settings, output_t& out) {
    try {
        Log("Try get VM guest info.");
        managment_object_ptr component = wmi->GetAssociatorsByClass(vm, u"Msvm_KvpExchangeComponent")->Next();
        if (!component) {
            out.AddString("NoResult", "true");
            return;
        }
        std::vector<std::u16string> keys, values;
        ExtractGuestInfo(component, settings, wmi, &keys, &values);
        WriteItems(keys, values, "", out);
        out.AddString("KvpCount", std::to_string(keys.size()));
        out.AddString("NoResult", "false");
    } catch (const std::exception& e) {
        hwp_section().error(kNoGuestInfo, e);
        out.AddString("NoResult", "true");
    }
}

void CHvWmiMethods::HviTryGetVmGuestInfo(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    try {
        logging::trace_t trace(hwp_section(), "Getting VM guest info, VM ID '" + U8(vmId) + "'.");
        auto wmi = context->GetWmiVirtualizationV2();
        managment_object_ptr vm =
            wmi->ExecQuery(u"SELECT __RELPATH FROM Msvm_ComputerSystem WHERE Name = " + Quoted(vmId))->NextOrThrow();
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        TryGetVmGuestInfo(wmi, vm, settings, out);
        trace.ok();
    } catch (const std::exception& e) {
        hwp_section().error(kNoGuestInfo, e);
        out.AddString("NoResult", "true");
    }
}

void CHvWmiMethods::HviGetGuestInfoForAllVms(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Collecting VM guest info for all VMs.");
    Guarded(HVI_HERE, "Failed to collect VM guest info for all VMs.", [&] {
        enumerator_object_ptr components = wmi->ExecQuery(u"SELECT * FROM Msvm_KvpExchangeComponent");
        int n = 0;
        while (managment_object_ptr component = components->Next()) {
            const std::u16string vmId = component->GetString(u"SystemName");
            try {
                GUID ignored;
                util::StringToGuid(vmId, ignored);
            } catch (const std::exception&) {
                continue;  // the host's own components
            }
            managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId);
            std::vector<std::u16string> keys, values;
            ExtractGuestInfo(component, settings, wmi, &keys, &values);
            const std::string prefix = "Vm-" + std::to_string(n);
            WriteItems(keys, values, prefix + "_", out);
            out.AddString(prefix + "_KvpCount", std::to_string(keys.size()));
            out.AddWString(prefix + "_VmId", vmId);
            ++n;
        }
        out.AddString("VmCount", std::to_string(n));
    });
}

}  // namespace wmiproxy::methods
