/*
 * Runs real threads and checks what a caller can observe of them: done events, completion texts,
 * monitoring entries, system names, resident stack pages and COM state. Manual-reset events hold a
 * thread at a known point while the test looks at it from outside. What a thread sees of itself
 * goes into captured locals, which the test reads after a join or a wait has ordered the accesses.
 * A case that depends on state cached for the whole process runs in a child process.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/threads/monitoring.h"
#include "Basekit/threads/thread.h"
#include "Basekit/threads/workload.h"
#include "tests/support/test_support.h"

using namespace synch;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Writes `kib` KiB of the stack below the caller, a KiB a call.
__attribute__((noinline)) void TouchStack(int kib) {
    // Each frame holds at least this 1 KiB, so TouchStack(512) reaches at least 512 KiB down. The
    // writes are volatile, so they cannot be dropped as unused.
    auto* room = static_cast<volatile char*>(__builtin_alloca(1024));
    for (int i = 0; i < 1024; i += 256) room[i] = 1;
    if (kib > 1) TouchStack(kib - 1);
    room[0] = 2;  // keeps the frame live after the call: no tail call
}

// The resident pages of [low, high).
std::size_t ResidentPages(std::uintptr_t low, std::uintptr_t high) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds inwards so that only whole pages count. With 4 KiB pages, 0x1234 to 0x5678 becomes
    // 0x2000 to 0x5000, which is three pages.
    low = (low + page - 1) & ~(page - 1);
    high &= ~(page - 1);
    if (high <= low) return 0;
    std::vector<unsigned char> resident((high - low) / page);
    // mincore needs a page-aligned start and fails when part of the range is not mapped. The 0
    // returned then looks like "nothing resident", so a caller should first see a non-zero count
    // for the same range.
    if (::mincore(reinterpret_cast<void*>(low), high - low, resident.data()) != 0) return 0;
    std::size_t n = 0;
    // Only the lowest bit of each byte tells whether the page is resident; the others are
    // reserved.
    for (unsigned char r : resident) n += r & 1;
    return n;
}

TEST(Thread, TheStackBelowTheCallerIsGivenBackAndStaysUsable) {
    // A fresh thread has a stack of its own, whose depth the test controls from the start.
    std::thread([] {
        ULONG_PTR low = 0, high = 0;
        GetCurrentThreadStackLimits(&low, &high);
        const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        ASSERT_LT(low, frame);
        ASSERT_LT(frame, high);
        // Far enough below this frame that the calls below do not touch it again.
        const std::uintptr_t checkedTop = frame - 64 * 1024;
        TouchStack(512);
        const std::size_t before = ResidentPages(low, checkedTop);
        // At least 512 - 64 = 448 KiB of the checked range was touched, which is 112 pages of 4
        // KiB, so 64 leaves room. This also shows that the range can be queried, which gives the 0
        // below its meaning.
        EXPECT_GE(before, 64u);
        synch::GiveBackStackBelowCaller();
        EXPECT_EQ(ResidentPages(low, checkedTop), 0u) << before << " before";
        // Deep calls run on it again.
        TouchStack(512);
        // Discarded pages must come back on the next touch without any call to restore them.
        EXPECT_GE(ResidentPages(low, checkedTop), 64u);
    }).join();
}

TEST(Thread, FailingProcedureReportsThroughItsCompletionObject) {
    logging::scoped_log_capture_t capture;
    thread_t t([](void*) { throw exc::runtime_exc_t("x"); }, nullptr, "Worker");
    ASSERT_TRUE(t.timed_join(10000));
    auto c = t.completion();
    EXPECT_TRUE(c->IsFailed());
    // The original text comes first, and the context added by the thread body follows as a trace
    // line.
    EXPECT_EQ(c->GetErrorText(), "x\n--tr:Thread [Worker](" + std::to_string(t.thread_id()) + ") failed.");
    // A wait of 0 polls: the event is manual-reset, so the earlier successful wait did not clear
    // it.
    EXPECT_TRUE(t.done_event()->wait(0));
    // One error line of the section with the empty tag: the text and the failure.
    auto lines = capture.receiver().lines();
    int errors = 0;
    // The failure text is logged on the line after the message, so neighbouring lines are checked
    // as pairs. Writing i + 1 < size, not i < size - 1, keeps an empty capture from wrapping
    // around.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (Contains(lines[i], "ERR |Thread finished with errors") && Contains(lines[i + 1], "|x")) ++errors;
    EXPECT_EQ(errors, 1) << capture.text();
}

TEST(Thread, SuccessIsSeenThroughTheDoneEventOnly) {
    int ran = 0;
    thread_t t([](void* arg) { ++*static_cast<int*>(arg); }, &ran, "Quiet");
    // Once the done event is seen, the plain int can be read without a lock.
    ASSERT_TRUE(t.timed_join(INFINITE));
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(t.completion()->IsDone()) << "completed only by a failure";
}

TEST(Thread, JoinOrThrowOnARunningThread) {
    // Declared before the thread, so it is destroyed after the thread's destructor has joined.
    win::win_manual_reset_event_t release(false);
    thread_t t([&](void*) { release.wait(INFINITE); }, nullptr, "Blocked");
    while (t.thread_id() == 0) std::this_thread::yield();
    // The id is known by now. Without the loop above, the trace could carry 0 while the comparison
    // below reads the real id.
    try {
        t.join_or_throw(0);
        FAIL() << "nothing thrown";
    } catch (const exc::exc_base_t& e) {
        ASSERT_GE(e.entries().size(), 2u);
        // The time-out itself is the first entry; the trace with id and role is added behind it.
        EXPECT_EQ(e.entries()[0].text, "Thread not finished within [0] milliseconds.");
        EXPECT_FALSE(e.entries()[0].is_trace);
        EXPECT_EQ(e.entries()[1].text,
                  "Failed to wait for thread [" + std::to_string(t.thread_id()) + "](Blocked) to finish.");
        EXPECT_TRUE(e.entries()[1].is_trace);
    }
    // A timed-out join leaves the thread as it was, so a second join can still succeed.
    release.set();
    EXPECT_NO_THROW(t.join_or_throw(10000));
}

TEST(Thread, DestroyedOnItsOwnThreadNeitherJoinsNorThrows) {
    // The procedure shares this outer pointer, and through it the thread_t that runs it. The reset
    // inside the procedure breaks that cycle.
    auto holder = std::make_shared<std::shared_ptr<thread_t>>();
    win::win_manual_reset_event_t go(false);
    std::atomic<bool> destroyed{false};
    *holder = std::make_shared<thread_t>(
        [holder, &go, &destroyed](void*) {
            // Holds the body back until *holder has been assigned; a reset before that would
            // release nothing.
            go.wait(INFINITE);
            holder->reset();  // the last owner goes away on the thread itself
            destroyed = true;
        },
        nullptr, "SelfOwned");
    // Taken before the thread is let go, because the thread_t, and with it done_event(), is gone
    // soon after. The copy keeps the event alive.
    auto done = (*holder)->done_event();
    go.set();
    EXPECT_TRUE(done->wait(10000));
    // The procedure returns before the event is set, so the flag is final here, and the captured
    // locals are no longer used when the test returns.
    EXPECT_TRUE(destroyed.load());
}

TEST(Thread, RegistersAndNamesItselfForItsLife) {
    logging::scoped_log_capture_t capture;
    const DWORD parent = GetCurrentThreadId();
    std::string osName;
    bool listed = false;
    std::vector<monitoring::activity_t> open;
    std::shared_ptr<monitoring::CThreadState> fromOutside;
    // "inside" says that both scopes are open, and "leave" keeps them open while the test looks
    // from outside.
    win::win_manual_reset_event_t inside(false), leave(false);
    thread_t t(
        [&](void*) {
            // Linux thread names take at most 16 bytes with the terminator, so 32 is ample.
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            osName = buf;
            auto state = monitoring::CThreadStatesCollection::Instance()->GetCurrent();
            listed = state && state->Role() == "A rather long role name";
            logging::trace_t outer(logging::default_section(), "Outer scope.");
            logging::trace_t inner(logging::default_section(), "Inner scope.");
            inside.set();
            leave.wait(INFINITE);
            outer.ok();
        },
        nullptr, "A rather long role name");
    ASSERT_TRUE(inside.wait(10000));
    // The list can hold other threads as well, so the entry is picked by id.
    for (auto& s : monitoring::CThreadStatesCollection::Instance()->GetStates())
        if (s->ThreadId() == t.thread_id()) fromOutside = s;
    ASSERT_TRUE(fromOutside) << "the monitor lists the running thread";
    // Taken while the thread is held, as the list is empty once its scopes have closed.
    open = fromOutside->Activities();
    leave.set();
    ASSERT_TRUE(t.timed_join(10000));

    EXPECT_TRUE(listed);
    EXPECT_EQ(osName, "A rather long r") << "the system keeps 15 bytes; the monitor the whole role";
    EXPECT_EQ(fromOutside->Role(), "A rather long role name");
    ASSERT_EQ(open.size(), 2u);
    EXPECT_TRUE(Contains(open[0].text, "Outer scope.")) << open[0].text;
    EXPECT_TRUE(Contains(open[1].text, "Inner scope.")) << open[1].text;
    // The shared pointer keeps the state readable after the thread has left the collection.
    EXPECT_TRUE(fromOutside->Activities().empty()) << "scopes closed on exit";

    const std::string text = capture.text();
    EXPECT_TRUE(Contains(text, "Thread started.  Role: 'A rather long role name', thread id: " +
                                   std::to_string(t.thread_id()) + ", parent id: " + std::to_string(parent) + "."))
        << text;
    EXPECT_TRUE(Contains(text, "Thread finished. Role: 'A rather long role name'.")) << text;
    // Needs no further wait: the registration ends before the done event is set.
    for (auto& s : monitoring::CThreadStatesCollection::Instance()->GetStates())
        EXPECT_NE(s->ThreadId(), t.thread_id()) << "unregistered at its end";
}

TEST(Thread, OtherThreadsAreNotMonitored) {
    // Starts out non-null, so a null afterwards proves that the thread really stored its answer.
    std::shared_ptr<monitoring::CThreadState> seen = std::make_shared<monitoring::CThreadState>("x", 1);
    std::thread([&] { seen = monitoring::CThreadStatesCollection::Instance()->GetCurrent(); }).join();
    EXPECT_EQ(seen, nullptr);
}

TEST(Thread, ChildContextHasTheConstructingThreadAsParent) {
    // Each thread has one context object, so comparing the pointers is enough to identify the
    // parent.
    auto mine = CThreadContext::Current();
    std::shared_ptr<CThreadContext> parent;
    thread_t t([&](void*) { parent = CThreadContext::Current()->Parent(); }, nullptr, "Child");
    ASSERT_TRUE(t.timed_join(10000));
    EXPECT_EQ(parent, mine);
}

// Runs in a process of its own because the lookup result is kept in a static: the export has to be
// gone before the first naming call, and other tests in this process may have made one already.
KORVO_TEST_CHILD(threads_name_without_description) {
    pal::ScopedExportRemoval missing("kernel32.dll", "SetThreadDescription");
    std::string before, after;
    std::thread([&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        before = buf;
        SetThreadName("Renamed");
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        after = buf;
    }).join();
    // Exit code 3 means that the name changed although the function was missing.
    return before == after ? 0 : 3;
}

TEST(Thread, NamingWithoutTheSystemFunctionDoesNothing) {
    korvo::test::ChildProcess child("threads_name_without_description");
    EXPECT_EQ(child.Wait(), 0);
}

// ---- win_thread_t ----

win::win_manual_reset_event_t* g_release = nullptr;

// A procedure of win_thread_t is a plain function pointer and cannot capture, so the event is
// reached through the global that each test sets before it starts the thread.
DWORD BlockingProcedure(void*) {
    g_release->wait(INFINITE);
    return 7;
}

TEST(WinThread, JoinWithATimeOut) {
    win::win_manual_reset_event_t release(false);
    g_release = &release;
    win::win_thread_t t(&BlockingProcedure, nullptr, "CtpCleanup");
    try {
        // The procedure cannot return before the release, so a zero wait is bound to time out.
        t.Join(0);
        FAIL() << "nothing thrown";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(), "Thread failed to stop during specified timeout: [0].");
    }
    release.set();
    EXPECT_NO_THROW(t.Join(10000));
}

TEST(WinThread, IsMonitoredWhileItsProcedureRuns) {
    win::win_manual_reset_event_t release(false);
    g_release = &release;
    {
        win::win_thread_t t(&BlockingProcedure, nullptr, "RestoreSession");
        bool found = false;
        // The thread registers itself some time after the constructor has returned, so the test
        // has to poll. The bound turns a missing registration into a failed check instead of an
        // endless loop.
        for (int i = 0; i < 100000 && !found; ++i) {
            for (auto& s : monitoring::CThreadStatesCollection::Instance()->GetStates())
                if (s->Role() == "RestoreSession") found = true;
            if (!found) std::this_thread::yield();
        }
        EXPECT_TRUE(found);
        // Must come before the scope closes, since the destructor waits without limit.
        release.set();
    }  // the destructor waits for the thread
    for (auto& s : monitoring::CThreadStatesCollection::Instance()->GetStates()) EXPECT_NE(s->Role(), "RestoreSession");
}

}  // namespace

namespace {

// Whether the thread `tid` of this process is still there.
bool ThreadLives(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

// The values captured here are plain locals: the call returns after the join, so they can be read
// at once without an event.
TEST(Thread, WorkOnAThreadOfItsOwnHasEndedWithItsThreadWhenTheCallReturns) {
    logging::scoped_log_capture_t capture;
    const pid_t caller = ::gettid();
    pid_t worker = 0;
    std::string role;
    char osName[32] = {};
    RunOnThreadOfItsOwn(
        [&] {
            worker = ::gettid();
            if (auto state = monitoring::CThreadStatesCollection::Instance()->GetCurrent()) role = state->Role();
            pthread_getname_np(pthread_self(), osName, sizeof osName);
        },
        "Admission of a peer");
    // Still 0 if the work did not run at all.
    ASSERT_NE(worker, 0);
    EXPECT_NE(worker, caller);
    EXPECT_FALSE(ThreadLives(worker)) << "what the thread kept goes with it only once it has ended";
    EXPECT_EQ(role, "Admission of a peer");
    // The system name is cut to 15 bytes, so it ends in the blank after "a".
    EXPECT_STREQ(osName, "Admission of a ");
    EXPECT_TRUE(Contains(capture.text(), "parent id: " + std::to_string(GetCurrentThreadId()) + ".")) << capture.text();

    // What the work throws reaches the caller as it was thrown.
    EXPECT_THROW(RunOnThreadOfItsOwn([] { throw std::out_of_range("far"); }, "r"), std::out_of_range);
    EXPECT_EQ(korvo::test::WhatOf([] {
                  RunOnThreadOfItsOwn([] { throw exc::runtime_exc_t("Refused: %1.", std::string("peer")); }, "r");
              }),
              "Refused: peer.");
    // A type outside std::exception gets through as well, since the exception pointer holds
    // whatever was thrown.
    EXPECT_THROW(RunOnThreadOfItsOwn([] { throw 7; }, "r"), int);
}

TEST(ComGuard, LeavesTheApartmentAtScopeEnd) {
    // COM is entered per thread, so a separate thread leaves the test runner's own state alone.
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            win::CoUninitializeNoThrow leave;
            EXPECT_EQ(pal::CurrentApartment(), pal::Apartment::MultiThreaded);
        }
        // Checked after the inner scope, where the guard's destructor has already run.
        EXPECT_EQ(pal::CurrentApartment(), pal::Apartment::None);
    }).join();
}

}  // namespace
