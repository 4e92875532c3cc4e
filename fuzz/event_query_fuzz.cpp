// Event queries from outside: any bytes end in the query reader's own error,
// or in a query that can be evaluated against an event.
#include <tinyxml.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Pal/eventlog/query.h"

namespace {

const TiXmlElement& SampleEvent() {
    static TiXmlDocument* doc = [] {
        auto* d = new TiXmlDocument;
        d->Parse(
            "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
            "<Provider Name='Service Control Manager'/><EventID Qualifiers='16384'>7036</EventID>"
            "<Level>4</Level><Keywords>0x8080000000000000</Keywords>"
            "<TimeCreated SystemTime='2026-11-30T08:00:00.1000000Z'/><EventRecordID>1201</EventRecordID>"
            "</System><EventData><Data Name='param1'>x</Data><Data Name='param2'>running</Data></EventData>"
            "</Event>",
            nullptr, TIXML_ENCODING_UTF8);
        return d;
    }();
    return *doc->RootElement();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pal::eventlog;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const StructuredQuery q = ParseStructuredQuery(text);
        for (const auto& query : q.queries)
            for (const auto& part : query) (void)Matches(part.filter, SampleEvent(), 0);
    } catch (const QueryError& e) {
        if (std::string(e.what()).empty()) std::abort();
    }
    // The same bytes as a channel filter.
    try {
        (void)Matches(ParseFilter(text), SampleEvent(), 0);
    } catch (const QueryError&) {
    }
    return 0;
}
