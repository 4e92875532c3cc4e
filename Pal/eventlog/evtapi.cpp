// The event log query functions over the host's event log.
#include "Pal/eventlog/winevt.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "Pal/base/faults.h"
#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/eventlog/query.h"
#include "Pal/eventlog/store.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::eventlog {
namespace {

class EvtObject : public KernelObject {};

class ResultSet : public EvtObject {
public:
    std::mutex lock;
    std::vector<std::shared_ptr<const EventRecord>> events;
    std::size_t next = 0;
};

class EventObject : public EvtObject {
public:
    explicit EventObject(std::shared_ptr<const EventRecord> r) : record(std::move(r)) {}
    std::shared_ptr<const EventRecord> record;
};

class PublisherObject : public EvtObject {
public:
    explicit PublisherObject(Publisher p) : publisher(std::move(p)) {}
    Publisher publisher;
};

FaultTable<EvtCall> g_faults;

// The host's event log, or an error code (a broken file is reported on standard error).
bool Load(EventLog& log, DWORD& error) {
    try {
        log = LoadEventLog();
        return true;
    } catch (const EventLogError& e) {
        std::fprintf(stderr, "event log: %s\n", e.what());
        error = ERROR_EVT_MALFORMED_XML_TEXT;
        return false;
    }
}

bool IsStructured(std::u16string_view q) {
    std::size_t i = 0;
    while (i < q.size() && (q[i] == u' ' || q[i] == u'\t' || q[i] == u'\r' || q[i] == u'\n' || q[i] == 0xFEFF)) ++i;
    return i < q.size() && q[i] == u'<';
}

}  // namespace

void InjectEvtFault(EvtCall call, std::uint32_t error, int times) { g_faults.Inject(call, error, times); }

void ClearEvtFaults() { g_faults.Clear(); }

}  // namespace pal::eventlog

using namespace pal::eventlog;
using pal::Fail;

EVT_HANDLE EvtQuery(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags) {
    if (session) return Fail(ERROR_INVALID_HANDLE, nullptr);
    const DWORD kind = flags & (EvtQueryChannelPath | EvtQueryFilePath);
    if (kind != EvtQueryChannelPath && kind != EvtQueryFilePath) return Fail(ERROR_INVALID_PARAMETER, nullptr);
    if ((flags & EvtQueryForwardDirection) && (flags & EvtQueryReverseDirection))
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    if (kind == EvtQueryFilePath) return Fail(ERROR_NOT_SUPPORTED, nullptr);
    if (auto e = g_faults.Take(EvtCall::Query)) return Fail(*e, nullptr);

    StructuredQuery sq;
    try {
        const std::u16string text = query ? std::u16string(query) : std::u16string(u"*");
        // A query that is no UTF-16 is no query: it is refused, not guessed at.
        const auto utf8 = pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Refuse);
        if (!utf8) return Fail(ERROR_EVT_INVALID_QUERY, nullptr);
        if (path) {
            if (!*path) return Fail(ERROR_EVT_INVALID_CHANNEL_PATH, nullptr);
            if (IsStructured(text)) {
                sq = ParseStructuredQuery(utf8.text);
            } else {
                sq.queries.push_back({QueryPart{path, false, ParseFilter(utf8.text)}});
            }
        } else {
            if (!IsStructured(text)) return Fail(ERROR_EVT_INVALID_QUERY, nullptr);
            sq = ParseStructuredQuery(utf8.text);
        }
    } catch (const QueryError&) {
        return Fail(ERROR_EVT_INVALID_QUERY, nullptr);
    }

    EventLog log;
    DWORD error = 0;
    if (!Load(log, error)) return Fail(error, nullptr);
    const bool tolerate = flags & EvtQueryTolerateQueryErrors;
    const std::int64_t now = QueryNow();
    auto result = std::make_shared<ResultSet>();
    for (const auto& q : sq.queries) {
        // The channels of this query, in the order they are first named.
        std::vector<const Channel*> channels;
        for (const auto& part : q) {
            const Channel* c = log.FindChannel(part.channel);
            if (!c) {
                if (tolerate) continue;
                return Fail(ERROR_EVT_CHANNEL_NOT_FOUND, nullptr);
            }
            if (std::find(channels.begin(), channels.end(), c) == channels.end()) channels.push_back(c);
        }
        for (const Channel* c : channels) {
            for (const auto& ev : c->events) {
                bool selected = false, suppressed = false;
                for (const auto& part : q) {
                    if (log.FindChannel(part.channel) != c) continue;
                    if (part.suppress ? suppressed : selected) continue;
                    if (Matches(part.filter, *ev->xml, now)) (part.suppress ? suppressed : selected) = true;
                }
                if (selected && !suppressed) result->events.push_back(ev);
            }
        }
    }
    if (flags & EvtQueryReverseDirection) std::reverse(result->events.begin(), result->events.end());
    return pal::InsertHandle(result);
}

