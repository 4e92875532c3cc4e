/*
 * Tests the event log's code switches and payload bytes through a writer that records what it
 * gets, and the operation table's counting and dropping of idle entries with real threads. The log
 * tests change the process-wide configuration, so their fixture saves and restores it. The table
 * tests use a tracker of their own, except the last, which goes through the process's table.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Basekit/perf/operation_tracker.h"
#include "Basekit/perf/perf_log.h"

namespace {

// Keeps what it is handed.
class RecordingWriter : public perf::IPerfWriter {
public:
    struct Entry {
        std::uint32_t code;
        std::vector<std::uint8_t> payload;
    };
    // The bytes are copied because the log functions build the payload in a local buffer that is
    // gone after the call.
    void Append(std::uint32_t code, std::uint32_t size, const std::uint8_t* bytes) override {
        entries.push_back({code, std::vector<std::uint8_t>(bytes, bytes + size)});
    }
    void Flush() override { ++flushes; }

    std::vector<Entry> entries;
    int flushes = 0;
};

// Copies the whole configuration before each test and puts it back afterwards, so enabled codes
// and attached writers don't leak into other tests.
class PerfLog : public ::testing::Test {
protected:
    void SetUp() override { saved_ = perf::GetPerfConfig(); }
    void TearDown() override { perf::GetPerfConfig() = saved_; }

    perf::CPerfConfig saved_;
};

TEST_F(PerfLog, CodesAreEnabledBySetAndBit) {
    EXPECT_FALSE(perf::IsPerfCategoryEnabled(0x105));  // nothing by default
    perf::GetPerfConfig().enabled.resize(2);
    // Set 1, bit 5 is code 1 * 256 + 5 = 0x105. The checks below try a neighbouring bit, the same
    // bit in another set, and sets past the end of the vector.
    perf::GetPerfConfig().enabled[1].set(5);
    EXPECT_TRUE(perf::IsPerfCategoryEnabled(0x105));
    EXPECT_FALSE(perf::IsPerfCategoryEnabled(0x104));
    EXPECT_FALSE(perf::IsPerfCategoryEnabled(0x005));
    EXPECT_FALSE(perf::IsPerfCategoryEnabled(0x205));  // only two sets
    EXPECT_FALSE(perf::IsPerfCategoryEnabled(0xFFFFFFFF));

    auto flags = perf::GetFileIoPerfFlags();
    EXPECT_TRUE(flags.write);
    EXPECT_FALSE(flags.read || flags.seek || flags.flush || flags.close || flags.unused);
    // Write tracing is on, so the interval comes from the options; further down only close is
    // enabled and it falls to 0.
    EXPECT_EQ(flags.flush_interval, 1000);
    perf::GetPerfConfig().enabled.clear();
    perf::GetPerfConfig().Enable(0x205);
    flags = perf::GetFileIoPerfFlags();
    EXPECT_TRUE(flags.close);
    EXPECT_EQ(flags.flush_interval, 0);
}

TEST_F(PerfLog, EnabledEventsReachTheAttachedWriterAsTypedPayloads) {
    perf::LogPerfEventInts(0x105, 1, 2);  // no writer, nothing enabled: nothing happens
    auto writer = boost::make_shared<RecordingWriter>();
    perf::GetPerfConfig().writer = writer;
    perf::GetPerfConfig().Enable(0x105);
    perf::GetPerfConfig().Enable(0x1503);

    perf::LogPerfEventInts(0x105, -1, 0x01020304);
    perf::LogPerfEventInts(0x106, 1, 2);  // not enabled
    // 258 is 0x0102, so its eight bytes start 2, 1. With two type bytes and "ab" plus its zero the
    // payload has 13 bytes.
    perf::LogPerfEvent2(0x1503, perf::CPerfEventArg(std::int64_t{258}), perf::CPerfEventArg(std::string("ab")));
    // Enabling 0x1503 has already created set 0x15, so here the clear bit 4 stops the event, not
    // the size of the vector.
    perf::LogPerfEvent3(0x1504, perf::CPerfEventArg(std::int32_t{1}), perf::CPerfEventArg(std::int32_t{2}),
                        perf::CPerfEventArg(std::int32_t{3}));  // not enabled

    ASSERT_EQ(writer->entries.size(), 2u);
    EXPECT_EQ(writer->entries[0].code, 0x105u);
    EXPECT_EQ(writer->entries[0].payload,
              (std::vector<std::uint8_t>{0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(writer->entries[1].code, 0x1503u);
    EXPECT_EQ(writer->entries[1].payload, (std::vector<std::uint8_t>{1, 2, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 0}));
    // Logging only appends; when to flush is left to the writer.
    EXPECT_EQ(writer->flushes, 0);
}

TEST(OperationTracker, CountsPerThreadAndDropsIdleEntriesPastSixtyFour) {
    perf::COperationTracker tracker;
    tracker.End();  // nothing began: nothing happens
    EXPECT_TRUE(tracker.Entries().empty());
    tracker.Begin();
    tracker.Begin();
    tracker.End();
    auto entries = tracker.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->second.count, 1);
    tracker.End();
    // One End more than Begins: the count stays at 0 and the thread is not added to the idle
    // number twice.
    tracker.End();
    EXPECT_EQ(tracker.Entries().begin()->second.count, 0);
    EXPECT_EQ(tracker.IdleEntries(), 1u);

    // 63 more idle threads make 64 idle entries; the next one clears them all.
    for (int i = 0; i < 63; ++i) std::thread([&] { tracker.Begin(), tracker.End(); }).join();
    // The limit is exceeded only above 64, so 64 idle entries all stay.
    EXPECT_EQ(tracker.Entries().size(), 64u);
    std::thread busy;
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    busy = std::thread([&] {
        tracker.Begin();
        // Set after Begin, so the entry already counts 1 when the next thread sets off the drop.
        started = true;
        while (!release) std::this_thread::yield();
        tracker.End();
    });
    while (!started) std::this_thread::yield();
    // This End makes the idle number 65, which drops all 65 idle entries, this thread's and the
    // test thread's among them.
    std::thread([&] { tracker.Begin(), tracker.End(); }).join();
    entries = tracker.Entries();
    ASSERT_EQ(entries.size(), 1u);  // only the busy thread stays
    EXPECT_EQ(entries.begin()->second.count, 1);
    EXPECT_EQ(tracker.IdleEntries(), 0u);
    release = true;
    busy.join();
}

TEST(OperationTracker, ABusyThreadKeepsItsEntryWhileIdleOnesComeAndAreDropped) {
    perf::COperationTracker tracker;
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    // Its entry goes from idle to busy again and again while the drops of idle
    // entries run: each time it is busy, the table holds it with its count.
    std::thread flipper([&] {
        const DWORD id = GetCurrentThreadId();
        while (!stop) {
            tracker.Begin();
            // The copy is taken under the table's lock, so it can't show a drop halfway through.
            // By then Begin has returned and has put back an entry that a drop took out.
            const auto entries = tracker.Entries();
            const auto it = entries.find(id);
            if (it == entries.end() || it->second.count != 1) ++missing;
            tracker.End();
        }
    });
    // Short-lived threads leave idle entries behind: every 65th drops them all.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        // Forty threads at a time make begins, ends and drops overlap with the flipper's; joining
        // them before the next round limits how many run at once.
        for (int i = 0; i < 40; ++i) threads.emplace_back([&] { tracker.Begin(), tracker.End(); });
        for (auto& t : threads) t.join();
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(missing, 0);
    // What is left is idle, and the idle number says how much.
    const auto entries = tracker.Entries();
    for (const auto& [id, entry] : entries) EXPECT_EQ(entry.count, 0) << id;
    // Compared only after all threads are joined: while they run, the idle number may be briefly
    // ahead of the counts.
    EXPECT_EQ(tracker.IdleEntries(), entries.size());
    EXPECT_LE(entries.size(), 65u);
}

TEST(OperationTracker, TheScopeGuardEndsTheProcessTablesOperation) {
    // A new thread keeps the test thread's own entry in the process-wide table out of the check.
    std::thread([] {
        perf::BeginTrackedOperation();
        { perf::leave_tracked_operation leave; }
        const auto entries = perf::GetOperationTracker().Entries();
        auto it = entries.find(GetCurrentThreadId());
        ASSERT_NE(it, entries.end());
        // The guard's End leaves the entry in the table with count 0; only a drop of idle entries
        // removes it.
        EXPECT_EQ(it->second.count, 0);
    }).join();
}

}  // namespace
