/*
 * Exercises the locks through their observable effects: who gets in, how many counts are left,
 * which text is logged or thrown. Contention is produced with threads, and sharing between
 * processes with child entry points that the parent starts by name and judges by exit code. Child
 * processes also give the reader/writer lock a fresh function lookup. The pacing tests swap in a
 * recorded sleep and a hand-moved clock, which the fixture must restore because both are
 * process-wide.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/synch/locks.h"
#include "Basekit/synch/win_handle.h"
#include "tests/support/test_support.h"

using namespace synch;

namespace {

// Turns the outcome into text, with a marker for no exception, so one comparison covers both a
// wrong message and a missing throw.
template <class F>
std::string ThrownText(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct CountingLock : CAbstractLock {
    int locks = 0;
    int unlocks = 0;
    bool throwOnUnlock = false;
    void Lock() override { ++locks; }
    void Unlock() override {
        // Counted before the throw, so an Unlock that fails still shows as called.
        ++unlocks;
        if (throwOnUnlock) throw exc::runtime_exc_t("unlock broke");
    }
};

TEST(ScopedLock, LocksForItsScopeAndNeverThrowsOnExit) {
    EXPECT_EQ(ThrownText([] { CScopedLock guard(nullptr); }), "Failed to synchronize {null} object");

    auto lock = std::make_shared<CountingLock>();
    {
        CScopedLock guard(lock);
        EXPECT_EQ(lock->locks, 1);
    }
    EXPECT_EQ(lock->unlocks, 1);

    lock->throwOnUnlock = true;
    // Must exist before the guard below ends, because the destructor's log lines are the sole
    // trace of the swallowed exception.
    logging::scoped_log_capture_t capture;
    EXPECT_NO_THROW({ CScopedLock guard(lock); });
    EXPECT_TRUE(Contains(capture.text(), "Failed to destroy WSynchronize")) << capture.text();
    EXPECT_TRUE(Contains(capture.text(), "unlock broke")) << capture.text();
}

TEST(ScopedLock, BaseLockIsANullLock) {
    // Held by this thread, the base lock still lets another thread through in
    // both modes (a real lock would keep it waiting and the join would never return).
    auto lock = std::make_shared<CAbstractLock>();
    CScopedLock a(lock);
    lock->LockShared();
    std::atomic<bool> through{false};
    std::thread([&] {
        CScopedLock b(lock);
        lock->LockShared();
        lock->UnlockShared();
        through = true;
    }).join();
    lock->UnlockShared();
    EXPECT_TRUE(through.load());

    // Its shared operations are its own no-ops: they do not fall back on the
    // exclusive ones of a lock that only defines those.
    auto counting = std::make_shared<CountingLock>();
    counting->LockShared();
    counting->UnlockShared();
    EXPECT_EQ(counting->locks, 0);
    EXPECT_EQ(counting->unlocks, 0);
}

TEST(CriticalSection, RecursiveAndExclusive) {
    auto cs = CCriticalSection::Create();
    std::atomic<bool> entered{false};
    // Declared outside the block, because it can be joined once both guards are gone; joining
    // inside would wait forever for a section this thread holds.
    std::thread other;
    {
        CScopedLock outer(cs);
        CScopedLock inner(cs);
        cs->LockShared();  // no shared mode: the same recursive lock
        cs->UnlockShared();
        other = std::thread([&] {
            CScopedLock guard(cs);
            entered = true;
        });
        // Gives the other thread a chance to get in wrongly. A slow start cannot fail the check,
        // since it just leaves entered false.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        EXPECT_FALSE(entered.load());
    }
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(UnnamedSemaphore, CountingSignalAndTimeouts) {
    auto s = CWinUnnamedSemaphore::Create(0);
    EXPECT_FALSE(s->TryLock(0));
    // The release comes from another thread while this one may already be waiting; the negative
    // time-out means a lost release would hang the test.
    std::thread releaser([&] { s->Unlock(); });
    EXPECT_TRUE(s->TryLock(-5)) << "a negative time-out waits without limit";
    releaser.join();
    EXPECT_FALSE(s->TryLock(10));
    // The shared pair works on the same count: it goes from 0 to 1 and back to 0, so the poll
    // below finds nothing.
    s->UnlockShared();
    s->LockShared();
    EXPECT_FALSE(s->TryLock(0));
}

TEST(UnnamedSemaphore, MutexThatAnyThreadMayRelease) {
    auto s = CWinUnnamedSemaphore::Create();
    s->Lock();
    EXPECT_FALSE(s->TryLock(0));
    // Releases a lock that the main thread took, which a critical section would not permit since
    // it belongs to its owning thread.
    std::thread([&] { s->Unlock(); }).join();
    EXPECT_TRUE(s->TryLock(0));
}

struct NamedSemaphores : testing::Test {
    korvo::test::ScopedHostRoot root;
};

TEST_F(NamedSemaphores, CreatedThenOpenedWithCountZero) {
    logging::scoped_log_capture_t capture;
    auto first = CNamedSemaphore::Create(u"WmiProxy-1-AnswerCount-Semaphore");
    // The first object is still alive, so its name exists and this call opens the same semaphore
    // with its own handle.
    auto second = CNamedSemaphore::Create(u"WmiProxy-1-AnswerCount-Semaphore");
    auto lines = capture.receiver().lines();
    ASSERT_EQ(lines.size(), 2u) << capture.text();
    EXPECT_TRUE(Contains(lines[0], "Named semaphore 'WmiProxy-1-AnswerCount-Semaphore' has been created")) << lines[0];
    EXPECT_TRUE(Contains(lines[1], "Named semaphore 'WmiProxy-1-AnswerCount-Semaphore' has been opened")) << lines[1];
    EXPECT_TRUE(Contains(lines[0], "cli")) << "written on the cli section: " << lines[0];
    EXPECT_FALSE(second->TryLock(0)) << "a new named semaphore has count 0";
    // Released through one handle and taken through the other, which proves that both refer to a
    // single count.
    first->Unlock();
    EXPECT_TRUE(second->TryLock(0));
}

TEST_F(NamedSemaphores, FailureNamesTheSemaphore) {
    try {
        // Win32 object names reserve the backslash for a namespace prefix, so this name fails with
        // a path error.
        CNamedSemaphore::Create(u"Bad\\Name");
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_PATH_NOT_FOUND));
        EXPECT_TRUE(Contains(e.what(), "Failed to create named semaphore 'Bad\\Name'")) << e.what();
    }
}

// Child side: opens the semaphore named by the argument and releases one count. Exit code 3 tells
// the parent that the name was created anew instead of opened. The name is widened character by
// character, which suits ASCII names.
KORVO_TEST_CHILD(synch_open_and_release) {
    logging::scoped_log_capture_t capture;
    auto s = CNamedSemaphore::Create(std::u16string(args.at(0).begin(), args.at(0).end()));
    if (!Contains(capture.text(), "' has been opened")) return 3;
    s->Unlock();
    return 0;
}

// Child side of the event test; its set must reach the event that the parent already created under
// the same name.
KORVO_TEST_CHILD(synch_open_and_set_event) {
    win::win_event_t e(false, false);
    e.create_named(false, args.at(0));
    e.set();
    return 0;
}

TEST_F(NamedSemaphores, ChildOpensAndReleasesTheParentsSemaphore) {
    // Created before the child starts and held throughout, so the child finds the name. The 20 s
    // wait below succeeds as soon as the child releases its count.
    auto s = CNamedSemaphore::Create(u"WmiProxy-7-AnswerCount-Semaphore");
    korvo::test::ChildProcess child("synch_open_and_release", {"WmiProxy-7-AnswerCount-Semaphore"});
    EXPECT_TRUE(s->TryLock(20000));
    EXPECT_EQ(child.Wait(), 0) << "the child logged no \"opened\" line";
}

TEST_F(NamedSemaphores, ChildSetsTheParentsNamedEvent) {
    win::win_event_t e(false, false);
    e.create_named(false, "SharedMemDev_x_CloseEvt");
    korvo::test::ChildProcess child("synch_open_and_set_event", {"SharedMemDev_x_CloseEvt"});
    // Taking the signal here resets the event, which the final poll confirms.
    EXPECT_TRUE(e.wait(20000));
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_FALSE(e.wait(0)) << "auto-reset";
}

// The wait on a request's completion and an instance's answer count at once.
TEST(TryLockFirst, TakesOneCountOfTheFirstSignalledObjectOnly) {
    const struct {
        int first, second;  // counts before the wait
        int taken;          // the index taken, -1 for none
    } cases[] = {{0, 0, -1}, {1, 0, 0}, {0, 1, 1}, {1, 1, 0}, {2, 3, 0}};
    // With counts 2 and 3 both objects are signalled, index 0 is taken, and 1 and 3 must be left.
    // With 0 and 0 nothing is taken and both stay at 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "," << c.second);
        auto first = CWinUnnamedSemaphore::Create(c.first);
        auto second = CWinUnnamedSemaphore::Create(c.second);
        EXPECT_EQ(TryLockFirst({first->WaitHandle(), second->WaitHandle()}, 0), c.taken);
        // Polls each semaphore until it is empty to count what the wait left behind, so a count
        // taken from the wrong object is noticed.
        int left[2] = {0, 0};
        while (first->TryLock(0)) ++left[0];
        while (second->TryLock(0)) ++left[1];
        EXPECT_EQ(left[0], c.first - (c.taken == 0 ? 1 : 0));
        EXPECT_EQ(left[1], c.second - (c.taken == 1 ? 1 : 0));
    }
}

TEST(TryLockFirst, AReleaseDuringTheWaitEndsItAndAnAutoResetEventIsTaken) {
    auto semaphore = CWinUnnamedSemaphore::Create(0);
    win::win_event_t event(false, false);
    std::thread releaser([&] {
        // The delay makes it likely that the wait below has begun before the release; the expected
        // result is the same if it has not.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        semaphore->Unlock();
    });
    // The event comes first in the list but is not signalled, so the semaphore at index 1 ends the
    // wait.
    EXPECT_EQ(TryLockFirst({event.get(), semaphore->WaitHandle()}, -1), 1) << "a negative time-out waits without limit";
    releaser.join();
    event.set();
    EXPECT_EQ(TryLockFirst({event.get(), semaphore->WaitHandle()}, 10000), 0);
    EXPECT_EQ(TryLockFirst({event.get(), semaphore->WaitHandle()}, 10), -1) << "the event was reset, no count left";
}

TEST_F(NamedSemaphores, TryLockFirstTakesTheCountAnotherProcessReleased) {
    auto own = CWinUnnamedSemaphore::Create(0);
    auto shared = CNamedSemaphore::Create(u"WmiProxy-9-AnswerCount-Semaphore");
    korvo::test::ChildProcess child("synch_open_and_release", {"WmiProxy-9-AnswerCount-Semaphore"});
    // The own semaphore stays at 0, so a result of 1 can come just from the count released by the
    // child.
    EXPECT_EQ(TryLockFirst({own->WaitHandle(), shared->WaitHandle()}, 20000), 1);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_FALSE(shared->TryLock(0));
}

TEST(TryLockFirst, AHandleThatIsNoObjectFailsTheWait) {
    auto semaphore = CWinUnnamedSemaphore::Create(1);
    // The first semaphore has a count ready, yet the null handle makes the whole call fail with
    // the invalid-handle code 6.
    const std::string invalid = ThrownText([&] { (void)TryLockFirst({semaphore->WaitHandle(), nullptr}, 0); });
    EXPECT_TRUE(Contains(invalid, "Failed to wait for objects") && Contains(invalid, "Error code: 0x00000006"))
        << invalid;
    EXPECT_TRUE(semaphore->TryLock(0)) << "nothing was taken";
    // An empty list fails inside the system call with the invalid-parameter code 0x57 instead of
    // counting as a time-out.
    const std::string none = ThrownText([] { (void)TryLockFirst({}, 0); });
    EXPECT_TRUE(Contains(none, "Failed to wait for objects") && Contains(none, "Error code: 0x00000057")) << none;
}

// Both threads get in together only where shared locking is real.
bool SharedHoldersOverlap(const std::shared_ptr<CRwLock>& rw) {
    rw->LockShared();
    std::atomic<bool> second{false};
    std::thread other([&] {
        rw->LockShared();
        second = true;
        rw->UnlockShared();
    });
    // The loop is bounded because under the fallback the second thread cannot get in until this
    // one releases; it then ends with second still false.
    for (int i = 0; i < 2000 && !second.load(); ++i) std::this_thread::yield();
    bool overlapped = second.load();
    // Must come before the join: a second holder blocked by the fallback needs this release to
    // finish.
    rw->UnlockShared();
    other.join();
    return overlapped;
}

TEST(RwLock, SharedAndExclusive) {
    auto rw = CRwLock::Create();
    {
        rw->LockShared();
        std::thread([&] {
            // The outer thread joins while holding its shared lock, so an exclusive implementation
            // would hang here.
            rw->LockShared();  // a second reader gets in while the first holds it
            rw->UnlockShared();
        }).join();
        rw->UnlockShared();
    }
    // Deliberately not atomic: 4 threads adding 2000 each reach 8000 reliably just if the
    // exclusive lock keeps them apart.
    long counter = 0;
    std::thread threads[4];
    for (auto& t : threads)
        t = std::thread([&] {
            for (int i = 0; i < 2000; ++i) {
                CScopedLock guard(rw);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
}

// Runs in its own process because the function lookup is cached for the process: once it has
// succeeded elsewhere, taking an export away would change nothing.
KORVO_TEST_CHILD(synch_rwlock_without_srw) {
    pal::ScopedExportRemoval missing("kernel32.dll", args.at(0));
    auto rw = CRwLock::Create();
    if (SharedHoldersOverlap(rw)) return 3;  // shared locks must exclude each other now
    { CScopedLock guard(rw); }
    return 0;
}

TEST(RwLock, FallsBackToOneSemaphoreWhenAFunctionIsMissing) {
    // One acquire and one release function stand for the four, as the lack of any one must switch
    // the lock to the semaphore.
    for (const char* missing : {"AcquireSRWLockExclusive", "ReleaseSRWLockShared"}) {
        korvo::test::ChildProcess child("synch_rwlock_without_srw", {missing});
        EXPECT_EQ(child.Wait(), 0) << missing;
    }
}

TEST(NanoTime, CompareAndDifference) {
    struct Case {
        std::uint64_t a, b;
        int compare;
        std::uint64_t diff;
    };
    // The last pair spans the full unsigned range, which a comparison or difference done in signed
    // arithmetic would get wrong.
    const Case cases[] = {{5, 5, 0, 0}, {3, 9, -1, 6}, {9, 3, 1, 6}, {0, UINT64_MAX, -1, UINT64_MAX}};
    for (const auto& c : cases) {
        auto a = std::make_shared<CNanoTime>(c.a);
        auto b = std::make_shared<CNanoTime>(c.b);
        EXPECT_EQ(a->Compare(b), c.compare) << c.a << " " << c.b;
        EXPECT_EQ(CNanoTime::AbsDiff(a, b)->Value(), c.diff) << c.a << " " << c.b;
    }
}

TEST(NanoTime, NowIsTheSystemTimeInMicroseconds) {
    auto now = CNanoTime::Now();
    auto system = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // The value is built from whole microseconds, so its last three decimal digits are zero.
    EXPECT_EQ(now->Value() % 1000, 0u);
    // The two clocks are read one after the other, so they may differ; 2 s leaves room for a slow
    // machine.
    EXPECT_LT(std::llabs(static_cast<long long>(now->Value()) - static_cast<long long>(system)), 2000000000LL);
}

// At namespace scope because the test hooks are plain function pointers, and a lambda that
// converts to one cannot capture.
std::atomic<std::int64_t> requestedSleep{-1};
std::atomic<std::uint64_t> clockNs{0};

struct TimeWindows : testing::Test {
    void SetUp() override {
        requestedSleep = -1;
        clockNs = 1700000000000000000ull;
        CTimeWindow::SetSleepForTest([](std::int64_t ms) { requestedSleep = ms; });
        CTimeWindow::SetClockForTest([] { return clockNs.load(); });
    }
    void TearDown() override {
        // Without this reset, later windows in the process would use the fake clock and would not
        // really sleep.
        CTimeWindow::SetSleepForTest(nullptr);
        CTimeWindow::SetClockForTest(nullptr);
    }
};

TEST_F(TimeWindows, SleepsForTheRestOfThePeriod) {
    struct Case {
        const char* name;
        std::uint64_t periodNs;
        std::uint64_t sectionNs;
        std::int64_t sleepMs;  // -1: no sleep at all
    };
    // A section equal to the period still requests a sleep of 0, while a longer one returns before
    // the request, so the preset -1 remains.
    const Case cases[] = {
        {"a tenth of the period", 1000000000, 100000000, 900},
        {"nothing of it", 1000000000, 0, 1000},
        {"all of it", 1000000000, 1000000000, 0},
        {"longer than the period", 20000000, 30000000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        requestedSleep = -1;
        auto window = CTimeWindow::Create(std::make_shared<CNanoTime>(c.periodNs));
        // The shared calls forward to Lock and Unlock, so these cases cover both modes of the
        // window.
        window->LockShared();
        // Moving the fake clock between lock and unlock is what gives the section its length; no
        // real time has to pass.
        clockNs += c.sectionNs;
        EXPECT_NO_THROW(window->UnlockShared()) << "not strict: an overlong section is no failure";
        EXPECT_EQ(requestedSleep.load(), c.sleepMs);
    }
}

TEST(TimeWindow, RealSleepFillsThePeriod) {
    auto window = CTimeWindow::Create(std::make_shared<CNanoTime>(50000000));  // 50 ms
    auto start = std::chrono::steady_clock::now();
    { CScopedLock section(window); }
    // Allows 5 ms less than the period: Unlock cuts the rest to whole milliseconds and measures on
    // the system clock, while this check uses the steady one.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(QpcStopwatch, StartsAgreeWithEachOther) {
    CQpcStopwatch w;
    EXPECT_EQ(w.Frequency(), 10000000);
    EXPECT_GT(w.StartMilliseconds(), 0);
    auto fromUs = static_cast<std::int64_t>(w.StartMicroseconds() / 1000);
    // Both values derive from one counter reading but are rounded down on different paths, so they
    // may be 1 ms apart.
    EXPECT_LE(std::llabs(fromUs - w.StartMilliseconds()), 1);
}

}  // namespace
