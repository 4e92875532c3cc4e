/*
 * Checks the size classes, the layout text, the header bytes and the return of buffers to their
 * pools, mostly through allocate() and the stored() counts. An empty layout text selects the
 * built-in classes; tests that need other pools pass their own text. Since a buffer goes back when
 * its last handle dies, the scope and order of the handles decide what a pool holds when an
 * expectation runs. The last two tests extend this to the queue, the history and several threads.
 */
#include "Basekit/net/reconnect/packets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/net/reconnect/confirmations.h"
#include "Basekit/net/reconnect/queues.h"
#include "Basekit/synch/completion.h"
#include "tests/support/test_support.h"

namespace {

using alglib::reconnect::packet_mem_allocator_t;
using alglib::reconnect::packet_t;

// classSize counts payload bytes only; the 13 header bytes come on top in length().
struct AllocCase {
    std::uint64_t request;
    std::uint64_t classSize;
};

TEST(PacketAllocator, RequestGetsFirstClassThatHoldsIt) {
    packet_mem_allocator_t allocator("");
    // The requests must rise: each p returns its buffer at the end of its turn, and a smaller
    // request could borrow it. With 4353 first, 0 would get 16640 bytes instead of 4352.
    for (const AllocCase& c : {AllocCase{0, 4352}, AllocCase{4352, 4352}, AllocCase{4353, 16640},
                               AllocCase{65792, 65792}, AllocCase{2000000, 1048832}}) {
        packet_t p = allocator.allocate(c.request);
        ASSERT_TRUE(p) << c.request;
        EXPECT_EQ(p->capacity(), c.classSize) << c.request;
        EXPECT_EQ(p->length(), c.classSize + 13) << c.request;
    }
}

TEST(PacketAllocator, DefaultClassesAndTheirPools) {
    packet_mem_allocator_t allocator("");
    std::vector<std::pair<std::uint64_t, std::size_t>> classes;
    for (const auto& c : allocator.classes()) classes.emplace_back(c.size, c.pool->capacity());
    EXPECT_EQ(classes, (std::vector<std::pair<std::uint64_t, std::size_t>>{
                           {4352, 32}, {16640, 8}, {65792, 4}, {262400, 32}, {1048832, 64}}));
}

TEST(PacketAllocator, EmptyClassBorrowsAFreeBufferOfALargerOne) {
    packet_mem_allocator_t allocator("");
    // 10000 exceeds 4352, so it lands in class 1, whose buffer is the only free one when the
    // request for 100 finds class 0 empty.
    packet_t large = allocator.allocate(10000);
    const auto* buffer = large.get();
    large.release();
    EXPECT_EQ(allocator.classes()[1].pool->stored(), 1u);
    packet_t small = allocator.allocate(100);
    EXPECT_EQ(small.get(), buffer);
    EXPECT_EQ(small->capacity(), 16640u);
    EXPECT_EQ(small.owner(), allocator.classes()[1].pool.get()) << "it goes back to its own pool";
}

TEST(PacketAllocator, PoolKeepsAtMostItsCountOfFreeBuffers) {
    packet_mem_allocator_t allocator("");
    std::vector<packet_t> held;
    // Holding 33 handles at once forces 33 separate buffers; released turn by turn, a single
    // buffer would be reused.
    for (int i = 0; i < 33; ++i) held.push_back(allocator.allocate(1));
    held.clear();
    EXPECT_EQ(allocator.classes()[0].pool->stored(), 32u) << "the 33rd buffer was freed";
}

TEST(PacketAllocator, APoolOfAVeryLargeCountSetsNothingAsideBeforeBuffersComeBack) {
    // Four hundred million free buffers at most: nothing is reserved for them up front.
    packet_mem_allocator_t allocator("100:400000000");
    ASSERT_EQ(allocator.classes().size(), 1u);
    const auto& pool = *allocator.classes()[0].pool;
    EXPECT_EQ(pool.capacity(), 400000000u);
    std::vector<packet_t> held;
    for (int i = 0; i < 3; ++i) held.push_back(allocator.allocate(1));
    held.clear();
    EXPECT_EQ(pool.stored(), 3u);
    packet_t again = allocator.allocate(1);
    EXPECT_EQ(pool.stored(), 2u);
}

// Sizes come out ascending although the text lists 8192 first: 100 + 256 is 356 and 8192 + 256 is
// 8448.
TEST(PacketAllocator, LayoutTextReplacesTheDefaults) {
    packet_mem_allocator_t allocator("8192:2,100:5");
    ASSERT_EQ(allocator.classes().size(), 2u);
    EXPECT_EQ(allocator.classes()[0].size, 356u);
    EXPECT_EQ(allocator.classes()[0].pool->capacity(), 5u);
    EXPECT_EQ(allocator.classes()[1].size, 8448u);
    EXPECT_EQ(allocator.classes()[1].pool->capacity(), 2u);

    packet_mem_allocator_t repeated("100:5,100:7");
    ASSERT_EQ(repeated.classes().size(), 1u);
    EXPECT_EQ(repeated.classes()[0].pool->capacity(), 7u) << "a repeated size keeps the last count";
}

TEST(PacketAllocator, BadLayoutItemsAreNamed) {
    // The items fail for different reasons: no colon, letters, an empty item after the last comma,
    // an empty size, a sign.
    for (const char* layout : {"8192", "8192:2,abc:1", "8192:x", "8192:2,", ":3", "12a:1", "-5:1"}) {
        const std::string what = korvo::test::WhatOf([&] { packet_mem_allocator_t allocator(layout); });
        EXPECT_EQ(what.rfind("Invalid packet pool item [", 0), 0u) << layout << ": " << what;
    }
    EXPECT_EQ(korvo::test::WhatOf([] { packet_mem_allocator_t allocator("8192:2,abc:1"); }),
              "Invalid packet pool item [abc:1].");
}

TEST(Packets, HeaderFieldsAreRangeTested) {
    packet_mem_allocator_t allocator("");
    packet_t p = allocator.allocate(0);
    p->set_type(3);
    p->set_payload_size(4352);
    p->set_serial(-2);
    // 4352 is 0x1100, stored low byte first as 00 11 00 00, and -2 is FE followed by seven FF
    // bytes.
    const std::uint8_t header[13] = {3, 0x00, 0x11, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::vector<std::uint8_t>(p->data(), p->data() + 13), std::vector<std::uint8_t>(header, header + 13));
    EXPECT_EQ(korvo::test::WhatOf([&] {
                  p->set_type(256);
              }).rfind("Unable to cast value from [unsigned __int64] to [unsigned char]. Value: [256]", 0),
              0u);
    EXPECT_EQ(korvo::test::WhatOf([&] {
                  p->set_payload_size(1ull << 32);
              }).rfind("Unable to cast value from [unsigned __int64] to [unsigned int]. Value: [4294967296]", 0),
              0u);
}

TEST(Packets, BufferReturnsAfterItsLastHandleInQueueAndHistory) {
    auto allocator = std::make_shared<packet_mem_allocator_t>("");
    auto completion = std::make_shared<synch::completion_port_t>();
    alglib::reconnect::data_queue_t queue(completion);
    alglib::reconnect::traffic_history_t history;
    packet_t p = allocator->allocate(10);
    p->set_type(0);
    p->set_serial(1);
    ASSERT_TRUE(queue.push(p));
    history.add(p);
    // p, the queue and the history hold one handle each. release() leaves two, the handle returned
    // by pop() dies at the end of its statement, and confirm(1) gives up the last.
    EXPECT_EQ(p.use_count(), 3);
    p.release();
    queue.pop();
    EXPECT_EQ(allocator->classes()[0].pool->stored(), 0u) << "the history still holds it";
    history.confirm(1);
    EXPECT_EQ(allocator->classes()[0].pool->stored(), 1u);
}

// Handles copied and released on several threads, pools under contention.
TEST(Packets, HandlesAndPoolsAcrossThreads) {
    auto allocator = std::make_shared<packet_mem_allocator_t>("100:4,1000:4");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&allocator, t] {
            std::vector<packet_t> copies;
            for (int i = 0; i < 2000; ++i) {
                // Requests run from 0 to 1199, so classes 356 and 1256 both serve. Four threads
                // keeping five copies each can hold more buffers than the four a pool keeps, which
                // mixes reuse, new buffers and frees.
                packet_t p = allocator->allocate(static_cast<std::uint64_t>((i * 7 + t) % 1200));
                p->set_serial(i);
                packet_t copy = p;
                copies.push_back(copy);
                if (copies.size() > 5) copies.erase(copies.begin());
            }
        });
    }
    for (auto& th : threads) th.join();
    // The threads' copies are destroyed by now, so no buffer is in use and stored() has settled.
    for (const auto& c : allocator->classes()) EXPECT_LE(c.pool->stored(), c.pool->capacity());
}

}  // namespace
