/*
 * Checks how a stop reaches its subscribers, both those present when it happens and those that
 * come later, and how the scope objects add and remove their entries. Most cases build a local
 * stop event, stop it and read the failure back from the completion objects. The process-wide
 * event cannot be reset once stopped, so its case runs in a child process that reports through its
 * exit code. The thread case works on the shared collection and clears the parent's entry when it
 * is done.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/synch/stop_event.h"
#include "tests/support/test_support.h"

using namespace synch;

namespace {

TEST(StopEvent, StopFailsEverySubscriberWithTheReason) {
    CStopEvt stop("initial");
    auto a = std::make_shared<completion_port_t>();
    auto b = std::make_shared<completion_port_t>();
    stop.Subscribe(a);
    stop.Subscribe(b);
    stop.Subscribe(a);  // replaces, not duplicates
    EXPECT_FALSE(stop.GetEvent()->IsSignalled());
    stop.Stop("r");
    for (auto& c : {a, b}) {
        EXPECT_TRUE(c->IsDone());
        EXPECT_TRUE(c->IsFailed());
        EXPECT_EQ(c->GetErrorText(), "r") << "the trace event adds no text";
        auto e = c->GetException();
        // Stop adds this trace event to the exception before failing the subscribers, so it is
        // found on each object that was registered at the time.
        EXPECT_TRUE(e->trace_data().has_event(exc::trace_event_stopped));
        auto* runtime = dynamic_cast<exc::runtime_exc_t*>(e.get());
        ASSERT_NE(runtime, nullptr);
        EXPECT_EQ(runtime->code(), 0);
    }
    EXPECT_TRUE(stop.GetEvent()->IsSignalled());
    EXPECT_EQ(WaitForSingleObject(stop.GetEvent()->GetHandle(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(stop.GetReason(), "r");

    // A second Stop is not ignored: it replaces the reason and fails the same objects again, and
    // the newer text is the one they report.
    stop.Stop("again");
    EXPECT_EQ(a->GetErrorText(), "again") << "subscribers stay registered";
}

// Subscribe builds its own exception from the stored reason and adds no trace event. The mark
// therefore tells an object failed by Stop itself from one that came too late.
TEST(StopEvent, SubscribingAfterStopFailsAtOnceWithoutTheStopMark) {
    CStopEvt stop("x");
    stop.Stop("closed");
    auto c = std::make_shared<completion_port_t>();
    stop.Subscribe(c);
    EXPECT_EQ(c->GetErrorText(), "closed");
    EXPECT_FALSE(c->GetException()->trace_data().has_event(exc::trace_event_stopped));
}

TEST(StopEvent, UnsubscribedObjectsAreLeftAlone) {
    CStopEvt stop("x");
    auto kept = std::make_shared<completion_port_t>();
    auto gone = std::make_shared<completion_port_t>();
    completion_port_t never;
    stop.Subscribe(kept);
    stop.Subscribe(gone);
    stop.Unsubscribe(gone.get());
    // The address was never a key in the map, and erasing an absent key does nothing.
    stop.Unsubscribe(&never);  // nothing happens
    stop.Stop("stopped");
    EXPECT_TRUE(kept->IsFailed());
    EXPECT_FALSE(gone->IsDone());

    CStopEvt empty("no one");
    empty.Stop("y");
    EXPECT_EQ(empty.GetReason(), "y");
    EXPECT_TRUE(empty.GetEvent()->IsSignalled());
}

TEST(StopEvent, SubscriptionScope) {
    auto stop = std::make_shared<CStopEvt>("x");
    auto c = std::make_shared<completion_port_t>();
    { CStopEvtSubscription sub(c, stop); }
    // The event stays stopped from here on, which is what makes the next subscription in this test
    // throw.
    stop->Stop("after the scope");
    EXPECT_FALSE(c->IsDone()) << "the scope unsubscribed";

    auto late = std::make_shared<completion_port_t>();
    try {
        CStopEvtSubscription sub(late, stop);
        FAIL() << "nothing thrown";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(), "after the scope");
    }
    // Had the constructor left its entry behind when it threw, this call would change the object's
    // text to "once more".
    stop->Stop("once more");
    EXPECT_EQ(late->GetErrorText(), "after the scope") << "a subscription that threw holds no entry";

    auto failedAlready = std::make_shared<completion_port_t>();
    failedAlready->FailWithText("own failure");
    // Without a stop event nothing is subscribed; the throw comes from the constructor's check of
    // the object alone, which runs in either case.
    EXPECT_THROW(CStopEvtSubscription(failedAlready, nullptr), exc::runtime_exc_t);
    auto fine = std::make_shared<completion_port_t>();
    EXPECT_NO_THROW(CStopEvtSubscription(fine, nullptr));
}

TEST(StopEvent, StopWakesAWaiterOnAnotherThread) {
    auto stop = std::make_shared<CStopEvt>("x");
    auto c = std::make_shared<completion_port_t>();
    auto cv = std::make_shared<boost::condition_variable>();
    boost::mutex m;
    SubscribeCondVar(cv, c);
    CStopEvtSubscription sub(c, stop);
    std::thread stopper([stop] { stop->Stop("Network reconnection is disabled."); });
    {
        // The stopping thread never takes this mutex, so a notification can fall between the
        // IsDone check and the wait. Waiting in slices of 50 ms bounds the delay from such a miss
        // to about one slice.
        boost::unique_lock<boost::mutex> lock(m);
        while (!c->IsDone()) cv->wait_for(lock, boost::chrono::milliseconds(50));
    }
    stopper.join();
    EXPECT_EQ(c->GetFirstMessage(), "Network reconnection is disabled.");
}

// Each failed check returns its own code, 2 to 6, so the exit code seen by the parent names the
// step that broke; 0 means that all of them held.
KORVO_TEST_CHILD(synch_app_shutdown) {
    auto shutdown = GetAppShutdownEvent();
    if (shutdown != GetAppShutdownEvent()) return 2;
    if (shutdown->GetReason() != "Application is shutting down.") return 3;
    auto c = std::make_shared<completion_port_t>();
    CStopEvtSubscription sub(c, shutdown);
    // Stop overwrites the stored reason, so the current one is passed back in to keep the text
    // that the later checks compare.
    shutdown->Stop(shutdown->GetReason());
    if (c->GetErrorText() != "Application is shutting down.") return 4;
    auto late = std::make_shared<completion_port_t>();
    try {
        CStopEvtSubscription refused(late, shutdown);
        return 5;
    } catch (const std::exception& e) {
        if (std::string(e.what()) != "Application is shutting down.") return 6;
    }
    return 0;
}

TEST(AppShutdown, FailsSubscribersWithItsReason) {
    // Stopping the process-wide event is for good, so it happens in a child.
    korvo::test::ChildProcess child("synch_app_shutdown");
    EXPECT_EQ(child.Wait(), 0);
    // Statics belong to a process: the stop in the child did not touch the event of this one.
    EXPECT_EQ(GetAppShutdownEvent()->GetReason(), "Application is shutting down.");
}

TEST(StopEventThreads, ChildThreadsShareTheirParentsEntry) {
    auto registry = CStopEvtCollection::Get();
    EXPECT_EQ(registry, CStopEvtCollection::Get());
    const DWORD parent = GetCurrentThreadId();

    // Starts as a real object so that a null afterwards can only have come from Find.
    std::shared_ptr<CStopEvt> seen = std::make_shared<CStopEvt>("placeholder");
    std::thread([&] {
        CStopEvtThreadRegistration reg(parent);
        // The lookup has to happen while the registration is alive, because its destructor erases
        // the entry.
        seen = registry->Find(GetCurrentThreadId());
    }).join();
    EXPECT_EQ(seen, nullptr) << "a parent without an entry passes none on";

    auto stop = std::make_shared<CStopEvt>("x");
    registry->SetForTest(parent, stop);
    DWORD child = 0;
    std::thread([&] {
        CStopEvtThreadRegistration reg(parent);
        child = GetCurrentThreadId();
        seen = registry->Find(child);
    }).join();
    EXPECT_EQ(seen, stop) << "the same entry, not a copy";
    EXPECT_EQ(registry->Find(child), nullptr) << "erased when the thread's registration ends";
    // The key stays with a null pointer, which Find returns just as it does for a thread without
    // an entry.
    registry->SetForTest(parent, nullptr);
}

}  // namespace
