/*
 * Checks sections, scope traces, activity hooks and the process-wide sections by comparing the
 * exact text that reaches a receiver. Most tests use a fixture that fixes the time stamp and
 * thread id and gives a section a private log over an in-memory receiver, so whole lines can be
 * compared. A derived fixture installs activity hooks backed by a simple list. The process-wide
 * sections write to the shared process log, so their tests capture its output and search it or
 * compare its end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/fixed_stamp.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"

// The thread monitor's state as this test sees it: the activity texts only.
namespace monitoring {
// The logging header only declares this type, and logging passes it on by reference or shared
// pointer, so the test can supply a definition of its own for the hooks to work on.
class CThreadState {
public:
    std::vector<std::string> activities;
};
}  // namespace monitoring

namespace {

using logging::log_section_t;
using logging::log_t;
using logging::trace_fail_t;
using logging::trace_t;
using logging::receiver::memory_log_file_t;

// SYSTEMTIME puts the day of the week before the day of the month: 4 is Thursday and 7 is the day,
// hence 07.03.2024 in the prefix below.
constexpr SYSTEMTIME kTime{2024, 3, 4, 7, 9, 5, 2, 45};
// The thread id is right-aligned to six places, and the section name is padded with blanks to
// nine.
const std::string kTst = "[07.03.2024 09:05:02.045] <    17> tst      | ";

// The members are built in declaration order and depend on it: the log needs the receiver, and the
// section needs the log. The stamp comes first and so stays in force until the others are gone.
class Section : public ::testing::Test {
protected:
    std::string text() const { return memory_->text(); }

    logging::format::scoped_stamp_t stamp_{kTime, 17};
    std::shared_ptr<memory_log_file_t> memory_ = std::make_shared<memory_log_file_t>("\n");
    std::shared_ptr<log_t> log_ = std::make_shared<log_t>(memory_);
    log_section_t section_{"tst", log_};
};

// Each row runs one operation on an emptied receiver and gives the full expected output. Two
// blanks stand for one level, so write_info(2, ...) puts four before the text. Rows with an
// exception also show how line breaks in one entry turn into ">>  |" continuation lines, each with
// the full prefix.
TEST_F(Section, LineOperations) {
    struct Case {
        const char* what;
        void (*act)(log_section_t&);
        std::string golden;
    } cases[] = {
        {"info", [](log_section_t& s) { s.info("hello"); }, kTst + "hello\n"},
        {"trace", [](log_section_t& s) { s.trace("step"); }, kTst + "step\n"},
        {"info at a given level", [](log_section_t& s) { s.write_info(2, "deep"); }, kTst + "    deep\n"},
        {"trace at a given level", [](log_section_t& s) { s.write_trace(1, "deep"); }, kTst + "  deep\n"},
        {"debug is never written", [](log_section_t& s) { s.debug("hidden"); }, ""},
        {"debug at a level neither", [](log_section_t& s) { s.write_debug(1, "hidden"); }, ""},
        {"warning", [](log_section_t& s) { s.warning("careful"); }, kTst + "WARN|careful\n"},
        {"error", [](log_section_t& s) { s.error("broken"); }, kTst + "ERR |broken\n"},
        {"warning with an exception",
         [](log_section_t& s) { s.warning("Cannot read.", std::runtime_error("disk gone")); },
         kTst + "WARN|Cannot read.\n" + kTst + ">>  |disk gone\n"},
        {"warning with an exception without text",
         [](log_section_t& s) { s.warning("Cannot read.", std::runtime_error("")); }, kTst + "WARN|Cannot read.\n"},
        {"warning of an exception", [](log_section_t& s) { s.warning(std::runtime_error("disk gone")); },
         kTst + "WARN|disk gone\n"},
        {"warning of an exception without text is an error line",
         [](log_section_t& s) { s.warning(exc::runtime_exc_t()); },
         kTst + "ERR |Exception message is not available.\n"},
        {"error of a foreign exception", [](log_section_t& s) { s.error(std::runtime_error("disk gone")); },
         kTst + "ERR |disk gone\n" + kTst + ">>  |An exception was thrown from thread [n/a].\n"},
        {"error of a foreign exception without text", [](log_section_t& s) { s.error(std::runtime_error("")); },
         kTst + "ERR |Exception message is not available.\n" + kTst +
             ">>  |An exception was thrown from thread [n/a].\n"},
        {"error with a text and a multi-line exception",
         [](log_section_t& s) { s.error("Cannot attach.", std::runtime_error("line one\nline two")); },
         kTst + "ERR |Cannot attach.\n" + kTst + ">>  |line one\n" + kTst + ">>  |line two\n" + kTst +
             ">>  |An exception was thrown from thread [n/a].\n"},
        {"error with a text and an exception without text",
         [](log_section_t& s) { s.error("Cannot attach.", std::runtime_error("")); },
         kTst + "ERR |Cannot attach.\n" + kTst + ">>  |An exception was thrown from thread [n/a].\n"},
    };
    for (const Case& c : cases) {
        // Without this, a row would be compared with the output of the rows before it as well.
        memory_->clear();
        c.act(section_);
        EXPECT_EQ(text(), c.golden) << c.what;
    }
}

// The exception is made on a second thread and logged on this one, so the id in the output can
// only match if it was taken at creation and not when logging.
TEST_F(Section, ErrorNamesTheThreadThatCreatedTheException) {
    DWORD creator = 0;
    std::unique_ptr<exc::runtime_exc_t> made;
    std::thread([&] {
        creator = GetCurrentThreadId();
        made = std::make_unique<exc::runtime_exc_t>("Access denied.");
    }).join();
    // Guards the test itself: with equal ids the final comparison could not tell the two threads
    // apart.
    ASSERT_NE(creator, GetCurrentThreadId());
    // Set directly before the call and read back directly after it, so that no other call in
    // between can change the value.
    SetLastError(ERROR_ACCESS_DENIED);
    section_.error("Cannot open.", *made);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "the caller's last error survives";
    EXPECT_EQ(text(), kTst + "ERR |Cannot open.\n" + kTst + ">>  |Access denied.\n" + kTst +
                          ">>  |An exception was thrown from thread [" + std::to_string(creator) + "].\n");
}

TEST_F(Section, MaskingStartsWhenTheLogSaysSo) {
    EXPECT_FALSE(section_.is_masking_enabled());
    EXPECT_EQ(section_.mask("p@ssw0rd"), "p@ssw0rd");
    log_->enable_masking();
    EXPECT_TRUE(section_.is_masking_enabled());
    // The values include an empty one and one of 300 characters: the mask has the same four
    // characters for each, so it does not reveal the length.
    for (const std::string& value : std::vector<std::string>{"p@ssw0rd", "", "x", std::string(300, 'k')})
        EXPECT_EQ(section_.mask(value), "****") << value;
}

// Information and trace lines move in by one level inside the scope, while warning and error lines
// keep the left margin.
TEST_F(Section, WarningsAndErrorsInsideATraceAreNotIndented) {
    {
        trace_t tr(section_, "Scope");
        section_.info("i");
        section_.trace("t");
        section_.warning("w");
        section_.error("e");
        tr.ok();
    }
    EXPECT_EQ(text(), kTst + "Scope\n" + kTst + "  i\n" + kTst + "  t\n" + kTst + "WARN|w\n" + kTst + "ERR |e\n" +
                          kTst + "Scope ok.\n");
}

// The inner scope ends with ok() and the outer one by an exception. The inner lines stand at level
// 2 and its own opening and closing lines at level 1.
TEST_F(Section, NestedTracesCloseWithOkOrFailed) {
    try {
        trace_t outer(section_, "Restoring VM.");
        section_.info("Found 2 disks.");
        {
            trace_t inner(section_, "Copying disk.");
            section_.info("Copied.");
            inner.ok();
        }
        // Unwinding destroys the outer trace before the handler runs, so its " Failed." line
        // precedes "after", which is back at level 0.
        throw std::runtime_error("no space");
    } catch (const std::exception&) {
    }
    section_.info("after");
    EXPECT_EQ(text(), kTst + "Restoring VM.\n" + kTst + "  Found 2 disks.\n" + kTst + "  Copying disk.\n" + kTst +
                          "    Copied.\n" + kTst + "  Copying disk. ok.\n" + kTst + "Restoring VM. Failed.\n" + kTst +
                          "after\n");
}

// The second trace is left without ok(), which shows that quiet also suppresses the " Failed."
// line. The unindented "outside" proves that both traces gave their level back.
TEST_F(Section, AQuietTraceWritesNothingButStillIndents) {
    {
        trace_t tr(section_, "Hidden", true);
        section_.info("inside");
        tr.ok();
    }
    { trace_t tr(section_, "Hidden too", true); }
    section_.info("outside");
    EXPECT_EQ(text(), kTst + "  inside\n" + kTst + "outside\n");
}

// Ends a trace twice in various ways, with its destructor as a further ending, and checks that
// only the first one writes a line and lowers the level.
TEST_F(Section, OnlyTheFirstEndingOfATraceCounts) {
    struct Case {
        const char* what;
        void (*end)(trace_t&);
        std::string golden;
    } cases[] = {
        {"ok then fail",
         [](trace_t& t) {
             t.ok();
             t.fail();
         },
         kTst + "Op\n" + kTst + "Op ok.\n"},
        {"fail then ok",
         [](trace_t& t) {
             t.fail();
             t.ok();
         },
         kTst + "Op\n" + kTst + "Op Failed.\n"},
        {"close then ok",
         [](trace_t& t) {
             t.close();
             t.ok();
         },
         kTst + "Op\n"},
        {"ok twice",
         [](trace_t& t) {
             t.ok();
             t.ok();
         },
         kTst + "Op\n" + kTst + "Op ok.\n"},
    };
    for (const Case& c : cases) {
        memory_->clear();
        {
            // The surrounding level is needed because the counter stops at 0. Starting from 0,
            // lowering it twice would look the same as lowering it once; from here a second
            // decrement would leave "level" unindented.
            trace_t outer(section_, "Outer", true);  // level 1 from here on
            {
                trace_t tr(section_, "Op");
                c.end(tr);
            }
            // Drops the lines of the inner trace, so only the indentation of the next line is
            // compared.
            memory_->clear();
            section_.info("level");
        }
        EXPECT_EQ(text(), kTst + "  level\n") << c.what << ": the indentation went back exactly once";
        memory_->clear();
        {
            // The second run starts at level 0, where the lines of the trace match the expected
            // text without leading blanks.
            trace_t tr(section_, "Op");
            c.end(tr);
        }
        EXPECT_EQ(text(), c.golden) << c.what;
    }
}

// If the two early decrements had been counted as -2, the single increment would give -1 and not
// 1.
TEST_F(Section, IndentationNeverGoesBelowZero) {
    logging::indent_counter_t& counter = section_.indent_counter();
    logging::decrement_indent(counter);
    logging::decrement_indent(counter);
    EXPECT_EQ(logging::get_indent(counter), 0);
    logging::increment_indent(counter);
    EXPECT_EQ(logging::get_indent(counter), 1);
    logging::decrement_indent(counter);
    logging::decrement_indent(counter);
    EXPECT_EQ(logging::get_indent(counter), 0);
}

// The indentation belongs to a pair of log and thread. Another section of the same log sees level
// 1, while a section of a second log sees 0, even though both logs write to the same receiver.
TEST_F(Section, SectionsOfOneLogShareTheIndentationOfEachThread) {
    log_section_t other("oth", log_);
    log_section_t elsewhere("ext", std::make_shared<log_t>(memory_));
    trace_t tr(section_, "Scope", true);
    EXPECT_EQ(logging::get_indent(other.indent_counter()), 1);
    EXPECT_EQ(logging::get_indent(elsewhere.indent_counter()), 0);
    // Starts at -1, a value the counter does not return, so a 0 can only have come from the other
    // thread.
    int seenByOtherThread = -1;
    std::thread([&] { seenByOtherThread = logging::get_indent(other.indent_counter()); }).join();
    EXPECT_EQ(seenByOtherThread, 0);
}

// Covers the four ways out of a silent scope: ok(), close(), leaving it without a call, and
// fail(). The repeated fail() adds no second line, and its destructor adds none either.
TEST_F(Section, TraceFailIsSilentUnlessItFails) {
    {
        trace_fail_t tr(section_, "Polling.");
        section_.info("not indented");
        tr.ok();
    }
    {
        trace_fail_t tr(section_, "Closing.");
        tr.close();
    }
    { trace_fail_t tr(section_, "Reading."); }
    {
        trace_fail_t tr(section_, "Writing.");
        tr.fail();
        tr.fail();
    }
    EXPECT_EQ(text(), kTst + "not indented\n" + kTst + "Reading. Failed.\n" + kTst + "Writing. Failed.\n");
}

// After release() the section still accepts calls, including a trace, which then indents on the
// counter for sections without a log. A section constructed with a null log counts as disabled
// from the start.
TEST_F(Section, AReleasedSectionIsDisabledAndWritesNothing) {
    log_section_t temporary("tmp", log_);
    EXPECT_FALSE(temporary.is_disabled());
    temporary.release();
    EXPECT_TRUE(temporary.is_disabled());
    temporary.info("dropped");
    temporary.error(std::runtime_error("dropped"));
    { trace_t tr(temporary, "dropped"); }
    EXPECT_EQ(text(), "");
    EXPECT_TRUE(log_section_t("none", nullptr).is_disabled());
}

// ---- the thread monitor's activity record ----

struct activity_fixture_t {
    // The hooks are plain function pointers without a context argument, so the state they return
    // has to be static. An empty pointer plays the part of an unregistered thread.
    static std::shared_ptr<monitoring::CThreadState> registered;
    static std::shared_ptr<monitoring::CThreadState> current() { return registered; }
    static void add(monitoring::CThreadState& s, const std::string& text) { s.activities.push_back(text); }
    // pop_back() needs a non-empty list, so each removal must follow an addition that succeeded.
    static void remove_last(monitoring::CThreadState& s) { s.activities.pop_back(); }
};
std::shared_ptr<monitoring::CThreadState> activity_fixture_t::registered;

class Activity : public Section {
protected:
    // The base fixture and hooks_ are complete before this body runs, so the structure is filled
    // in before it is installed.
    Activity() {
        hooks_.current_state = &activity_fixture_t::current;
        hooks_.add_activity = &activity_fixture_t::add;
        hooks_.remove_last_activity = &activity_fixture_t::remove_last;
        logging::install_activity_hooks(&hooks_);
    }
    ~Activity() override {
        // Uninstalled here because hooks_ is destroyed right after this body, and the installed
        // pointer must not outlive it.
        logging::install_activity_hooks(nullptr);
        activity_fixture_t::registered.reset();
    }
    logging::activity_hooks_t hooks_;
};

TEST_F(Activity, OpenScopesAreListedForARegisteredThread) {
    auto state = std::make_shared<monitoring::CThreadState>();
    activity_fixture_t::registered = state;
    {
        trace_t outer(section_, "Outer");
        trace_t quiet(section_, "Quiet", true);
        trace_fail_t silent(section_, "Silent");
        // Quiet and silent scopes are listed too, in the order they were opened: the activity
        // record does not depend on what is written to the log.
        EXPECT_EQ(state->activities, (std::vector<std::string>{"Outer", "Quiet", "Silent"}));
        silent.ok();
        quiet.ok();
        outer.ok();
        EXPECT_EQ(state->activities.size(), 3u) << "entries go with the scope, not with ok";
    }
    // The three destructors have run by now, and each has removed one entry.
    EXPECT_TRUE(state->activities.empty());
}

TEST_F(Activity, AnUnregisteredThreadKeepsNoActivity) {
    // No state for the thread: nothing is added or removed, and nothing fails.
    trace_t tr(section_, "Unlisted");
    tr.ok();
    EXPECT_EQ(text(), kTst + "Unlisted\n" + kTst + "Unlisted ok.\n");
}

// ---- the process-wide sections ----

// Logged by a static initialiser of this program, before its entry.
const bool g_loggedBeforeEntry = [] {
    // The accessor builds its section on demand, so this works whichever translation unit is
    // initialised first.
    logging::cli_section().info("from a static initialiser");
    return true;
}();

TEST(ProcessSections, ExistBeforeTheEntryAndWriteToTheProcessLog) {
    ASSERT_TRUE(g_loggedBeforeEntry);
    logging::scoped_log_capture_t capture;
    logging::hvl_section().info("on hvl");
    logging::cli_section().warning("on cli");
    logging::default_section().info("on default");
    const std::string text = capture.text();
    // The early line was pending and reaches the receiver first, with CR LF.
    EXPECT_NE(text.find("cli      | from a static initialiser\r\n"), std::string::npos) << text;
    // The position shows that the early line was delivered ahead of the first line written under
    // the capture.
    EXPECT_LT(text.find("from a static initialiser"), text.find("on hvl"));
    EXPECT_NE(text.find("> hvl      | on hvl\n"), std::string::npos) << text;
    EXPECT_NE(text.find("> cli      | WARN|on cli\n"), std::string::npos) << text;
    // One blank separates the bracket from the prefix, and nine more fill the place of the name.
    EXPECT_NE(text.find(">          | on default\n"), std::string::npos) << text;
    EXPECT_EQ(logging::hvl_section().log(), log_t::instance());
}

TEST(ProcessSections, EachNamedSectionPrefixesItsLinesWithItsTag) {
    const struct {
        logging::log_section_t& (*section)();
        const char* prefix;
    } cases[] = {
        {&logging::hvl_section, "hvl      "},     {&logging::cli_section, "cli      "},
        {&logging::rpc_section, "rpc      "},     {&logging::prx_section, "prx      "},
        {&logging::net_section, "net      "},     {&logging::alg_section, "alg      "},
        {&logging::default_section, "         "},
    };
    // A fresh capture for each section keeps a line of one from satisfying the search for another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        logging::scoped_log_capture_t capture;
        c.section().info("line");
        EXPECT_NE(capture.text().find(std::string("> ") + c.prefix + "| line\n"), std::string::npos) << capture.text();
        EXPECT_EQ(c.section().log(), log_t::instance());
    }
}

// The sink was installed by the static object that builds the sections, so the test needs no
// set-up of its own besides the capture.
TEST(ProcessSections, WarningsOfTheExceptionLayerGoToTheDefaultSection) {
    logging::scoped_log_capture_t capture;
    exc::write_default_warning("Unexpected trace event: [9]. Info: x.");
    EXPECT_NE(capture.text().find(">          | WARN|Unexpected trace event: [9]. Info: x.\n"), std::string::npos)
        << capture.text();
}

// The second call passes an exception without text and therefore ends in the fixed message; the
// third fills "b.gz" into its pattern. None of the lines names a thread.
TEST(ProcessSections, ExceptionHelpersWriteErrorLinesOnTheUnnamedSection) {
    logging::scoped_log_capture_t capture;
    capture.receiver().clear();
    logging::format::scoped_stamp_t stamp(kTime, 17);
    logging::log_exception_what(std::runtime_error("boom"));
    logging::log_error_and_exception("Cannot close GZ archive [a.gz].", std::runtime_error(""));
    logging::log_error_and_exception("Cannot close GZ archive [%1].", "b.gz", std::runtime_error("Error code: -1"));
    // The first write flushes whatever was pending; only the lines after it matter.
    const std::string text = capture.text();
    const std::string unnamed = "[07.03.2024 09:05:02.045] <    17>          | ";
    const std::string expected = unnamed + "ERR |boom\n" + unnamed + "ERR |Cannot close GZ archive [a.gz].\n" +
                                 unnamed + "ERR |Exception message is not available.\n" + unnamed +
                                 "ERR |Cannot close GZ archive [b.gz].\n" + unnamed + "ERR |Error code: -1\n";
    // The sizes are unsigned: with a shorter text the subtraction below would wrap round, and
    // substr() would throw instead of giving a readable failure.
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

}  // namespace
