/*
 * Drives the pool with a tick count and a memory figure supplied by the fixture, so growth and its
 * one-second throttle can be tested without waiting. The pool considers growth only when an array
 * is released into a full map, so those tests fill the map, miss as often as needed and then
 * release one more array. The PooledBuf tests follow the storage itself and turn on whether anyone
 * else owns it.
 */
#include "Basekit/io/block/bufs_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"

namespace {

using io::block::bufs_pool_t;
using io::block::byte_array_ptr;
using io::block::byte_array_t;

constexpr std::uint64_t kGiB = 1ull << 30;

// A capacity of 0 stands for the size. Reserving first sets the capacity, which is what the pool
// files the array under.
byte_array_ptr Array(std::size_t size, std::size_t capacity = 0) {
    auto array = boost::make_shared<byte_array_t>();
    array->reserve(capacity ? capacity : size);
    array->resize(size);
    return array;
}

// A pool reading the tick count and the free memory from the fixture.
class BufsPool : public ::testing::Test {
protected:
    boost::shared_ptr<bufs_pool_t> MakePool(std::uint64_t poolSize, std::uint64_t maxPoolSize = 100,
                                            std::uint64_t minSize = 8, std::uint64_t maxSize = 1 << 20) {
        // The lambdas read the members at each call, so a test can move tick_ or memory_ after the
        // pool is made. They hold this, so the pool must not be used after the fixture is gone.
        bufs_pool_t::system_t system{[this] { return tick_; }, [this] { return memory_; }};
        return boost::make_shared<bufs_pool_t>(poolSize, maxPoolSize, minSize, maxSize, system);
    }

    // Fills the pool's map with `count` free arrays of `capacity` bytes.
    static void Fill(bufs_pool_t& pool, int count, std::size_t capacity) {
        // Arrays go in through release, so one outside the pool's bounds is dropped and one too
        // many brings growth or eviction into play.
        for (int i = 0; i < count; ++i) pool.release(Array(capacity));
    }

    // `count` requests that fit no free array, held so they stay leased.
    static std::vector<byte_array_ptr> Miss(bufs_pool_t& pool, int count, std::size_t size) {
        std::vector<byte_array_ptr> held;
        for (int i = 0; i < count; ++i) held.push_back(pool.acquire(size));
        return held;
    }

