#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_settings_observer.h"

#include <algorithm>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_invoker.h"
#include "Basekit/win/wmi/wmi_object.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

namespace {

constexpr char16_t kNamespace[] = u"root\\virtualization\\v2";
constexpr char16_t kInstancePrefix[] = u"Microsoft:";

bool IsGuid(const std::u16string& text) {
    try {
        GUID guid{};
        util::StringToGuid(text, guid);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A machine's "Name" when it is a machine.
std::u16string MachineName(const impl::wmi::managment_object_ptr& system) {
    const std::u16string name = system->GetString(u"Name");
    return IsGuid(name) ? name : std::u16string();
}

// Whether a machine's modification changed anything but a "Status" that did not become "OK": a job
// in progress shows on the machine's "Status" alone, and its end is the configuration observer's.
bool ChangedMoreThanABusyStatus(const impl::wmi::managment_object_ptr& target,
                                const impl::wmi::managment_object_ptr& previous) {
    const impl::wmi::property_map_t after = target->GetAllProperties(false);
    const impl::wmi::property_map_t before = previous->GetAllProperties(false);
    bool status = false;
    for (const auto& [name, texts] : after) {
        const auto found = before.find(name);
        if (found != before.end() && found->second == texts) continue;
        if (name != u"Status") return true;
        status = true;
    }
    for (const auto& [name, texts] : before)
        if (!after.count(name)) return true;
    const auto now = after.find(u"Status");
    return status && now != after.end() && now->second.size() >= 2 && now->second[1] == u"OK";
}

// The machine an event names, or empty when it is none of this observer's.
std::u16string MachineOf(const SWmiEventData& event, const class_set_t& included) {
    if (!event.IsKnownType()) return {};
    const impl::wmi::managment_object_ptr target = event.object->GetObject(u"TargetInstance");
    if (SHvWmiCacheHelper::IsMsvmComputerSystem(target)) {
        if (event.type != EventType::InstanceModification) return {};
        if (!ChangedMoreThanABusyStatus(target, event.object->GetObject(u"PreviousInstance"))) return {};
        return MachineName(target);
    }
    if (!SHvWmiCacheHelper::IsIncludedClass(target->GetString(u"__CLASS"), included)) return {};
    return CWmiSettingsObserver::MachineOfInstanceId(target->GetString(u"InstanceID"));
}

}  // namespace

CWmiSettingsObserver::CWmiSettingsObserver(boost::shared_ptr<CHvWmiObjectCache> cache) : cache_(std::move(cache)) {
    try {
        wmi_ = impl::wmi::CWmiInvoker::Connect(kNamespace, hwp_section());
    } catch (...) {
        TARN_RETHROW();
    }
}

std::string CWmiSettingsObserver::GetQuery() const {
    return "SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE (TargetInstance ISA 'CIM_SettingData') OR "
           "(TargetInstance ISA 'Msvm_ComputerSystem')";
}

std::u16string CWmiSettingsObserver::MachineOfInstanceId(const std::u16string& instanceId) {
    const std::u16string_view prefix(kInstancePrefix);
    if (!instanceId.starts_with(prefix)) return {};
    const std::size_t end = instanceId.find(u'\\', prefix.size());
    const std::u16string id = instanceId.substr(
        prefix.size(), end == std::u16string::npos ? std::u16string::npos : end - prefix.size());
    return IsGuid(id) ? id : std::u16string();
}

std::vector<std::u16string> CWmiSettingsObserver::MachinesOf(const std::vector<SWmiEventData>& events,
                                                             const class_set_t& included) {
    try {
        std::vector<std::u16string> machines;
        for (const SWmiEventData& e : events) {
            std::u16string id;
            try {
                id = MachineOf(e, included);
            } catch (const std::exception& error) {
                // An event that does not read costs only itself.
                hwp_section().warning("[WMIEvent] An event of settings was left out.", error);
            }
            if (!id.empty() && std::find(machines.begin(), machines.end(), id) == machines.end())
                machines.push_back(id);
        }
        return machines;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CWmiSettingsObserver::HandleEvents(const std::vector<SWmiEventData>& events) {
    try {
        const auto& cache = cache_;
        if (!cache) TARN_THROW("cache not created");
        // The batch's changes were made before now: a collection that begins from here on sees them.
        const std::uint64_t since = cache->CollectionsBegun();
        for (const std::u16string& id : MachinesOf(events, cache->IncludedClasses())) {
            logging::trace_t trace(hwp_section(), "[WMIEvent] Settings changed of " + util::WideToUtf8(id));
            // A machine that is gone is the configuration observer's to drop; one that another
            // collection begun since has refreshed is not collected twice.
            const auto vm = SHvWmiCacheHelper::FindVmObject(id, wmi_);
            if (vm && !cache->LandedSince(vm, since)) cache->UpdateVmObject(vm, wmi_, {});
            trace.ok();
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
