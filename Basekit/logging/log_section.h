#pragma once
// Log sections and scope traces: every component writes its lines through a
// named section, and announces its operations with scope traces that indent
// what is logged inside them and close with " ok." or " Failed.".
//
//   static logging::log_section_t s_log("vhd");
//   void Attach(const std::string& path) {
//       logging::trace_t tr(s_log, util::FormatKeepError("Attaching disk [%1].", path));
//       ...
//       s_log.info("Attached.");     // indented one level deeper
//       tr.ok();                      // "Attaching disk [...]. ok."
//   }                                 // without ok(): "Attaching disk [...]. Failed."
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "Basekit/logging/line_format.h"
#include "Basekit/logging/log.h"

namespace monitoring {
class CThreadState;
}

namespace logging {

// ---- indentation --------------------------------------------------------------

// The calling thread's indentation in `counter`; 0 when it cannot be read.
std::int32_t get_indent(indent_counter_t& counter) noexcept;
void increment_indent(indent_counter_t& counter) noexcept;
// Never goes below 0.
void decrement_indent(indent_counter_t& counter) noexcept;

// ---- sections -----------------------------------------------------------------

// What users of a section see. No operation throws.
class ILogSection {
public:
    virtual ~ILogSection() = default;
    virtual void write_info(std::int32_t indent, const std::string& text) noexcept = 0;
    virtual void info(const std::string& text) noexcept = 0;
    virtual void write_trace(std::int32_t indent, const std::string& text) noexcept = 0;
    virtual void trace(const std::string& text) noexcept = 0;
    virtual void write_debug(std::int32_t indent, const std::string& text) noexcept = 0;
    virtual void debug(const std::string& text) noexcept = 0;
    virtual void warning(const std::string& text, const std::exception& e) noexcept = 0;
    virtual void warning(const std::exception& e) noexcept = 0;
    virtual void warning(const std::string& text) noexcept = 0;
    virtual void error(const std::exception& e) noexcept = 0;
    virtual void error(const std::string& text, const std::exception& e) noexcept = 0;
    virtual void error(const std::string& text) noexcept = 0;
    // Whether values are to be masked: on once the process log has been opened.
    virtual bool is_masking_enabled() const noexcept = 0;
    // "****" while masking is on, else the value itself.
    virtual std::string mask(const std::string& value) const noexcept = 0;
    virtual bool is_disabled() const noexcept = 0;
    virtual indent_counter_t& indent_counter() noexcept = 0;
};

// A named section. It never changes after construction and is shared by all
// threads without a lock; each line is serialised by its log.
class log_section_t : public ILogSection {
public:
    // The unnamed section of the process log (prefix of nine blanks).
    log_section_t();
    // A section of the process log with the prefix made from `name`.
    explicit log_section_t(const std::string& name);
    // A section writing to a log of its own.
    log_section_t(const std::string& name, std::shared_ptr<log_t> log);
    ~log_section_t() override;
    log_section_t(const log_section_t&) = delete;
    log_section_t& operator=(const log_section_t&) = delete;

    void write_info(std::int32_t indent, const std::string& text) noexcept override;
    void info(const std::string& text) noexcept override;
    void write_trace(std::int32_t indent, const std::string& text) noexcept override;
    void trace(const std::string& text) noexcept override;
    void write_debug(std::int32_t indent, const std::string& text) noexcept override;
    void debug(const std::string& text) noexcept override;
    void warning(const std::string& text, const std::exception& e) noexcept override;
    void warning(const std::exception& e) noexcept override;
    void warning(const std::string& text) noexcept override;
    void error(const std::exception& e) noexcept override;
    void error(const std::string& text, const std::exception& e) noexcept override;
    void error(const std::string& text) noexcept override;
    bool is_masking_enabled() const noexcept override;
    std::string mask(const std::string& value) const noexcept override;
    bool is_disabled() const noexcept override;
    indent_counter_t& indent_counter() noexcept override;

    const std::shared_ptr<format::line_format_t>& line_format() const noexcept { return format_; }
    const std::shared_ptr<log_t>& log() const noexcept { return log_; }

    // What the destructor does, for sections kept in storage that is never
    // destroyed: disabled from then on, the log and the format released.
    void release() noexcept;

private:
    void write(std::int32_t lineType, std::int32_t indent, const std::string& text) noexcept;

