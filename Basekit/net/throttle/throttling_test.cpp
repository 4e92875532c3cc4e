#include "Basekit/net/throttle/throttling.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "Basekit/runtime/runtime_exc.h"
#include "tests/support/test_support.h"

namespace {

// A millisecond clock that only the device and the pauses move.
struct FakeTime {
    std::uint32_t now = 1000;
    std::vector<std::uint32_t> sleeps;
};

// Records every inner call; each takes `ioMs` of the fake clock. Fails when asked to.
class RecordingDev : public io::io_dev_t, public io::closeable_dev_t {
public:
    RecordingDev(FakeTime& time, std::uint32_t ioMs) : time_(time), ioMs_(ioMs) {}
    std::size_t Read(void*, std::size_t n) override { return Call(n); }
    std::size_t Write(const void*, std::size_t n) override { return Call(n); }
    void close() override { ++closes; }

    std::vector<std::size_t> calls;
    int closes = 0;
    bool fail = false;

private:
    std::size_t Call(std::size_t n) {
        if (fail) throw exc::runtime_exc_t("inner device failed");
        calls.push_back(n);
        time_.now += ioMs_;
        return n;
    }
    FakeTime& time_;
    std::uint32_t ioMs_;
};

std::shared_ptr<io::CNetworkTrottlingCtx> MakeCtx(FakeTime& time) {
    return std::make_shared<io::CNetworkTrottlingCtx>([&time] { return time.now; },
                                                      [&time](std::uint32_t ms) {
                                                          time.sleeps.push_back(ms);
                                                          time.now += ms;
                                                      });
}

struct PacingCase {
    const char* label;
    std::uint32_t ioMs;                 // time of each inner call
    std::vector<std::uint32_t> sleeps;  // pauses of a 2 MiB write at 1024 KiB/s
};

class Pacing : public testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, WriteGoesInHalfSecondChunksAndPausesWhenAhead) {
    const PacingCase& c = GetParam();
    FakeTime time;
    auto ctx = MakeCtx(time);
    ctx->SetWriteRate(1024);
    auto inner = boost::make_shared<RecordingDev>(time, c.ioMs);
    io::CThrottledIoDev dev(inner, ctx);
    std::vector<char> data(2 * 1024 * 1024);
    EXPECT_EQ(dev.Write(data.data(), data.size()), data.size());
    EXPECT_EQ(inner->calls, (std::vector<std::size_t>(4, 524288)));
    EXPECT_EQ(time.sleeps, c.sleeps);

    const auto counters = ctx->WriteCounters();
    EXPECT_EQ(counters.bytes, data.size());
    EXPECT_EQ(counters.ioMs, 4 * c.ioMs);
    EXPECT_EQ(counters.elapsedMs, time.now - 1000) << "pauses count as elapsed time";
    EXPECT_EQ(ctx->ReadCounters().bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(DeviceSpeeds, Pacing,
                         testing::Values(PacingCase{"instant", 0, {500, 500, 500, 500}},
                                         PacingCase{"fast", 100, {400, 400, 400, 400}},
                                         PacingCase{"slower_than_rate", 600, {}}),
                         [](const testing::TestParamInfo<PacingCase>& info) { return std::string(info.param.label); });

TEST(Throttling, WindowRestartsOnceItsExpectedTimePassesFourSeconds) {
    FakeTime time;
    auto ctx = MakeCtx(time);
    ctx->SetReadRate(1024);
    auto inner = boost::make_shared<RecordingDev>(time, 0);
    io::CThrottledIoDev dev(inner, ctx);
    std::vector<char> buffer(524288);
    // Chunks 1 to 8 fill 4096 KiB (4000 ms); the ninth (4500 ms) is paced and then starts a new window.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(dev.Read(buffer.data(), buffer.size()), buffer.size());
    EXPECT_EQ(time.sleeps, (std::vector<std::uint32_t>(9, 500)));
    time.sleeps.clear();
    ASSERT_EQ(dev.Read(buffer.data(), buffer.size()), buffer.size());
    EXPECT_EQ(time.sleeps, (std::vector<std::uint32_t>{500})) << "the first chunk of the new window";
}

TEST(Throttling, WithoutRateOneInnerCallAndZeroBytesNone) {
    FakeTime time;
    auto ctx = MakeCtx(time);
    auto inner = boost::make_shared<RecordingDev>(time, 3);
    io::CThrottledIoDev dev(inner, ctx);
    char buffer[10] = {};
    EXPECT_EQ(dev.Read(buffer, 0), 0u);
    EXPECT_EQ(dev.Write(buffer, 0), 0u);
    EXPECT_TRUE(inner->calls.empty());

    std::vector<char> big(3 * 1024 * 1024);
    EXPECT_EQ(dev.Write(big.data(), big.size()), big.size());
    EXPECT_EQ(dev.Read(buffer, sizeof buffer), sizeof buffer);
    EXPECT_EQ(inner->calls, (std::vector<std::size_t>{big.size(), sizeof buffer}));
    EXPECT_TRUE(time.sleeps.empty());
    EXPECT_EQ(ctx->ReadCounters().bytes, sizeof buffer);
    EXPECT_EQ(ctx->ReadCounters().ioMs, 3u);

    dev.close();
    EXPECT_EQ(inner->closes, 1);
}

TEST(Throttling, FailuresNameTheDirection) {
    FakeTime time;
    auto ctx = MakeCtx(time);
    auto inner = boost::make_shared<RecordingDev>(time, 0);
    io::CThrottledIoDev dev(inner, ctx);
    char buffer[4] = {};
    EXPECT_EQ(dev.Read(buffer, 4), 4u);
    inner->fail = true;
    EXPECT_EQ(korvo::test::WhatOf([&] { dev.Read(buffer, 4); }),
              "inner device failed\nFailed to read data from throttled device.");
    EXPECT_EQ(korvo::test::WhatOf([&] { dev.Write(buffer, 4); }),
              "inner device failed\nFailed to write data into throttled device.");
    EXPECT_EQ(ctx->ReadCounters().bytes, 4u) << "what was counted before the failure stays";
}

TEST(Throttling, RateBelowOneHalfKiBPerSecondIsRefused) {
    FakeTime time;
    auto ctx = MakeCtx(time);
    EXPECT_THROW(ctx->SetWriteRate(1.0 / 1024), exc::runtime_exc_t);
    EXPECT_NO_THROW(ctx->SetWriteRate(1.0 / 512));
    EXPECT_NO_THROW(ctx->SetWriteRate(0));
}

}  // namespace
