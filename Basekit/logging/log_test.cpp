/*
 * Checks the core of the log: entries are formatted, kept pending while there is no receiver, and
 * flushed ahead of the next entry once there is one. It also covers size checks and rotation,
 * limits on pending entries, failing or replaced receivers, concurrent writers and the indent
 * counter. The LogCore fixture fixes time and thread id so that whole lines can be compared, and
 * routes rotation to a script which decides per call whether to rotate, decline or throw.
 * In-memory receivers show the resulting text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/fixed_stamp.h"
#include "Basekit/logging/log.h"
#include "Basekit/logging/memory_receiver.h"

namespace {

using logging::log_t;
using logging::format::line_format_t;
using logging::receiver::memory_log_file_t;

// The third field of SYSTEMTIME is the day of the week, so {2024, 3, 4, 7, ...} is Thursday, 7
// March, which the line head shows as 07.03.2024.
constexpr SYSTEMTIME kTime{2024, 3, 4, 7, 9, 5, 2, 45};
// The thread id is right-aligned to six columns, so 17 gets four spaces in front.
const std::string kHead = "[07.03.2024 09:05:02.045] <    17> ";
const std::string kTst = kHead + "tst      | ";
const std::string kUnnamed = kHead + "         | ";

// The rotation of the receiver layer, scripted per test.
struct rotation_script_t {
    int calls = 0;
    // True means the file was rotated, false that no rotation was needed, and a throw that it
    // failed. Calls are numbered from 1.
    std::function<bool(int call)> answer = [](int) { return false; };
};
rotation_script_t* g_script = nullptr;

bool scripted_rotate(const std::shared_ptr<logging::receiver::log_file_t>&) {
    // Counting comes before the answer, so a call whose answer throws is counted as well.
    ++g_script->calls;
    return g_script->answer(g_script->calls);
}

class LogCore : public ::testing::Test {
protected:
    LogCore() {
        g_script = &script_;
        services_.rotate_if_needed = &scripted_rotate;
        logging::receiver::install_services(&services_);
    }
    // The services must be uninstalled before the members go, because the receiver layer was given
    // a pointer to services_.
    ~LogCore() override {
        logging::receiver::install_services(nullptr);
        g_script = nullptr;
    }

    void info(log_t& log, const std::string& text, std::int32_t indent = 0) {
        log.write(logging::line_info, indent, tst_, text);
    }
    void lines(log_t& log, int count) {
        for (int i = 0; i < count; ++i) info(log, "line " + std::to_string(i));
    }

    // Holds the stamp for the life of the fixture; without it the expected line heads could not be
    // constants.
    logging::format::scoped_stamp_t stamp_{kTime, 17};
    std::shared_ptr<line_format_t> tst_ = std::make_shared<line_format_t>(logging::format::make_line_prefix("tst"));
    rotation_script_t script_;
    logging::receiver::services_t services_;
};

TEST_F(LogCore, LinesBeforeAReceiverEndInCrlfAndReachItFirst) {
    log_t log;
    info(log, "early one");
    log.write(logging::line_error, 0, tst_, "early\ntwo");
    auto memory = std::make_shared<memory_log_file_t>("\n");
    log.set_receiver(memory);
    EXPECT_EQ(memory->text(), "") << "pending lines wait for the next write";
    info(log, "late", 1);
    // Pending lines were formatted before the receiver came and keep their CRLF, while "late"
    // takes the receiver's line feed. Its indent of 1 shows as two spaces, and the second line of
    // the error entry carries the continuation mark instead of the level.
    EXPECT_EQ(memory->text(),
              kTst + "early one\r\n" + kTst + "ERR |early\r\n" + kTst + ">>  |two\r\n" + kTst + "  late\n");
    info(log, "later");
    // Two pending entries, "late" and "later" make four; the two-line error counts as one entry.
    EXPECT_EQ(memory->entries(), 4u) << "pending entries are written once";
}

TEST_F(LogCore, AnEmptyLineFormatWritesAndKeepsNothing) {
    log_t log;
    // Without a format the entry is dropped at once and not kept as pending, so the receiver
    // attached below does not get it.
    log.write(logging::line_info, 0, nullptr, "lost");
    auto memory = std::make_shared<memory_log_file_t>("\n");
    log.set_receiver(memory);
    info(log, "kept");
    EXPECT_EQ(memory->text(), kTst + "kept\n");
}

TEST_F(LogCore, SizeIsCheckedAtEveryThousandthLine) {
    log_t log(std::make_shared<memory_log_file_t>("\r\n"));
    log.enable_size_checking();
    lines(log, 999);
    EXPECT_EQ(script_.calls, 0);
    lines(log, 1);
    EXPECT_EQ(script_.calls, 1);
    lines(log, 999);
    EXPECT_EQ(script_.calls, 1);
    lines(log, 1);
    EXPECT_EQ(script_.calls, 2);
}

TEST_F(LogCore, ARotationIsFollowedByTheUncountedResumeBanner) {
    auto memory = std::make_shared<memory_log_file_t>("\r\n");
    log_t log(memory);
    log.set_header_lines({"OS: Windows Server 2019", "Port: 6163"});
    log.enable_size_checking();
    script_.answer = [&](int call) {
        if (call == 1) memory->clear();  // a rotation empties the file
        return call == 1;
    };
    lines(log, 1000);
    // The clear above removed the 1000 lines, so the text holds just the banner: the resume line,
    // the separator, the opening brace, two indented header lines and the closing brace, six
    // entries in all.
    const std::string expected = kUnnamed + "LOG: Resuming log session\r\n" + kUnnamed + std::string(84, '=') + "\r\n" +
                                 kUnnamed + "{\r\n" + kUnnamed + "  OS: Windows Server 2019\r\n" + kUnnamed +
                                 "  Port: 6163\r\n" + kUnnamed + "}\r\n";
    EXPECT_EQ(memory->text(), expected);
    // The banner's six entries are not counted: the next check is 1000 lines on.
    lines(log, 999);
    // Had the six banner entries been counted, the check would have come after 994 more lines,
    // within these 999.
    EXPECT_EQ(script_.calls, 1);
    lines(log, 1);
    EXPECT_EQ(script_.calls, 2);
    EXPECT_TRUE(log.is_size_checking());
}

TEST_F(LogCore, ResumeWithHeadersOnlyWritesJustTheHeaders) {
    auto memory = std::make_shared<memory_log_file_t>("\n");
    log_t log(memory);
    // With the flag set, the resume line and the separator are left out, and the braces are
    // written only when there are header lines to enclose.
    log.resume(true);
    EXPECT_EQ(memory->text(), "") << "no header lines, nothing to write";
    log.set_header_lines({"a"});
    log.resume(true);
    EXPECT_EQ(memory->text(), kUnnamed + "{\n" + kUnnamed + "  a\n" + kUnnamed + "}\n");
}

TEST_F(LogCore, AFailedRotationIsRetriedAtEveryLineAndLosesNoLine) {
    auto memory = std::make_shared<memory_log_file_t>("\n");
    log_t log(memory);
    log.enable_size_checking();
    script_.answer = [](int call) -> bool {
        if (call <= 3) throw std::runtime_error("archive locked");
        return false;
    };
    lines(log, 1000);
    EXPECT_EQ(script_.calls, 1);
    lines(log, 2);
    EXPECT_EQ(script_.calls, 3);
    lines(log, 1);  // the fourth check succeeds and restarts the count
    EXPECT_EQ(script_.calls, 4);
    lines(log, 999);
    EXPECT_EQ(script_.calls, 4);
    lines(log, 1);
    EXPECT_EQ(script_.calls, 5);
    // The lines written are 1000 + 2 + 1 + 999 + 1 = 2003, so the three failures cost none.
    EXPECT_EQ(memory->entries(), 2003u);
}

TEST_F(LogCore, LinesLoggedByTheRotationItselfStartNoRotation) {
    auto memory = std::make_shared<memory_log_file_t>("\n");
    log_t log(memory);
    log.enable_size_checking();
    // The rotation reports its trouble in the log it rotates, then fails.
    script_.answer = [&](int call) -> bool {
        // This writes to the log from inside its own rotation. If that nested entry started a
        // check as well, the script would be called again from within itself.
        info(log, "rotation trouble " + std::to_string(call));
        if (call <= 2) throw std::runtime_error("disk full");
        return false;
    };
    lines(log, 1000);
    EXPECT_EQ(script_.calls, 1);
    lines(log, 1);  // still retried at the next line
    EXPECT_EQ(script_.calls, 2);
    lines(log, 1);
    EXPECT_EQ(script_.calls, 3);
    lines(log, 999);
    EXPECT_EQ(script_.calls, 3);
    // The test wrote 1002 lines up to the third call and 999 after it; each of the three calls
    // added one line of its own.
    EXPECT_EQ(memory->entries(), 1002u + 3u + 999u);
}

TEST_F(LogCore, ARotationWhileFlushingPendingLinesKeepsOrderWithoutRepeats) {
    log_t log;
    lines(log, 1500);
    auto memory = std::make_shared<memory_log_file_t>("\n");
    log.set_receiver(memory);
    log.enable_size_checking();
    // The first check falls in the middle of the flush, at the 1000th pending line. The receiver
    // is not cleared here, so the text shows where the banner went in.
    script_.answer = [](int call) { return call == 1; };
    info(log, "after");
    const std::vector<std::string> got = memory->lines();
    ASSERT_EQ(got.size(), 1500u + 2u + 1u);
    // The receiver splits at line feeds, so the carriage return of a pending line stays at its
    // end.
    EXPECT_EQ(got[999], kTst + "line 999\r");
    EXPECT_EQ(got[1000], kUnnamed + "LOG: Resuming log session");
    EXPECT_EQ(got[1002], kTst + "line 1000\r");
    EXPECT_EQ(got[1501], kTst + "line 1499\r");
    EXPECT_EQ(got[1502], kTst + "after");
}

TEST_F(LogCore, ALogWithItsOwnReceiverNeverMasksNorChecks) {
    log_t log(std::make_shared<memory_log_file_t>("\n"));
    // Passes the 1000 and 2000 marks without a check, because size checking is off until it is
    // enabled.
    lines(log, 2500);
    EXPECT_EQ(script_.calls, 0);
    EXPECT_FALSE(log.is_masking_enabled());
    EXPECT_FALSE(log.is_size_checking());
}

TEST_F(LogCore, PendingLinesAreBoundedAndTheDropIsReported) {
    log_t log;
    lines(log, static_cast<int>(log_t::max_pending_entries) + 5);
    auto memory = std::make_shared<memory_log_file_t>("\n");
    log.set_receiver(memory);
    info(log, "now");
    const std::vector<std::string> got = memory->lines();
    // The oldest entries are kept and the five newest are dropped. The report of the drop and
    // "now" make the two extra lines.
    ASSERT_EQ(got.size(), log_t::max_pending_entries + 2);
    EXPECT_EQ(got[log_t::max_pending_entries - 1],
              kTst + "line " + std::to_string(log_t::max_pending_entries - 1) + "\r");
    EXPECT_EQ(got[log_t::max_pending_entries], kUnnamed + "LOG: 5 lines were dropped while the log had no receiver.");
    EXPECT_EQ(got.back(), kTst + "now");
}

TEST_F(LogCore, LongPendingEntriesAreBoundedByTheirBytes) {
    log_t log;
    // Reports of 64 KiB each, far fewer than the count allows.
    const std::string report(64 * 1024, 'r');
    // The line prefix and ending make an entry longer than its report, so ten more than the plain
    // quotient is certain to pass the byte limit.
    const int entries = static_cast<int>(log_t::max_pending_bytes / report.size()) + 10;
    for (int i = 0; i < entries; ++i) info(log, report);
    auto memory = std::make_shared<memory_log_file_t>("\n");
    log.set_receiver(memory);
    info(log, "now");
    const std::vector<std::string> got = memory->lines();
    ASSERT_GE(got.size(), 3u);
    std::size_t kept = 0, bytes = 0;
    for (const auto& line : got)
        if (line.find(report) != std::string::npos) {
            ++kept;
            // Adds back the line feed that lines() removed; the carriage return is still part of
            // the line.
            bytes += line.size() + 1;
        }
    EXPECT_LE(bytes, log_t::max_pending_bytes);
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(got[got.size() - 2], kUnnamed + "LOG: " + std::to_string(entries - static_cast<int>(kept)) +
                                       " lines were dropped while the log had no receiver.");
    EXPECT_EQ(got.back(), kTst + "now");
}

// A receiver that fails the way a broken file or a full disk would.
class failing_receiver_t : public memory_log_file_t {
public:
    using memory_log_file_t::memory_log_file_t;
    void write(const std::string& entry) override {
        // Throws before the base class stores anything, so a failed entry leaves no partial text.
        if (failWrites) throw std::runtime_error("disk full");
        memory_log_file_t::write(entry);
    }
    std::string line_ending() const override {
        if (failEnding) throw std::bad_alloc();
        return memory_log_file_t::line_ending();
    }
    bool failWrites = false;
    bool failEnding = false;
};

TEST_F(LogCore, WriteNeverThrowsAndRecoversWithItsReceiver) {
    auto failing = std::make_shared<failing_receiver_t>("\n");
    log_t log(failing);
    failing->failWrites = true;
    EXPECT_NO_THROW(info(log, "lost to the disk"));
    failing->failWrites = false;
    failing->failEnding = true;
    EXPECT_NO_THROW(info(log, "lost before formatting"));
    failing->failEnding = false;
    info(log, "written");
    // The two failed entries are absent: an entry lost to a receiver's failure is not kept for
    // another try.
    EXPECT_EQ(failing->text(), kTst + "written\n");
}

TEST_F(LogCore, ReplacingTheReceiverSendsLaterLinesToTheNewOne) {
    auto first = std::make_shared<memory_log_file_t>("\n");
    auto second = std::make_shared<memory_log_file_t>("\r\n");
    log_t log(first);
    info(log, "one");
    log.set_receiver(second);
    info(log, "two");
    EXPECT_EQ(first->text(), kTst + "one\n");
    EXPECT_EQ(second->text(), kTst + "two\r\n");
    EXPECT_EQ(log.get_receiver(), second);
}

// A receiver that, while it writes an entry, has the log replace it (as code
// under the log's lock may) and goes on with that entry afterwards.
class replaced_while_writing_t : public memory_log_file_t {
public:
    replaced_while_writing_t(log_t& log, std::shared_ptr<memory_log_file_t> next, std::shared_ptr<line_format_t> format,
                             std::string& kept)
        : memory_log_file_t("\n"), log_(log), next_(std::move(next)), format_(std::move(format)), kept_(kept) {}
    // The text is copied out at destruction, because the test can no longer reach the receiver by
    // then.
    ~replaced_while_writing_t() override { kept_ = text(); }
    void write(const std::string& entry) override {
        if (next_) {
            // Moving the pointer out empties next_ before the nested calls, so the replacement
            // happens just once.
            const std::shared_ptr<memory_log_file_t> next = std::move(next_);
            log_.set_receiver(next);
            log_.write(logging::line_info, 0, format_, "nested");
        }
        // Still uses this object after the log has let go of it as its receiver, so the log must
        // hold a reference until the write returns.
        memory_log_file_t::write(entry);
    }

private:
    log_t& log_;
    std::shared_ptr<memory_log_file_t> next_;
    std::shared_ptr<line_format_t> format_;
    std::string& kept_;
};

TEST_F(LogCore, AReceiverReplacedWhileItWritesAnEntryFinishesIt) {
    auto next = std::make_shared<memory_log_file_t>("\n");
    log_t log;
    std::string kept;
    std::weak_ptr<memory_log_file_t> first;
    {
        auto replaced = std::make_shared<replaced_while_writing_t>(log, next, tst_, kept);
        first = replaced;
        // Moving hands over the test's last strong reference, so from here on only the log keeps
        // the receiver alive.
        log.set_receiver(std::move(replaced));
    }
    info(log, "outer");
    // The replaced receiver lived until the entry it was writing was in it, and went then.
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(kept, kTst + "outer\n");
    EXPECT_EQ(next->text(), kTst + "nested\n");
    info(log, "after");
    EXPECT_EQ(next->text(), kTst + "nested\n" + kTst + "after\n");
}

TEST(LogCoreThreads, EntriesOfConcurrentThreadsAreNeverInterleaved) {
    auto memory = std::make_shared<memory_log_file_t>("\n");
    log_t log(memory);
    auto format = std::make_shared<line_format_t>(logging::format::make_line_prefix("mt"));
    constexpr int kThreads = 8;
    constexpr int kEntries = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int e = 0; e < kEntries; ++e) {
                const std::string id = std::to_string(t) + "/" + std::to_string(e);
                // One entry of three lines that share an id, so a line from another thread in
                // between would show up as a wrong id.
                log.write(logging::line_warning, 0, format, id + " a\n" + id + " b\n" + id + " c");
            }
        });
    for (auto& th : threads) th.join();

    const std::vector<std::string> got = memory->lines();
    // 8 threads with 300 entries of 3 lines give 7200 lines.
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEntries * 3));
    std::map<int, int> nextOfThread;
    for (size_t i = 0; i < got.size(); i += 3) {
        const std::string& first = got[i];
        const size_t bar = first.find("WARN|");
        ASSERT_NE(bar, std::string::npos) << first;
        // Skips the five characters of "WARN|" and cuts the final " a", so "WARN|3/17 a" gives
        // "3/17".
        const std::string id = first.substr(bar + 5, first.size() - bar - 5 - 2);
        EXPECT_EQ(got[i + 1].substr(got[i + 1].find(">>  |") + 5), id + " b");
        EXPECT_EQ(got[i + 2].substr(got[i + 2].find(">>  |") + 5), id + " c");
        // Each thread's entries arrive in the order it wrote them.
        const int t = std::stoi(id.substr(0, id.find('/')));
        const int e = std::stoi(id.substr(id.find('/') + 1));
        // A missing map entry starts at 0, which is also the number of each thread's first entry.
        EXPECT_EQ(e, nextOfThread[t]++);
    }
}

TEST(ProcessLog, IsOneSharedInstance) {
    const std::shared_ptr<log_t> a = log_t::instance();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, log_t::instance());
    std::shared_ptr<log_t> fromThread;
    std::thread([&] { fromThread = log_t::instance(); }).join();
    EXPECT_EQ(a, fromThread);
}

TEST(IndentCounter, IsPerThreadAndPerLog) {
    log_t one;
    log_t two;
    ASSERT_TRUE(one.indent_counter().set(3));
    // Starts at -1 so that the 0 expected below must have come from the counter.
    std::int32_t value = -1;
    ASSERT_TRUE(two.indent_counter().get(value));
    EXPECT_EQ(value, 0);
    std::thread([&] {
        std::int32_t other = -1;
        EXPECT_TRUE(one.indent_counter().get(other));
        EXPECT_EQ(other, 0);
    }).join();
    ASSERT_TRUE(one.indent_counter().get(value));
    EXPECT_EQ(value, 3);
}

TEST(IndentCounter, LeavesTheLastErrorAlone) {
    log_t log;
    // A caller may touch the indent between a failed Windows call and its GetLastError, so reading
    // and setting the counter must both keep the code.
    SetLastError(1234);
    std::int32_t value = 0;
    log.indent_counter().get(value);
    log.indent_counter().set(2);
    EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
