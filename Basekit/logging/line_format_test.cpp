/*
 * Compares log text byte for byte with expected strings, from the parts of a line up to whole
 * entries. The name prefix, time stamp and thread field are first produced on their own. The
 * fixture then fixes time and thread, so that format_text gives repeatable output and its markers,
 * indentation and line splitting can be checked. The last test swaps in a counting stamp source to
 * see when stamps are taken.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Basekit/logging/fixed_stamp.h"
#include "Basekit/logging/line_format.h"

namespace {

using logging::format::line_format_t;
using logging::format::make_default_line_prefix;
using logging::format::make_line_prefix;

// 7 March 2024, 09:05:02.045 on thread 4242.
constexpr SYSTEMTIME kTime{2024, 3, 4, 7, 9, 5, 2, 45};
// The stamp takes 26 bytes and the thread field 9; 4242 gets two spaces in front to fill six
// columns.
const std::string kHead = "[07.03.2024 09:05:02.045] <  4242> ";

// Each expected prefix is 11 bytes: nine for the name, two for "| ". The 13-byte name loses
// "0abc", and the last name, five bytes long, gets four spaces.
TEST(LinePrefix, NamesArePaddedOrCutToNineBytes) {
    struct Case {
        std::string name;
        std::string prefix;
    } cases[] = {
        {"hvl", "hvl      | "},
        {"", "         | "},
        {"123456789", "123456789| "},
        {"1234567890abc", "123456789| "},
        // Counted in bytes of the UTF-8 name: "é" takes two.
        {"caf\xC3\xA9", "caf\xC3\xA9    | "},
    };
    for (const Case& c : cases) EXPECT_EQ(make_line_prefix(c.name), c.prefix) << c.name;
    EXPECT_EQ(make_default_line_prefix(), "         | ");
}

// SYSTEMTIME lists year, month, weekday, day and then the time; the weekday is not printed. The 26
// bytes are ten of date, twelve of time, two brackets and two spaces. The cases run in order, so a
// field wrongly kept from the stamp before would show as a mismatch.
TEST(LineStamp, TimeStampIsZeroFilledAndTwentySixWide) {
    struct Case {
        SYSTEMTIME time;
        std::string text;
    } cases[] = {
        {{2024, 3, 4, 7, 9, 5, 2, 45}, "[07.03.2024 09:05:02.045] "},
        // One field after another changes from the stamp before.
        {{2024, 3, 4, 7, 9, 5, 2, 46}, "[07.03.2024 09:05:02.046] "},
        {{2024, 3, 4, 7, 9, 6, 2, 46}, "[07.03.2024 09:06:02.046] "},
        {{2024, 3, 4, 8, 9, 6, 2, 46}, "[08.03.2024 09:06:02.046] "},
        {{999, 12, 0, 31, 23, 59, 59, 999}, "[31.12.0999 23:59:59.999] "},
        {{2000, 1, 6, 1, 0, 0, 0, 0}, "[01.01.2000 00:00:00.000] "},
    };
    for (const Case& c : cases) {
        std::string out;
        logging::format::write_timestamp(out, c.time);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(out.size(), 26u);
    }
}

// Six columns are a minimum, not a limit: 123456 fills them exactly, and 4294967295, the largest
// DWORD, keeps all ten digits.
TEST(LineStamp, ThreadFieldIsRightAlignedAndWidensForLongIds) {
    struct Case {
        DWORD id;
        std::string text;
    } cases[] = {
        {0, "<     0> "},
        {7, "<     7> "},
        {123456, "<123456> "},
        {1234567, "<1234567> "},
        {4294967295u, "<4294967295> "},
    };
    for (const Case& c : cases) {
        std::string out;
        logging::format::write_thread_field(out, c.id);
        EXPECT_EQ(out, c.text) << c.id;
    }
}

class LineFormatGolden : public ::testing::Test {
protected:
    logging::format::scoped_stamp_t stamp_{kTime, 4242};
    line_format_t hvl_{make_line_prefix("hvl")};
};

// A level of indentation is two spaces, so level 3 gives six. Text is split at LF, and each piece
// gets its own head, name prefix, indentation and line ending. Only the first line of a warning or
// error names the type; its later lines carry ">>  |".
TEST_F(LineFormatGolden, MarkersIndentationAndLineEndings) {
    const std::string hvl = "hvl      | ";
    struct Case {
        const char* what;
        std::int32_t type;
        std::int32_t indent;
        std::string ending;
        std::string text;
        std::string golden;
    } cases[] = {
        {"info at level 1, file ending", logging::line_info, 1, "\r\n", "Opened.", kHead + hvl + "  Opened.\r\n"},
        {"trace at level 0, console ending", logging::line_trace, 0, "\n", "Opened.", kHead + hvl + "Opened.\n"},
        {"info at level 3", logging::line_info, 3, "\n", "deep", kHead + hvl + "      deep\n"},
        {"negative indentation counts as none", logging::line_info, -2, "\n", "x", kHead + hvl + "x\n"},
        {"warning of two lines", logging::line_warning, 0, "\r\n", "first\nsecond",
         kHead + hvl + "WARN|first\r\n" + kHead + hvl + ">>  |second\r\n"},
        {"error of one line break", logging::line_error, 0, "\n", "broken\ncause",
         kHead + hvl + "ERR |broken\n" + kHead + hvl + ">>  |cause\n"},
        {"information of two lines has no marker", logging::line_info, 0, "\n", "broken\ncause",
         kHead + hvl + "broken\n" + kHead + hvl + "cause\n"},
        {"indentation on every line of an entry", logging::line_info, 2, "\n", "a\nb",
         kHead + hvl + "    a\n" + kHead + hvl + "    b\n"},
        {"empty text is one line", logging::line_info, 1, "\r\n", "", kHead + hvl + "  \r\n"},
        {"a final line break gives no empty line", logging::line_info, 0, "\n", "end\n", kHead + hvl + "end\n"},
        {"a lone line break gives one empty line", logging::line_error, 0, "\n", "\n", kHead + hvl + "ERR |\n"},
        {"two line breaks give an empty middle line", logging::line_warning, 0, "\n", "one\n\ntwo",
         kHead + hvl + "WARN|one\n" + kHead + hvl + ">>  |\n" + kHead + hvl + ">>  |two\n"},
        {"a CR before the LF stays in the piece", logging::line_info, 0, "\n", "dos\r\nline",
         kHead + hvl + "dos\r\n" + kHead + hvl + "line\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(hvl_.format_text(c.type, c.indent, c.ending, c.text), c.golden) << c.what;
}

TEST_F(LineFormatGolden, EveryLineTakesItsOwnStamp) {
    // A source that advances by a millisecond per line shows that stamps are
    // taken per line, not per entry.
    class ticking_t : public logging::format::stamp_source_t {
    public:
        void local_time(SYSTEMTIME& out) const override {
            out = kTime;
            // The counter rises after use: the first line gets 45 ms, the second 46.
            out.wMilliseconds = static_cast<WORD>(out.wMilliseconds + n_++);
        }
        DWORD thread_id() const override { return 9; }
        mutable int n_ = 0;
    } ticking;
    // The source is a local object, so the previous one must be put back before the test ends, or
    // the installed pointer would dangle.
    const logging::format::stamp_source_t* previous = logging::format::set_stamp_source(&ticking);
    const std::string out = hvl_.format_text(logging::line_info, 0, "\n", "a\nb");
    logging::format::set_stamp_source(previous);
    EXPECT_EQ(out,
              "[07.03.2024 09:05:02.045] <     9> hvl      | a\n"
              "[07.03.2024 09:05:02.046] <     9> hvl      | b\n");
}

}  // namespace
