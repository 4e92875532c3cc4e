#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/sync/mutex.h"
#include "Pal/sync/synchapi.h"
#include "tests/support/test_support.h"

namespace {

// Runs `body` on a thread and returns once the system has let go of that thread:
// its join returns a little before the thread is gone, and until then a mutex it
// holds is still owned, not abandoned.
template <typename Body>
void RunOnThreadThatEnds(Body body) {
    std::atomic<pid_t> tid{0};
    std::thread([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        body();
    }).join();
    for (int i = 0; i < 100000 && !(::kill(tid.load(), 0) != 0 && errno == ESRCH); ++i) std::this_thread::yield();
}

TEST(Mutex, IsOwnedByOneThreadAndRecursiveForIt) {
    HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(m, nullptr);
    // The owner enters again without waiting.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    std::atomic<DWORD> otherWait{0};
    std::thread([&] { otherWait = WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(otherWait.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m));
    std::thread([&] { otherWait = WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(otherWait.load(), WAIT_TIMEOUT) << "still held once";
    EXPECT_TRUE(ReleaseMutex(m));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    // A waiter gets it when it is let go.
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    std::thread waiter([&] {
        otherWait = WaitForSingleObject(m, 60000);
        ReleaseMutex(m);
    });
    ReleaseMutex(m);
    waiter.join();
    EXPECT_EQ(otherWait.load(), WAIT_OBJECT_0);
    CloseHandle(m);
}

TEST(Mutex, OneWhoseOwnerEndedIsTakenOverAsAbandoned) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    std::thread([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_ABANDONED);
    // The taker owns it now, like any other owner.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    std::atomic<DWORD> otherWait{0};
    std::thread([&] { otherWait = WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(otherWait.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    // Given back properly, it is no longer abandoned.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

// The owner ends while another thread is already asleep on the mutex: the
// end wakes nobody, yet the sleeper takes it over.
TEST(Mutex, ASleeperTakesItOverWhenItsOwnerEnds) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        korvo::test::ScopedHostRoot root;
        HANDLE m = CreateMutexA(nullptr, FALSE, named ? "Global\\korvo-mutex-test-sleeper" : nullptr);
        ASSERT_NE(m, nullptr);
        HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread owner([&] {
            ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
            SetEvent(taken);
            WaitForSingleObject(end, INFINITE);
        });
        ASSERT_EQ(WaitForSingleObject(taken, 60000), WAIT_OBJECT_0);
        std::atomic<DWORD> result{WAIT_FAILED};
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread sleeper([&] {
            result = WaitForSingleObject(m, 90000);
            SetEvent(done);
        });
        // Let the sleeper go to sleep before the owner ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(end);
        owner.join();
        // Taken over soon after the end, not when the sleeper's own deadline passes.
        EXPECT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
        sleeper.join();
        EXPECT_EQ(result.load(), WAIT_ABANDONED);
        CloseHandle(done);
        CloseHandle(end);
        CloseHandle(taken);
        CloseHandle(m);
    }
}

TEST(Mutex, WaitsOnSeveralObjectsNameTheAbandonedOne) {
    struct Case {
        const char* name;
        bool waitAll;
        bool eventSet;
        DWORD expected;
    };
    const Case cases[] = {
        {"any, the event not set", false, false, WAIT_ABANDONED_0 + 1},
        {"any, the event set first in line", false, true, WAIT_OBJECT_0},
        {"all", true, true, WAIT_ABANDONED_0 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE event = CreateEventW(nullptr, TRUE, c.eventSet, nullptr);
        HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
        RunOnThreadThatEnds([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });
        const HANDLE both[] = {event, m};
        EXPECT_EQ(WaitForMultipleObjects(2, both, c.waitAll, 0), c.expected);
        // A wait that did not take the mutex leaves it abandoned for the next.
        if (c.expected == WAIT_OBJECT_0) {
            EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
        }
        EXPECT_TRUE(ReleaseMutex(m));
        CloseHandle(m);
        CloseHandle(event);
    }
}

KORVO_TEST_CHILD(take_named_mutex_and_end) {
    HANDLE m = CreateMutexA(nullptr, FALSE, args.at(0).c_str());
    if (!m || WaitForSingleObject(m, 0) != WAIT_OBJECT_0) return 1;
    return 0;  // ends without releasing it
}

TEST(Mutex, ANamedOneLeftByAProcessThatEndedIsAbandoned) {
    korvo::test::ScopedHostRoot root;
    const std::string name = "Global\\korvo-mutex-test-abandoned";
    HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(m, nullptr);
    korvo::test::ChildProcess child("take_named_mutex_and_end", {name});
    ASSERT_EQ(child.Wait(), 0);
    EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

KORVO_TEST_CHILD(hold_named_mutex) {
    HANDLE m = CreateMutexA(nullptr, FALSE, args.at(0).c_str());
    if (!m || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    if (WaitForSingleObject(m, 0) != WAIT_TIMEOUT) return 2;  // the parent holds it
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, args.at(1).c_str());
    SetEvent(go);
    if (WaitForSingleObject(m, 60000) != WAIT_OBJECT_0) return 3;
    ReleaseMutex(m);
    return 0;
}

TEST(Mutex, ANameSharesItBetweenProcesses) {
    korvo::test::ScopedHostRoot root;
    const std::string name = "Global\\C:/Prog/Svc.exe-exceptions.log/Lock";
    const std::string ready = "korvo-mutex-test-ready";
    HANDLE m = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, ready.c_str());
    korvo::test::ChildProcess child("hold_named_mutex", {name, ready});
    ASSERT_EQ(WaitForSingleObject(go, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(child.Wait(), 0);
    CloseHandle(go);
    CloseHandle(m);
}

}  // namespace
