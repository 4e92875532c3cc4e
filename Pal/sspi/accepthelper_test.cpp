// The accept helper as the SSPI's callers see it: exchanges that span the
// helper's replacement, a helper that hangs or dies in the middle of an
// exchange, and many exchanges at once while helpers come and go.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <security.h>

#include "Pal/hostroot/hostroot.h"
#include "Pal/sspi/sspi_test_util.h"
#include "Pal/sspi/accepthelper.h"
#include "tests/support/test_support.h"

namespace {

using pal::sspi::AcceptHelperSettings;

using pal::sspi::testing::Exchange;

// The settings and the current helper are shared by the whole process, so a test may start with a
// helper an earlier one left behind. Each test therefore sets its limits first, and TearDown puts
// the old ones back.
class AcceptHelper : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pal::sspi::testing::AddAliceAndAcquireServer(server_), SEC_E_OK); }
    void TearDown() override {
        FreeCredentialsHandle(&server_);
        pal::sspi::SetAcceptHelperSettings(saved_);
    }
    // The struct takes the deadline first, so the two arguments change places here.
    void Set(unsigned perHelper, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        pal::sspi::SetAcceptHelperSettings({deadline, perHelper});
    }

    korvo::test::ScopedHostRoot root_;
    const AcceptHelperSettings saved_ = pal::sspi::GetAcceptHelperSettings();
    CredHandle server_{};
};

TEST_F(AcceptHelper, AnExchangeOpenWhileItsHelperIsReplacedFinishesThereAndTheHelperEndsAfter) {
    Set(1);  // whatever the helper took before: this exchange starts a new one
    Exchange open(server_, u"secret");
    ASSERT_EQ(open.Round(), SEC_I_CONTINUE_NEEDED);
    // The limit is read when a handshake begins, so raising it to 2 lets the helper that holds
    // `open` take `second` as its last; the refused logon counts like any other.
    Set(2);
    const int first = pal::sspi::CurrentAcceptHelperPid();
    ASSERT_NE(first, 0);
    {
        Exchange second(server_, u"wrong");
        EXPECT_EQ(second.Run(), SEC_E_LOGON_DENIED);
        Exchange third(server_, u"secret");  // the helper took two: this one goes to a new one
        EXPECT_EQ(third.Run(), SEC_E_OK);
        EXPECT_EQ(third.Client(), u"KORVO\\alice");
    }
    const int next = pal::sspi::CurrentAcceptHelperPid();
    EXPECT_NE(next, first);
    // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody
    // has waited for still exists, so the opposite check below also needs the helper to be reaped
    // by then.
    EXPECT_EQ(::kill(first, 0), 0) << "the first helper still holds an exchange";
    EXPECT_EQ(pal::sspi::RunningAcceptHelpers(), 2u);

    EXPECT_EQ(open.Run(), SEC_E_OK);
    EXPECT_EQ(open.Client(), u"KORVO\\alice");
    EXPECT_EQ(open.Sealed("after the helper went"), "after the helper went");
    EXPECT_EQ(pal::sspi::RunningAcceptHelpers(), 1u);
    EXPECT_NE(::kill(first, 0), 0) << "the first helper ended with its last exchange";
}

TEST_F(AcceptHelper, AnExchangeGivenUpBetweenStepsLetsItsHelperGo) {
    Set(1);
    // Held by pointer so that the test can destroy it halfway, while `next` lives on.
    auto open = std::make_unique<Exchange>(server_, u"secret");
    ASSERT_EQ(open->Round(), SEC_I_CONTINUE_NEEDED);
    const int first = pal::sspi::CurrentAcceptHelperPid();
    Exchange next(server_, u"secret");
    EXPECT_EQ(next.Run(), SEC_E_OK);
    EXPECT_EQ(::kill(first, 0), 0);
    open.reset();  // the caller deletes the half-made context
    EXPECT_NE(::kill(first, 0), 0);
}

TEST_F(AcceptHelper, AHelperThatHangsOrDiesFailsTheExchangeItHoldsAndTheNextGoesToANewOne) {
    // A stopped helper is alive but silent, so the step runs into the 300 ms deadline; a killed
    // one is simply gone.
    for (int signal : {SIGSTOP, SIGKILL}) {
        SCOPED_TRACE(signal);
        // A count of 1000 stays out of reach, so a new pid at the end comes from the failure.
        Set(1000, std::chrono::milliseconds(300));
        Exchange lost(server_, u"secret");
        ASSERT_EQ(lost.Round(), SEC_I_CONTINUE_NEEDED);
        const int helper = pal::sspi::CurrentAcceptHelperPid();
        ASSERT_EQ(::kill(helper, signal), 0);
        EXPECT_EQ(lost.Round(), SEC_E_INTERNAL_ERROR);

        Exchange next(server_, u"secret");
        EXPECT_EQ(next.Run(), SEC_E_OK);
        EXPECT_EQ(next.Sealed("on a new helper"), "on a new helper");
        EXPECT_NE(pal::sspi::CurrentAcceptHelperPid(), helper);
    }
}

TEST_F(AcceptHelper, ExchangesAtOnceWhileHelpersComeAndGoAreEachVerified) {
    // 48 handshakes at three per helper need at least sixteen helpers.
    Set(3);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the totals are read after the joins, so no lock
    // is needed.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                const bool good = (t + i) % 2 == 0;
                Exchange exchange(server_, good ? u"secret" : u"bad");
                const SECURITY_STATUS status = exchange.Run();
                if (status != (good ? SEC_E_OK : SEC_E_LOGON_DENIED)) ++wrong[t];
                if (good && exchange.Sealed("x") != "x") ++wrong[t];
            }
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
    // With the exchanges over, the replaced helpers are gone and only the current one stays.
    EXPECT_EQ(pal::sspi::RunningAcceptHelpers(), 1u);
}

}  // namespace
