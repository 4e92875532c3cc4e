/*
 * Checks events through the Win32 calls: what a signal does to later waits in both reset modes,
 * which error codes creation and bad handles leave, and how many sleeping threads a set releases.
 * The threaded tests start three waiters and use AwaitSleepers to hold back the first SetEvent
 * until all of them are counted as asleep. They then count successful waits in an atomic that the
 * main thread compares.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Pal/sync/objects.h"

namespace {

struct EventCase {
    const char* label;
    BOOL manualReset;
    BOOL initialState;
    DWORD firstWait;
    DWORD secondWait;  // a wait right after the first, with nothing set in between
};

class EventStates : public testing::TestWithParam<EventCase> {};

TEST_P(EventStates, WaitTakesAutoResetSignalOnly) {
    const auto& c = GetParam();
    HANDLE e = CreateEventW(nullptr, c.manualReset, c.initialState, nullptr);
    ASSERT_NE(e, nullptr);
    // A timeout of 0 polls, so the result shows the state at that moment. For auto_set the first
    // poll uses up the signal and the second times out.
    EXPECT_EQ(WaitForSingleObject(e, 0), c.firstWait);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait);
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e)) << "setting a signalled event changes nothing";
    // Two sets leave one signal, not two: an auto-reset event satisfies this wait and times out on
    // the next.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
}

// The labels become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, EventStates,
                         testing::Values(EventCase{"auto_unset", FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                         EventCase{"auto_set", FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
                                         EventCase{"manual_unset", TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                         EventCase{"manual_set", TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Events, CreateSetsLastErrorToZero) {
    // A stale error is planted first, so a creation that left the last error untouched would fail
    // the check.
    SetLastError(ERROR_ALREADY_EXISTS);
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(e);
}

TEST(Events, WrongOrClosedHandlesFail) {
    // A live handle of another kind, so the failure comes from the type and not from a closed
    // handle.
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(sem));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(sem);

    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(e);
    SetLastError(0);
    EXPECT_FALSE(ResetEvent(e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Spins until `n` threads sleep on the event's wait word.
void AwaitSleepers(HANDLE h, std::uint32_t n) {
    // The wait word holds a pointer to the sleeper count, so the object is kept referenced while
    // the loop reads it.
    auto obj = pal::ReferenceHandleAs<pal::Waitable>(h);
    auto w = obj->GetWaitWord();
    while (w.sleepers->load() < n) std::this_thread::yield();
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(e, 10000) == WAIT_OBJECT_0) ++released;
        });
    AwaitSleepers(e, 3);
    // Each set waits for the previous signal to be taken; two sets in a row on a signalled event
    // would count as one and release one thread.
    for (int round = 1; round <= 3; ++round) {
        SetEvent(e);
        while (released.load() < round) std::this_thread::yield();
        // The signal went to exactly one thread: the event is clear again.
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "signal left behind in round " << round;
        EXPECT_EQ(released.load(), round);
    }
    for (auto& t : waiters) t.join();
    CloseHandle(e);
}

TEST(Events, ManualResetReleasesEveryWaiterEvenWhenResetAtOnce) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // If a wake is missed, the wait times out after ten seconds, the joins return and the
            // count falls short of 3.
            if (WaitForSingleObject(e, 10000) == WAIT_OBJECT_0) ++released;
        });
    // A thread that arrived only after the reset would find a clear event and time out.
    AwaitSleepers(e, 3);
    SetEvent(e);
    ResetEvent(e);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 3);
    CloseHandle(e);
}

}  // namespace
