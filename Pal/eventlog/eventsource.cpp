// Event sources: each reported event becomes a file of its own in the host's
// event log, written beside its name and renamed into place, so that events
// of several processes never mix and a reader never sees half of one.
#include "Pal/eventlog/eventsource.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/eventlog/store.h"
#include "Pal/filereplace/filereplace.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::eventlog {
namespace {

class EventSource : public KernelObject {
public:
    explicit EventSource(std::string n) : name(std::move(n)) {}
    const std::string name;
};

// 100 ns ticks since 1601 as the event schema writes a moment.
std::string SystemTimeText(std::int64_t ticks) {
    const std::int64_t unixTicks = ticks - 116444736000000000LL;
    const std::time_t seconds = static_cast<std::time_t>(unixTicks / 10000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(unixTicks % 10000000));
    return text;
}

const char* LevelOf(WORD type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE: return "2";
        case EVENTLOG_WARNING_TYPE: return "3";
        default: return "4";
    }
}

TiXmlElement* AddText(TiXmlElement& parent, const char* name, const std::string& text) {
    auto* e = new TiXmlElement(name);
    e->LinkEndChild(new TiXmlText(text.c_str()));
    parent.LinkEndChild(e);
    return e;
}

DWORD WriteEvent(const EventSource& source, WORD type, WORD category, DWORD eventId,
                 const std::vector<std::string>& values) {
    const std::int64_t now = QueryNow();
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "utf-8", ""));
    auto* channel = new TiXmlElement("Channel");
    channel->SetAttribute("Name", "Application");
    doc.LinkEndChild(channel);
    auto* event = new TiXmlElement("Event");
    event->SetAttribute("xmlns", "http://schemas.microsoft.com/win/2004/08/events/event");
    channel->LinkEndChild(event);
    auto* system = new TiXmlElement("System");
    event->LinkEndChild(system);
    auto* provider = new TiXmlElement("Provider");
    provider->SetAttribute("Name", source.name.c_str());
    provider->SetAttribute("EventSourceName", source.name.c_str());
    system->LinkEndChild(provider);
    AddText(*system, "EventID", std::to_string(eventId & 0xFFFF))
        ->SetAttribute("Qualifiers", std::to_string(eventId >> 16).c_str());
    AddText(*system, "Level", LevelOf(type));
    AddText(*system, "Task", std::to_string(category));
    auto* created = new TiXmlElement("TimeCreated");
    created->SetAttribute("SystemTime", SystemTimeText(now).c_str());
    system->LinkEndChild(created);
    auto* execution = new TiXmlElement("Execution");
    execution->SetAttribute("ProcessID", std::to_string(::getpid()).c_str());
    system->LinkEndChild(execution);
    AddText(*system, "Channel", "Application");
    auto* data = new TiXmlElement("EventData");
    event->LinkEndChild(data);
    for (const std::string& value : values) AddText(*data, "Data", value);
    TiXmlPrinter printer;
    doc.Accept(&printer);

    // Named by the moment, so that the channel lists its events in order.
    static std::atomic<unsigned> sequence{0};
    const std::string name = "application-" + std::to_string(now) + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(sequence.fetch_add(1)) + ".xml";
    std::error_code ec;
    std::filesystem::create_directories(EventLogDir(), ec);
    const std::string path = EventLogDir() + "/" + name;
    if (pal::filereplace::ReplaceFile(path, printer.Str()).error) return ERROR_WRITE_FAULT;
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace pal::eventlog

using namespace pal::eventlog;

HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName) {
    if (uncServerName && *uncServerName) return pal::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    if (!sourceName) return pal::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    auto name = pal::textcodec::Utf16ToUtf8(sourceName, pal::textcodec::BadInput::Refuse);
    if (!name) return pal::Fail(ERROR_NO_UNICODE_TRANSLATION, HANDLE{nullptr});
    if (name.text.empty()) return pal::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    // The event of a writer killed before its rename is no event; without
    // this its file would stay for good.
    pal::filereplace::RemoveAbandonedNewFiles(EventLogDir());
    return pal::InsertHandle(std::make_shared<EventSource>(name.text));
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    if (!pal::ReferenceHandleAs<EventSource>(eventLog)) return pal::Fail(ERROR_INVALID_HANDLE);
    pal::RemoveHandle(eventLog);
    return TRUE;
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void*, WORD numStrings, DWORD,
                  LPCWSTR* strings, LPVOID) {
    auto source = pal::ReferenceHandleAs<EventSource>(eventLog);
    if (!source) return pal::Fail(ERROR_INVALID_HANDLE);
    if (numStrings > 0 && !strings) return pal::Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::string> values;
    for (WORD i = 0; i < numStrings; ++i) {
        if (!strings[i]) return pal::Fail(ERROR_INVALID_PARAMETER);
        // Values are shown, not names: what is no valid text is replaced.
        values.push_back(pal::textcodec::Utf16ToUtf8(strings[i], pal::textcodec::BadInput::Replace).text);
    }
    if (DWORD e = WriteEvent(*source, type, category, eventId, values)) return pal::Fail(e);
    return TRUE;
}
