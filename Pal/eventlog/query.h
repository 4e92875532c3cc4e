#pragma once
// Event queries: the structured query text (a QueryList of Query elements
// with Select and Suppress filters per channel) and the XPath subset of the
// filters, evaluated against one event's XML.
//
// Filters: "*" or "Event", optionally followed by one predicate "[...]".
// Inside predicates:
//   - element steps with their own predicates, joined by '/':
//     System[Provider[@Name='x'] and (Level=1 or Level=2)], System/EventID=7036,
//     EventData[Data[@Name='VmName']='vm1'], EventData/Data='x'
//   - attributes: @Name, @SystemTime
//   - comparisons = != < <= > >= against numbers (decimal or 0x hex) and texts
//     ('...' or "..."); a step compares true when any node it selects does.
//     Texts compare without regard to case; times (2024-05-01T10:00:00.000Z)
//     compare as points in time when both sides are times
//   - timediff(@SystemTime): milliseconds from the time to now
//   - band(a, b): the bitwise and of two numbers, true when not 0
//   - and, or, parentheses; a step alone tests that it selects something.
// Anything else is refused with QueryError.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TiXmlElement;

namespace pal::eventlog {

class QueryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Expr;

// One parsed filter; an empty one selects every event.
struct Filter {
    std::shared_ptr<const Expr> predicate;
};

// Throws QueryError.
Filter ParseFilter(std::string_view xpath);

// Whether the event (its <Event> element) passes the filter; `nowTicks` is the
// present in 100 ns units since 1601 (for timediff).
bool Matches(const Filter& filter, const TiXmlElement& event, std::int64_t nowTicks);

struct QueryPart {
    std::u16string channel;
    bool suppress = false;
    Filter filter;
};

struct StructuredQuery {
    // One entry per Query element, in document order.
    std::vector<std::vector<QueryPart>> queries;
};

// The UTF-8 text of a QueryList document; throws QueryError.
StructuredQuery ParseStructuredQuery(std::string_view xml);

// A time of event XML ("2024-05-01T10:00:00.1234567Z", fraction and "Z"
// optional) in 100 ns units since 1601; false when the text is no such time.
bool ParseEventTime(std::string_view text, std::int64_t& ticks);

// Whether a text is well-formed UTF-8 without NUL characters: the XML reader
// steps over the bytes of a sequence by its first byte, so a broken sequence
// would lead it past the end of the text.
bool ReadableUtf8(std::string_view text);

// Local name of an element or attribute (without a namespace prefix).
std::string_view LocalName(std::string_view name);

}  // namespace pal::eventlog
