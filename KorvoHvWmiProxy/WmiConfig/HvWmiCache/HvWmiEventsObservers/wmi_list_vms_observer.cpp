/*
 * Turns batches of WMI events into refreshes of a shared VM list. A batch passes from HandleEvents
 * through the modification filters, and Refresh runs if it holds a creation, a deletion or an
 * important modification, or if an earlier refresh failed. The atomic stale flag links the two
 * entry points: Refresh raises it before updating and lowers it on success, and OnIdle retries
 * while it is up. HandleEvents lets a failure reach its caller, whereas OnIdle logs it and
 * returns.
 */
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_list_vms_observer.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <utility>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_invoker.h"
#include "Basekit/win/wmi/wmi_object.h"
#include "KorvoHvWmiProxy/common/console_lines.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

// Element 0 of a property's values is its kind and the texts follow, so a size above one means
// that it has a value.
std::map<std::u16string, std::u16string> GetModifiedProps(const impl::wmi::property_map_t& target,
                                                          const impl::wmi::property_map_t& previous) {
    std::map<std::u16string, std::u16string> changed;
    static const impl::wmi::property_values_t none;
    for (const auto& [name, after] : target) {
        const auto found = previous.find(name);
        const impl::wmi::property_values_t& before = found == previous.end() ? none : found->second;
        // Whole vectors are compared, so a change in a later element of an array counts too,
        // although only the first text is reported. A text going from "2" to "3" yields "3"; a
        // property gaining its first value yields nothing.
        if (after.size() > 1 && before.size() > 1 && after != before) changed.emplace(name, after[1]);
    }
    return changed;
}

// The connection made here serves every later refresh; failing to connect fails the construction,
// while a null list shows only in Refresh.
CWmiListVmsObserver::CWmiListVmsObserver(std::shared_ptr<CVMListInfo> list)
    : list_(std::move(list)),
      classes_{u"Msvm_ComputerSystem", u"Msvm_MemorySettingData", u"Msvm_VirtualSystemSettingData"},
      properties_{{u"Msvm_ComputerSystem", {u"ElementName", u"Name", u"EnabledState"}},
                  {u"Msvm_MemorySettingData", {u"VirtualQuantity"}},
                  {u"Msvm_VirtualSystemSettingData", {u"BiosGuid"}}} {
    try {
        wmi_ = impl::wmi::CWmiInvoker::Connect(u"root\\virtualization\\v2", hwp_section());
    } catch (...) {
        TARN_RETHROW();
    }
}

std::string CWmiListVmsObserver::GetQuery() const {
    std::u16string query = u"SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE";
    // OR goes before every term but the first, so classes_ must not be empty: the query would end
    // in a bare WHERE.
    for (std::size_t i = 0; i < classes_.size(); ++i) {
        if (i != 0) query += u" OR";
        query += u" (TargetInstance ISA '" + classes_[i] + u"')";
    }
    return util::WideToUtf8(query);
}

void CWmiListVmsObserver::HandleEvents(const std::vector<SWmiEventData>& events) {
    try {
        // Deletions count here as well. Both need this separate test because OptimizeEvents keeps
        // modifications only.
        const bool created = std::any_of(events.begin(), events.end(), [](const SWmiEventData& e) {
            return e.type == EventType::InstanceCreation || e.type == EventType::InstanceDeletion;
        });
        if (created || !OptimizeEvents(events).empty() || stale_.load()) Refresh();
    } catch (...) {
        TARN_RETHROW();
    }
}

void CWmiListVmsObserver::OnIdle() {
    if (!stale_.load()) return;
    try {
        Refresh();
    } catch (const std::exception& e) {
        if (!failing_) hwp_section().error("[WmiCache] The VM list could not be refreshed; it is tried again.", e);
        failing_ = true;
        return;
    }
    if (failing_) hwp_section().info("[WmiCache] The VM list is refreshed again.");
    failing_ = false;
}

void CWmiListVmsObserver::Refresh() {
    // Stale until a refresh succeeds: a failure is tried again on the next pass.
    stale_.store(true);
    try {
        if (!list_) TARN_THROW("VM list not created");
        list_->Update(wmi_);
    } catch (...) {
        // The hook hears of the failure before the exception leaves, and the flag stays raised for
        // the next pass.
        if (follow_) follow_(false);
        throw;
    }
    // Lowered before the hook runs, so a hook that asks IsStale gets the new state.
    stale_.store(false);
    if (follow_) follow_(true);
    PrintVmList(list_->Get());
}

std::vector<SWmiEventData> CWmiListVmsObserver::OptimizeEvents(const std::vector<SWmiEventData>& events) const {
    try {
        std::vector<SWmiEventData> kept;
        for (const SWmiEventData& e : events)
            if (e.type == EventType::InstanceModification && !FilterModifyEvent(e)) kept.push_back(e);
        return kept;
    } catch (...) {
        TARN_RETHROW();
    }
}

// True means the event can be dropped. Other event types give false, so callers check the type
// themselves.
bool CWmiListVmsObserver::FilterModifyEvent(const SWmiEventData& event) const {
    try {
        if (event.type != EventType::InstanceModification) return false;
        return !ContainsImportantChanges(event.object->GetObject(u"TargetInstance"),
                                         event.object->GetObject(u"PreviousInstance"));
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CWmiListVmsObserver::ContainsImportantChanges(const impl::wmi::managment_object_ptr& target,
                                                   const impl::wmi::managment_object_ptr& previous) const {
    try {
        const std::u16string className = target->GetString(u"__CLASS");
        const auto watched = properties_.find(className);
        // The lookup takes the exact class name, while ISA in the query also admits derived
        // classes; their modifications count as unimportant.
        if (watched == properties_.end()) return false;
        const auto changed = GetModifiedProps(target->GetAllProperties(true), previous->GetAllProperties(true));
        for (const std::u16string& name : watched->second)
            if (changed.count(name) != 0) return true;
        return false;
    } catch (...) {
        TARN_RETHROW();
    }
}

std::vector<std::string> CWmiListVmsObserver::VmListLines(const std::vector<CVMListInfo::SVMInfo>& records) {
    const std::string rule(71, '=');
    std::vector<std::string> lines{rule};
    for (const CVMListInfo::SVMInfo& record : records) {
        std::ostringstream line;
        // The width pads but never cuts: "web01" gets 15 spaces before the arrow, and a longer
        // name pushes it right. It counts UTF-8 bytes, not characters.
        line << std::left << std::setw(20) << util::WideToUtf8(record.name) << "->"
             << util::WideToUtf8(record.biosGuid);
        lines.push_back(line.str());
    }
    lines.push_back(rule);
    return lines;
}

void CWmiListVmsObserver::PrintVmList(const std::vector<CVMListInfo::SVMInfo>& records) {
    WriteConsoleLines(VmListLines(records));
}

}  // namespace wmiproxy
