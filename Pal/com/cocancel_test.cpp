#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>

namespace {

// A thread that makes one outgoing call, which lasts until the test releases
// it; the thread is in the call once the constructor returns.
class CallingThread {
public:
    explicit CallingThread(bool enable) {
        thread_ = std::thread([this, enable] {
            if (enable) CoEnableCallCancellation(nullptr);
            {
                pal::CancellableCall call([this] { ++abandons_; });
                {
                    std::unique_lock<std::mutex> guard(lock_);
                    id_ = GetCurrentThreadId();
                    inCall_ = true;
                    changed_.notify_all();
                    changed_.wait(guard, [this] { return released_; });
                }
                cancelled_ = call.Cancelled();
            }
            if (enable) CoDisableCallCancellation(nullptr);
        });
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return inCall_; });
    }
    ~CallingThread() { Join(); }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    void Join() {
        Release();
        if (thread_.joinable()) thread_.join();
    }
    DWORD Id() const { return id_; }
    int Abandons() const { return abandons_; }
    bool Cancelled() const { return cancelled_; }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool inCall_ = false;
    bool released_ = false;
    DWORD id_ = 0;
    std::atomic<int> abandons_{0};
    std::atomic<bool> cancelled_{false};
    std::thread thread_;
};

TEST(CoCancelCall, EndsTheOutgoingCallOfAThreadThatEnabledCancellation) {
    CallingThread calling(/*enable=*/true);
    EXPECT_EQ(CoCancelCall(calling.Id(), 0), S_OK);
    // The call was abandoned once; a second cancel finds it cancelled already.
    EXPECT_EQ(CoCancelCall(calling.Id(), 0), RPC_E_CALL_CANCELED);
    calling.Join();
    EXPECT_EQ(calling.Abandons(), 1);
    EXPECT_TRUE(calling.Cancelled());
}

TEST(CoCancelCall, LeavesACallMadeWithoutCancellationEnabled) {
    CallingThread calling(/*enable=*/false);
    EXPECT_EQ(CoCancelCall(calling.Id(), 0), CO_E_CANCEL_DISABLED);
    calling.Join();
    EXPECT_EQ(calling.Abandons(), 0);
    EXPECT_FALSE(calling.Cancelled());
}

TEST(CoCancelCall, ACallThatEndsWithinTheGivenTimeIsComplete) {
    CallingThread calling(/*enable=*/true);
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        calling.Release();
    });
    // Given time, the cancel waits for the call, which ends by itself.
    EXPECT_EQ(CoCancelCall(calling.Id(), INFINITE), RPC_E_CALL_COMPLETE);
    ender.join();
    calling.Join();
    EXPECT_EQ(calling.Abandons(), 0);
    EXPECT_FALSE(calling.Cancelled());
}

TEST(CoCancelCall, AThreadWithoutAnOutgoingCall) {
    // The calling thread itself (0), with cancellation enabled and disabled.
    EXPECT_EQ(CoCancelCall(0, 0), CO_E_CANCEL_DISABLED);
    ASSERT_EQ(CoEnableCallCancellation(nullptr), S_OK);
    EXPECT_EQ(CoCancelCall(0, 0), E_NOINTERFACE);
    EXPECT_EQ(CoCancelCall(GetCurrentThreadId(), 0), E_NOINTERFACE);
    EXPECT_EQ(CoDisableCallCancellation(nullptr), S_OK);
    EXPECT_EQ(CoCancelCall(0, 0), CO_E_CANCEL_DISABLED);
}

TEST(CoCancelCall, EnablesAreCountedAndReservedMustBeNull) {
    int reserved = 0;
    EXPECT_EQ(CoEnableCallCancellation(&reserved), E_INVALIDARG);
    EXPECT_EQ(CoDisableCallCancellation(&reserved), E_INVALIDARG);
    ASSERT_EQ(CoEnableCallCancellation(nullptr), S_OK);
    ASSERT_EQ(CoEnableCallCancellation(nullptr), S_OK);
    EXPECT_EQ(CoDisableCallCancellation(nullptr), CO_E_CANCEL_DISABLED);  // one enable left
    EXPECT_EQ(CoCancelCall(0, 0), E_NOINTERFACE);                         // still enabled
    EXPECT_EQ(CoDisableCallCancellation(nullptr), S_OK);
    EXPECT_EQ(CoCancelCall(0, 0), CO_E_CANCEL_DISABLED);
    // More disables than enables change nothing.
    EXPECT_EQ(CoDisableCallCancellation(nullptr), S_OK);
}

TEST(CoCancelCall, ACallThatEndedCannotBeAbandonedAfterwards) {
    std::atomic<int> abandons{0};
    ASSERT_EQ(CoEnableCallCancellation(nullptr), S_OK);
    const DWORD self = GetCurrentThreadId();
    {
        pal::CancellableCall call([&] { ++abandons; });
        // An inner call is the thread's outgoing call while it lasts.
        {
            pal::CancellableCall inner([&] { abandons += 10; });
            EXPECT_EQ(CoCancelCall(self, 0), S_OK);
            EXPECT_TRUE(inner.Cancelled());
        }
        EXPECT_FALSE(call.Cancelled());
    }
    EXPECT_EQ(CoCancelCall(self, 0), E_NOINTERFACE);
    EXPECT_EQ(abandons.load(), 10);
    EXPECT_EQ(CoDisableCallCancellation(nullptr), S_OK);
}

}  // namespace
