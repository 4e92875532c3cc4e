#pragma once
// The line format of the log: time stamp, thread, section prefix, marker,
// indentation, text and line ending, one line per piece of an entry's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <windows.h>

namespace logging {

// Line types of a log entry.
constexpr std::int32_t line_trace = 1;
constexpr std::int32_t line_info = 2;
constexpr std::int32_t line_warning = 3;
constexpr std::int32_t line_error = 4;

namespace format {

// Width of a section prefix: the name part, then "| ".
constexpr std::size_t prefix_name_width = 9;

// The prefix of a named section: the name padded with blanks or cut to 9 bytes, then "| ".
std::string make_line_prefix(const std::string& name);
// The prefix of the unnamed section: nine blanks, then "| ".
std::string make_default_line_prefix();

// Appends "[dd.mm.yyyy hh:mm:ss.mmm] " (26 characters).
void write_timestamp(std::string& out, const SYSTEMTIME& time);
// Appends "<" + id right-aligned in 6 characters + "> "; a longer id keeps all its digits.
void write_thread_field(std::string& out, DWORD threadId);

// Where the time stamp and the thread identifier of a line come from. By
// default the local time and the calling thread; a test installs fixed ones.
class stamp_source_t {
public:
    virtual ~stamp_source_t() = default;
    virtual void local_time(SYSTEMTIME& out) const = 0;
    virtual DWORD thread_id() const = 0;
};

// Installs `source` for every line formatted in the process; null restores the
// defaults. The source must outlive its installation. Returns the previous one.
const stamp_source_t* set_stamp_source(const stamp_source_t* source) noexcept;

// The prefix of one section, and the formatting of its entries.
class line_format_t {
public:
    explicit line_format_t(std::string prefix) : prefix_(std::move(prefix)) {}

    const std::string& prefix() const noexcept { return prefix_; }

    // The entry's text split at every "\n", one formatted line per piece, each
    // ending in `lineEnding`; an empty text gives one line, a final "\n" no
    // empty last line.
    std::string format_text(std::int32_t lineType, std::int32_t indent, const std::string& lineEnding,
                            const std::string& text) const;
    // The same lines appended to `out`.
    void append_text(std::string& out, std::int32_t lineType, std::int32_t indent, const std::string& lineEnding,
                     const std::string& text) const;

    // Appends one line: `index` is the piece's position within its entry (the
    // first line of a warning or error carries the type's marker, later ones ">>  |").
    void format_line(std::string& out, std::int32_t lineType, std::int32_t indent, const std::string& lineEnding,
                     std::string_view piece, std::size_t index) const;

private:
    void append_line(std::string& out, std::int32_t lineType, std::int32_t indent, const std::string& lineEnding,
                     std::string_view piece, std::size_t index, DWORD threadId) const;

    std::string prefix_;
};

}  // namespace format
}  // namespace logging
