#pragma once
// The root of every exception of the system: ordered message and trace
// entries, trace data (properties and events) and the creating thread's id,
// with a byte stream form.
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class CBufReader;
class CMemWriter;

namespace exc {

struct exc_entry_t {
    std::string text;  // UTF-8
    bool is_trace = false;
};

// Kinds of trace events.
enum : std::int32_t {
    trace_event_socket_error = 1,
    trace_event_stopped = 4,
    trace_event_closed_by_peer = 5,
    trace_event_io_error = 6,
    trace_event_shm_closed_by_peer = 7,
};
constexpr std::int32_t kMinTraceEvent = 1;
constexpr std::int32_t kMaxTraceEvent = 7;

struct trace_event_t {
    std::int32_t kind = 0;
    std::string text;
};

class trace_data_t {
public:
    trace_data_t& add_event(std::int32_t kind);
    void add_event(std::int32_t kind, std::string text);
    bool has_event(std::int32_t kind) const;

    // Properties of other whose keys are new here, then all events of other.
    void merge(const trace_data_t& other);

    void write(CMemWriter& writer) const;
    // Reads a complete trace data and replaces this one with it. A repeated key
    // keeps its first value; events of an unknown kind are dropped with a warning.
    void read(CBufReader& reader);

    // "--tr:property:k:v" per property, then "--tr:event:kind:text\n" per event.
    std::string to_text() const;

    std::map<std::string, std::string>& properties() { return properties_; }
    const std::map<std::string, std::string>& properties() const { return properties_; }
    const std::vector<trace_event_t>& events() const { return events_; }
    bool empty() const { return properties_.empty() && events_.empty(); }

private:
    std::map<std::string, std::string> properties_;
    std::vector<trace_event_t> events_;
};

// A text filter applied to every message entry (masking of secrets).
class text_filter_t {
public:
    virtual ~text_filter_t() = default;
    virtual std::string filter(const std::string& text) const = 0;
};

class exc_base_t : public std::exception {
public:
    exc_base_t();
    explicit exc_base_t(const std::string& message);
    exc_base_t(const exc_base_t& other);
    exc_base_t& operator=(const exc_base_t& other);
    ~exc_base_t() override;

    // Entries joined with "\n"; trace entries after "--tr:".
    const char* what() const noexcept override;
    virtual boost::shared_ptr<exc_base_t> clone() const;
    [[noreturn]] virtual void rethrow() const;
    virtual void deserialize(CBufReader& reader);
    virtual void serialize(CMemWriter& writer) const;
    virtual void transform_messages(boost::shared_ptr<const text_filter_t> filter);

    void add_message(const std::string& text);
    void add_trace(const std::string& text);
    exc_base_t& add_event(std::int32_t kind);
    // The trace entry "Error code: 0x" and the code as 8 lower-case hex digits.
    void add_error_code(std::uint32_t code);

    const std::vector<exc_entry_t>& entries() const { return entries_; }
    const trace_data_t& trace_data() const { return trace_; }
    trace_data_t& trace_data() { return trace_; }
    std::uint32_t thread_id() const { return thread_id_; }

private:
    void rebuild_what();

    std::vector<exc_entry_t> entries_;
    std::string what_;
    trace_data_t trace_;
    std::uint32_t thread_id_;
};

// Until the log is set up, runtime warnings (unexpected trace events) go to
// this sink; the logging layer installs its default section here.
using warning_sink_t = void (*)(const std::string& text);
void set_default_warning_sink(warning_sink_t sink) noexcept;
void write_default_warning(const std::string& text) noexcept;

}  // namespace exc
