#include "Basekit/net/reconnect/reconnectable_dev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/net/reconnect/reconnect_exc.h"
#include "Basekit/net/reconnect/reconnect_test_util.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "tests/support/test_support.h"

namespace {

using namespace alglib::reconnect;
using reconnect_testing::Encode;
using reconnect_testing::PipePair;
using reconnect_testing::ReadWire;
using reconnect_testing::WirePacket;
using reconnect_testing::WriteWire;

// No reattachment ever comes; the failure is not a network error, so it is final.
class NoReconnector : public io::io_dev_reconnector_t {
public:
    io::io_dev_ptr& reconnect(io::io_dev_ptr&) override { throw exc::runtime_exc_t("no reattachment in this test"); }
    bool is_recoverable(const boost::shared_ptr<exc::exc_base_t>&) override { return false; }
};

struct Device : testing::Test {
    PipePair link;
    std::shared_ptr<reconnectable_io_dev_t> dev;

    void SetUp() override {
        synch::proc_thread_t::SetStageWaitMsForTest(5000);
        dev = std::make_shared<reconnectable_io_dev_t>(link.near, std::make_shared<NoReconnector>(),
                                                       reconnect_testing::EnabledContext(5000, 60000), "{dev}",
                                                       reconnect_testing::NoSleep());
    }
    void TearDown() override { synch::proc_thread_t::SetStageWaitMsForTest(60000); }

    // The peer's side of the stop protocol: answers our stop request and sends its own.
    void PeerStops(std::int64_t ownSerial) {
        WirePacket p;
        do {
            ASSERT_TRUE(ReadWire(*link.far, p));
        } while (p.type != 2);
        WriteWire(*link.far, Encode(3, p.serial) + Encode(2, ownSerial));
    }
};

TEST_F(Device, WritesBecomePacketsOfTheSizeClasses) {
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(dev->Write("x", 0), 0u);
    EXPECT_NE(capture.text().find("Reconnectable device: requested to write 0 bytes."), std::string::npos);
    std::vector<char> small(10000, 's'), big(3145728, 'b');
    ASSERT_EQ(dev->Write(small.data(), small.size()), small.size());
    ASSERT_EQ(dev->Write(big.data(), big.size()), big.size());
    std::vector<std::pair<std::int64_t, std::uint32_t>> seen;
    WirePacket p;
    while (seen.size() < 4 && ReadWire(*link.far, p)) seen.emplace_back(p.serial, p.size);
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::uint32_t>>{
                        {1, 10000}, {2, 1048832}, {3, 1048832}, {4, 1048064}}));
    auto closing = std::async(std::launch::async, [&] { dev->close(); });
    PeerStops(1);
    closing.get();
    EXPECT_FALSE(dev->completion()->IsFailed()) << dev->completion()->GetErrorText();
    EXPECT_EQ(korvo::test::WhatOf([&] { dev->Write("y", 1); }),
              "Reconnectable protocol device was closed.\nFailed to write data packet. Packet size: [1].");
}

TEST_F(Device, ReadsSpanPacketsAndKeepTheRest) {
    WriteWire(*link.far, Encode(0, 1, std::string(60, 'a')) + Encode(0, 2, std::string(70, 'b')));
    char buffer[100];
    ASSERT_EQ(dev->Read(buffer, 100), 100u);
    EXPECT_EQ(std::string(buffer, 100), std::string(60, 'a') + std::string(40, 'b'));
    ASSERT_EQ(dev->Read(buffer, 30), 30u);
    EXPECT_EQ(std::string(buffer, 30), std::string(30, 'b'));
    auto closing = std::async(std::launch::async, [&] { dev->close(); });
    PeerStops(3);
    closing.get();
}

TEST_F(Device, StopProtocolEndsAReadWithWhatArrived) {
    auto reading = std::async(std::launch::async, [&] {
        char buffer[100];
        return dev->Read(buffer, 100);
    });
    WriteWire(*link.far, Encode(0, 1, std::string(20, 'z')) + Encode(2, 2));
    WirePacket p;
    do {
        ASSERT_TRUE(ReadWire(*link.far, p));
    } while (p.type != 2);
    WriteWire(*link.far, Encode(3, p.serial));
    EXPECT_EQ(reading.get(), 20u);
    char b;
    const std::string what = korvo::test::WhatOf([&] { dev->Read(&b, 1); });
    EXPECT_EQ(what, "Reconnectable protocol device was closed.");
    dev->close();
    EXPECT_FALSE(dev->completion()->IsFailed()) << dev->completion()->GetErrorText();
}

