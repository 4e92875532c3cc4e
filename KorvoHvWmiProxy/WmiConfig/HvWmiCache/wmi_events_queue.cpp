#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/wmi_events_queue.h"

#include <map>

#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

EventType GetEventType(const std::u16string& eventClass) {
    try {
        static const std::map<std::u16string, EventType> kTypes = {
            {u"__InstanceCreationEvent", EventType::InstanceCreation},
            {u"__InstanceDeletionEvent", EventType::InstanceDeletion},
            {u"__InstanceModificationEvent", EventType::InstanceModification},
        };
        const auto found = kTypes.find(eventClass);
        return found == kTypes.end() ? EventType::Unknown : found->second;
    } catch (...) {
        TARN_RETHROW();
    }
}

std::string EventTypeToStr(EventType type) {
    try {
        static const std::map<EventType, std::string> kTexts = {
            {EventType::InstanceCreation, "InstanceCreation"},
            {EventType::InstanceDeletion, "InstanceDeletion"},
            {EventType::InstanceModification, "InstanceModification"},
        };
        const auto found = kTexts.find(type);
        return found == kTexts.end() ? "UNKNOWN" : found->second;
    } catch (...) {
        TARN_RETHROW();
    }
}

bool IsUsefulModifyEvent(const impl::wmi::managment_object_ptr& target,
                         const impl::wmi::managment_object_ptr& previous) {
    try {
        const impl::wmi::property_map_t after = target->GetAllProperties(true);
        const impl::wmi::property_map_t before = previous->GetAllProperties(true);
        for (const auto& [name, texts] : after) {
            const auto earlier = before.find(name);
            const impl::wmi::property_values_t none;
            const impl::wmi::property_values_t& was = earlier == before.end() ? none : earlier->second;
            if (texts.size() >= 2 && was.size() >= 2 && texts != was && name == u"Status" && texts[1] == u"OK")
                return true;
        }
        return false;
    } catch (...) {
        TARN_RETHROW();
    }
}

bool IsUselessEvent(const SWmiEventData& event) {
    try {
        if (event.type != EventType::InstanceModification) return false;
        return !IsUsefulModifyEvent(event.object->GetObject(u"TargetInstance"),
                                    event.object->GetObject(u"PreviousInstance"));
    } catch (...) {
        TARN_RETHROW();
    }
}

bool IsEventsEqual(const SWmiEventData& a, const SWmiEventData& b) {
    try {
        return a.type == b.type && IsEventsPathEqual(a, b);
    } catch (...) {
        TARN_RETHROW();
    }
}

bool IsEventsPathEqual(const SWmiEventData& a, const SWmiEventData& b) {
    try {
        return a.object->GetObject(u"TargetInstance")->GetString(u"__RELPATH") ==
               b.object->GetObject(u"TargetInstance")->GetString(u"__RELPATH");
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
