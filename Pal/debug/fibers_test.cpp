#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/debug/fibers.h"

namespace {

struct PingPong {
    LPVOID main = nullptr;
    LPVOID worker = nullptr;
    std::string trace;
};

void WINAPI Worker(LPVOID p) {
    auto* state = static_cast<PingPong*>(p);
    // Deep enough to need a stack of its own.
    volatile char big[64 * 1024];
    big[0] = 'w';
    state->trace += big[0];
    EXPECT_EQ(GetFiberData(), p);
    SwitchToFiber(state->main);
    state->trace += "2";
    SwitchToFiber(state->main);
    ADD_FAILURE() << "switched to after the end";
}

TEST(Fibers, SwitchBackAndForthOnOneThread) {
    std::thread([] {
        PingPong state;
        state.main = ConvertThreadToFiber(&state);
        ASSERT_NE(state.main, nullptr);
        EXPECT_EQ(GetCurrentFiber(), state.main);
        SetLastError(0);
        EXPECT_EQ(ConvertThreadToFiber(nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_FIBER);

        state.worker = CreateFiberEx(0, 0, 0, &Worker, &state);
        ASSERT_NE(state.worker, nullptr);
        state.trace += "m";
        SwitchToFiber(state.worker);
        state.trace += "1";
        SwitchToFiber(state.worker);
        state.trace += "e";
        EXPECT_EQ(state.trace, "mw12e");
        EXPECT_EQ(GetCurrentFiber(), state.main);

        DeleteFiber(state.worker);
        EXPECT_TRUE(ConvertFiberToThread());
        EXPECT_EQ(GetCurrentFiber(), nullptr);
        SetLastError(0);
        EXPECT_FALSE(ConvertFiberToThread());
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_THREAD);
    }).join();
}

}  // namespace
