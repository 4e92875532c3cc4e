/*
 * Tests the verdict through the text CheckState() throws: none at first, then the cause followed
 * by the global message on a new line. The shutdown case reports through a child's exit code.
 */
#include "Basekit/net/throttle/reconnect_state.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// The application's shutdown fails every state, also one made before it; run
// in a child so the process-wide event of the test stays unstopped.
KORVO_TEST_CHILD(reconnect_state_after_app_shutdown) {
    auto before = std::make_shared<io::CNetworkReconnectGlobalState>();
    synch::GetAppShutdownEvent()->Stop("Application is shutting down.");
    // Created after the stop, this one covers subscribing to an event that has already been
    // stopped.
    auto after = std::make_shared<io::CNetworkReconnectGlobalState>();
    for (auto& state : {before, after}) {
        const std::string what = korvo::test::WhatOf([&] { state->CheckState(); });
        // Exit code 2 tells the parent that a text differed; it expects 0.
        if (what != "Application is shutting down.\nGlobal network reconnection state is set to failed.") return 2;
    }
    return 0;
}

TEST(ReconnectGlobalState, GoodUntilTheServerStops) {
    io::CNetworkReconnectGlobalState state;
    EXPECT_NO_THROW(state.CheckState());
    state.GetStopEvent()->Stop("Network reconnection is disabled.");
    EXPECT_EQ(korvo::test::WhatOf([&] { state.CheckState(); }),
              "Network reconnection is disabled.\nGlobal network reconnection state is set to failed.");
    EXPECT_EQ(korvo::test::WhatOf([&] { state.CheckState(); }),
              "Network reconnection is disabled.\nGlobal network reconnection state is set to failed.")
        << "the failure never clears";
}

TEST(ReconnectGlobalState, ApplicationShutdownFailsIt) {
    korvo::test::ChildProcess child("reconnect_state_after_app_shutdown");
    EXPECT_EQ(child.Wait(), 0);
}

TEST(ReconnectGlobalState, DestroyedStateLeavesTheShutdownEvent) {
    { io::CNetworkReconnectGlobalState state; }
    // A second state, made after the first has unsubscribed, must still subscribe normally and
    // start out good.
    io::CNetworkReconnectGlobalState other;
    EXPECT_NO_THROW(other.CheckState());
}

}  // namespace
