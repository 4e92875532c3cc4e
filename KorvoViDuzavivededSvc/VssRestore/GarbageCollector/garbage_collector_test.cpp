// The garbage collector with a pinned local clock: expiry of snapshot
// operations run by the stand-in helper (tools/snapcreator), the collection
// schedule of the thread, and its start and stop.
#include "KorvoViDuzavivededSvc/VssRestore/GarbageCollector/garbage_collector.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/datetime.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/process/win_process_info.h"
#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_procedures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace snap = impl::snapshots;

constexpr std::uint64_t kCreated = 133500000000000000ull;  // a FILETIME in 2024

std::string TimeText(std::uint64_t ticks) {
    FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    return util::FileTimeToText(ft);
}

// True once `done` holds, looking for up to ten seconds.
template <class F>
bool Eventually(F done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

class GarbageCollector : public ::testing::Test {
protected:
    GarbageCollector() {
        snap::SnapshotCreatorFolder() = util::Utf8ToWide(std::string(KORVO_BUILD_DIR) + "/tools/snapcreator");
        snap::HelperExitWaitMs() = 10000;
        snap::HelperReplyTimeoutMs() = 300000;
        gc::TickIntervalMs() = 1;
        gc::StopWaitMs() = 10000;
        gc::LocalClock() = [this] { return clock_.load(); };
        logFolder_ = fs::path(root_.Path()) / "C/ProgramData/Korvo/Backup";
        fs::create_directories(logFolder_);
    }
    ~GarbageCollector() override {
        gc::StopGarbageCollector();
        std::vector<GUID> keys;
        snap::SnapshotOperationRegistry::Instance().ListKeys(keys);
        for (const GUID& key : keys) snap::SnapshotOperationRegistry::Instance().Remove(key);
        gc::LocalClock() = nullptr;
    }

    // Begins an operation whose helper reports the status given.
    GUID Operation(const std::string& log, bool succeeded, const std::string& lifeTime, const std::string& extra = "") {
        std::ofstream(logFolder_ / (log + ".script"))
            << "reply GetAsyncOpStatus xml:<OutputArguments><SnapshotId value=\"{id}\" /><IsSucceeded value=\""
            << (succeeded ? "true" : "false") << "\" /><IsCompleted value=\"" << (succeeded ? "true" : "false")
            << "\" /><ErrDescription value=\"\" /><CreationTime value=\"" << kCreated
            << "\" /><CompletedTime value=\"0\" /></OutputArguments>\n"
            << extra;
        wrap::CInvokeInputArgs in;
        in.AddWString("LogName", util::Utf8ToWide(log));
        in.AddWString("LifeTimeHour", util::Utf8ToWide(lifeTime));
        wrap::CInvokeOutputArgsBuilder out;
        snap::BeginSnapshotCreationEx(in, out);
        GUID id{};
        util::StringToGuid(out.GetWString("OperationId"), id);
        return id;
    }
    static bool Registered(const GUID& key) { return snap::SnapshotOperationRegistry::Instance().Contains(key); }

    korvo::test::ScopedHostRoot root_;
    fs::path logFolder_;
    std::atomic<std::uint64_t> clock_{kCreated};
};

// ---- expiry ----

TEST_F(GarbageCollector, AnOperationStaysUntilItsTimeHasPassed) {
    struct Case {
        const char* name;
        bool succeeded;
        const char* lifeTime;
        std::uint64_t lastKept;  // after creation; none when the operation goes at once
    } cases[] = {
        {"succeeded, five hours", true, "5", 5 * gc::kHour},
        {"failed, the one-hour deadline", false, "24", gc::kHour},
        {"succeeded, no life time", true, "0", 0},
        {"succeeded, a negative life time", true, "-2", 0},
    };
    gc::collectors::CSnapshotCollector collector(1);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GUID key = Operation("expiry-" + std::to_string(n++) + ".log", c.succeeded, c.lifeTime);
        if (c.lastKept != 0) {
            clock_ = kCreated + c.lastKept - 1;
            collector.Collect(false);
            EXPECT_TRUE(Registered(key));
            clock_ = kCreated + c.lastKept;
        } else {
            clock_ = kCreated;
        }
        logging::scoped_log_capture_t capture;
        collector.Collect(false);
        EXPECT_FALSE(Registered(key));
        EXPECT_NE(capture.text().find("WARN|[GC] Removing expired  snapshot. Creation time: '" + TimeText(kCreated) +
                                      "'. JobInfo: 'Locked Job [Job], Backup console [Console]'. Is successful "
                                      "snapshot: '" +
                                      (c.succeeded ? "true" : "false") + "'. Is completed: '" +
                                      (c.succeeded ? "true" : "false") + "'. Life time: '" + c.lifeTime + "' hour."),
                  std::string::npos)
            << capture.text();
        EXPECT_NE(capture.text().find("[GC] Snapshots cleanup is finished. Deadline for failed snapshots: '" +
                                      TimeText(clock_ - gc::kHour) + "'."),
                  std::string::npos);
    }
}

