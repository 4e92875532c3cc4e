#include "Basekit/net/reconnect/reconnect_engine.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/net/reconnect/reconnect_exc.h"
#include "Basekit/net/reconnect/reconnect_test_util.h"
#include "Basekit/net/reconnect/stages.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "tests/support/test_support.h"

namespace {

using namespace alglib::reconnect;
using reconnect_testing::PipePair;

exc::runtime_exc_t NetworkError(const char* text) {
    exc::runtime_exc_t e(text);
    e.add_event(exc::trace_event_socket_error);
    return e;
}

// A reconnector whose attempts are scripted: each takes some fake time and
// then fails, or hands over a device with the client's answers already queued.
class ScriptedReconnector : public io::io_dev_reconnector_t {
public:
    std::function<io::io_dev_ptr(int attempt)> next;
    int attempts = 0;
    io::io_dev_ptr& reconnect(io::io_dev_ptr& device) override { return device = next(attempts++); }
    bool is_recoverable(const boost::shared_ptr<exc::exc_base_t>& e) override {
        return e && e->trace_data().has_event(exc::trace_event_socket_error);
    }
};

// A new connection whose client answers recoverable/forced, acknowledges and reports `last`.
io::io_dev_ptr ClientConnection(int recoverable, int forced, std::int64_t last = 0) {
    PipePair pair;
    std::string answer(20, '\0');
    const std::int32_t ack = -1;
    std::memcpy(&answer[0], &recoverable, 4);
    std::memcpy(&answer[4], &forced, 4);
    std::memcpy(&answer[8], &ack, 4);
    std::memcpy(&answer[12], &last, 8);
    reconnect_testing::WriteWire(*pair.far, answer);
    return pair.near;
}

struct Engine : testing::Test {
    std::uint64_t now = 100000;
    std::vector<std::uint32_t> sleeps;
    std::function<void(std::size_t)> onSleep;
    std::shared_ptr<synch::completion_port_t> completion = std::make_shared<synch::completion_port_t>();
    std::shared_ptr<io::CNetworkReconnectCtx> ctx = reconnect_testing::EnabledContext(5000, 10000);
    PipePair link;
    std::shared_ptr<io_dev_holder_t> holder = std::make_shared<io_dev_holder_t>(link.near, completion);
    std::shared_ptr<packet_mem_allocator_t> allocator = std::make_shared<packet_mem_allocator_t>("");
    std::shared_ptr<data_queue_t> receive = std::make_shared<data_queue_t>(completion);
    std::shared_ptr<data_send_queue_t> send = std::make_shared<data_send_queue_t>(completion);
    std::shared_ptr<protocol_breaker_t> breaker = std::make_shared<protocol_breaker_t>(holder);
    std::shared_ptr<ScriptedReconnector> reconnector = std::make_shared<ScriptedReconnector>();
    std::shared_ptr<confirmation_sender_t> confirmations = std::make_shared<confirmation_sender_t>(
        allocator, send, [] { return std::uint64_t(0); });
    std::shared_ptr<traffic_history_t> history = std::make_shared<traffic_history_t>();
    std::shared_ptr<reconnect_engine_t> engine;

    void SetUp() override {
        breaker->add(receive);
        breaker->add(send);
        engine = std::make_shared<reconnect_engine_t>(
            ctx->GetOptions(), ctx->GetGlobalState()->GetStopEvent(), holder, reconnector, breaker, confirmations,
            history, [this] { return now; },
            [this](std::uint32_t ms) {
                sleeps.push_back(ms);
                now += ms;
                if (onSleep) onSleep(sleeps.size());
            });
    }
    // Attempts that each take `ms` of fake time and fail as network errors.
    void FailingAttempts(std::uint64_t ms, int thenSucceedAt = -1) {
        reconnector->next = [this, ms, thenSucceedAt](int attempt) -> io::io_dev_ptr {
            if (attempt == thenSucceedAt) return ClientConnection(1, 0);
            now += ms;
            throw NetworkError("Timeout reached.");
        };
    }
    void Break() { engine->handle_error(NetworkError("link lost")); }
};

struct RetryCase {
    const char* label;
    std::uint64_t attemptMs;
    std::vector<std::uint32_t> sleeps;
    bool warned;
};

class EngineRetries : public Engine, public testing::WithParamInterface<RetryCase> {};

TEST_P(EngineRetries, PauseUntilTheNextIntervalInSlices) {
    const RetryCase& c = GetParam();
    logging::scoped_log_capture_t capture;
    FailingAttempts(c.attemptMs, 1);
    Break();
    EXPECT_EQ(engine->recover(), recovery_t::recovered);
    EXPECT_EQ(reconnector->attempts, 2);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(capture.text().find("Current reconnection attempt took more time than specified reconnect interval.") !=
                  std::string::npos,
              c.warned);
    EXPECT_NE(capture.text().find("Reconnectable channel was recovered."), std::string::npos);
    EXPECT_EQ(engine->wait_recovery(), recovery_t::recovered);
}

INSTANTIATE_TEST_SUITE_P(AttemptLengths, EngineRetries,
                         testing::Values(RetryCase{"short", 200, {1000, 1000, 1000, 1000, 800}, false},
                                         RetryCase{"much_longer", 6500, {}, true},
                                         RetryCase{"a_little_longer", 5600, {}, false}),
                         [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.label); });