    std::shared_ptr<format::line_format_t> format_;
    std::shared_ptr<log_t> log_;
    bool disabled_ = false;
};

// The thread line of an error with an exception: "\nAn exception was thrown
// from thread [id]." with the exception's creating thread, or "n/a".
std::string exception_thread_line(const std::exception& e);

// One error line with the exception's text, through a temporary unnamed section.
void log_exception_what(const std::exception& e) noexcept;
// Two error lines, the text and then the exception's text, likewise.
void log_error_and_exception(const std::string& text, const std::exception& e) noexcept;
// The same with the text built from a "%1" pattern and one argument.
void log_error_and_exception(std::string_view pattern, std::string_view arg, const std::exception& e) noexcept;

// ---- process-wide sections --------------------------------------------------------
// Built by a static initialiser before the program's entry and usable for the
// whole process, including from other static initialisers and destructors.

// The unnamed default section.
log_section_t& default_section() noexcept;
// The service host's section "hvl": WMI connections and the group SID look-ups.
log_section_t& hvl_section() noexcept;
// The section "cli" of the common library's infrastructure: named semaphores,
// worker threads, loaders, the WMI job wait, the console multiplexor.
log_section_t& cli_section() noexcept;
// The entry and exit lines of procedure calls: "rpc".
log_section_t& rpc_section() noexcept;
// The out-of-process tool runner, its pipe client and the pipe invoke server: "prx".
log_section_t& prx_section() noexcept;
// The remote command server: "net".
log_section_t& net_section() noexcept;
// The network transport: "alg".
log_section_t& alg_section() noexcept;

// ---- the thread monitor's activity record -----------------------------------------

// Installed by the thread monitor once its process-wide table exists; until
// then scope traces keep no activity entries.
struct activity_hooks_t {
    // The calling thread's registered state; empty when it is not registered.
    std::shared_ptr<monitoring::CThreadState> (*current_state)() = nullptr;
    // Appends {tick count, text} to the state's activity list.
    void (*add_activity)(monitoring::CThreadState& state, const std::string& text) = nullptr;
    // Removes the newest entry of the state's activity list.
    void (*remove_last_activity)(monitoring::CThreadState& state) = nullptr;
};
// The structure must outlive its installation; null uninstalls.
void install_activity_hooks(const activity_hooks_t* hooks) noexcept;

// ---- scope traces -------------------------------------------------------------

class i_trace_t {
public:
    virtual ~i_trace_t() = default;
    // Ends the scope without a line.
    virtual void close() noexcept = 0;
    virtual void ok() noexcept = 0;
    virtual void fail() noexcept = 0;
};

// Logs its text on entry (a trace line), indents the thread's lines inside the
// scope, and on exit logs the text with " ok." (trace line, after ok()) or
// " Failed." (information line, after fail() or when left without ok()).
// A quiet trace writes neither line but still indents.
class trace_t : public i_trace_t {
public:
    trace_t(ILogSection& section, std::string text, bool quiet = false) noexcept;
    ~trace_t() override;
    trace_t(const trace_t&) = delete;
    trace_t& operator=(const trace_t&) = delete;

    void close() noexcept override;
    void ok() noexcept override;
    void fail() noexcept override;
    // Ends the scope as successful with a closing text of its own (a trace line) in place of " ok.".
    void ok(const std::string& closing) noexcept;

private:
    void open(std::string text) noexcept;
    bool end() noexcept;

    bool quiet_;
    bool closed_ = false;
    ILogSection* section_;
    std::string text_;
    std::shared_ptr<monitoring::CThreadState> state_;
};

// The silent variant: writes nothing and does not indent; only a scope that
// fails (fail(), or left without ok()) logs its text with " Failed.".
class trace_fail_t : public i_trace_t {
public:
    trace_fail_t(ILogSection& section, std::string text) noexcept;
    ~trace_fail_t() override;
    trace_fail_t(const trace_fail_t&) = delete;
    trace_fail_t& operator=(const trace_fail_t&) = delete;

    // Also its close: ends the scope as successful.
    void ok() noexcept override;
    void close() noexcept override { ok(); }
    void fail() noexcept override;

private:
    bool done_ = false;
    ILogSection* section_;
    std::string text_;
    std::shared_ptr<monitoring::CThreadState> state_;
};

}  // namespace logging
