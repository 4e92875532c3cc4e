/*
 * Keeps an exception's message and trace entries together with its trace data, and writes and
 * reads both as a byte stream. Every change to the entries is followed by rebuild_what, because
 * what() returns a pointer into a stored joined text and must not build anything itself. Serialize
 * and deserialize have to stay in step: entries, then properties, then events, each group led by a
 * 32-bit count. Warnings met while reading go to one process-wide sink.
 */
#include "Basekit/runtime/exc_base.h"

#include <windows.h>

#include <atomic>

#include "Basekit/runtime/buf_reader.h"
#include "Basekit/runtime/mem_writer.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/number_hex.h"

namespace exc {
namespace {

std::atomic<warning_sink_t> g_warningSink{nullptr};

// The length goes first and counts bytes, so a NUL inside the text is written like any other byte.
void WriteText(CMemWriter& writer, const std::string& text) {
    writer.WriteInt32(static_cast<std::int32_t>(text.size()));
    writer.Write(text.data(), text.size());
}

}  // namespace

void set_default_warning_sink(warning_sink_t sink) noexcept { g_warningSink.store(sink); }

void write_default_warning(const std::string& text) noexcept {
    // The pointer is loaded once, so a sink removed by another thread between test and call cannot
    // turn it into null.
    if (warning_sink_t sink = g_warningSink.load()) {
        try {
            // This function is noexcept; an exception leaving the sink would end the process.
            sink(text);
        } catch (...) {
        }
    }
}

// ---- trace_data_t ----

trace_data_t& trace_data_t::add_event(std::int32_t kind) {
    events_.push_back({kind, {}});
    return *this;
}

void trace_data_t::add_event(std::int32_t kind, std::string text) { events_.push_back({kind, std::move(text)}); }

bool trace_data_t::has_event(std::int32_t kind) const {
    for (const auto& e : events_)
        if (e.kind == kind) return true;
    return false;
}

void trace_data_t::merge(const trace_data_t& other) {
    for (const auto& [k, v] : other.properties_) properties_.emplace(k, v);
    events_.insert(events_.end(), other.events_.begin(), other.events_.end());
}

void trace_data_t::write(CMemWriter& writer) const {
    writer.WriteInt32(static_cast<std::int32_t>(properties_.size()));
    // The map is walked in key order, so equal properties give equal bytes whatever order they
    // were added in.
    for (const auto& [k, v] : properties_) {
        WriteText(writer, k);
        WriteText(writer, v);
    }
    writer.WriteInt32(static_cast<std::int32_t>(events_.size()));
    for (const auto& e : events_) {
        writer.WriteInt32(e.kind);
        WriteText(writer, e.text);
    }
}

void trace_data_t::read(CBufReader& reader) {
    // Everything is read into a local object and moved over at the end, so a reader that throws
    // halfway leaves the present trace data as it was.
    trace_data_t fresh;
    // The count is treated as signed: 0xFFFFFFFF becomes -1 and the loop does not run.
    const auto properties = static_cast<std::int32_t>(reader.ReadUInt32());
    for (std::int32_t i = 0; i < properties; ++i) {
        std::string key;
        std::string value;
        reader.ReadString(key);
        reader.ReadString(value);
        fresh.properties_.emplace(std::move(key), std::move(value));
    }
    const auto events = static_cast<std::int32_t>(reader.ReadUInt32());
    for (std::int32_t i = 0; i < events; ++i) {
        const auto kind = static_cast<std::int32_t>(reader.ReadUInt32());
        std::string text;
        // The text is read before the kind is judged; skipping it would leave the reader inside a
        // dropped event.
        reader.ReadString(text);
        if (kind < kMinTraceEvent || kind > kMaxTraceEvent) {
            write_default_warning(util::FormatKeepError("Unexpected trace event: [%1]. Info: %2.", kind, text));
            continue;
        }
        fresh.events_.push_back({kind, std::move(text)});
    }
    *this = std::move(fresh);
}

std::string trace_data_t::to_text() const {
    std::string out;
    for (const auto& [k, v] : properties_) out += util::FormatPercentArgs("--tr:property:%1:%2", {k, v});
    for (const auto& e : events_) {
        char digits[16];
        auto r = std::to_chars(digits, digits + sizeof digits, e.kind);
        out += util::FormatPercentArgs("--tr:event:%1:%2\n", {std::string_view(digits, r.ptr - digits), e.text});
    }
    return out;
}

// ---- exc_base_t ----

exc_base_t::exc_base_t() : thread_id_(GetCurrentThreadId()) {}

exc_base_t::exc_base_t(const std::string& message) : thread_id_(GetCurrentThreadId()) { add_message(message); }

exc_base_t::exc_base_t(const exc_base_t& other) = default;
exc_base_t& exc_base_t::operator=(const exc_base_t& other) = default;
exc_base_t::~exc_base_t() = default;

const char* exc_base_t::what() const noexcept { return what_.c_str(); }

// The copy has the static type exc_base_t, so a derived class must override this and rethrow to
// keep its own type and fields.
boost::shared_ptr<exc_base_t> exc_base_t::clone() const { return boost::shared_ptr<exc_base_t>(new exc_base_t(*this)); }

void exc_base_t::rethrow() const { throw exc_base_t(*this); }

// Entries are replaced as they are read, while trace_ and what_ follow only at the end. If the
// reader throws, the entries read so far stay beside the old trace data and the old what() text.
// The thread id is not part of the stream and keeps its value.
void exc_base_t::deserialize(CBufReader& reader) {
    entries_.clear();
    const auto count = static_cast<std::int32_t>(reader.ReadUInt32());
    for (std::int32_t i = 0; i < count; ++i) {
        std::string text;
        reader.ReadString(text);
        const bool isTrace = reader.ReadBool();
        entries_.push_back({std::move(text), isTrace});
    }
    trace_.read(reader);
    rebuild_what();
}

void exc_base_t::serialize(CMemWriter& writer) const {
    writer.WriteInt32(static_cast<std::int32_t>(entries_.size()));
    for (const auto& e : entries_) {
        WriteText(writer, e.text);
        writer.WriteUInt8(e.is_trace ? 1 : 0);
    }
    trace_.write(writer);
}

void exc_base_t::transform_messages(boost::shared_ptr<const text_filter_t> filter) {
    if (filter) {
        // Trace entries pass through the filter too, and the joined text is rebuilt because it
        // holds its own copy of them.
        for (auto& e : entries_) e.text = filter->filter(e.text);
        rebuild_what();
    }
    filter.reset();
}

void exc_base_t::add_message(const std::string& text) {
    entries_.push_back({text, false});
    rebuild_what();
}

void exc_base_t::add_trace(const std::string& text) {
    entries_.push_back({text, true});
    rebuild_what();
}

exc_base_t& exc_base_t::add_event(std::int32_t kind) {
    trace_.add_event(kind);
    return *this;
}

void exc_base_t::add_error_code(std::uint32_t code) { add_trace("Error code: " + util::UInt32ToHexString(code)); }

void exc_base_t::rebuild_what() {
    std::size_t size = 0;
    // Six extra bytes per entry cover the five of "--tr:" and one newline.
    for (const auto& e : entries_) size += e.text.size() + 6;
    what_.clear();
    what_.reserve(size);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i) what_ += '\n';
        if (entries_[i].is_trace) what_ += "--tr:";
        what_ += entries_[i].text;
    }
}

}  // namespace exc
