/*
 * Tests critical sections and slim reader/writer locks through the Win32 calls, first with try
 * calls that show who is let in, then with threads that contend for a lock. Ownership of a
 * critical section belongs to a thread, so those checks run their second caller on a thread of its
 * own. The last test compares the addresses GetProcAddress gives for kernel32.dll with the linked
 * functions.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(CriticalSection, RecursiveForItsOwnerOnly) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    // Starts as the opposite of the expected answer, so the check fails if the thread never stores
    // its result.
    BOOL other = TRUE;
    std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(other);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    // The thread that gets in must also leave, so that the section is free when it is deleted.
    std::thread([&] {
        other = TryEnterCriticalSection(&cs);
        if (other) LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(other);
    DeleteCriticalSection(&cs);
}

TEST(SrwLock, SharedHoldersExcludeWritersOnly) {
    SRWLOCK lock = SRWLOCK_INIT;
    AcquireSRWLockShared(&lock);
    EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
    // Two shared holders are in, and exclusive access needs none.
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockShared(&lock);
    ReleaseSRWLockShared(&lock);
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
    EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockExclusive(&lock);
    // Covers both halves of the lock: no holder and no counted sleeper.
    EXPECT_EQ(lock.Ptr, nullptr) << "a free lock is all zero";
}

TEST(SrwLock, WriterWaitsForReadersAndReadersForWriter) {
    SRWLOCK lock = SRWLOCK_INIT;
    std::atomic<int> phase{0};
    AcquireSRWLockShared(&lock);
    std::thread writer([&] {
        AcquireSRWLockExclusive(&lock);
        phase = 2;
        ReleaseSRWLockExclusive(&lock);
    });
    // The writer cannot get in while the reader holds the lock.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_EQ(phase.load(), 0);
    // Written while the reader still holds the lock. A writer let in too early would have its 2
    // overwritten, and the last check would read 1.
    phase = 1;
    ReleaseSRWLockShared(&lock);
    writer.join();
    EXPECT_EQ(phase.load(), 2);
}

TEST(SrwLock, ExclusiveSectionsDoNotOverlap) {
    SRWLOCK lock = SRWLOCK_INIT;
    long counter = 0;  // guarded by the lock only
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // About a third of the turns read, and adding t puts neighbouring threads at
                // different points of the pattern.
                if ((i + t) % 3 == 0) {
                    AcquireSRWLockShared(&lock);
                    // Only writers raise inside, so a reader that sees it above 0 shares the lock
                    // with one.
                    if (inside.load() != 0) overlap = true;
                    volatile long seen = counter;
                    (void)seen;
                    ReleaseSRWLockShared(&lock);
                } else {
                    AcquireSRWLockExclusive(&lock);
                    // fetch_add gives the earlier value; anything but 0 means another writer is
                    // inside.
                    if (inside.fetch_add(1) != 0) overlap = true;
                    ++counter;
                    inside.fetch_sub(1);
                    ReleaseSRWLockExclusive(&lock);
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap.load());
    // Recounts the writing turns by the same rule: 3333 + 3334 + 3333 + 3333 = 13333. A lost
    // increment would leave the counter lower.
    long expected = 0;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 5000; ++i)
            if ((i + t) % 3 != 0) ++expected;
    EXPECT_EQ(counter, expected);
}

TEST(SrwLock, Kernel32OffersTheFunctionsByName) {
    HMODULE k = LoadLibraryW(u"kernel32.dll");
    ASSERT_NE(k, nullptr);
    using Fn = void (*)(PSRWLOCK);
    // The four functions share one signature, so a single pointer type serves the table.
    struct Case {
        const char* name;
        Fn expected;
    };
    const Case cases[] = {{"AcquireSRWLockExclusive", &AcquireSRWLockExclusive},
                          {"ReleaseSRWLockExclusive", &ReleaseSRWLockExclusive},
                          {"AcquireSRWLockShared", &AcquireSRWLockShared},
                          {"ReleaseSRWLockShared", &ReleaseSRWLockShared}};
    for (const auto& c : cases)
        EXPECT_EQ(reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(k, c.name))), c.expected) << c.name;
}

}  // namespace
