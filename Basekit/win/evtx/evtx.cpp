/*
 * Wraps the Windows Event Log calls so that raw handles get a shared owner and a failed call
 * becomes an exception with its error code. Query gives a result set that Next reads batch by
 * batch; each event then goes to RenderXml and, with a handle from OpenPublisher, to
 * FormatMessage, and the two texts fill an SEventEntry. Each operation marks its trace ok just
 * before it returns, so leaving by an exception logs it as failed.
 */
#include "Basekit/win/evtx/evtx.h"

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/array.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"

namespace impl::evtx {
namespace {

// Decimal value of the handle for error texts; an empty pointer gives "0".
std::string HandleText(const event_handle_ptr& h) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(h ? h->get() : nullptr));
}

}  // namespace

CEventHandle::~CEventHandle() {
    if (handle_) EvtClose(handle_);
}

void SEventEntry::Write(const xml::xml_holder_t& element) const {
    // The markers are plain text inside an attribute value, not a real character data section, so
    // the XML library still escapes the markup, and a reader has to cut the markers off.
    const std::u16string wrapped = util::FormatW(u"%1%2%3", u"<![CDATA[", xml, u"]]>");
    xml::SetAttribute(element, "EventXml", util::WideToUtf8(wrapped));
    xml::SetAttribute(element, "EventMessage", util::WideToUtf8(message));
}

event_handle_ptr Query(const std::u16string& query) {
    const std::string text = util::WideToAnsiNoThrow(query);
    logging::trace_t tr(logging::default_section(), util::FormatKeepError("Executing query [%1].", text));
    EVT_HANDLE h = EvtQuery(nullptr, nullptr, query.c_str(), EvtQueryChannelPath);
    if (!h) throw exc::win_sys_exc_t("Failed to execute query [%1]", text, GetLastError());
    auto result = boost::make_shared<CEventHandle>(h);
    tr.ok();
    return result;
}

bool Next(const event_handle_ptr& resultSet, std::vector<event_handle_ptr>& batch, DWORD maxCount) {
    logging::trace_t tr(logging::default_section(), "Enumerating query result.");
    cnt::array_t<EVT_HANDLE> slots(maxCount);
    DWORD returned = 0;
    // INFINITE lets the call wait for events without a time limit.
    if (!EvtNext(resultSet ? resultSet->get() : nullptr, maxCount, slots.data(), INFINITE, 0, &returned)) {
        const DWORD code = GetLastError();
        // Running out of events is the normal end, reported as false with the batch untouched.
        if (code != ERROR_NO_MORE_ITEMS) {
            // These handles have no owner yet, so they are closed by hand; the error code was read
            // before, as EvtClose could change it.
            for (DWORD i = 0; i < returned; ++i) EvtClose(slots[i]);
            throw exc::win_sys_exc_t("EvtNext failed", code);
        }
        tr.ok();
        return false;
    }
    // Fewer than maxCount may arrive: with maxCount 5 and three events left, three are appended
    // and the result is true; the end shows only on the next call.
    for (DWORD i = 0; i < returned; ++i) batch.push_back(boost::make_shared<CEventHandle>(slots[i]));
    tr.ok();
    return true;
}

std::u16string RenderXml(const event_handle_ptr& event) {
    logging::trace_t tr(logging::default_section(), "Enumerating query result.");
    EVT_HANDLE h = event ? event->get() : nullptr;
    DWORD used = 0, properties = 0;
    // The first call has no buffer and only asks for the size, so ERROR_INSUFFICIENT_BUFFER is the
    // expected answer.
    if (!EvtRender(nullptr, h, EvtRenderEventXml, 0, nullptr, &used, &properties)) {
        const DWORD code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER)
            throw exc::win_sys_exc_t("Failed to render event [%1]", HandleText(event), code);
    }
    const DWORD size = used;
    std::u16string text;
    if (size > 0) {
        // The size is in bytes, so it is rounded up to whole characters plus one for a terminating
        // zero: 101 bytes give 51 + 1 = 52.
        std::vector<char16_t> buffer((size + sizeof(char16_t) - 1) / sizeof(char16_t) + 1, 0);
        if (!EvtRender(nullptr, h, EvtRenderEventXml, size, buffer.data(), &used, &properties))
            throw exc::win_sys_exc_t("Failed to render event [%1]. Buffer Size: [%2]", HandleText(event),
                                     std::to_string(size), GetLastError());
        text = buffer.data();
    }
    tr.ok();
    return text;
}

event_handle_ptr OpenPublisher(const std::u16string& provider) {
    const std::string name = util::WideToAnsiNoThrow(provider);
    logging::trace_t tr(logging::default_section(), util::FormatKeepError("Opening [%1] provider.", name));
    EVT_HANDLE h = EvtOpenPublisherMetadata(nullptr, provider.c_str(), nullptr, 0, 0);
    if (!h) throw exc::win_sys_exc_t("Failed to open [%1] events provider.", name, GetLastError());
    auto result = boost::make_shared<CEventHandle>(h);
    tr.ok();
    return result;
}

std::u16string FormatMessage(const event_handle_ptr& publisher, const event_handle_ptr& event) {
    logging::trace_t tr(logging::default_section(), "Getting event message.");
    EVT_HANDLE pub = publisher ? publisher->get() : nullptr;
    EVT_HANDLE h = event ? event->get() : nullptr;
    DWORD used = 0;
    // Asks for the size first, as RenderXml does, but here it counts characters, so no division
    // follows.
    if (!EvtFormatMessage(pub, h, 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &used)) {
        const DWORD code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER)
            throw exc::win_sys_exc_t("Failed to format event message [%1]", HandleText(event), code);
    }
    const DWORD size = used;
    std::u16string text;
    if (size > 0) {
        std::vector<char16_t> buffer(size + 1, 0);
        if (!EvtFormatMessage(pub, h, 0, 0, nullptr, EvtFormatMessageEvent, size, buffer.data(), &used))
            throw exc::win_sys_exc_t("Failed to format event message [%1]. Buffer size: [%2]", HandleText(event),
                                     std::to_string(size), GetLastError());
        // Copies up to the first zero; the extra element ensures there is one.
        text = buffer.data();
    }
    tr.ok();
    return text;
}

}  // namespace impl::evtx