BOOL EvtNext(EVT_HANDLE resultSet, DWORD eventsSize, PEVT_HANDLE events, DWORD, DWORD flags, PDWORD returned) {
    if (returned) *returned = 0;
    if (!events || !returned || eventsSize == 0 || flags != 0) return Fail(ERROR_INVALID_PARAMETER);
    auto rs = pal::ReferenceHandleAs<ResultSet>(resultSet);
    if (!rs) return Fail(ERROR_INVALID_HANDLE);
    if (auto e = g_faults.Take(EvtCall::Next)) return Fail(*e);
    std::lock_guard<std::mutex> g(rs->lock);
    if (rs->next >= rs->events.size()) return Fail(ERROR_NO_MORE_ITEMS);
    DWORD n = 0;
    while (n < eventsSize && rs->next < rs->events.size())
        events[n++] = pal::InsertHandle(std::make_shared<EventObject>(rs->events[rs->next++]));
    *returned = n;
    return TRUE;
}

BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize, PVOID buffer, PDWORD bufferUsed,
               PDWORD propertyCount) {
    if (!bufferUsed || !propertyCount) return Fail(ERROR_INVALID_PARAMETER);
    *bufferUsed = 0;
    *propertyCount = 0;
    if (flags == EvtRenderBookmark) return Fail(ERROR_NOT_SUPPORTED);
    if (flags != EvtRenderEventXml || context) return Fail(ERROR_INVALID_PARAMETER);
    auto ev = pal::ReferenceHandleAs<EventObject>(fragment);
    if (!ev) return Fail(ERROR_INVALID_HANDLE);
    if (auto e = g_faults.Take(EvtCall::Render)) return Fail(*e);
    // A record for people: bytes that are no UTF-8 become U+FFFD.
    const std::u16string text =
        pal::textcodec::Utf8ToUtf16(ev->record->rendered, pal::textcodec::BadInput::Replace).text;
    const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
    *bufferUsed = needed;
    if (!buffer || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, text.c_str(), needed);
    return TRUE;
}

EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, LPCWSTR publisherId, LPCWSTR logFilePath, LCID, DWORD flags) {
    if (session) return Fail(ERROR_INVALID_HANDLE, nullptr);
    if (!publisherId || flags != 0) return Fail(ERROR_INVALID_PARAMETER, nullptr);
    if (logFilePath) return Fail(ERROR_NOT_SUPPORTED, nullptr);
    if (auto e = g_faults.Take(EvtCall::OpenPublisherMetadata)) return Fail(*e, nullptr);
    EventLog log;
    DWORD error = 0;
    if (!Load(log, error)) return Fail(error, nullptr);
    const Publisher* p = log.FindPublisher(publisherId);
    if (!p) return Fail(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND, nullptr);
    return pal::InsertHandle(std::make_shared<PublisherObject>(*p));
}

BOOL EvtFormatMessage(EVT_HANDLE publisherMetadata, EVT_HANDLE event, DWORD, DWORD, PEVT_VARIANT, DWORD flags,
                      DWORD bufferSize, LPWSTR buffer, PDWORD bufferUsed) {
    if (!bufferUsed) return Fail(ERROR_INVALID_PARAMETER);
    *bufferUsed = 0;
    if (flags != EvtFormatMessageEvent) return Fail(ERROR_NOT_SUPPORTED);
    if (!event) return Fail(ERROR_INVALID_PARAMETER);
    auto ev = pal::ReferenceHandleAs<EventObject>(event);
    if (!ev) return Fail(ERROR_INVALID_HANDLE);
    std::shared_ptr<PublisherObject> pub;
    if (publisherMetadata) {
        pub = pal::ReferenceHandleAs<PublisherObject>(publisherMetadata);
        if (!pub) return Fail(ERROR_INVALID_HANDLE);
    }
    if (auto e = g_faults.Take(EvtCall::FormatMessage)) return Fail(*e);
    const std::u16string* text = nullptr;
    Publisher own;
    if (pub) {
        auto it = pub->publisher.messages.find(ev->record->eventId);
        if (it != pub->publisher.messages.end()) text = &it->second;
    } else {
        EventLog log;
        DWORD error = 0;
        if (!Load(log, error)) return Fail(error);
        const Publisher* p = log.FindPublisher(ev->record->provider);
        if (!p) return Fail(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
        own = *p;
        auto it = own.messages.find(ev->record->eventId);
        if (it != own.messages.end()) text = &it->second;
    }
    if (!text) return Fail(ERROR_EVT_MESSAGE_NOT_FOUND);
    const std::u16string message = FormatEventMessage(*text, ev->record->values);
    const DWORD needed = static_cast<DWORD>(message.size() + 1);
    *bufferUsed = needed;
    if (!buffer || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, message.c_str(), needed * sizeof(char16_t));
    return TRUE;
}

BOOL EvtClose(EVT_HANDLE object) {
    if (!pal::ReferenceHandleAs<EvtObject>(object)) return Fail(ERROR_INVALID_HANDLE);
    pal::RemoveHandle(object);
    return TRUE;
}
