#include "Basekit/net/reconnect/reconnect_options.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

std::shared_ptr<io::CNetworkReconnectOptions> ReadOptions(const std::vector<std::uint8_t>& bytes) {
    auto array = boost::make_shared<io::byte_array_t>();
    for (std::uint8_t b : bytes) array->push_back(b);
    io::mem_stream_t stream(array);
    return io::CNetworkReconnectOptions::read(stream);
}

std::vector<std::uint8_t> Bytes(std::initializer_list<std::uint8_t> head, std::int64_t interval = -1,
                                std::int64_t timeout = -1) {
    std::vector<std::uint8_t> out(head);
    for (std::int64_t v : {interval, timeout}) {
        if (v < 0) continue;
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return out;
}

TEST(ReconnectOptions, WireForms) {
    struct Case {
        const char* label;
        std::vector<std::uint8_t> bytes;
        bool enabled;
        std::int64_t interval, timeout;
        const char* text;
    };
    const Case cases[] = {
        {"disabled", Bytes({0x72, 0x65, 0x63, 0x6F, 0, 0, 0, 0}), false, 5000, 1800000, "[disabled]"},
        {"enabled", Bytes({0x72, 0x65, 0x63, 0x6F, 1, 0, 0, 0}, 3000, 60000), true, 3000, 60000,
         "[enabled: timeout 60000, interval 3000]"},
        {"enabled_two", Bytes({0x72, 0x65, 0x63, 0x6F, 2, 0, 0, 0}, 7, 8), true, 7, 8,
         "[enabled: timeout 8, interval 7]"},
    };
    for (const Case& c : cases) {
        auto options = ReadOptions(c.bytes);
        EXPECT_EQ(options->enabled(), c.enabled) << c.label;
        EXPECT_EQ(options->interval(), c.interval) << c.label;
        EXPECT_EQ(options->timeout(), c.timeout) << c.label;
        EXPECT_EQ(options->to_string(), c.text) << c.label;
    }
}

TEST(ReconnectOptions, TheServerCutsDurationsAndBoundsTheHandshake) {
    auto options = ReadOptions(Bytes({0x72, 0x65, 0x63, 0x6F, 1, 0, 0, 0}, 4000000000, 3000));
    EXPECT_EQ(options->handshake_limit(), 4000000000);  // the interval unless the server says less
    options->limit(100, 1800000);
    EXPECT_EQ(options->interval(), 1800000);
    EXPECT_EQ(options->timeout(), 3000);
    options->set_handshake_limit(30000);
    EXPECT_EQ(options->handshake_limit(), 30000);
    options->limit(100, 100);
    EXPECT_EQ(options->handshake_limit(), 100);
    EXPECT_EQ(options->to_string(), "[enabled: timeout 100, interval 100]");
}

TEST(ReconnectOptions, TheServerRaisesShortDurationsToItsFloor) {
    struct Case {
        std::int64_t interval, timeout, floor, cap, wantInterval, wantTimeout;
    };
    const Case cases[] = {
        {0, 10000, 100, 1800000, 100, 10000},  // no pause between attempts
        {5000, 1, 100, 1800000, 5000, 100},
        {99, 100, 100, 1800000, 100, 100},
        {0, 0, 100, 20, 20, 20},  // a cut below the floor wins
    };
    for (const Case& c : cases) {
        auto options = ReadOptions(Bytes({0x72, 0x65, 0x63, 0x6F, 1, 0, 0, 0}, c.interval, c.timeout));
        options->limit(c.floor, c.cap);
        EXPECT_EQ(options->interval(), c.wantInterval) << c.interval << " " << c.timeout;
        EXPECT_EQ(options->timeout(), c.wantTimeout) << c.interval << " " << c.timeout;
    }
}

TEST(ReconnectOptions, BrokenForms) {
    EXPECT_EQ(korvo::test::WhatOf([] {
                  ReadOptions(Bytes({0x72, 0x65, 0x63, 0x6F}));
              }),
              "Failed to retrieve value from the binary stream: received less bytes (0) than expected (4).");
    EXPECT_EQ(korvo::test::WhatOf([] {
                  ReadOptions(Bytes({0x72, 0x65, 0x63, 0x6F, 1, 0, 0, 0, 1, 2}));
              }),
              "Failed to retrieve value from the binary stream: received less bytes (2) than expected (8).");
    EXPECT_EQ(korvo::test::WhatOf([] {
                  ReadOptions(Bytes({0x72, 0x65, 0x63, 0x6E, 0, 0, 0, 0}));
              }),
              "Invalid reconnect options.");
}

}  // namespace