TEST_F(Device, PeerThatNeverAnswersTheStopRequestIsForcedClosed) {
    synch::proc_thread_t::SetStageWaitMsForTest(100);
    logging::scoped_log_capture_t capture;
    dev->close();
    const std::string text = capture.text();
    EXPECT_NE(text.find("Unable to stop reconnectable receiver."), std::string::npos) << text;
    EXPECT_NE(text.find("Connection was forcibly closed."), std::string::npos) << text;
    EXPECT_TRUE(dev->completion()->IsDone());
}

TEST_F(Device, DestroyingAnOpenDeviceRunsTheStopProtocol) {
    auto destroying = std::async(std::launch::async, [&] { dev.reset(); });
    PeerStops(1);
    destroying.get();
}

TEST_F(Device, PeerClosingBetweenPacketsFailsTheChannel) {
    logging::scoped_log_capture_t capture;
    WriteWire(*link.far, Encode(0, 1, "hello"));
    char buffer[5];
    ASSERT_EQ(dev->Read(buffer, 5), 5u);
    link.far->close();
    const std::string what = korvo::test::WhatOf([&] { dev->Read(buffer, 5); });
    EXPECT_NE(capture.text().find("IO device was unexpectedly shut down by remote side."), std::string::npos);
    EXPECT_NE(what.find("Reconnectable"), std::string::npos) << what;
}

// Reads, writes and close from three threads at once.
TEST_F(Device, ReadWriteAndCloseAtOnce) {
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        WirePacket p;
        std::int64_t serial = 1;
        while (ReadWire(*link.far, p)) {
            if (p.type == 0) WriteWire(*link.far, Encode(0, serial++, p.payload));
            if (p.type == 2) WriteWire(*link.far, Encode(3, p.serial) + Encode(2, serial++));
        }
    });
    std::thread writer([&] {
        std::vector<char> data(5000, 'w');
        try {
            while (!stop) dev->Write(data.data(), data.size());
        } catch (const std::exception&) {
        }
    });
    std::thread reader([&] {
        char buffer[3000];
        try {
            for (;;) dev->Read(buffer, sizeof buffer);
        } catch (const std::exception&) {
        }
    });
    std::this_thread::yield();
    dev->close();
    stop = true;
    writer.join();
    reader.join();
    link.far->close();
    peer.join();
}

}  // namespace

namespace {

// Hands over connections whose client never says a word.
class SilentReconnector : public io::io_dev_reconnector_t {
public:
    std::promise<void> handshakeStarted;
    std::atomic<int> attempts{0};
    io::io_dev_ptr& reconnect(io::io_dev_ptr& device) override {
        PipePair pair;
        far_.push_back(pair.far);
        if (attempts++ == 0) {
            std::thread([far = pair.far, this] {
                char flags[8];
                if (far->Read(flags, sizeof flags) == sizeof flags) handshakeStarted.set_value();
            }).detach();
        }
        return device = pair.near;
    }
    bool is_recoverable(const boost::shared_ptr<exc::exc_base_t>&) override { return true; }

private:
    std::vector<boost::shared_ptr<reconnect_testing::PipeEnd>> far_;
};

TEST(DeviceReattach, SilentReattacherDoesNotHoldTheClose) {
    synch::proc_thread_t::SetStageWaitMsForTest(100);
    PipePair link;
    auto reconnector = std::make_shared<SilentReconnector>();
    auto started = reconnector->handshakeStarted.get_future();
    auto dev = std::make_shared<reconnectable_io_dev_t>(link.near, reconnector,
                                                        reconnect_testing::EnabledContext(3600000, 7200000), "{silent}",
                                                        reconnect_testing::NoSleep());
    link.far->close();  // the link breaks; the client comes back and says nothing
    started.wait();
    dev->close();
    EXPECT_TRUE(dev->completion()->IsDone());
    EXPECT_EQ(reconnector->attempts.load(), 1);
    synch::proc_thread_t::SetStageWaitMsForTest(60000);
}

}  // namespace
