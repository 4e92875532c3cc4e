#pragma once
// A log that cannot be written says so outside itself: the first failure of a
// log file, and a log that cannot be opened at all, become an error event in
// the Application event log, under the program's event source.
#include <string>

namespace logging::receiver {

// The event source of these events. Programs name theirs first thing; until
// then it is the program's file name without its extension.
void set_event_source(const std::u16string& source);
// Reports `text` as an error event. Never throws; a report that cannot be
// made is dropped.
void report_log_failure(const std::string& text) noexcept;

}  // namespace logging::receiver