TEST_F(GarbageCollector, AnEndedHelpersOperationIsRemovedAndAFailingOneStays) {
    const GUID ended = Operation("ended.log", true, "24", "exit-after BeginSnapshotCreation\n");
    const GUID failing = Operation("failing.log", true, "24", "reply GetAsyncOpStatus err:The writer is busy.\n");
    const GUID kept = Operation("kept.log", true, "24");
    ASSERT_TRUE(snap::SnapshotOperationRegistry::Instance().Find(ended)->Tool()->Process()->WaitForExit(10000));
    logging::scoped_log_capture_t capture;
    gc::collectors::CSnapshotCollector(1).Collect(false);
    EXPECT_FALSE(Registered(ended));
    EXPECT_TRUE(Registered(failing));
    EXPECT_TRUE(Registered(kept));
    const std::string text = capture.text();
    EXPECT_NE(
        text.find("WARN|[GC] Removing snapshot of an ended helper process ( id '" + util::GuidToString(ended) + "' )."),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("ERR |[GC] Failed to process snapshot id '" + util::GuidToString(failing) + "'."),
              std::string::npos);
    EXPECT_NE(text.find("The writer is busy."), std::string::npos);
}

TEST_F(GarbageCollector, AHelperThatNeverAnswersIsEndedAtTheDeadlineAndItsOperationGoes) {
    snap::HelperReplyTimeoutMs() = 300;
    const GUID hung = Operation("hung.log", true, "24", "hang GetAsyncOpStatus\n");
    const GUID kept = Operation("kept.log", true, "24");
    const auto helper = snap::SnapshotOperationRegistry::Instance().Find(hung)->Tool()->Process();
    gc::collectors::CSnapshotCollector collector(1);
    logging::scoped_log_capture_t capture;
    auto collected = std::async(std::launch::async, [&] { collector.Collect(false); });
    if (collected.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ::kill(static_cast<pid_t>(helper->dwProcessId), SIGKILL);  // lets the pass end
        FAIL() << "the collection waits for a helper that never answers";
    }
    EXPECT_TRUE(helper->WaitForExit(0)) << "the helper was ended";
    EXPECT_NE(capture.text().find("ERR |[GC] Failed to process snapshot id '" + util::GuidToString(hung) + "'."),
              std::string::npos)
        << capture.text();
    collector.Collect(false);
    EXPECT_FALSE(Registered(hung));
    EXPECT_TRUE(Registered(kept));
}

// ---- the thread ----

