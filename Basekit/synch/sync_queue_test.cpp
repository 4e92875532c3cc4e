// The blocking queue between a producer and a consumer thread: order, the
// bound, time-outs and cancellation from either side.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/synch/sync_queue.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;
// With this capacity the size check in Push passes at once, so a single thread can fill the queue
// with no consumer running.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Derives from std::exception alone, to show what Cancel stores for a reason from outside the exc
// classes.
class Boom : public std::exception {
public:
    const char* what() const noexcept override { return "plain failure"; }
};

// The items are move-only, so this case also compiles only while Push and TryPop move them instead
// of copying.
TEST(SyncQueue, ItemsLeaveInTheOrderTheyCameAndAnEmptyQueueTimesOut) {
    synch::TSyncQueue<std::unique_ptr<int>> queue(kUnbounded);
    for (int i = 0; i < 3; ++i) queue.Push(std::make_unique<int>(i));
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<int> item;
        ASSERT_TRUE(queue.TryPop(item, 0));
        EXPECT_EQ(*item, i);
    }
    std::unique_ptr<int> none;
    // The limit is in microseconds, so this waits about 1 ms; on false the output argument is left
    // as it was.
    EXPECT_FALSE(queue.TryPop(none, 1000));
    EXPECT_FALSE(none);
}

TEST(SyncQueue, AFullQueueHoldsThePushUntilAnItemIsTaken) {
    synch::TSyncQueue<int> queue(1);
    queue.Push(1);
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        queue.Push(2);
        pushed = true;
    });
    int item = 0;
    // The producer cannot get past the bound before the consumer takes one.
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    // This holds whatever the scheduling: with one item queued and a capacity of 1, the test 1 < 1
    // keeps the producer waiting. The yields only give it time to get there.
    EXPECT_FALSE(pushed.load());
    ASSERT_TRUE(queue.TryPop(item, 0));
    EXPECT_EQ(item, 1);
    // The largest value selects the wait without limit, so the pop succeeds however late the
    // producer wakes and adds the 2.
    ASSERT_TRUE(queue.TryPop(item, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(item, 2);
    producer.join();
    EXPECT_TRUE(pushed.load());
}

TEST(SyncQueue, CancellationWakesBothSidesAndTheFirstOneWins) {
    synch::TSyncQueue<int> full(1);
    full.Push(7);
    std::string pushFailure;
    // The push may start before or after the cancellation. Either way it throws the stored
    // failure, since Push looks for a cancellation before it looks for room.
    std::thread producer([&] { pushFailure = WhatOf([&] { full.Push(8); }); });
    synch::TSyncQueue<int> empty(kUnbounded);
    bool popped = true;
    std::thread consumer([&] {
        int item;
        popped = empty.TryPop(item, std::numeric_limits<std::uint64_t>::max());
    });

    const auto left = full.Cancel(exc::runtime_exc_t("TCP stream was closed"));
    EXPECT_EQ(left, std::vector<int>{7});
    EXPECT_TRUE(full.Cancel(exc::runtime_exc_t("qRPC server is stopping")).empty());
    empty.Cancel(Boom());
    // Both results are plain variables written by the threads, so they may be read only after the
    // joins.
    producer.join();
    consumer.join();
    EXPECT_EQ(pushFailure, "TCP stream was closed");
    EXPECT_FALSE(popped);

    // The stored cancellation is thrown again by every later push, keeping its
    // class; a plain exception becomes a runtime failure with its text.
    try {
        empty.Push(1);
        ADD_FAILURE() << "a cancelled queue took an item";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(), "plain failure");
    }
    int item;
    EXPECT_FALSE(full.TryPop(item, 0));
    EXPECT_TRUE(full.IsCancelled());
}

TEST(SyncQueue, DestructionReleasesTheItemsStillQueued) {
    auto item = std::make_shared<int>(1);
    {
        synch::TSyncQueue<std::shared_ptr<int>> queue(kUnbounded);
        queue.Push(item);
        // One reference is the local one and one is in the queue; Push moves its by-value
        // parameter on and keeps none. The destructor cancels the queue and drops the items handed
        // back, which leaves 1.
        EXPECT_EQ(item.use_count(), 2);
    }
    EXPECT_EQ(item.use_count(), 1);
}

}  // namespace