TEST_F(Engine, GivesUpAfterTheTimeOut) {
    logging::scoped_log_capture_t capture;
    FailingAttempts(3000);
    Break();
    EXPECT_EQ(engine->recover(), recovery_t::failed);
    EXPECT_EQ(engine->wait_recovery(), recovery_t::failed);
    const std::string text = reconnect_testing::LogMessages(capture.text());
    EXPECT_NE(text.find("Timeout reached.\nFailed to reset IO device. All attempts has failed.\nUnable to reconnect IO "
                        "device."),
              std::string::npos)
        << text;
    EXPECT_EQ(reconnector->attempts, 3) << "10,000 ms pass in the third attempt";
}

TEST_F(Engine, UnrecoverableAttemptIsNotRetried) {
    reconnector->next = [](int) -> io::io_dev_ptr { throw unrecoverable_exc_t("no way back"); };
    Break();
    EXPECT_EQ(engine->recover(), recovery_t::failed);
    EXPECT_EQ(reconnector->attempts, 1);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(Engine, ClientsForcedCloseEndsTheChannel) {
    reconnector->next = [](int) { return ClientConnection(1, 1); };
    Break();
    EXPECT_EQ(engine->recover(), recovery_t::forced_close);
    EXPECT_EQ(engine->wait_recovery(), recovery_t::forced_close);
}

TEST_F(Engine, DisabledReconnectionEndsAPauseWithinASlice) {
    FailingAttempts(200);
    onSleep = [this](std::size_t n) {
        if (n == 2) ctx->GetGlobalState()->GetStopEvent()->Stop("Network reconnection is disabled.");
    };
    Break();
    EXPECT_EQ(engine->recover(), recovery_t::forced_close);
    EXPECT_EQ(sleeps.size(), 2u);
}

KORVO_TEST_CHILD(engine_app_shutdown) {
    auto completion = std::make_shared<synch::completion_port_t>();
    auto ctx = reconnect_testing::EnabledContext(5000, 10000);
    PipePair link;
    auto holder = std::make_shared<io_dev_holder_t>(link.near, completion);
    auto allocator = std::make_shared<packet_mem_allocator_t>("");
    auto send = std::make_shared<data_send_queue_t>(completion);
    auto reconnector = std::make_shared<ScriptedReconnector>();
    reconnector->next = [](int) -> io::io_dev_ptr { throw NetworkError("Timeout reached."); };
    reconnect_engine_t engine(
        ctx->GetOptions(), ctx->GetGlobalState()->GetStopEvent(), holder, reconnector,
        std::make_shared<protocol_breaker_t>(holder), std::make_shared<confirmation_sender_t>(allocator, send),
        std::make_shared<traffic_history_t>(), [] { return std::uint64_t(0); },
        [](std::uint32_t) { synch::GetAppShutdownEvent()->Stop("Application is shutting down."); });
    logging::scoped_log_capture_t capture;
    engine.handle_error(NetworkError("link lost"));
    if (engine.recover() != recovery_t::failed) return 2;
    if (reconnect_testing::LogMessages(capture.text())
            .find("Application is shutting down.\nUnable to reconnect IO device.") != std::string::npos)
        return 0;
    std::fprintf(stderr, "%s", capture.text().c_str());
    return 3;
}

TEST(EngineShutdown, ApplicationShutdownEndsTheReconnection) {
    korvo::test::ChildProcess child("engine_app_shutdown");
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(Engine, BothStagesFailingBreakTheChannelOnce) {
    logging::scoped_log_capture_t capture;
    std::thread a([&] { engine->handle_error(exc::runtime_exc_t("sender broke")); });
    std::thread b([&] { engine->handle_error(exc::runtime_exc_t("receiver broke")); });
    a.join();
    b.join();
    const std::string text = capture.text();
    const auto first = text.find("Unrecoverable protocol error.");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Unrecoverable protocol error.", first + 1), std::string::npos);
    char byte;
    EXPECT_EQ(link.far->Read(&byte, 1), 0u) << "the device was closed";
}

TEST_F(Engine, UnrecoverableBreakStillWaitsForThePeerAndFails) {
    reconnector->next = [](int) { return ClientConnection(1, 0); };
    engine->handle_error(exc::runtime_exc_t("bad packet"));
    EXPECT_EQ(engine->recover(), recovery_t::failed);
    EXPECT_EQ(reconnector->attempts, 1);
    EXPECT_EQ(engine->wait_recovery(), recovery_t::failed);
}

TEST_F(Engine, ForceCloseBreaksTheQueues) {
    engine->force_close();
    EXPECT_NE(
        korvo::test::WhatOf([&] { receive->push(allocator->allocate(0)); }).find("Connection was forcibly closed."),
        std::string::npos);
    engine->force_close();
}

// A reattacher that never answers: the attempt fails when the interval passes,
// and a force close ends a handshake in progress at once.
TEST_F(Engine, SilentReattacherFailsItsAttempt) {
    auto short_ctx = reconnect_testing::EnabledContext(50, 1000);
    PipePair silent;
    std::atomic<int> attempts{0};
    reconnector->next = [&](int) -> io::io_dev_ptr {
        if (attempts++ > 0) throw unrecoverable_exc_t("stop here");
        return silent.near;
    };
    auto quick = std::make_shared<reconnect_engine_t>(
        short_ctx->GetOptions(), nullptr, holder, reconnector, breaker, confirmations, history, [this] { return now; },
        [](std::uint32_t) {});
    quick->handle_error(NetworkError("link lost"));
    EXPECT_EQ(quick->recover(), recovery_t::failed);
    EXPECT_EQ(attempts.load(), 2);

    PipePair silent2;
    reconnector->next = [&](int) -> io::io_dev_ptr { return silent2.near; };
    auto patient = std::make_shared<reconnect_engine_t>(
        reconnect_testing::EnabledContext(3600000, 7200000)->GetOptions(), nullptr, holder, reconnector, breaker,
        confirmations, history, [this] { return now; }, [](std::uint32_t) {});
    patient->handle_error(NetworkError("link lost"));
    auto result = std::async(std::launch::async, [&] { return patient->recover(); });
    char byte;
    silent2.far->Read(&byte, 1);  // the handshake has begun
    patient->force_close();
    EXPECT_EQ(result.get(), recovery_t::forced_close);
}

TEST(SenderWatchdog, UnstableOnlyAfterAConfirmationStopsMoving) {
    std::uint32_t tick = 0;
    auto completion = std::make_shared<synch::completion_port_t>();
    auto ctx = reconnect_testing::EnabledContext(5000, 60000);
    PipePair link;
    auto holder = std::make_shared<io_dev_holder_t>(link.near, completion);
    sender_stage_t stage(std::make_shared<data_send_queue_t>(completion), holder, nullptr,
                         std::make_shared<traffic_history_t>(), nullptr, "{x}", ctx->GetOptions(),
                         [&tick] { return tick; });
    logging::scoped_log_capture_t capture;
    tick = 1000000;
    EXPECT_NO_THROW(stage.watchdog(0, true)) << "never confirmed: never unstable";
    EXPECT_NO_THROW(stage.watchdog(5, true));
    tick += 59999;
    EXPECT_NO_THROW(stage.watchdog(5, true));
    EXPECT_NE(capture.text().find(
                  "No packets were delivered during previous transmission attempt (duration: [59999] ms, timeout "
                  "value: [60000])."),
              std::string::npos);
    tick += 1;
    EXPECT_EQ(korvo::test::WhatOf([&] { stage.watchdog(5, true); }), "Unstable connection: unable to transmit data.");
    EXPECT_NO_THROW(stage.watchdog(5, false)) << "nothing pending restarts the watch";
    tick += 100000;
    EXPECT_NO_THROW(stage.watchdog(6, true));
}

struct ReadCase {
    const char* label;
    std::string bytes;
    const char* what;  // empty: no packet
};

TEST(ReceiverPackets, BrokenPacketsOnTheWire) {
    packet_mem_allocator_t allocator("");
    std::string big = reconnect_testing::Encode(0, 1);
    const std::uint32_t size = 2000000;
    std::memcpy(&big[1], &size, 4);
    const ReadCase cases[] = {
        {"oversize", big, "Invalid packet size. Payload size: [2000000]. Allocation size: [1048832]"},
        {"cut_in_header", reconnect_testing::Encode(0, 1, "abc").substr(0, 5),
         "Device was closed before full data packet was received."},
        {"cut_in_payload", reconnect_testing::Encode(0, 1, "abcdef").substr(0, 16),
         "Device was closed before data packet payload was received."},
        {"between_packets", "", ""},
    };
    for (const ReadCase& c : cases) {
        PipePair pair;
        reconnect_testing::WriteWire(*pair.far, c.bytes);
        pair.far->close();
        if (*c.what)
            EXPECT_EQ(korvo::test::WhatOf([&] { receiver_stage_t::read_packet(*pair.near, allocator); }), c.what)
                << c.label;
        else
            EXPECT_FALSE(receiver_stage_t::read_packet(*pair.near, allocator)) << c.label;
    }
}

}  // namespace
