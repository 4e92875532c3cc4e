#include "Basekit/net/reconnect/queues.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/runtime/runtime_exc.h"
#include "tests/support/test_support.h"

namespace {

using namespace alglib::reconnect;

// A queue wait that tells the test when a waiter is about to sleep, and then
// either sleeps for real (woken by the queue) or lets its slice pass at once.
struct WaitProbe {
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> lastMs{0};
    std::promise<void> waiting;
    bool timeOutAtOnce = false;

    queue_wait_fn_t fn() {
        return [this](boost::unique_lock<boost::mutex>& lock, boost::condition_variable& cv, std::uint32_t ms) {
            lastMs = ms;
            if (calls++ == 0) waiting.set_value();
            if (timeOutAtOnce) return false;
            return RealQueueWait()(lock, cv, ms);
        };
    }
};

struct Queues : testing::Test {
    std::shared_ptr<synch::completion_port_t> completion = std::make_shared<synch::completion_port_t>();
    packet_mem_allocator_t allocator{""};

    packet_t Packet(std::uint8_t type, std::int64_t serial) {
        packet_t p = allocator.allocate(0);
        p->set_type(type);
        p->set_payload_size(0);
        p->set_serial(serial);
        return p;
    }
    static boost::shared_ptr<exc::exc_base_t> Failure(const char* text) {
        return boost::make_shared<exc::runtime_exc_t>(text);
    }
};

TEST_F(Queues, FourthPushWaitsForAPop) {
    WaitProbe probe;
    data_queue_t queue(completion, probe.fn());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.push(Packet(0, i)));
    auto pushed = std::async(std::launch::async, [&] { return queue.push(Packet(0, 4)); });
    probe.waiting.get_future().wait();
    EXPECT_EQ(probe.lastMs.load(), 10000u);
    EXPECT_EQ(queue.pop()->serial(), 1);
    EXPECT_TRUE(pushed.get());
    EXPECT_EQ(queue.count(), 3u);
}

TEST_F(Queues, FourthPushEndsFalseWhenTheChannelCompletes) {
    WaitProbe probe;
    data_queue_t queue(completion, probe.fn());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.push(Packet(0, i)));
    auto pushed = std::async(std::launch::async, [&] { return queue.push(Packet(0, 4)); });
    probe.waiting.get_future().wait();
    completion->Complete();
    EXPECT_FALSE(pushed.get());
    // A completed channel still hands out what is queued, then nothing.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(queue.pop()->serial(), i);
    EXPECT_FALSE(queue.pop());
}

TEST_F(Queues, FailedChannelReachesEveryCallerUnchanged) {
    data_queue_t queue(completion);
    ASSERT_TRUE(queue.push(Packet(0, 1)));
    completion->Fail(exc::runtime_exc_t("Reconnectable sender has failed."));
    EXPECT_EQ(korvo::test::WhatOf([&] { queue.pop(); }), "Reconnectable sender has failed.")
        << "also while data is queued";
    EXPECT_EQ(korvo::test::WhatOf([&] { queue.push(Packet(0, 2)); }), "Reconnectable sender has failed.");
}

TEST_F(Queues, ReceiveQueueBreaksOnPushUntilReset) {
    data_queue_t queue(completion);
    queue.break_with(Failure("link lost"));
    EXPECT_EQ(korvo::test::WhatOf([&] { queue.push(Packet(0, 1)); }), "link lost\nReconnectable send queue is broken.");
    EXPECT_EQ(korvo::test::WhatOf([&] { queue.push(Packet(0, 1)); }), "link lost\nReconnectable send queue is broken.")
        << "the stored failure is not changed by a throw";
    queue.reset();
    EXPECT_TRUE(queue.push(Packet(0, 1)));
    EXPECT_EQ(queue.pop()->serial(), 1);
}

TEST_F(Queues, SendQueuePopOnNothingReturnsFalseAfterItsSlice) {
    WaitProbe probe;
    probe.timeOutAtOnce = true;
    data_send_queue_t queue(completion, probe.fn());
    packet_t out;
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(probe.lastMs.load(), 1000u);
    EXPECT_EQ(probe.calls.load(), 1);
}

TEST_F(Queues, SendQueuePopReturnsAtOnceWhenInterrupted) {
    WaitProbe probe;
    probe.timeOutAtOnce = true;
    data_send_queue_t queue(completion, probe.fn());
    packet_t out;
    queue.interrupt();
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(probe.calls.load(), 0) << "no wait at all";
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(probe.calls.load(), 1) << "the flag was cleared";
}

