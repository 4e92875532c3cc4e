#pragma once
// The event log of the simulated host: channels with their events and the
// publishers with the message texts of their events.
//
// It is kept as XML files in HostRoot()/eventlog (every "*.xml", read in name
// order each time a query or a publisher is opened). A file holds one
// <Channel Name="..."> with its <Event> elements in the event schema, one
// <Publisher Name="..." Guid="..."> with <Message EventID="n">text</Message>
// elements, or an <EventLog> holding any number of both. A channel named in
// several files has the events of all of them, file by file. Message texts
// take the event's values with "%1" ... "%99" (EventData/Data in order, else
// the values below UserData), "%%" for '%', "%n" for a line break and "%t"
// for a tab.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TiXmlElement;

namespace pal::eventlog {

class EventLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct EventRecord {
    EventRecord();
    ~EventRecord();
    EventRecord(const EventRecord&) = delete;
    EventRecord& operator=(const EventRecord&) = delete;

    std::unique_ptr<TiXmlElement> xml;  // the <Event> element
    std::string rendered;               // its XML text (UTF-8), as EvtRender gives it
    std::u16string channel;
    std::u16string provider;
    std::uint32_t eventId = 0;
    std::uint64_t recordId = 0;
    std::vector<std::u16string> values;  // the insert values of its message
};

struct Channel {
    std::u16string name;
    std::vector<std::shared_ptr<const EventRecord>> events;
};

struct Publisher {
    std::u16string name;
    std::u16string guid;
    std::map<std::uint32_t, std::u16string> messages;  // by event id
};

struct EventLog {
    std::vector<Channel> channels;
    std::vector<Publisher> publishers;

    // Names compare without regard to case.
    const Channel* FindChannel(std::u16string_view name) const;
    const Publisher* FindPublisher(std::u16string_view name) const;
};

// Reads one file's UTF-8 text into `log`; throws EventLogError.
void ReadEventLogText(std::string_view xml, EventLog& log);

// The host's event log; throws EventLogError naming the file it cannot read.
EventLog LoadEventLog();
std::string EventLogDir();

// The message text with the event's values put in.
std::u16string FormatEventMessage(std::u16string_view text, const std::vector<std::u16string>& values);

// ---- fixtures and test seams ----

// Copies the "*.xml" files of a fixture folder into the host's event log.
void ImportEventLogFixture(const std::string& dir);
// Writes (replaces) one file of the host's event log.
void WriteEventLogFile(const std::string& name, const std::string& text);
// Removes the host's event log.
void ClearEventLog();

// The present as timediff() sees it, in 100 ns units since 1601; by default the
// system clock. An empty value restores the default.
void SetQueryTime(std::optional<std::int64_t> ticks);
std::int64_t QueryNow();

enum class EvtCall { Query, Next, Render, OpenPublisherMetadata, FormatMessage };
// The next `times` calls (every call for -1, none for 0) fail with `error`.
void InjectEvtFault(EvtCall call, std::uint32_t error, int times = -1);
void ClearEvtFaults();

}  // namespace pal::eventlog
