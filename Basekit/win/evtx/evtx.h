#pragma once
// Event-log queries: run a structured query, fetch its events in batches,
// render an event as XML, open a provider's publisher metadata, format an
// event's message, and write one event into an output element.
//
//   auto rs = impl::evtx::Query(queryXml);
//   std::vector<boost::shared_ptr<impl::evtx::CEventHandle>> batch;
//   impl::evtx::Next(rs, batch, max);
//   for (auto& ev : batch) entries.push_back({impl::evtx::RenderXml(ev), u""});
//
// Every operation runs inside a scope trace on the default log section; a
// failing call throws exc::win_sys_exc_t with the call's error code.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <windows.h>
#include <winevt.h>

#include "Basekit/xml/xml_holder.h"

namespace impl::evtx {

// Owns one event-log handle (a result set, an event or publisher metadata);
// closed with EvtClose when the last holder lets go.
class CEventHandle {
public:
    explicit CEventHandle(EVT_HANDLE handle) noexcept : handle_(handle) {}
    ~CEventHandle();
    CEventHandle(const CEventHandle&) = delete;
    CEventHandle& operator=(const CEventHandle&) = delete;

    EVT_HANDLE get() const noexcept { return handle_; }

private:
    EVT_HANDLE handle_;
};

using event_handle_ptr = boost::shared_ptr<CEventHandle>;

// One event of a reply: its XML and its formatted message (empty when none).
struct SEventEntry {
    std::u16string xml;
    std::u16string message;

    // Sets "EventXml" (the XML between "<![CDATA[" and "]]>") and
    // "EventMessage" on the holder's element.
    void Write(const xml::xml_holder_t& element) const;
};

// A structured query (its text names the channels).
event_handle_ptr Query(const std::u16string& query);
// Appends at most `maxCount` next events to `batch`; true when the call
// returned events, false when there were no more.
[[nodiscard]] bool Next(const event_handle_ptr& resultSet, std::vector<event_handle_ptr>& batch, DWORD maxCount);
std::u16string RenderXml(const event_handle_ptr& event);
event_handle_ptr OpenPublisher(const std::u16string& provider);
std::u16string FormatMessage(const event_handle_ptr& publisher, const event_handle_ptr& event);

}  // namespace impl::evtx
