#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

namespace {

struct CreateCase {
    LONG initial;
    LONG maximum;
    bool ok;
};

TEST(Semaphores, CreateChecksCounts) {
    const CreateCase cases[] = {
        {0, 1, true},  {1, 1, true},   {0, 0x40000000, true}, {0x7FFFFFFF, 0x7FFFFFFF, true},
        {2, 1, false}, {-1, 1, false}, {0, 0, false},         {0, -5, false},
    };
    for (const auto& c : cases) {
        SetLastError(ERROR_ALREADY_EXISTS);
        HANDLE s = CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr);
        EXPECT_EQ(s != nullptr, c.ok) << c.initial << "/" << c.maximum;
        EXPECT_EQ(GetLastError(), c.ok ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER) << c.initial << "/" << c.maximum;
        if (s) CloseHandle(s);
    }
}

TEST(Semaphores, ReleaseCountsUpToTheMaximum) {
    HANDLE s = CreateSemaphoreW(nullptr, 1, 3, nullptr);
    LONG previous = -1;
    ASSERT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 1);

    SetLastError(0);
    previous = -1;
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, -1) << "the previous count is only written on success";

    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0) << i;
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT) << "a refused release added nothing";

    ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(previous, 0);
    CloseHandle(s);

    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(e, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(e);
}

TEST(Semaphores, ReleaseFromAnotherThreadWakesTheWaiter) {
    HANDLE s = CreateSemaphoreW(nullptr, 0, 0x40000000, nullptr);
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForSingleObject(s, 10000); });
    ReleaseSemaphore(s, 1, nullptr);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
}

TEST(Semaphores, CountsSurviveManyThreads) {
    HANDLE s = CreateSemaphoreW(nullptr, 0, 0x40000000, nullptr);
    constexpr int kPerThread = 2000;
    std::thread producers[2];
    std::thread consumers[2];
    std::atomic<int> taken{0};
    for (auto& p : producers)
        p = std::thread([&] {
            for (int i = 0; i < kPerThread; ++i) ReleaseSemaphore(s, 1, nullptr);
        });
    for (auto& c : consumers)
        c = std::thread([&] {
            for (int i = 0; i < kPerThread; ++i)
                if (WaitForSingleObject(s, 10000) == WAIT_OBJECT_0) ++taken;
        });
    for (auto& p : producers) p.join();
    for (auto& c : consumers) c.join();
    EXPECT_EQ(taken.load(), 2 * kPerThread);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
}

}  // namespace