// Counts its collections and the full passes among them; may hold a collection until let go.
class RecordingCollector : public gc::ICollector {
public:
    void Collect(bool fullPass) override {
        std::unique_lock<std::mutex> lock(mu_);
        passes_.push_back(fullPass);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !holding_; });
    }
    std::vector<bool> Passes() {
        std::lock_guard<std::mutex> lock(mu_);
        return passes_;
    }
    void Hold(bool hold) {
        std::lock_guard<std::mutex> lock(mu_);
        holding_ = hold;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<bool> passes_;
    bool holding_ = false;
};

TEST_F(GarbageCollector, TheFirstTickCollectsAFullPassEvenWithNothingRegistered) {
    logging::scoped_log_capture_t capture;
    gc::CGarbageColletorThread thread;
    const std::string line = "[GC] Snapshots cleanup is finished. Deadline for failed snapshots: '" +
                             TimeText(kCreated - gc::kHour) + "'.";
    EXPECT_TRUE(Eventually([&] { return capture.text().find(line) != std::string::npos; })) << capture.text();
    EXPECT_TRUE(thread.Stop());
    EXPECT_EQ(capture.text().find("[GC] Thread already stopped."), std::string::npos);
    EXPECT_TRUE(thread.Stop());
    EXPECT_NE(capture.text().find("WARN|[GC] Thread already stopped."), std::string::npos);
}

TEST_F(GarbageCollector, CollectionsFollowTheLocalClockAlsoWhenItGoesBack) {
    auto collector = std::make_shared<RecordingCollector>();
    gc::CGarbageColletorThread thread({collector});
    ASSERT_TRUE(Eventually([&] { return collector->Passes().size() == 1; }));
    // Back by an hour: the next run lies 70 minutes ahead, and nothing runs until it comes.
    clock_ = kCreated - gc::kHour;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock_ = kCreated + gc::kCollectionPeriod - 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(collector->Passes().size(), 1u);
    clock_ = kCreated + gc::kCollectionPeriod;
    ASSERT_TRUE(Eventually([&] { return collector->Passes().size() == 2; }));
    clock_ = kCreated + gc::kCollectionPeriod + gc::kFullPassPeriod;
    ASSERT_TRUE(Eventually([&] { return collector->Passes().size() == 3; }));
    EXPECT_EQ(collector->Passes(), (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(thread.Stop());
}

TEST_F(GarbageCollector, TheServiceStartsOneThreadAndStopsIt) {
    gc::StartGarbageCollector();
    const auto* first = gc::GarbageCollectorHolder().get();
    ASSERT_NE(first, nullptr);
    gc::StartGarbageCollector();
    EXPECT_EQ(gc::GarbageCollectorHolder().get(), first);
    gc::StopGarbageCollector();
    EXPECT_EQ(gc::GarbageCollectorHolder().get(), nullptr);
}

TEST_F(GarbageCollector, AThreadThatDoesNotStopInTimeIsLetGoAndTheServiceStillStops) {
    gc::StopWaitMs() = 20;
    auto collector = std::make_shared<RecordingCollector>();
    collector->Hold(true);
    logging::scoped_log_capture_t capture;
    {
        std::lock_guard<std::recursive_mutex> hold(gc::GarbageCollectorLock());
        gc::GarbageCollectorHolder() = boost::make_shared<gc::CGarbageColletorThread>(
            std::vector<std::shared_ptr<gc::ICollector>>{collector});
    }
    ASSERT_TRUE(Eventually([&] { return collector->Passes().size() == 1; }));
    gc::StopGarbageCollector();
    EXPECT_EQ(gc::GarbageCollectorHolder().get(), nullptr);
    const std::string text = capture.text();
    EXPECT_NE(text.find("WARN|[GC] Timed out to stop thread."), std::string::npos) << text;
    EXPECT_NE(text.find("WARN|[GC] Terminating thread."), std::string::npos);
    // Let go, the thread ends on its own with what it uses still there.
    collector->Hold(false);
    EXPECT_TRUE(Eventually([&] { return capture.text().find("[GC] Processing. ok.") != std::string::npos; }));
}

}  // namespace
