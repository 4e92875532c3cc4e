/*
 * Sends log lines from named sections to a log and brackets operations with scopes. A section
 * hands line type, indentation and prefix format to its log, whose counter holds the indentation
 * per thread, so sections of one log share it. A trace_t raises that counter on opening and lowers
 * it once on ending, and keeps an entry in the thread monitor's activity list while it lives, if
 * hooks are installed. The process-wide sections are built before the program's entry and released
 * at exit without being destroyed, so late callers reach a valid object that drops their lines.
 */
#include "Basekit/logging/log_section.h"

#include <atomic>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"

namespace logging {

namespace {

const char kNoMessage[] = "Exception message is not available.";

// The exception's text; empty when it gives none.
std::string what_text(const std::exception& e) noexcept {
    try {
        // what() is virtual and may return null, from which a std::string must not be built. The
        // copy can also throw, and the catch turns that into the same empty result.
        const char* w = e.what();
        return w ? std::string(w) : std::string();
    } catch (...) {
        return std::string();
    }
}

// Sections without a log share this one counter, so a trace on such a section can still raise and
// lower an indentation. It is not deleted, which keeps the reference valid during static
// destruction.
indent_counter_t& detached_counter() noexcept {
    // The counter of a section that no longer has a log: a slot of its own.
    static indent_counter_t* counter = new indent_counter_t;
    return *counter;
}

// Written with release and read with acquire order, so a thread that sees the pointer also sees
// the function pointers filled in before installation.
std::atomic<const activity_hooks_t*> g_activityHooks{nullptr};

// Keeps the calling thread's state and appends the activity entry, when the
// thread monitor exists and lists the thread.
std::shared_ptr<monitoring::CThreadState> open_activity(const std::string& text) noexcept {
    const activity_hooks_t* hooks = g_activityHooks.load(std::memory_order_acquire);
    if (!hooks || !hooks->current_state || !hooks->add_activity) return {};
    try {
        std::shared_ptr<monitoring::CThreadState> state = hooks->current_state();
        // If adding throws, the catch returns an empty state, and close_activity then leaves the
        // list alone instead of removing an entry that belongs to an outer scope.
        if (state) hooks->add_activity(*state, text);
        return state;
    } catch (...) {
        return {};
    }
}

// Removes the newest entry, whichever it is, so scopes on one thread must be destroyed in the
// reverse order of their construction, as automatic variables are. The hooks are loaded afresh:
// once they are uninstalled, a scope still open simply skips the removal.
void close_activity(const std::shared_ptr<monitoring::CThreadState>& state) noexcept {
    if (!state) return;
    const activity_hooks_t* hooks = g_activityHooks.load(std::memory_order_acquire);
    if (!hooks || !hooks->remove_last_activity) return;
    try {
        hooks->remove_last_activity(*state);
    } catch (...) {
    }
}

}  // namespace

void install_activity_hooks(const activity_hooks_t* hooks) noexcept {
    g_activityHooks.store(hooks, std::memory_order_release);
}

// ---- indentation --------------------------------------------------------------

std::int32_t get_indent(indent_counter_t& counter) noexcept {
    std::int32_t value = 0;
    return counter.get(value) ? value : 0;
}

// Does nothing when the counter cannot be read, so a failed read never overwrites the stored value
// with 1.
void increment_indent(indent_counter_t& counter) noexcept {
    std::int32_t value = 0;
    if (counter.get(value)) counter.set(value + 1);
}

void decrement_indent(indent_counter_t& counter) noexcept {
    std::int32_t value = 0;
    if (counter.get(value) && value > 0) counter.set(value - 1);
}

// ---- sections -----------------------------------------------------------------

log_section_t::log_section_t()
    : format_(std::make_shared<format::line_format_t>(format::make_default_line_prefix())), log_(log_t::instance()) {}

log_section_t::log_section_t(const std::string& name)
    : format_(std::make_shared<format::line_format_t>(format::make_line_prefix(name))), log_(log_t::instance()) {}

log_section_t::log_section_t(const std::string& name, std::shared_ptr<log_t> log)
    : format_(std::make_shared<format::line_format_t>(format::make_line_prefix(name))), log_(std::move(log)) {}

log_section_t::~log_section_t() { release(); }

// May run more than once, as when release() is followed by the destructor: resetting an empty
// pointer has no effect.
void log_section_t::release() noexcept {
    disabled_ = true;
    log_.reset();
    format_.reset();
}

void log_section_t::write(std::int32_t lineType, std::int32_t indent, const std::string& text) noexcept {
    // Tests the log rather than the disabled flag, which covers both a released section and one
    // constructed with a null log.
    if (log_) log_->write(lineType, indent, format_, text);
}

void log_section_t::write_info(std::int32_t indent, const std::string& text) noexcept {
    write(line_info, indent, text);
}

// Uses the calling thread's current level, as trace() does; write_info() is for a caller that
// supplies the level itself.
void log_section_t::info(const std::string& text) noexcept { write_info(get_indent(indent_counter()), text); }

void log_section_t::write_trace(std::int32_t indent, const std::string& text) noexcept {
    write(line_trace, indent, text);
}

void log_section_t::trace(const std::string& text) noexcept { write_trace(get_indent(indent_counter()), text); }

void log_section_t::write_debug(std::int32_t, const std::string&) noexcept {}

void log_section_t::debug(const std::string& text) noexcept { write_debug(get_indent(indent_counter()), text); }

// Warnings and errors pass level 0, so they start at the left margin however deeply the traces are
// nested.
void log_section_t::warning(const std::string& text) noexcept { write(line_warning, 0, text); }

void log_section_t::error(const std::string& text) noexcept { write(line_error, 0, text); }

// Joins both texts with a line break into a single entry, which the log splits into a first line
// and continuation lines. "Cannot read." with "disk gone" gives "WARN|Cannot read." and then ">>
// |disk gone".
void log_section_t::warning(const std::string& text, const std::exception& e) noexcept {
    try {
        const std::string what = what_text(e);
        if (what.empty())
            warning(text);
        else
            warning(text + "\n" + what);
    } catch (...) {
    }
}

// An exception without text is reported one level up, as an error line with the fixed message, and
// not as a warning.
void log_section_t::warning(const std::exception& e) noexcept {
    try {
        const std::string what = what_text(e);
        if (what.empty())
            error(std::string(kNoMessage));
        else
            warning(what);
    } catch (...) {
    }
}

void log_section_t::error(const std::exception& e) noexcept {
    try {
        std::string what = what_text(e);
        if (what.empty()) what = kNoMessage;
        // The thread line starts with its own line break, so it can be appended directly and
        // becomes a continuation line of the same error.
        error(what + exception_thread_line(e));
    } catch (...) {
    }
}

void log_section_t::error(const std::string& text, const std::exception& e) noexcept {
    try {
        const std::string what = what_text(e);
        std::string entry = text;
        if (!what.empty()) {
            entry += '\n';
            entry += what;
        }
        error(entry + exception_thread_line(e));
    } catch (...) {
    }
}

bool log_section_t::is_masking_enabled() const noexcept { return log_ && log_->is_masking_enabled(); }

std::string log_section_t::mask(const std::string& value) const noexcept {
    try {
        return is_masking_enabled() ? std::string("****") : value;
    } catch (...) {
        // When the copy fails the result is empty; since this path cannot tell the caller about a
        // failure, an empty string may stand for a value that was not.
        return std::string();
    }
}

bool log_section_t::is_disabled() const noexcept { return disabled_ || !log_; }

indent_counter_t& log_section_t::indent_counter() noexcept {
    return log_ ? log_->indent_counter() : detached_counter();
}

std::string exception_thread_line(const std::exception& e) {
    std::string thread = "n/a";
    if (const auto* base = dynamic_cast<const exc::exc_base_t*>(&e)) {
        const DWORD id = base->thread_id();
        // The id is printed as a signed number, so one above 2147483647 comes out negative:
        // 4294967295 is shown as -1. An id of 0 counts as unknown and leaves "n/a".
        if (id != 0) thread = std::to_string(static_cast<std::int32_t>(id));
    }
    return util::FormatKeepError("\nAn exception was thrown from thread [%1].", thread);
}

void log_exception_what(const std::exception& e) noexcept {
    try {
        log_section_t section;
        const std::string what = what_text(e);
        section.error(what.empty() ? std::string(kNoMessage) : what);
    } catch (...) {
    }
}

// Unlike error(text, e) of a section, this writes two separate error entries and no thread line.
void log_error_and_exception(const std::string& text, const std::exception& e) noexcept {
    try {
        log_section_t section;
        section.error(text);
        const std::string what = what_text(e);
        section.error(what.empty() ? std::string(kNoMessage) : what);
    } catch (...) {
    }
}

void log_error_and_exception(std::string_view pattern, std::string_view arg, const std::exception& e) noexcept {
    std::string text;
    try {
        // The pattern "Cannot close GZ archive [%1]." with "b.gz" gives "Cannot close GZ archive
        // [b.gz].". If formatting throws, the raw pattern is logged, so the error is still
        // reported.
        text = util::FormatPercentArgs(pattern, {arg});
    } catch (...) {
        text.assign(pattern);
    }
    log_error_and_exception(text, e);
}

// ---- process-wide sections --------------------------------------------------------

namespace {

// Each section lives in storage that is never freed. It is built on first use
// (a static initialiser below makes that happen before the program's entry)
// and released at exit, after which it is disabled and writes nothing.
log_section_t* make_section(const char* name) { return name ? new log_section_t(name) : new log_section_t(); }

// These pointers are constant-initialised to null before any dynamic initialiser runs. An accessor
// called early from another static initialiser can therefore set one without having it overwritten
// later.
log_section_t* g_defaultSection = nullptr;
log_section_t* g_hvlSection = nullptr;
log_section_t* g_cliSection = nullptr;
log_section_t* g_rpcSection = nullptr;
log_section_t* g_prxSection = nullptr;
log_section_t* g_netSection = nullptr;
log_section_t* g_algSection = nullptr;

}  // namespace

log_section_t& default_section() noexcept {
    // The local static makes construction happen once, even with concurrent first calls. The same
    // pointer is stored in the global for the release at exit; the other accessors follow this
    // pattern.
    static log_section_t* section = g_defaultSection = make_section(nullptr);
    return *section;
}

log_section_t& hvl_section() noexcept {
    static log_section_t* section = g_hvlSection = make_section("hvl");
    return *section;
}

log_section_t& cli_section() noexcept {
    static log_section_t* section = g_cliSection = make_section("cli");
    return *section;
}

log_section_t& rpc_section() noexcept {
    static log_section_t* section = g_rpcSection = make_section("rpc");
    return *section;
}

log_section_t& prx_section() noexcept {
    static log_section_t* section = g_prxSection = make_section("prx");
    return *section;
}

log_section_t& net_section() noexcept {
    static log_section_t* section = g_netSection = make_section("net");
    return *section;
}

log_section_t& alg_section() noexcept {
    static log_section_t* section = g_algSection = make_section("alg");
    return *section;
}

namespace {
void default_section_warning(const std::string& text) { default_section().warning(text); }

struct global_sections_t {
    global_sections_t() {
        default_section();
        hvl_section();
        cli_section();
        rpc_section();
        prx_section();
        net_section();
        alg_section();
        // Warnings of the exception layer (which sits below logging) go to the default section.
        exc::set_default_warning_sink(&default_section_warning);
    }
    ~global_sections_t() {
        // The sink is removed before the sections are released, so the exception layer no longer
        // calls into logging from here on.
        exc::set_default_warning_sink(nullptr);
        for (log_section_t* s :
             {g_algSection, g_netSection, g_prxSection, g_rpcSection, g_cliSection, g_hvlSection, g_defaultSection})
            if (s) s->release();
    }
} g_globalSections;
}  // namespace

// ---- scope traces -------------------------------------------------------------

trace_t::trace_t(ILogSection& section, std::string text, bool quiet) noexcept : quiet_(quiet), section_(&section) {
    open(std::move(text));
}

// The opening line is written before the level is raised, so it sits at the outer level and only
// what follows is indented. The text is moved after that use, and the activity entry reads the
// stored copy.
void trace_t::open(std::string text) noexcept {
    if (!quiet_) section_->trace(text);
    increment_indent(section_->indent_counter());
    text_ = std::move(text);
    state_ = open_activity(text_);
}

// Returns true for the first ending only, which keeps the level from being lowered twice. It
// lowers the level before the caller writes the closing line, so that line aligns with the opening
// one.
bool trace_t::end() noexcept {
    if (closed_) return false;
    closed_ = true;
    decrement_indent(section_->indent_counter());
    return true;
}

void trace_t::ok() noexcept {
    // end() must stand first in the condition: a quiet trace still has to give back its
    // indentation.
    if (end() && !quiet_) {
        try {
            section_->trace(text_ + " ok.");
        } catch (...) {
        }
    }
}

void trace_t::ok(const std::string& closing) noexcept {
    if (end() && !quiet_) {
        try {
            section_->trace(closing);
        } catch (...) {
        }
    }
}

void trace_t::fail() noexcept {
    if (end() && !quiet_) {
        try {
            section_->info(text_ + " Failed.");
        } catch (...) {
        }
    }
}

void trace_t::close() noexcept { end(); }

// The activity entry is removed here and not in ok(), so it lasts as long as the object. The call
// to fail() has an effect only when nothing ended the scope earlier, for example when an exception
// unwinds it.
trace_t::~trace_t() {
    close_activity(state_);
    fail();
    state_.reset();
}

trace_fail_t::trace_fail_t(ILogSection& section, std::string text) noexcept
    : section_(&section), text_(std::move(text)) {
    state_ = open_activity(text_);
}

void trace_fail_t::ok() noexcept { done_ = true; }

void trace_fail_t::fail() noexcept {
    if (done_) return;
    // Set before writing, so a second fail() or the destructor does not repeat the line.
    done_ = true;
    try {
        section_->info(text_ + " Failed.");
    } catch (...) {
    }
}

trace_fail_t::~trace_fail_t() {
    close_activity(state_);
    fail();
    state_.reset();
}

}  // namespace logging
