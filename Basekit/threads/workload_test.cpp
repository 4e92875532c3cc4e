/*
 * Checks the per-thread time counters that counter groups keep: how a nested operation pauses and
 * resumes the enclosing one, how amounts and times add up, and when counters leave a group. The
 * counting runs on threads started by each test, so a counter is looked up by the id of the thread
 * that made it. One test moves time forward by passing later times to the purge, so nothing has to
 * wait for minutes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Basekit/threads/thread.h"
#include "Basekit/threads/workload.h"

using namespace workload;

namespace {

// Busy for a little while, so that a running counter gains time.
void Spin() {
    auto until = MicrosecondClock() + 2000;
    while (MicrosecondClock() < until) {
    }
}

TEST(Workload, NestedOperationPausesTheEnclosingOne) {
    std::thread([] {
        auto& groups = GetCounterGroups();
        const DWORD me = GetCurrentThreadId();
        groups[kFileWrite].Start();
        auto write = groups[kFileWrite].FindThreadCounter(me);
        ASSERT_TRUE(write);
        EXPECT_EQ(write->GetState(), CTimeRatioCounter::Running);

        groups[kFileRead].Start();
        auto read = groups[kFileRead].FindThreadCounter(me);
        EXPECT_EQ(write->GetState(), CTimeRatioCounter::Paused);
        EXPECT_EQ(read->GetState(), CTimeRatioCounter::Running);
        EXPECT_EQ(synch::CThreadContext::Current()->Top(), read);
        Spin();

        // Stopping the inner operation takes it off the thread's stack and restarts the enclosing
        // one without another Start call.
        groups[kFileRead].Stop(100);
        EXPECT_EQ(read->LastAmount(), 100);
        EXPECT_EQ(read->GetState(), CTimeRatioCounter::Paused);
        EXPECT_EQ(write->GetState(), CTimeRatioCounter::Running) << "resumed";

        // Gives the counter a non-zero last amount, so that the Stop(0) below has something to
        // keep.
        write->SetLastAmount(55);
        Spin();
        groups[kFileWrite].Stop(0);
        EXPECT_EQ(write->LastAmount(), 55) << "a zero amount keeps the last one";
        EXPECT_EQ(synch::CThreadContext::Current()->Top(), nullptr);

        groups[kFileWrite].Start();  // resume: the run and the gap are accounted
        EXPECT_GT(write->ElapsedTotal(), 0);
        EXPECT_GT(write->RunningTotal(), 0);
        EXPECT_LE(write->RunningTotal(), write->ElapsedTotal());
        EXPECT_GT(write->Ratio(), 0.0f);
        EXPECT_LE(write->Ratio(), 100.0f);
        EXPECT_EQ(write->TotalAmount(), 55);
        groups[kFileWrite].Stop(-4);
        EXPECT_EQ(write->LastAmount(), 55) << "a negative amount counts as 0";
        EXPECT_EQ(write->GetState(), CTimeRatioCounter::Paused);
        FlushThreadCounters();
        EXPECT_FALSE(groups[kFileWrite].FindThreadCounter(me)) << "flushed at the thread's end";
    }).join();
}

TEST(Workload, IdleCountersArePurgedAtMostEveryTwoMinutes) {
    // A group of its own, apart from the shared ones, so only this test's calls move its purge
    // time.
    CCounterGroup group;
    DWORD id = 0;
    std::thread([&] {
        id = GetCurrentThreadId();
        group.Start();
        group.Stop(1);
    }).join();
    ASSERT_TRUE(group.FindThreadCounter(id));
    const auto last = group.FindThreadCounter(id)->LastActivity();
    using boost::posix_time::seconds;

    group.PurgeIfDue(last + seconds(119));  // the group's last purge is younger than 120 s
    EXPECT_TRUE(group.FindThreadCounter(id));
    // Now 130 s have passed, more than two minutes, and the counter has been idle as long.
    group.PurgeIfDue(last + seconds(130));
    EXPECT_FALSE(group.FindThreadCounter(id)) << "idle for 130 s";

    std::thread([&] {
        id = GetCurrentThreadId();
        group.Start();
        group.Stop(1);
    }).join();
    auto counter = group.FindThreadCounter(id);
    const auto t = counter->LastActivity();
    group.PurgeIfDue(t + seconds(60));  // earlier than the last purge: the purge time moves back, nothing goes
    EXPECT_TRUE(group.FindThreadCounter(id));
    // The purge time is t+60 here, so t+180 is exactly 120 s later and due; activity at t+100
    // leaves 80 s of idling, which is too short.
    counter->SetLastActivity(t + seconds(100));
    group.PurgeIfDue(t + seconds(180));  // due, but the counter was active 80 s ago
    EXPECT_TRUE(group.FindThreadCounter(id));
    // 120 s after the purge at t+180, and 200 s after the last activity.
    group.PurgeIfDue(t + seconds(300));
    EXPECT_FALSE(group.FindThreadCounter(id));
}

TEST(Workload, ThreadBodiesFlushTheirCounters) {
    DWORD id = 0;
    synch::thread_t t(
        [&](void*) {
            id = GetCurrentThreadId();
            GetCounterGroups()[kSocketSend].Start();
            StopSocketWrite(10);
        },
        nullptr, "Sender");
    // The join has to succeed first: the id is written, and the counter flushed, on the other
    // thread.
    ASSERT_TRUE(t.timed_join(10000));
    EXPECT_FALSE(GetCounterGroups()[kSocketSend].FindThreadCounter(id));
}

}  // namespace
