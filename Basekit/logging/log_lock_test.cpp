/*
 * Exercises the log's recursive lock with real threads: mutual exclusion under contention,
 * ownership that lasts until the matching number of unlocks, and the wake-up of sleeping waiters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Basekit/logging/log_lock.h"

namespace {

using logging::log_lock_t;

TEST(LogLock, ExcludesOtherThreadsAndReentersForItsOwner) {
    log_lock_t lock;
    int counter = 0;  // guarded by the lock alone
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    constexpr int kThreads = 16;
    constexpr int kRounds = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<log_lock_t> outer(lock);
                // Counted under the outer lock only, so a nonzero earlier value means that another
                // thread is inside.
                if (inside.fetch_add(1) != 0) overlapped = true;
                {
                    std::lock_guard<log_lock_t> inner(lock);  // the owner takes it again
                    ++counter;
                }
                // The inner guard is gone, but the depth only fell from 2 to 1.
                if (!lock.held_by_caller()) overlapped = true;
                inside.fetch_sub(1);
            }
            if (lock.held_by_caller()) overlapped = true;
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(LogLock, OtherThreadsGetItOnlyAfterTheOwnersLastUnlock) {
    log_lock_t lock;
    const auto tryFromAnother = [&lock] {
        bool got = false;
        std::thread([&] {
            // Needs a new thread, since the owner's own try_lock would succeed by recursion.
            got = lock.try_lock();
            if (got) lock.unlock();
        }).join();
        return got;
    };
    lock.lock();
    ASSERT_TRUE(lock.try_lock());  // recursive for the owner
    EXPECT_FALSE(tryFromAnother());
    lock.unlock();
    EXPECT_FALSE(tryFromAnother());
    EXPECT_TRUE(lock.held_by_caller());
    lock.unlock();
    EXPECT_FALSE(lock.held_by_caller());
    EXPECT_TRUE(tryFromAnother());
}

TEST(LogLock, ThreadsThatFellAsleepWaitingAreAllWoken) {
    // The holder keeps the lock far beyond the awake wait, so that the waiters
    // sleep; each unlock must then wake the next one.
    log_lock_t lock;
    constexpr int kWaiters = 8;
    std::atomic<int> started{0};
    int done = 0;
    // Taken before any waiter starts, so that all eight must wait.
    lock.lock();
    std::vector<std::thread> threads;
    for (int t = 0; t < kWaiters; ++t)
        threads.emplace_back([&] {
            ++started;
            std::lock_guard<log_lock_t> guard(lock);
            ++done;
        });
    while (started.load() != kWaiters) std::this_thread::yield();
    // A waiter counts itself before it locks; the pause gives it time to use up its awake rounds
    // and sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Wakes one sleeper, whose own unlock wakes the next; a lost wake-up would leave a join below
    // hanging.
    lock.unlock();
    for (auto& th : threads) th.join();
    std::lock_guard<log_lock_t> guard(lock);
    EXPECT_EQ(done, kWaiters);
}

}  // namespace
