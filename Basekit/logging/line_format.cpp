/*
 * Turns the text of a log entry into finished lines: time stamp, thread field, section prefix,
 * marker, indentation, text and line ending. The text is split at line breaks and the pieces are
 * appended one by one to the caller's buffer. Time and thread identifier come from a replaceable
 * source shared by the whole process. The formatted stamp and thread field are cached per thread,
 * so the caches need no lock.
 */
#include "Basekit/logging/line_format.h"

#include <atomic>
#include <cstring>

namespace logging::format {

namespace {

class system_stamp_source_t final : public stamp_source_t {
public:
    void local_time(SYSTEMTIME& out) const override { GetLocalTime(&out); }
    DWORD thread_id() const override { return GetCurrentThreadId(); }
};

const system_stamp_source_t g_systemSource;
// Null stands for the system source, so nothing has to be installed at startup.
std::atomic<const stamp_source_t*> g_source{nullptr};

const stamp_source_t& current_source() noexcept {
    // Pairs with the exchange in set_stamp_source: a thread that sees the new pointer also sees
    // the source object as it was before installation.
    const stamp_source_t* s = g_source.load(std::memory_order_acquire);
    return s ? *s : g_systemSource;
}

// Writes `value` as exactly `width` digits, zero-filled, at `at`.
void put_digits(char* at, unsigned value, std::size_t width) noexcept {
    // Fills from the right and drops higher digits that do not fit: 7 in width 2 gives "07", 123
    // gives "23".
    for (std::size_t i = width; i > 0; --i) {
        at[i - 1] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// The widths serve to reserve space; the first is also the exact size of the cached stamp text.
constexpr std::size_t kTimestampWidth = 26;
constexpr std::size_t kThreadWidth = 9;
constexpr std::size_t kMarkerWidth = 5;

}  // namespace

std::string make_line_prefix(const std::string& name) {
    std::string prefix = name.substr(0, prefix_name_width);
    // Pads only, as the name has already been cut: "net" becomes "net", six blanks, then "| ".
    prefix.resize(prefix_name_width, ' ');
    prefix += "| ";
    return prefix;
}

std::string make_default_line_prefix() { return make_line_prefix(std::string()); }

void write_timestamp(std::string& out, const SYSTEMTIME& t) {
    // Lines come many to a second: the text up to the seconds is kept per
    // thread and made again only when one of its fields changes.
    struct cached_t {
        // No calendar day is 0xFFFF, so the first call on each thread finds a difference and fills
        // in the digits.
        WORD fields[6] = {0xFFFF, 0, 0, 0, 0, 0};
        char text[kTimestampWidth] = {'[', 0,   0, '.', 0,   0, '.', 0,   0, 0, 0, ' ', 0,
                                      0,   ':', 0, 0,   ':', 0, 0,   '.', 0, 0, 0, ']', ' '};
    };
    thread_local cached_t cached;
    const WORD fields[6] = {t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond};
    if (std::memcmp(fields, cached.fields, sizeof fields) != 0) {
        char* buf = cached.text;
        // The offsets skip the fixed punctuation in the initial text: day at 1, month at 4, year
        // at 7, hour at 12, minute at 15, second at 18.
        put_digits(buf + 1, t.wDay % 100u, 2);
        put_digits(buf + 4, t.wMonth % 100u, 2);
        put_digits(buf + 7, t.wYear % 10000u, 4);
        put_digits(buf + 12, t.wHour % 100u, 2);
        put_digits(buf + 15, t.wMinute % 100u, 2);
        put_digits(buf + 18, t.wSecond % 100u, 2);
        std::memcpy(cached.fields, fields, sizeof fields);
    }
    // Milliseconds are not among the compared fields and so are written on every call.
    put_digits(cached.text + 21, t.wMilliseconds % 1000u, 3);
    out.append(cached.text, sizeof cached.text);
}

void write_thread_field(std::string& out, DWORD threadId) {
    // "<", at least six positions right-aligned, "> ": at most 10 digits. A thread
    // writes its own identifier line after line: the text is kept per thread.
    struct cached_t {
        // An identifier of 0 would equal this initial value; a size of 0 is what marks the cache
        // as empty.
        DWORD id = 0;
        std::uint8_t size = 0;
        // The longest field takes 13 bytes: "<", ten digits and "> ".
        char text[14] = {};
    };
    thread_local cached_t cached;
    if (cached.size == 0 || cached.id != threadId) {
        // Built backwards from the end, because digits come out lowest first: 1234 gives "<  1234>
        // ".
        char* end = cached.text + sizeof cached.text;
        char* p = end;
        *--p = ' ';
        *--p = '>';
        const char* digitsEnd = p;
        DWORD rest = threadId;
        // The body runs at least once, so that identifier 0 still yields the digit "0".
        do {
            *--p = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        while (digitsEnd - p < 6) *--p = ' ';
        *--p = '<';
        cached.size = static_cast<std::uint8_t>(end - p);
        // memmove, since source and target overlap: a field of 9 bytes moves from offset 5 to 0 in
        // the same buffer.
        std::memmove(cached.text, p, cached.size);
        cached.id = threadId;
    }
    // The usual width as a constant: a copy of a length known only here costs more than the field.
    constexpr std::uint8_t kUsual = 9;
    if (cached.size == kUsual)
        out.append(cached.text, kUsual);
    else
        out.append(cached.text, cached.size);
}

const stamp_source_t* set_stamp_source(const stamp_source_t* source) noexcept {
    return g_source.exchange(source, std::memory_order_acq_rel);
}

void line_format_t::format_line(std::string& out, std::int32_t lineType, std::int32_t indent,
                                const std::string& lineEnding, std::string_view piece, std::size_t index) const {
    append_line(out, lineType, indent, lineEnding, piece, index, current_source().thread_id());
}

void line_format_t::append_line(std::string& out, std::int32_t lineType, std::int32_t indent,
                                const std::string& lineEnding, std::string_view piece, std::size_t index,
                                DWORD threadId) const {
    // Read for each line, so the lines of one entry may differ in their time.
    SYSTEMTIME now{};
    current_source().local_time(now);
    write_timestamp(out, now);
    write_thread_field(out, threadId);
    out += prefix_;
    // Trace and info lines get no marker at all, so their text starts right after the prefix.
    if (lineType == line_warning)
        out += index == 0 ? "WARN|" : ">>  |";
    else if (lineType == line_error)
        out += index == 0 ? "ERR |" : ">>  |";
    // Two blanks per level; zero or a negative indent adds none.
    if (indent > 0) out.append(static_cast<std::size_t>(indent) * 2, ' ');
    out.append(piece);
    out += lineEnding;
}

std::string line_format_t::format_text(std::int32_t lineType, std::int32_t indent, const std::string& lineEnding,
                                       const std::string& text) const {
    std::string out;
    append_text(out, lineType, indent, lineEnding, text);
    return out;
}

void line_format_t::append_text(std::string& out, std::int32_t lineType, std::int32_t indent,
                                const std::string& lineEnding, const std::string& text) const {
    // Asked once per entry, as all its lines are written by the calling thread.
    const DWORD threadId = current_source().thread_id();
    // An estimate for the reservation only: it counts a marker even for lines without one, and a
    // thread identifier of more than six digits takes more room.
    const std::size_t perLine = kTimestampWidth + kThreadWidth + prefix_.size() + kMarkerWidth +
                                (indent > 0 ? static_cast<std::size_t>(indent) * 2 : 0) + lineEnding.size();
    // Room for one line; an entry of several lines grows the buffer as it goes.
    out.reserve(out.size() + perLine + text.size());

    const std::string_view all(text);
    std::size_t pos = 0;
    std::size_t index = 0;
    // "a\nb" gives "a" with index 0 and "b" with index 1. An empty text finds no break at index 0
    // and still gives one line.
    for (;;) {
        const std::size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos) {
            // The piece after the last line break; none when the text ended with one.
            if (pos < all.size() || index == 0)
                append_line(out, lineType, indent, lineEnding, all.substr(pos), index, threadId);
            break;
        }
        append_line(out, lineType, indent, lineEnding, all.substr(pos, nl - pos), index++, threadId);
        pos = nl + 1;
        // The text ended with this break: "a\n" gives one line, while "a\n\n" gives "a" and one
        // empty line.
        if (pos == all.size()) break;
    }
}

}  // namespace logging::format
