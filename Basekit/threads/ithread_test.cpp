/*
 * Checks the start and join protocol of IThread and the failure and time-out paths of
 * proc_thread_t. Poller runs until it is told to stop and Stage blocks on an event, so each test
 * decides when the thread's work ends instead of relying on sleeps. The stage tests shorten the
 * shared wait limit to 200 ms through their fixture. Captured log text and the completion object
 * show what happened on the other thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/threads/ithread.h"

using namespace synch;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

template <class F>
std::string ThrownText(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Runs until its stop trigger is set, then throws `failure` when there is one.
class Poller : public IThread {
public:
    explicit Poller(std::string failure = {}) : IThread(std::make_shared<CTrigger>()), failure_(std::move(failure)) {}
    void Stop() { StopTrigger()->Set(); }
    std::atomic<bool> running{false};
    std::atomic<DWORD> osThread{0};

protected:
    void Run() override {
        // Stored before running is set, so a test that has seen running can read a valid id.
        osThread = GetCurrentThreadId();
        running = true;
        while (!StopTrigger()->IsSet()) std::this_thread::yield();
        if (!failure_.empty()) throw exc::runtime_exc_t(failure_);
    }

private:
    // Separate from the private member of the same name in IThread, which holds the exception
    // object.
    std::string failure_;
};

TEST(IThreadObject, StartJoinAndTheStartRules) {
    auto p = std::make_shared<Poller>();
    EXPECT_NO_THROW(p->Join()) << "never started: returns at once";
    // A join that succeeds on an unstarted object must not make it count as finished.
    EXPECT_FALSE(p->IsFinished());
    IThread::Start(p);
    // Start returns only after the body has taken finished_, so this cannot succeed by being too
    // early.
    EXPECT_FALSE(p->TryJoin(0)) << "Run still runs";
    EXPECT_FALSE(p->IsFinished());
    EXPECT_EQ(ThrownText([&] { IThread::Start(p); }), "Failed to start thread: Thread already executing");
    p->Stop();
    EXPECT_TRUE(p->TryJoin(10000));
    EXPECT_TRUE(p->IsFinished());
    // The first join has put the unit back, so a limit of 0 ms is enough.
    EXPECT_TRUE(p->TryJoin(0)) << "finished stays available to later joins";
    EXPECT_EQ(ThrownText([&] { IThread::Start(p); }), "Failed to start thread: Thread already finished");
}

TEST(IThreadObject, FailureOfRunReachesEveryJoiner) {
    logging::scoped_log_capture_t capture;
    auto p = std::make_shared<Poller>("collector broke");
    IThread::Start(p);
    p->Stop();
    try {
        // A false result only means that 10 seconds have passed, so the loop tries again; a true
        // result would mean that the failure was lost.
        while (!p->TryJoin(10000)) {
        }
        FAIL() << "nothing thrown";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(), "collector broke");
    }
    // The failure is not used up by the first joiner: a second join and a direct Notify throw it
    // again.
    EXPECT_EQ(ThrownText([&] { p->Join(); }), "collector broke");
    EXPECT_TRUE(p->IsFinished()) << "a failed Run has finished too";
    EXPECT_EQ(ThrownText([&] { p->Notify(); }), "collector broke");
    auto lines = capture.receiver().lines();
    bool found = false;
    // The message contains a line break, so the heading and the cause are looked for in
    // neighbouring lines. Writing i + 1 < size also copes with an empty list, where size - 1 would
    // wrap around.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (Contains(lines[i], "cli") && Contains(lines[i], "ERR |Abnormal termination of thread") &&
            Contains(lines[i + 1], "collector broke"))
            found = true;
    EXPECT_TRUE(found) << capture.text();
}

TEST(IThreadObject, ConcurrentJoinersAllReturn) {
    auto p = std::make_shared<Poller>();
    IThread::Start(p);
    std::atomic<int> joined{0};
    // Each success adds 1. The joiner that comes second waits for the first to put finished_ back,
    // then finds no thread left to wait for and still returns true, which gives 2.
    std::thread a([&] { joined += p->TryJoin(10000); });
    std::thread b([&] { joined += p->TryJoin(10000); });
    p->Stop();
    a.join();
    b.join();
    EXPECT_EQ(joined.load(), 2);
}

// ---- processing stages ----

class Stage : public async_processing_stage_t {
public:
    // Manual-reset, so once released the stage lets every later run through as well.
    win::win_manual_reset_event_t release{false};
    std::string failure;
    void Run() override {
        release.wait(INFINITE);
        if (!failure.empty()) throw exc::runtime_exc_t(failure);
    }
    void GetName(std::string& name) override { name = "receiver"; }
};

struct Stages : testing::Test {
    // The limit is static and shared by all proc_thread_t objects, hence the return to 60000 in
    // TearDown.
    void SetUp() override { proc_thread_t::SetStageWaitMsForTest(200); }
    void TearDown() override { proc_thread_t::SetStageWaitMsForTest(60000); }
};

TEST_F(Stages, CallerAwaitsTheStage) {
    auto completion = std::make_shared<completion_port_t>();
    auto stage = std::make_shared<Stage>();
    proc_thread_t t(completion, stage);
    logging::scoped_log_capture_t capture;
    std::thread releaser([&] { stage->release.set(); });
    EXPECT_NO_THROW(t.WaitForStage());
    releaser.join();
    // A stage that ends normally reports nothing to the completion object; only a failure or an
    // early destruction does.
    EXPECT_FALSE(completion->IsDone());
    EXPECT_NO_THROW(t.WaitForStage()) << "an ended stage is not awaited again";
}

TEST_F(Stages, WaitThatRunsOutIsReported) {
    auto completion = std::make_shared<completion_port_t>();
    auto stage = std::make_shared<Stage>();
    proc_thread_t t(completion, stage);
    logging::scoped_log_capture_t capture;
    // Nothing releases the stage, so the wait runs into the 200 ms limit and throws. The text must
    // carry the limit, the thread's name and the added trace.
    std::string text = ThrownText([&] { t.WaitForStage(); });
    EXPECT_TRUE(Contains(text, "Thread not finished within [200] milliseconds.")) << text;
    EXPECT_TRUE(Contains(text, "(async) receiver")) << text;
    EXPECT_TRUE(Contains(text, "Failed to wait for processing stage to finish.")) << text;
    // 200 ms divided by 1000 in whole numbers gives 0.
    EXPECT_TRUE(Contains(capture.text(), "Awaiting [0] sec for stage [receiver] to complete.")) << capture.text();
    // Lets the thread end before t is destroyed at the end of the test; otherwise it would go on
    // waiting for the event.
    stage->release.set();
}

TEST_F(Stages, StageFailureGoesToTheCompletionObjectOnce) {
    logging::scoped_log_capture_t capture;
    auto completion = std::make_shared<completion_port_t>();
    auto stage = std::make_shared<Stage>();
    stage->failure = "socket closed";
    {
        proc_thread_t t(completion, stage);
        stage->release.set();
        // Returns normally although the stage has thrown: the failure is looked up in the
        // completion object afterwards.
        t.WaitForStage();
    }
    EXPECT_EQ(completion->GetErrorText(), "socket closed\n--tr:Processing thread has failed. Thread name: [receiver]");

    auto already = std::make_shared<completion_port_t>();
    // Failed in advance, so the stage's own error must not replace or extend this text.
    already->FailWithText("first failure");
    {
        proc_thread_t t(already, stage);  // the stage is released already and fails at once
        t.WaitForStage();
    }
    EXPECT_EQ(already->GetErrorText(), "first failure");
    EXPECT_EQ(capture.receiver().lines().size() > 0, true);
    int errors = 0;
    // One line comes from each of the two runs, including the one whose failure the completion
    // object did not take.
    for (auto& l : capture.receiver().lines())
        if (Contains(l, "ERR |Processing thread has failed. Thread name: [receiver]")) ++errors;
    EXPECT_EQ(errors, 2) << "logged every time";
}

TEST_F(Stages, DestroyingARunningStageTerminatesTheWork) {
    logging::scoped_log_capture_t capture;
    auto completion = std::make_shared<completion_port_t>();
    auto stage = std::make_shared<Stage>();
    // Ends the releaser's loop if the destructor returns without logging the expected text, so
    // that join() below cannot hang.
    std::atomic<bool> stop{false};
    // Lets the stage end only once the destructor has logged its time-out.
    std::thread releaser([&] {
        while (!stop && !Contains(capture.text(), "At ~proc_thread_t().")) std::this_thread::yield();
        stage->release.set();
    });
    { proc_thread_t t(completion, stage); }
    stop = true;
    releaser.join();
    // Comes from the destructor, which fails the open completion object before it starts its 200
    // ms wait.
    EXPECT_EQ(completion->GetFirstMessage(), "Operation is terminated.");
    EXPECT_TRUE(completion->GetException()->trace_data().has_event(exc::trace_event_stopped));
    EXPECT_TRUE(Contains(capture.text(), "Thread not finished within [200] milliseconds.")) << capture.text();
}

}  // namespace

namespace {

// The thread function holds only a weak pointer between runs of the body. Were it a strong one,
// the object and its thread member would keep each other alive and weak would never expire.
TEST(IThreadObject, AnObjectThatIsNeverJoinedIsStillReleased) {
    std::weak_ptr<Poller> weak;
    DWORD os = 0;
    {
        auto p = std::make_shared<Poller>();
        weak = p;
        IThread::Start(p);
        while (!p->running) std::this_thread::yield();
        // Read while p still exists; once Stop has been called and p is gone, the object may
        // vanish at any moment.
        os = p->osThread;
        p->Stop();
    }
    // The last reference goes with the end of the body, on the thread itself.
    for (int i = 0; i < 1000000 && !weak.expired(); ++i) std::this_thread::yield();
    // The loop above is bounded, so an object that stays alive shows up as a failure here and not
    // as a hang.
    EXPECT_TRUE(weak.expired());
    // Let the detached thread end before the process does.
    const std::string task = "/proc/self/task/" + std::to_string(os);
    while (std::filesystem::exists(task)) std::this_thread::yield();
}

}  // namespace
