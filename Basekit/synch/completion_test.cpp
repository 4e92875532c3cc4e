/*
 * Checks what a completion port reports and which calls its sinks get, from a new object through
 * completion and repeated failure. The tests before the last one drive a port on a single thread
 * and read it back through its getters, a rethrow or a recording sink. The last one fails the port
 * on a worker thread while the test thread waits on a condition variable.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <boost/thread/mutex.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/synch/completion.h"

using namespace synch;

namespace {

// Keeps the states in the order heard, so a missing, repeated or misplaced call shows up when the
// vector is compared.
struct RecordingSink : trigger_sink_t {
    std::vector<int> heard;
    void Trigger(std::uint8_t state) override { heard.push_back(state); }
};

TEST(Completion, NewObjectIsNeitherDoneNorFailed) {
    completion_port_t c;
    EXPECT_FALSE(c.IsDone());
    EXPECT_FALSE(c.IsFailed());
    EXPECT_EQ(c.GetErrorText(), "");
    EXPECT_EQ(c.GetFirstMessage(), "");
    EXPECT_NO_THROW(c.RethrowIfFailed());
    EXPECT_FALSE(c.GetException());
}

TEST(Completion, FailWithTextStoresARuntimeFailure) {
    completion_port_t c;
    c.FailWithText("x");
    EXPECT_TRUE(c.IsDone());
    EXPECT_TRUE(c.IsFailed());
    EXPECT_EQ(c.GetFirstMessage(), "x");
    try {
        c.RethrowIfFailed();
        FAIL() << "nothing thrown";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(), "x");
        EXPECT_EQ(e.code(), 0);
    }
}

TEST(Completion, FailWithContextAddsATraceToACopy) {
    completion_port_t c;
    // Kept as a named object so that it can be inspected after the call: the trace must land on
    // the stored copy.
    exc::runtime_exc_t original("a");
    c.FailWithContext("ctx", original);
    EXPECT_EQ(c.GetErrorText(), "a\n--tr:ctx");
    EXPECT_EQ(c.GetFirstMessage(), "a");
    EXPECT_STREQ(original.what(), "a") << "the caller's exception is unchanged";
}

TEST(Completion, RethrowKeepsTheDynamicType) {
    completion_port_t c;
    c.Fail(exc::win_sys_exc_t("Failed to open", ERROR_ACCESS_DENIED));
    EXPECT_THROW(c.RethrowIfFailed(), exc::win_sys_exc_t);
    EXPECT_THROW(c.RethrowIfFailed(), exc::win_sys_exc_t) << "each rethrow throws a new copy";

    // A standard exception has no place in the exc hierarchy, so what is stored is a runtime_exc_t
    // that carries over its text.
    completion_port_t plain;
    plain.Fail(std::logic_error("plain failure"));
    auto stored = plain.GetException();
    ASSERT_TRUE(stored);
    EXPECT_NE(dynamic_cast<exc::runtime_exc_t*>(stored.get()), nullptr);
    EXPECT_STREQ(stored->what(), "plain failure");
}

TEST(Completion, LaterFailureReplacesTheEarlierOne) {
    completion_port_t c;
    c.FailWithText("first");
    c.FailWithText("second");
    EXPECT_EQ(c.GetErrorText(), "second");
}

TEST(Completion, SinksHearStateAtSubscriptionAndEachChangeOnce) {
    completion_port_t c;
    auto done = std::make_shared<RecordingSink>();
    auto failed = std::make_shared<RecordingSink>();
    c.SubscribeDone(done);
    c.SubscribeFailed(failed);
    // Completing first makes the failures below change failed_ alone: done_ is already 1, and the
    // second failure changes neither trigger.
    c.Complete();
    EXPECT_FALSE(c.IsFailed());
    c.Fail(std::runtime_error("late"));
    c.Fail(std::runtime_error("later"));
    EXPECT_EQ(done->heard, (std::vector<int>{0, 1}));
    EXPECT_EQ(failed->heard, (std::vector<int>{0, 1}));

    auto lateSink = std::make_shared<RecordingSink>();
    c.SubscribeDone(lateSink);
    EXPECT_EQ(lateSink->heard, (std::vector<int>{1})) << "subscribed after completion: called once at once";
}

TEST(Completion, ThrowingSinkLeavesTheStateSet) {
    struct Throwing : trigger_sink_t {
        void Trigger(std::uint8_t state) override {
            // Stays quiet for state 0, because the subscription itself calls the sink; throwing
            // there would end the test before Complete.
            if (state) throw std::runtime_error("sink broke");
        }
    };
    completion_port_t c;
    c.SubscribeDone(std::make_shared<Throwing>());
    EXPECT_THROW(c.Complete(), std::runtime_error);
    EXPECT_TRUE(c.IsDone()) << "mutexes released, state kept";
}

TEST(Completion, ConditionVariableWaiterWakesOnFailure) {
    auto c = std::make_shared<completion_port_t>();
    auto cv = std::make_shared<boost::condition_variable>();
    boost::mutex m;
    SubscribeCondVar(cv, c);
    std::thread worker([c] { c->FailWithText("worker failed"); });
    {
        // The sink notifies without holding m, so a notification can fall between the IsDone check
        // and the wait. The 50 ms limit makes the loop check again in that case.
        boost::unique_lock<boost::mutex> lock(m);
        while (!c->IsDone()) cv->wait_for(lock, boost::chrono::milliseconds(50));
    }
    worker.join();
    EXPECT_EQ(c->GetErrorText(), "worker failed");
}

}  // namespace
