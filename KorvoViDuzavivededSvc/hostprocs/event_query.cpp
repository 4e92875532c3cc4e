#include <algorithm>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/hostprocs/hostprocs.h"

namespace hvprocs {
namespace {

constexpr char16_t kCDataOpen[] = u"<![CDATA[";
constexpr char16_t kCDataClose[] = u"]]>";
constexpr std::size_t kOpenLength = std::size(kCDataOpen) - 1;
constexpr std::size_t kCloseLength = std::size(kCDataClose) - 1;

// Events taken from the result set per fetch: what one fetch holds stays
// bounded whatever maximum the caller names.
constexpr DWORD kFetchSlots = 1024;

}  // namespace

std::u16string UnpackCData(const std::u16string& query) {
    if (query.size() < kOpenLength + kCloseLength || _wcsnicmp(query.c_str(), kCDataOpen, kOpenLength) != 0 ||
        _wcsicmp(query.c_str() + query.size() - kCloseLength, kCDataClose) != 0)
        throw exc::runtime_exc_t("Failed to unpack CDATA xml. [%1]", util::WideToAnsiNoThrow(query));
    return query.substr(kOpenLength, query.size() - kOpenLength - kCloseLength);
}

bool RunEventQuery(const std::u16string& provider, const std::u16string& query,
                   std::vector<impl::evtx::SEventEntry>& events, DWORD maximum) {
    logging::trace_t tr(logging::hvl_section(),
                        util::FormatKeepError("Executing query [%1]. Provider [%2]. Max size: [%3].",
                                              util::WideToAnsi(query), util::WideToAnsi(provider), maximum));
    const impl::evtx::event_handle_ptr resultSet = impl::evtx::Query(query);
    // One fetch of up to `maximum` events, taken in bounded slices: the first
    // slice tells whether the fetch returned any, the others end early when
    // the result runs out.
    std::vector<impl::evtx::event_handle_ptr> fetched;
    const bool returned = impl::evtx::Next(resultSet, fetched, std::min(maximum, kFetchSlots));
    while (returned && fetched.size() < maximum && fetched.size() % kFetchSlots == 0) {
        const DWORD left = maximum - static_cast<DWORD>(fetched.size());
        if (!impl::evtx::Next(resultSet, fetched, std::min(left, kFetchSlots))) break;
    }
    impl::evtx::event_handle_ptr publisher;
    if (!provider.empty()) publisher = impl::evtx::OpenPublisher(provider);
    for (const impl::evtx::event_handle_ptr& event : fetched) {
        impl::evtx::SEventEntry entry{impl::evtx::RenderXml(event), std::u16string()};
        if (publisher) entry.message = impl::evtx::FormatMessage(publisher, event);
        events.push_back(std::move(entry));
    }
    tr.close();
    logging::hvl_section().trace(
        util::FormatKeepError("Result events [%1]. No more events: [%2]", events.size(), returned));
    return returned;
}

void WriteEventItems(const xml::xml_holder_t& eventsElement, const std::vector<impl::evtx::SEventEntry>& entries) {
    for (const impl::evtx::SEventEntry& entry : entries) entry.Write(xml::AddChildElement(eventsElement, "item"));
}

void HvEvtSyncQuery(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    try {
        const std::u16string query = UnpackCData(input.GetWString("Query"));
        const std::u16string provider = input.GetWString("Provider");
        const DWORD maximum = static_cast<DWORD>(input.GetInt("MaxSize"));
        std::vector<impl::evtx::SEventEntry> events;
        const bool noMoreItems = RunEventQuery(provider, query, events, maximum);
        output.AddBool("NoMoreItems", noMoreItems);
        WriteEventItems(output.AddElement("Events"), events);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to query events from events log.", e);
    }
}

}  // namespace hvprocs
