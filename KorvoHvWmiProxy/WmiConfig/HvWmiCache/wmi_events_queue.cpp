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

}  // namespace wmiproxy
