#include "Basekit/runtime/rethrow.h"

#include <boost/system/system_error.hpp>

#include "Basekit/runtime/format.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/unicode.h"

namespace exc {
namespace {

const trace_data_t& NoProperties() {
    static const trace_data_t empty;
    return empty;
}

}  // namespace

void rethrow_with_context(bool as_trace, const std::string& msg, const std::exception& e, const trace_data_t& props) {
    if (const auto* own = dynamic_cast<const exc_base_t*>(&e)) {
        // The caught object itself travels on: its class, entries and thread id.
        auto& target = const_cast<exc_base_t&>(*own);
        if (as_trace)
            target.add_trace(msg);
        else
            target.add_message(msg);
        target.trace_data().merge(props);
        if (std::current_exception()) throw;
        target.rethrow();  // not inside a handler: throw a copy of its own class
    }
    const char* what = e.what();
    std::string text = what ? what : "";
    std::int32_t code = 0;
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
        code = se->code().value();
        text = util::AnsiToUtf8(text);
    }
    runtime_exc_t converted(text);
    converted.set_code(code);
    if (as_trace)
        converted.add_trace(msg);
    else
        converted.add_message(msg);
    converted.trace_data().merge(props);
    throw converted;
}

void rethrow_with_message(const std::string& msg, const std::exception& e) {
    rethrow_with_context(false, msg, e, NoProperties());
}
void rethrow_with_message(const std::string& pattern, const std::string& a1, const std::exception& e) {
    rethrow_with_context(false, util::FormatKeepError(pattern, a1), e, NoProperties());
}
void rethrow_with_message(const std::string& pattern, const std::string& a1, const std::string& a2,
                          const std::exception& e) {
    rethrow_with_context(false, util::FormatKeepError(pattern, a1, a2), e, NoProperties());
}
void rethrow_with_message(const std::string& pattern, const std::string& a1, const std::string& a2,
                          const std::string& a3, const std::exception& e) {
    rethrow_with_context(false, util::FormatKeepError(pattern, a1, a2, a3), e, NoProperties());
}
void rethrow_with_message_and_properties(const std::string& msg, const std::exception& e, const trace_data_t& props) {
    rethrow_with_context(false, msg, e, props);
}

void rethrow_with_trace(const std::string& msg, const std::exception& e) {
    rethrow_with_context(true, msg, e, NoProperties());
}
void rethrow_with_trace(const std::string& pattern, const std::string& a1, const std::exception& e) {
    rethrow_with_context(true, util::FormatKeepError(pattern, a1), e, NoProperties());
}
void rethrow_with_trace(const std::string& pattern, const std::string& a1, const std::string& a2,
                        const std::exception& e) {
    rethrow_with_context(true, util::FormatKeepError(pattern, a1, a2), e, NoProperties());
}
void rethrow_with_trace(const std::string& pattern, const std::string& a1, const std::string& a2, const std::string& a3,
                        const std::exception& e) {
    rethrow_with_context(true, util::FormatKeepError(pattern, a1, a2, a3), e, NoProperties());
}
void rethrow_with_trace(const std::string& pattern, const std::string& a1, const std::string& a2, const std::string& a3,
                        const std::string& a4, const std::exception& e) {
    rethrow_with_context(true, util::FormatKeepError(pattern, a1, a2, a3, a4), e, NoProperties());
}
void rethrow_with_trace_and_properties(const std::string& msg, const std::exception& e, const trace_data_t& props) {
    rethrow_with_context(true, msg, e, props);
}
void rethrow_with_trace_and_properties(const std::string& pattern, const std::string& a1, const std::exception& e,
                                       const trace_data_t& props) {
    rethrow_with_context(true, util::FormatKeepError(pattern, a1), e, props);
}

boost::shared_ptr<exc_base_t> to_shared_exc(const std::exception& e) {
    if (const auto* own = dynamic_cast<const exc_base_t*>(&e)) return own->clone();
    const char* what = e.what();
    return boost::shared_ptr<exc_base_t>(new runtime_exc_t(std::string(what ? what : "")));
}

std::string full_text(const std::exception& e) {
    const char* what = e.what();
    std::string text = what ? what : "";
    if (const auto* own = dynamic_cast<const exc_base_t*>(&e)) {
        std::string trace = own->trace_data().to_text();
        if (!trace.empty()) {
            text += '\n';
            text += trace;
        }
    }
    return text;
}

bool has_trace_event(std::int32_t kind, const std::exception& e) {
    if (const auto* own = dynamic_cast<const exc_base_t*>(&e)) return own->trace_data().has_event(kind);
    return false;
}

}  // namespace exc
