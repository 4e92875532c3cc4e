// Event-log files of the simulated host: any bytes end in the reader's own
// error, or in events whose rendered XML the query evaluator can walk.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Pal/eventlog/query.h"
#include "Pal/eventlog/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pal::eventlog;
    EventLog log;
    try {
        ReadEventLogText(std::string_view(reinterpret_cast<const char*>(data), size), log);
    } catch (const EventLogError& e) {
        if (std::string(e.what()).empty()) std::abort();
        return 0;
    }
    static const Filter filter = ParseFilter("*[System[(Level=2 or EventID>=7000)] or EventData[Data='x']]");
    for (const auto& c : log.channels) {
        for (const auto& ev : c.events) {
            (void)Matches(filter, *ev->xml, 0);
            // The rendered form reads back as one event of the same id.
            EventLog again;
            ReadEventLogText("<Channel Name='c'>" + ev->rendered + "</Channel>", again);
            if (again.channels.size() != 1 || again.channels[0].events.size() != 1 ||
                again.channels[0].events[0]->eventId != ev->eventId)
                std::abort();
        }
    }
    for (const auto& p : log.publishers)
        for (const auto& [id, text] : p.messages) (void)FormatEventMessage(text, {u"a"});
    return 0;
}
