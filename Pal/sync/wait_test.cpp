#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Pal/sync/waitable.h"

namespace {

struct Handles {
    HANDLE h[3];
    Handles() {
        h[0] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        h[1] = CreateSemaphoreW(nullptr, 0, 10, nullptr);
        h[2] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Handles() {
        for (HANDLE x : h) CloseHandle(x);
    }
    void Signal(int i) {
        if (i == 1)
            ReleaseSemaphore(h[1], 1, nullptr);
        else
            SetEvent(h[i]);
    }
};

TEST(WaitAny, LowestSignalledIndexWins) {
    struct Case {
        std::initializer_list<int> signalled;
        DWORD expected;
    };
    const Case cases[] = {
        {{}, WAIT_TIMEOUT},
        {{2}, WAIT_OBJECT_0 + 2},
        {{1, 2}, WAIT_OBJECT_0 + 1},
        {{0, 1, 2}, WAIT_OBJECT_0},
    };
    for (const auto& c : cases) {
        Handles hs;
        for (int i : c.signalled) hs.Signal(i);
        EXPECT_EQ(WaitForMultipleObjects(3, hs.h, FALSE, 0), c.expected);
    }
}

TEST(WaitAny, OnlyTheWinnerIsTaken) {
    Handles hs;
    hs.Signal(0);
    hs.Signal(1);
    EXPECT_EQ(WaitForMultipleObjects(3, hs.h, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, hs.h, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, hs.h, FALSE, 0), WAIT_TIMEOUT);
}

TEST(WaitAny, WakesOnTheObjectSignalledLater) {
    Handles hs;
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForMultipleObjects(3, hs.h, FALSE, INFINITE); });
    hs.Signal(2);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 2);
}

TEST(WaitAll, TakesAllOrNothing) {
    Handles hs;
    hs.Signal(0);
    hs.Signal(1);
    EXPECT_EQ(WaitForMultipleObjects(3, hs.h, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(hs.h[0], 0), WAIT_OBJECT_0) << "a failed wait for all takes nothing";
    hs.Signal(0);

    std::thread late([&] { hs.Signal(2); });
    EXPECT_EQ(WaitForMultipleObjects(3, hs.h, TRUE, 10000), WAIT_OBJECT_0);
    late.join();
    EXPECT_EQ(WaitForSingleObject(hs.h[0], 0), WAIT_TIMEOUT) << "auto-reset event taken";
    EXPECT_EQ(WaitForSingleObject(hs.h[1], 0), WAIT_TIMEOUT) << "semaphore count taken";
    EXPECT_EQ(WaitForSingleObject(hs.h[2], 0), WAIT_OBJECT_0) << "manual-reset event stays set";
}

TEST(Waits, RefuseBadArguments) {
    Handles hs;
    HANDLE twice[2] = {hs.h[0], hs.h[0]};
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (auto& h : many) h = hs.h[2];
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    HANDLE withClosed[2] = {hs.h[2], closed};
    struct Case {
        const char* label;
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    };
    const Case cases[] = {
        {"no handles", 0, hs.h, FALSE, ERROR_INVALID_PARAMETER},
        {"too many", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {"same object twice, all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
        {"closed handle", 2, withClosed, FALSE, ERROR_INVALID_HANDLE},
        {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED) << c.label;
        EXPECT_EQ(GetLastError(), c.error) << c.label;
    }
    hs.Signal(0);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0) << "duplicates are fine for any-object waits";
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Waits, TimeOutNoEarlierThanAsked) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    CloseHandle(e);
}

TEST(Waits, OwnProcessNeverEndsForItself) {
    EXPECT_EQ(WaitForSingleObject(pal::CurrentProcessPseudoHandle(), 0), WAIT_TIMEOUT);
}

// A waitable object of another facility, driven by a descriptor.
TEST(Waits, DescriptorWatchSignalsAWaitableObject) {
    auto obj = std::make_shared<pal::OneShotWaitable>();
    HANDLE h = pal::InsertHandle(obj);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pal::WatchFd(fds[0], [obj] { obj->Signal(); });
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "stays signalled";

    bool called = false;
    int other[2];
    ASSERT_EQ(pipe(other), 0);
    auto cookie = pal::WatchFd(other[0], [&called] { called = true; });
    pal::CancelFdWatch(cookie);
    ASSERT_EQ(write(other[1], "x", 1), 1);
    EXPECT_FALSE(called);
    for (int fd : {fds[0], fds[1], other[0], other[1]}) close(fd);
    CloseHandle(h);
}

// A child of fork (a test's or a benchmark's server) has none of its parent's
// threads: its watches must still be called, and not by the parent.
TEST(Waits, DescriptorWatchCallsBackInTheChildOfAFork) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer ends a child of a threaded process that starts a thread";
#endif
    int warm[2];
    ASSERT_EQ(pipe(warm), 0);
    pal::CancelFdWatch(pal::WatchFd(warm[0], [] {}));  // the parent's watcher exists
    // The fork waits until the parent's other threads sleep in epoll_wait: a
    // thread forked in the middle of the address sanitizer's allocator leaves
    // its lock taken in the child.
    const auto othersWaitForEvents = [] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (task.path().filename() == std::to_string(gettid())) continue;
            std::ifstream in(task.path() / "syscall");
            std::string call;
            in >> call;
            if (call != "232" && call != "281") return false;  // epoll_wait, epoll_pwait
        }
        return true;
    };
    for (int i = 0; i < 1000 && !othersWaitForEvents(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        auto obj = std::make_shared<pal::OneShotWaitable>();
        HANDLE h = pal::InsertHandle(obj);
        if (!pal::WatchFd(fds[0], [obj] { obj->Signal(); })) _exit(3);
        if (write(fds[1], "x", 1) != 1) _exit(4);
        _exit(WaitForSingleObject(h, 10000) == WAIT_OBJECT_0 ? 0 : 1);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 300 && ended == 0; ++i) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child never ended";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the watch was never called in the child";
    for (int fd : warm) close(fd);
}

}  // namespace
