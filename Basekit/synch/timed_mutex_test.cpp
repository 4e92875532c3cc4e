/*
 * Exercises the recursive timed mutex from its owner and from other threads: re-entry by depth,
 * passed and future deadlines, wake-up on release, and mutual exclusion under load. Since the
 * owner re-enters without waiting, contention can only be seen from a second thread, which a
 * helper starts and joins for each probe. Misuse of unlock terminates the process, so those cases
 * run as death tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Basekit/synch/timed_mutex.h"

using namespace synch;

namespace {

using Clock = std::chrono::steady_clock;

// True when a thread other than the caller takes the lock by `deadline`; it
// releases it at once.
bool OtherThreadTakes(recursive_timed_mutex_t& m, Clock::time_point deadline) {
    bool took = false;
    std::thread([&] {
        took = m.try_lock_until(deadline);
        if (took) m.unlock();
    }).join();
    return took;
}

TEST(RecursiveTimedMutex, TheOwnerReentersAndOthersWaitUntilEveryLevelIsReleased) {
    recursive_timed_mutex_t m;
    m.lock();
    // Re-entry is tested before the deadline, so a time already past does not matter. The depth is
    // now 2 and takes two unlocks to clear.
    EXPECT_TRUE(m.try_lock_until(Clock::now() - std::chrono::seconds(1))) << "the owner never waits";
    EXPECT_FALSE(OtherThreadTakes(m, Clock::now() + std::chrono::milliseconds(10)));
    m.unlock();
    EXPECT_FALSE(OtherThreadTakes(m, Clock::now() + std::chrono::milliseconds(10))) << "one level still held";
    m.unlock();
    // The wait tests its condition before it looks at the time, so a depth of 0 is enough.
    EXPECT_TRUE(OtherThreadTakes(m, Clock::now() - std::chrono::seconds(1))) << "a free lock despite a passed deadline";
    // A deadline on another clock uses the same template; the lock is free, so the call does not
    // wait.
    EXPECT_TRUE(m.try_lock_until(std::chrono::system_clock::now()));
    m.unlock();
}

TEST(RecursiveTimedMutex, AThreadWaitingWithoutLimitIsWokenByTheRelease) {
    recursive_timed_mutex_t m;
    m.lock();
    std::atomic<bool> inside{false};
    std::thread waiter([&] {
        m.lock();
        inside = true;
        m.unlock();
    });
    // The checks hold even if the waiter has not blocked by then; the pause only makes the wake-up
    // path likely.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the waiter block
    EXPECT_FALSE(inside.load());
    m.unlock();
    waiter.join();
    EXPECT_TRUE(inside.load());
}

TEST(RecursiveTimedMutex, SectionsOfTwoThreadsNeverOverlap) {
    recursive_timed_mutex_t m;
    int count = 0;  // plain: the lock alone orders its uses
    bool inside = false;
    std::atomic<bool> overlapped{false};
    // One thread locks with a deadline and the other without, so both ways in compete for the same
    // mutex.
    auto work = [&](bool timed) {
        for (int i = 0; i < 2000; ++i) {
            std::unique_lock<recursive_timed_mutex_t> guard(m, std::defer_lock);
            if (timed)
                ASSERT_TRUE(guard.try_lock_until(Clock::now() + std::chrono::seconds(30)));
            else
                guard.lock();
            // Read and written only under the lock, so finding it true means that the other thread
            // is inside as well.
            if (inside) overlapped = true;
            inside = true;
            ++count;
            inside = false;
        }
    };
    std::thread a(work, true), b(work, false);
    a.join();
    b.join();
    EXPECT_FALSE(overlapped.load());
    // Two threads of 2000 rounds each; an increment lost to an overlap would leave the total
    // lower.
    EXPECT_EQ(count, 4000);
}

TEST(RecursiveTimedMutexDeathTest, AnUnlockByAThreadThatDoesNotHoldItEndsTheProcess) {
    // This style runs the test binary anew for the dying child instead of continuing from a bare
    // fork, which matters where threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            recursive_timed_mutex_t m;
            m.unlock();
        },
        "")
        << "never locked";
    // Here the depth is 1, so it is the owner comparison in unlock that ends the process, from the
    // second thread.
    EXPECT_DEATH(
        {
            recursive_timed_mutex_t m;
            m.lock();
            std::thread([&] { m.unlock(); }).join();
        },
        "")
        << "held by another thread";
}

}  // namespace