    std::uint32_t tick_ = 5000;
    std::uint64_t memory_ = 8 * kGiB;
};

TEST_F(BufsPool, RequestsOutsideTheBoundsGetNewArraysAndCountNothing) {
    auto pool = MakePool(2, 100, 8, 1000);
    Fill(*pool, 2, 500);
    // 0 and 7 lie below the floor of 8 and 1001 above the ceiling of 1000, so the free arrays are
    // not looked at.
    for (std::uint64_t n : {0ull, 7ull, 1001ull}) {
        SCOPED_TRACE(n);
        const byte_array_ptr array = pool->acquire(n);
        EXPECT_EQ(array->size(), n);
        const auto stats = pool->stats();
        EXPECT_EQ(stats.free_buffers, 2u);
        EXPECT_EQ(stats.hits, 0u);
        EXPECT_EQ(stats.misses, 0u);
    }
    // Exactly the ceiling is served from the pool's side but never kept.
    EXPECT_EQ(pool->acquire(1000)->size(), 1000u);
    // release keeps capacities from 8 to 999 here, so both 1000 and 4 are dropped.
    pool->release(Array(1000));
    pool->release(Array(4));
    EXPECT_EQ(pool->stats().free_buffers, 2u);
}

TEST_F(BufsPool, HandsOutTheSmallestFittingArrayAndCountsAMissOnlyWhenFull) {
    auto pool = MakePool(2);
    const byte_array_ptr small = Array(100);
    const byte_array_ptr large = Array(300);
    pool->release(large);
    pool->release(small);
    const byte_array_ptr got = pool->acquire(200);
    EXPECT_EQ(got, large);
    EXPECT_EQ(got->size(), 300u);
    EXPECT_EQ(pool->stats().hits, 1u);
    // One free array left, below the pool size: no miss.
    EXPECT_EQ(pool->acquire(400)->size(), 400u);
    EXPECT_EQ(pool->stats().misses, 0u);
    // The 50-byte array brings the map back to 2, so the same request now counts as a miss.
    pool->release(Array(50));
    EXPECT_EQ(pool->acquire(400)->size(), 400u);
    EXPECT_EQ(pool->stats().misses, 1u);
}

TEST_F(BufsPool, AFullMapRefusingGrowthKeepsTheLargerArray) {
    auto pool = MakePool(2, 2);  // at its ceiling: growth always refused
    const byte_array_ptr smallest = Array(500);
    pool->release(smallest);
    pool->release(Array(700));
    // The smallest kept is 500, not below 400, so the incoming array is dropped. The 600 released
    // later does exceed 500 and takes its place.
    pool->release(Array(400));
    EXPECT_EQ(pool->stats().free_buffers, 2u);
    EXPECT_EQ(pool->acquire(450), smallest) << "the 400-byte array was let go";
    pool->release(smallest);
    const byte_array_ptr larger = Array(600);
    pool->release(larger);
    EXPECT_EQ(pool->stats().free_buffers, 2u);
    EXPECT_EQ(pool->acquire(450), larger) << "the 500-byte array was evicted";
}

TEST_F(BufsPool, KeepsAnArrayAtItsWholeCapacityWithAZeroTail) {
    auto pool = MakePool(4);
    const byte_array_ptr array = Array(10, 16);
    for (std::size_t i = 0; i < 10; ++i) (*array)[i] = 0xAB;
    // Filed under its capacity of 16, not its size of 10, which is why a request for 12 finds it.
    pool->release(array);
    const byte_array_ptr back = pool->acquire(12);
    ASSERT_EQ(back, array);
    ASSERT_EQ(back->size(), 16u);
    EXPECT_EQ((*back)[9], 0xAB);
    for (std::size_t i = 10; i < 16; ++i) EXPECT_EQ((*back)[i], 0) << i;
}

TEST_F(BufsPool, GrowsByHalfItsSizeWhenMissingWithMemoryToSpare) {
    auto pool = MakePool(10, 100);
    Fill(*pool, 10, 100);
    // Each round is one hit, as 50 fits a 100-byte array, and the release finds room in the map,
    // so growth is not tried.
    for (int i = 0; i < 500; ++i) pool->release(pool->acquire(50));
    auto held = Miss(*pool, 10, 200);
    ASSERT_EQ(pool->stats().hits, 500u);
    ASSERT_EQ(pool->stats().misses, 10u);

    logging::scoped_log_capture_t capture;
    // Growth passes its checks: 10 misses reach the size of 10, 500 hits are below 100 x 10, and 8
    // GiB is above the floor. The step is 10 / 2 = 5, and the released array joins the ten already
    // free.
    pool->release(held.back());
    const auto stats = pool->stats();
    EXPECT_EQ(stats.pool_size, 15u);
    EXPECT_EQ(stats.hits, 0u);
    EXPECT_EQ(stats.misses, 0u);
    EXPECT_EQ(stats.free_buffers, 11u);
    EXPECT_NE(capture.text().find(
                  "[dbg] Increasing buffer pool size from 10 to 15 (mem avail: 8192 MB, hits: 500, misses: 10)"),
              std::string::npos)
        << capture.text();
}

TEST_F(BufsPool, GrowthIsRefusedWithoutMemoryOrTooSoonAfterTheLastAttempt) {
    struct Case {
        const char* name;
        std::uint32_t firstTick;
        std::uint32_t secondTick;
        std::uint64_t memory;
        std::uint64_t firstSize;   // pool size after the first attempt
        std::uint64_t secondSize;  // after the second
    };
    // From tick 0xFFFFFF00 the next attempt is due 1000 ms on, at 0x2E8 after the wrap. At
    // 0xFFFFFF80 only 128 ms have passed, yet the tick is numerically above 0x2E8, so a plain
    // comparison would let the attempt through. The size grows by 2 / 2 = 1 and then by 3 / 2 = 1.
    const Case cases[] = {
        {"below 4 GiB free", 5000, 7000, 4 * kGiB - (1 << 20), 2, 2},
        {"second attempt within a second", 5000, 5999, 8 * kGiB, 3, 3},
        {"second attempt a second later", 5000, 6000, 8 * kGiB, 3, 4},
        {"tick wrapped within a second", 0xFFFFFF00u, 0x00000080u, 8 * kGiB, 3, 3},
        {"just before the wrap, within a second", 0xFFFFFF00u, 0xFFFFFF80u, 8 * kGiB, 3, 3},
        {"tick wrapped, a second later", 0xFFFFFF00u, 0x000002E8u, 8 * kGiB, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory_ = c.memory;
        // A new pool for each case starts with zero counters and no earlier attempt to throttle
        // it.
        auto pool = MakePool(2);
        Fill(*pool, 2, 100);
        auto held = Miss(*pool, 2, 300);
        tick_ = c.firstTick;
        pool->release(held.back());
        EXPECT_EQ(pool->stats().pool_size, c.firstSize);
        // Refill to the new size and miss as often again.
        Fill(*pool, static_cast<int>(c.firstSize - pool->stats().free_buffers), 100);
        // 400 bytes do not fit the 300-byte array kept by the first release, so these requests
        // miss too.
        auto more = Miss(*pool, static_cast<int>(c.firstSize), 400);
        tick_ = c.secondTick;
        pool->release(more.back());
        EXPECT_EQ(pool->stats().pool_size, c.secondSize);
    }
}

TEST_F(BufsPool, GrowthNeedsEnoughMissesAndAMissRateAboveOnePerHundredHits) {
    auto pool = MakePool(2);
    Fill(*pool, 2, 100);
    for (int i = 0; i < 200; ++i) pool->release(pool->acquire(50));
    auto held = Miss(*pool, 2, 300);
    pool->release(held.back());  // hits 200 = 100 x misses
    EXPECT_EQ(pool->stats().pool_size, 2u);

    auto few = MakePool(4);
    Fill(*few, 4, 100);
    auto one = Miss(*few, 3, 300);
    few->release(one.back());  // 3 misses below the size of 4
    EXPECT_EQ(few->stats().pool_size, 4u);
}

TEST(PooledBuf, ResizeKeepsASoleOwnedArrayAndGrowsByDoubling) {
    auto pool = boost::make_shared<bufs_pool_t>(4, 4, 8, 1 << 20);
    auto buf = io::block::CreatePooledBuf(64, pool);
    ASSERT_EQ(buf->GetSize(), 64u);
    // Only the logical size shrinks; the array keeps its 64 bytes, so the later 50 fits in place.
    buf->Resize(10);
    const byte_array_t* first = buf->storage().get();  // no second owner
    for (std::uint8_t i = 0; i < 10; ++i) buf->GetData()[i] = i + 1;
    buf->Resize(50);
    EXPECT_EQ(buf->storage().get(), first);
    EXPECT_EQ(buf->GetSize(), 50u);
    for (std::uint8_t i = 10; i < 50; ++i) buf->GetData()[i] = i + 1;

    // 100 exceeds 64, so the buffer acquires the larger of 100 and 2 x 64, copies 50 bytes and
    // releases the old array.
    buf->Resize(100);
    EXPECT_NE(buf->storage().get(), first);
    EXPECT_EQ(buf->storage()->size(), 128u);
    EXPECT_EQ(buf->GetSize(), 100u);
    for (std::uint8_t i = 0; i < 50; ++i) EXPECT_EQ(buf->GetData()[i], i + 1) << int(i);
    EXPECT_EQ(pool->stats().free_buffers, 1u) << "the 64-byte array went back";

    const byte_array_t* second = buf->storage().get();
    buf.reset();
    EXPECT_EQ(pool->stats().free_buffers, 2u);
    EXPECT_EQ(pool->acquire(100).get(), second);
}

TEST(PooledBuf, ASharedArrayIsCopiedOnResizeAndNotReturned) {
    auto pool = boost::make_shared<bufs_pool_t>(4, 4, 8, 1 << 20);
    auto buf = io::block::CreatePooledBuf(16, pool);
    const byte_array_ptr shared = buf->storage();
    buf->GetData()[0] = 0x5A;
    // Even shrinking needs a new array while shared holds the old one, here of max(8, 2 x 16) = 32
    // bytes.
    buf->Resize(8);
    EXPECT_NE(buf->storage(), shared) << "another owner holds the array";
    EXPECT_EQ(buf->storage()->size(), 32u);
    EXPECT_EQ(buf->GetData()[0], 0x5A);
    EXPECT_EQ(pool->stats().free_buffers, 0u);

    auto other = io::block::CreatePooledBuf(16, pool);
    const byte_array_ptr held = other->storage();
    other.reset();
    EXPECT_EQ(pool->stats().free_buffers, 0u) << "a buffer that is not the last owner keeps it leased";

    // 0 is below the minimum of 8, so the pool makes a new empty array, for which GetData gives
    // null. The cast picks the const overload.
    auto empty = io::block::CreatePooledBuf(0, pool);
    EXPECT_EQ(static_cast<const buffers::IConstDataBuffer&>(*empty).GetData(), nullptr);
}

}  // namespace