TEST_F(Queues, InterruptWakesAWaitingSendPop) {
    WaitProbe probe;
    data_send_queue_t queue(completion, probe.fn());
    auto popped = std::async(std::launch::async, [&] {
        packet_t out;
        return queue.pop(out);
    });
    probe.waiting.get_future().wait();
    queue.interrupt();
    EXPECT_FALSE(popped.get());
}

TEST_F(Queues, StopRequestLeavesAfterEveryListedDataPacket) {
    data_send_queue_t queue(completion);
    ASSERT_TRUE(queue.push(Packet(0, 1)));
    ASSERT_TRUE(queue.push(Packet(0, 2)));
    queue.post_stop_request(Packet(2, 0));
    EXPECT_EQ(korvo::test::WhatOf([&] { queue.post_stop_request(Packet(2, 0)); }),
              "Another stop request packet is pending.");
    ASSERT_TRUE(queue.push(Packet(0, 3)));
    std::vector<int> types;
    packet_t out;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue.pop(out));
        types.push_back(out->type() * 10 + static_cast<int>(out->serial()));
    }
    EXPECT_EQ(types, (std::vector<int>{1, 2, 3, 20}));
}

TEST_F(Queues, BrokenSendQueueFailsPopsButTakesPushes) {
    data_send_queue_t queue(completion);
    queue.break_with(Failure("link lost"));
    EXPECT_TRUE(queue.push(Packet(0, 1)));
    packet_t out;
    EXPECT_EQ(korvo::test::WhatOf([&] { queue.pop(out); }), "link lost\nData send queue is broken.");
    queue.reset();
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out->serial(), 1);
}

TEST_F(Queues, CompletedSendQueueGivesAnEmptyPacket) {
    data_send_queue_t queue(completion);
    completion->Complete();
    packet_t out = Packet(0, 9);
    EXPECT_TRUE(queue.pop(out));
    EXPECT_FALSE(out);
}

TEST_F(Queues, ClosedQueuesDropAndRefuse) {
    data_send_queue_t send(completion);
    data_queue_t receive(completion);
    ASSERT_TRUE(send.push(Packet(0, 1)));
    ASSERT_TRUE(receive.push(Packet(0, 1)));
    send.post_stop_request(Packet(2, 0));
    send.close();
    receive.close();
    EXPECT_FALSE(send.push(Packet(0, 2)));
    EXPECT_FALSE(receive.push(Packet(0, 2)));
    EXPECT_EQ(receive.count(), 0u);
    packet_t out;
    ASSERT_TRUE(send.pop(out));
    EXPECT_EQ(out->type(), 2) << "the stop request survives the close";
}

// Records the order of what the breaker does.
class ClosingDev : public io::io_dev_t, public io::closeable_dev_t {
public:
    explicit ClosingDev(std::vector<std::string>& log) : log_(log) {}
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t n) override { return n; }
    void close() override { log_.push_back("close"); }

private:
    std::vector<std::string>& log_;
};

class LoggingBreakable : public breakable_obj_t {
public:
    LoggingBreakable(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    void break_with(const boost::shared_ptr<exc::exc_base_t>& e) override { log_.push_back(name_ + " " + e->what()); }
    void reset() override { log_.push_back(name_ + " reset"); }

private:
    std::vector<std::string>& log_;
    std::string name_;
};

TEST_F(Queues, BreakerClosesTheDeviceThenBreaksInOrder) {
    std::vector<std::string> log;
    auto holder = std::make_shared<io_dev_holder_t>(boost::make_shared<ClosingDev>(log), completion);
    protocol_breaker_t breaker(holder);
    breaker.add(std::make_shared<LoggingBreakable>(log, "receive"));
    breaker.add(std::make_shared<LoggingBreakable>(log, "send"));
    breaker.break_with(Failure("lost"));
    breaker.reset();
    EXPECT_EQ(log, (std::vector<std::string>{"close", "receive lost", "send lost", "receive reset", "send reset"}));
}

TEST_F(Queues, HolderDropsItsDeviceWhenTheLastStageLeaves) {
    std::vector<std::string> log;
    io_dev_holder_t holder(boost::make_shared<ClosingDev>(log), completion);
    holder.register_stage();
    holder.register_stage();
    EXPECT_EQ(holder.Write("x", 1), 1u);
    holder.unregister_stage();
    EXPECT_EQ(holder.Write("x", 1), 1u);
    holder.unregister_stage();
    char b;
    EXPECT_EQ(korvo::test::WhatOf([&] { holder.Read(&b, 1); }), "IO device was reset.");
}

}  // namespace
