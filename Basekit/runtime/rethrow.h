#pragma once
// Catch-block helpers: add context to the caught exception and throw it on.
// An exception of this system is rethrown itself, keeping its class; any other
// std::exception becomes an exc::runtime_exc_t carrying its text.
#include <exception>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/runtime/exc_base.h"

namespace exc {

[[noreturn]] void rethrow_with_context(bool as_trace, const std::string& msg, const std::exception& e,
                                       const trace_data_t& props);

[[noreturn]] void rethrow_with_message(const std::string& msg, const std::exception& e);
[[noreturn]] void rethrow_with_message(const std::string& pattern, const std::string& a1, const std::exception& e);
[[noreturn]] void rethrow_with_message(const std::string& pattern, const std::string& a1, const std::string& a2,
                                       const std::exception& e);
[[noreturn]] void rethrow_with_message(const std::string& pattern, const std::string& a1, const std::string& a2,
                                       const std::string& a3, const std::exception& e);
[[noreturn]] void rethrow_with_message_and_properties(const std::string& msg, const std::exception& e,
                                                      const trace_data_t& props);

[[noreturn]] void rethrow_with_trace(const std::string& msg, const std::exception& e);
[[noreturn]] void rethrow_with_trace(const std::string& pattern, const std::string& a1, const std::exception& e);
[[noreturn]] void rethrow_with_trace(const std::string& pattern, const std::string& a1, const std::string& a2,
                                     const std::exception& e);
[[noreturn]] void rethrow_with_trace(const std::string& pattern, const std::string& a1, const std::string& a2,
                                     const std::string& a3, const std::exception& e);
[[noreturn]] void rethrow_with_trace(const std::string& pattern, const std::string& a1, const std::string& a2,
                                     const std::string& a3, const std::string& a4, const std::exception& e);
[[noreturn]] void rethrow_with_trace_and_properties(const std::string& msg, const std::exception& e,
                                                    const trace_data_t& props);
[[noreturn]] void rethrow_with_trace_and_properties(const std::string& pattern, const std::string& a1,
                                                    const std::exception& e, const trace_data_t& props);

// The exception's clone, or a runtime_exc_t (code 0) with its what() text.
boost::shared_ptr<exc_base_t> to_shared_exc(const std::exception& e);
// what(), then "\n" and the trace data text when there is one.
std::string full_text(const std::exception& e);
bool has_trace_event(std::int32_t kind, const std::exception& e);

}  // namespace exc
