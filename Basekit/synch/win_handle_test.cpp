/*
 * Exercises handle ownership and event signalling against real system events. The handle tests use
 * raw handles made by CreateEventW, so that they can check from outside what the holder did with
 * them. The event tests mostly poll with wait(0), which reports the state without blocking but
 * also consumes the signal of an auto-reset event.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/synch/win_handle.h"
#include "tests/support/test_support.h"

namespace {

// Turns the outcome of a call into text, so one comparison covers both the message and the case
// that nothing was thrown.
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

TEST(WinHandle, EmptyHoldersAndMisuse) {
    HANDLE real = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Case {
        const char* label;
        HANDLE handle;
        bool valid;
    };
    // Null and INVALID_HANDLE_VALUE must behave alike as empty; only the real event counts as
    // held.
    const Case cases[] = {{"null", nullptr, false}, {"invalid", INVALID_HANDLE_VALUE, false}, {"event", real, true}};
    for (const auto& c : cases) {
        win::win_handle_t h(c.handle);
        if (c.valid) {
            EXPECT_EQ(h.get(), c.handle) << c.label;
            EXPECT_EQ(ThrownText([&] { h.check_not_initialized(); }), "Handle object is already initialized.")
                << c.label;
        } else {
            EXPECT_EQ(ThrownText([&] { h.get(); }), "Handle object is not initialized.") << c.label;
            EXPECT_NO_THROW(h.check_not_initialized()) << c.label;
        }
        // Also run for the two empty holders, where it must do nothing. The destructor at the end
        // of each pass then finds no handle left.
        h.close();
        EXPECT_EQ(ThrownText([&] { h.get(); }), "Handle object is not initialized.") << c.label << " after close";
    }
    SetLastError(0);
    // The third pass has closed this handle already, so closing it again has to fail.
    EXPECT_FALSE(CloseHandle(real)) << "the holder closed the event exactly once";
}

TEST(WinHandle, FailedCloseIsLoggedNotThrown) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(h);  // the holder's close will fail
    logging::scoped_log_capture_t capture;
    {
        win::win_handle_t holder(h);
        // This close fails and logs, yet it empties the holder, so the destructor has nothing left
        // to report.
        EXPECT_NO_THROW(holder.close());
        EXPECT_FALSE(holder.is_valid());
    }
    EXPECT_TRUE(Contains(capture.text(), "Unable to close win handle")) << capture.text();
    EXPECT_TRUE(Contains(capture.text(), "ERR |")) << capture.text();
}

TEST(WinEvent, SetResetWait) {
    struct Case {
        bool manual;
        bool afterWait;
    };
    // A manual-reset event stays signalled after a successful wait, so the second wait succeeds as
    // well; an auto-reset event is used up by the first one.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        win::win_event_t e(c.manual, false);
        EXPECT_FALSE(e.wait(0));
        e.set();
        EXPECT_TRUE(e.wait(0));
        EXPECT_EQ(e.wait(0), c.afterWait) << "manual " << c.manual;
        e.set();
        e.reset();
        EXPECT_FALSE(e.wait(0));
    }
    win::win_manual_reset_event_t done(true);
    EXPECT_TRUE(done.wait(0));
    EXPECT_TRUE(done.wait(INFINITE)) << "a signalled event ends even the longest wait at once";
}

TEST(WinEvent, WakesAWaiterOnAnotherThread) {
    win::win_manual_reset_event_t e(false);
    bool result = false;
    // The waiter may reach its wait before or after set(). Both orders work because a manual-reset
    // event keeps its signal, and join() makes the write to result visible here.
    std::thread waiter([&] { result = e.wait(INFINITE); });
    e.set();
    waiter.join();
    EXPECT_TRUE(result);
}

TEST(WinEvent, FailuresCarryTheirContext) {
    win::win_event_t e(true, false);
    // With the handle gone, set and reset fail in get() before any system call; the text must hold
    // both that cause and the added context.
    e.close();
    std::string setText = ThrownText([&] { e.set(); });
    EXPECT_TRUE(Contains(setText, "Handle object is not initialized.")) << setText;
    EXPECT_TRUE(Contains(setText, "Cannot set an event object to the signaled state.")) << setText;
    std::string resetText = ThrownText([&] { e.reset(); });
    EXPECT_TRUE(Contains(resetText, "Cannot set an event object to the unsignaled state.")) << resetText;
}

TEST(WinEvent, NamedTwiceIsOneEvent) {
    korvo::test::ScopedHostRoot root;
    // Both start as signalled auto-reset events, so the failed wait below also shows that
    // create_named has replaced them.
    win::win_event_t a(false, true);
    win::win_event_t b(false, true);
    a.create_named(true, "Korvo_Named_Evt");
    b.create_named(true, "Korvo_Named_Evt");
    EXPECT_FALSE(b.wait(0)) << "named events start non-signalled";
    a.set();
    // The wait leaves the manual-reset event signalled, so it takes the reset through b to clear
    // what a sees.
    EXPECT_TRUE(b.wait(0));
    b.reset();
    EXPECT_FALSE(a.wait(0));
}

TEST(WaitableManualEvent, ReportsItsState) {
    win::CWinWaitableManualEvent e;
    win::IWinWaitableObject& w = e;
    EXPECT_FALSE(w.IsSignalled());
    e.event().set();
    EXPECT_TRUE(w.IsSignalled());
    EXPECT_TRUE(w.IsSignalled()) << "testing does not reset it";
    EXPECT_EQ(WaitForSingleObject(w.GetHandle(), 0), WAIT_OBJECT_0);
}

}  // namespace
