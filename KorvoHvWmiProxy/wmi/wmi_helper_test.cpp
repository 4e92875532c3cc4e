// The wait for a Hyper-V job and the machine-removal check, against a private
// HostSim whose jobs follow scripts, with the pauses recorded instead of slept.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_test_util.h"
#include "Basekit/win/wmi/wmi_wait.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "KorvoHvWmiProxy/wmi/wmi_helper.h"
#include "KorvoHvWmiProxy/wmi/wmi_is_vm_removed.h"

namespace {

using impl::wmi::managment_object_ptr;
using wmiproxy::CWmiIsVmRemoved;
using wmiproxy::SWmiHelper;

using wmi_test::kV2;
constexpr char16_t kAlphaId[] = u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";

std::vector<DWORD>& Pauses() {
    static std::vector<DWORD> pauses;
    return pauses;
}
// Run at each pause, after it is recorded (the test changes the host there).
std::function<void()>& OnPause() {
    static std::function<void()> f;
    return f;
}
DWORD Slept() { return std::accumulate(Pauses().begin(), Pauses().end(), DWORD{0}); }

// A check that answers as told and notes the time slept whenever it is asked.
class RecordingCheck : public wmiproxy::IWmiJobCheckAction {
public:
    bool JobFinished() override {
        askedAt.push_back(Slept());
        return answer;
    }
    bool answer = false;
    std::vector<DWORD> askedAt;
};

class JobWaitTest : public wmi_test::WmiTest {
protected:
    void SetUp() override {
        WmiTest::SetUp();
        Pauses().clear();
        OnPause() = nullptr;
        wmiproxy::SetJobWaitSleep([](DWORD ms) {
            Pauses().push_back(ms);
            if (OnPause()) OnPause()();
        });
        wmi_ = impl::wmi::CWmiInvoker::Connect(kV2, wmiproxy::hwp_section());
    }
    void TearDown() override {
        wmi_.reset();
        wmiproxy::SetJobWaitSleep(nullptr);
        OnPause() = nullptr;
        WmiTest::TearDown();
    }

    // The next job of the method follows the script.
    void Script(const char16_t* method, const hostsim::JobScript& script) {
        hostsim::JobScriptRule rule;
        rule.method = method;
        rule.script = script;
        ASSERT_EQ(Wmi().SetJobScript(rule), hostsim::wbem::kOk);
    }
    // Alpha switched on or off: the out-parameters of its job.
    managment_object_ptr SwitchAlpha() {
        auto alpha = wmi_->GetObject(kAlpha);
        auto params = wmi_->GetObject(u"Msvm_ComputerSystem")->GetMethodInParameters(u"RequestStateChange");
        params->SetString(u"RequestedState", alpha->GetUInt32(u"EnabledState") == 2 ? u"3" : u"2");
        return wmi_->ExecMethod(alpha, u"RequestStateChange", params);
    }
    managment_object_ptr DestroyAlpha() {
        auto service = wmi_->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemManagementService")->NextOrThrow();
        auto params = wmi_->GetObject(u"Msvm_VirtualSystemManagementService")->GetMethodInParameters(u"DestroySystem");
        params->SetString(u"AffectedSystem", kAlpha);
        return wmi_->ExecMethod(service, u"DestroySystem", params);
    }
    static std::string FailureOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const tarn::exception& e) {
            return e.Message();
        }
        return "";
    }
    // The lines of the log that hold the text.
    static std::vector<std::string> LinesWith(logging::scoped_log_capture_t& log, const std::string& text) {
        std::vector<std::string> found;
        for (const std::string& line : log.receiver().lines())
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

    impl::wmi::wmi_invoker_ptr wmi_;
};

// 50 ms more each time from 50 ms, then 500 ms.
std::vector<DWORD> Schedule(std::size_t pauses) {
    std::vector<DWORD> schedule;
    for (std::size_t i = 0; i < pauses; ++i)
        schedule.push_back(static_cast<DWORD>(std::min<std::size_t>(50 * (i + 1), 500)));
    return schedule;
}

TEST_F(JobWaitTest, PausesGrowToHalfASecondAndTheCheckIsAskedEveryTenth) {
    for (const bool withCheck : {true, false}) {
        Pauses().clear();
        hostsim::JobScript script;
        script.steps = {{4, 10, 31, 0}};  // the first read and 30 more
        Script(u"RequestStateChange", script);
        const auto check = std::make_shared<RecordingCheck>();
        SWmiHelper::WaitForJob(wmi_, SwitchAlpha(), "RequestStateChange", withCheck ? check : nullptr);
        EXPECT_EQ(Pauses(), Schedule(31));
        if (withCheck) {
            EXPECT_EQ(check->askedAt, (std::vector<DWORD>{2750, 7750, 12750}));
        }
    }
}

TEST_F(JobWaitTest, ResultsAndJobsThatEndAtTheFirstRead) {
    struct Case {
        const char* name;
        std::uint16_t finalState;
        const char* failure;  // empty: success
        const char* warning;  // empty: none
    };
    const Case cases[] = {
        {"completed", 7, "", ""},
        {"new", 2, "(wmi: 00000002) Job failed: d.", ""},
        {"terminated", 5, "(wmi: 00000002) Job failed: d.", ""},
        {"exception", 10, "(wmi: 00000002) Job failed: d.", ""},
        {"warnings", 32768, "", "Job completed with warnings: d. Warning code: 2."},
    };
    for (const Case& c : cases) {
        hostsim::JobScript script;
        script.finalState = c.finalState;
        script.errorCode = 2;
        script.errorDescription = u"d";
        Script(u"RequestStateChange", script);
        Pauses().clear();
        const auto check = std::make_shared<RecordingCheck>();
        logging::scoped_log_capture_t log;
        const managment_object_ptr out = SwitchAlpha();
        EXPECT_EQ(FailureOf([&] { SWmiHelper::WaitForJob(wmi_, out, "RequestStateChange", check); }), c.failure)
            << c.name;
        EXPECT_TRUE(Pauses().empty()) << c.name;
        EXPECT_TRUE(check->askedAt.empty()) << c.name;
        const auto warnings = LinesWith(log, "Job completed with warnings");
        if (*c.warning) {
            ASSERT_EQ(warnings.size(), 1u) << c.name;
            EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("hwp"), std::string::npos) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty()) << c.name;
        }
    }

    // A method that refuses at once.
    hostsim::FaultRule refuse;
    refuse.operation = hostsim::Operation::ExecMethod;
    refuse.returnValue = 32775;
    ASSERT_EQ(Wmi().AddFault(refuse), hostsim::wbem::kOk);
    const managment_object_ptr refused = DestroyAlpha();
    EXPECT_EQ(FailureOf([&] { SWmiHelper::WaitForJob(wmi_, refused, "DestroySystem", nullptr); }),
              "Failed to call WMI method 'DestroySystem' (Error code: 32775).");

    // One that completes without a job: nothing but its result is read.
    wmi_test::ScriptedObject done;
    done.properties = {{u"ReturnValue", CIM_UINT32, ATL::CComVariant(0, VT_I4)}};
    const auto check = std::make_shared<RecordingCheck>();
    SWmiHelper::WaitForJob(nullptr, impl::wmi::CManagmentObject::Create(&done, wmiproxy::hwp_section()),
                           "DestroySystem", check);
    EXPECT_TRUE(check->askedAt.empty());
    EXPECT_TRUE(Pauses().empty());
}

TEST_F(JobWaitTest, AMachineGoneWhileItsJobRunsEndsTheWaitAtTheNextCheck) {
    hostsim::JobScript script;
    script.steps = {{4, 50, 1000000, 0}};
    Script(u"DestroySystem", script);
    const managment_object_ptr out = DestroyAlpha();
    OnPause() = [this] {
        if (Pauses().size() == 12) {
            ASSERT_EQ(Wmi().RemoveInstance(kV2, kAlpha), hostsim::wbem::kOk);
        }
    };
    logging::scoped_log_capture_t log;
    SWmiHelper::WaitForJob(wmi_, out, "DestroySystem", CWmiIsVmRemoved::Create(wmi_, kAlphaId));
    EXPECT_EQ(Pauses(), Schedule(20)) << "the check at the tenth pause still found the machine";
    const auto triggered = LinesWith(log, "Check action was triggered. Job completed.");
    ASSERT_EQ(triggered.size(), 1u) << log.text();
    EXPECT_NE(triggered[0].find("hwp"), std::string::npos) << triggered[0];
    EXPECT_EQ(wmi_->GetObject(out->GetString(u"Job"))->GetInt32(u"JobState"), 4) << "the job still runs";
}

TEST_F(JobWaitTest, TheRemovalCheckFindsTheMachineByItsWholeId) {
    EXPECT_EQ(FailureOf([] { CWmiIsVmRemoved::Create(nullptr, kAlphaId); }),
              "Incorrect parameter <ptrWmiInvoker: {null}>.");
    EXPECT_TRUE(CWmiIsVmRemoved::Create(wmi_, u"")->JobFinished()) << "an empty id names no machine";

    const std::u16string id = uR"(O'Neil\Lab)";
    EXPECT_EQ(CWmiIsVmRemoved::Query(id), uR"(SELECT * FROM Msvm_ComputerSystem WHERE Name = 'O\'Neil\\Lab')");
    std::string error;
    ASSERT_EQ(Wmi().LoadCimXml(
                  kV2,
                  R"(<INSTANCE CLASSNAME="Msvm_ComputerSystem">)"
                  R"(<PROPERTY NAME="CreationClassName" TYPE="string"><VALUE>Msvm_ComputerSystem</VALUE></PROPERTY>)"
                  R"(<PROPERTY NAME="Name" TYPE="string"><VALUE>O'Neil\Lab</VALUE></PROPERTY></INSTANCE>)",
                  &error),
              hostsim::wbem::kOk)
        << error;
    const auto check = CWmiIsVmRemoved::Create(wmi_, id);
    EXPECT_FALSE(check->JobFinished());
    EXPECT_TRUE(CWmiIsVmRemoved::Create(wmi_, uR"(O'Neil)")->JobFinished()) << "a part of the id is no match";
    const managment_object_ptr vm = wmi_->ExecQuery(CWmiIsVmRemoved::Query(id))->NextOrThrow();
    ASSERT_EQ(Wmi().RemoveInstance(kV2, vm->GetRelPath()), hostsim::wbem::kOk);
    EXPECT_TRUE(check->JobFinished());
}

}  // namespace

namespace {

// A job the host holds running ends the wait at the connection's time-out, or
// at the default limit without one, or at once on a stop of the WMI work; the
// failure names the job. The pauses shrink to meet the deadline exactly.
TEST_F(JobWaitTest, AHeldJobEndsTheWaitAtItsDeadlineNamingTheJob) {
    struct Case {
        std::int32_t timeoutMs;  // the connection's (the command's "Hvi_TimeoutMs")
        std::int64_t defaultLimitMs;
        bool stopped;
        std::vector<DWORD> pauses;
        const char* ending;
    };
    const Case cases[] = {
        {500, 7'200'000, false, {50, 100, 150, 200}, " did not end within 500 ms."},
        {-1, 300, false, {50, 100, 150}, " did not end within 300 ms."},
        {0, 120, false, {50, 70}, " did not end within 120 ms."},
        {500, 7'200'000, true, {}, " was stopped: the WMI work of the process is stopping."},
    };
    const std::int64_t saved = impl::wmi::DefaultWaitLimitMs();
    for (const Case& c : cases) {
        Pauses().clear();
        hostsim::JobScript held;
        held.steps = {{4, 10, 1000000, 0}};
        Script(u"RequestStateChange", held);
        wmi_->SetTimeOut(c.timeoutMs);
        impl::wmi::SetDefaultWaitLimitMs(c.defaultLimitMs);
        auto out = SwitchAlpha();
        if (c.stopped) impl::wmi::StopWmiWaits();
        const std::string failure = FailureOf(
            [&] { SWmiHelper::WaitForJob(wmi_, out, "RequestStateChange", nullptr); });
        impl::wmi::ResumeWmiWaits();
        const std::string job = util::WideToUtf8(out->GetString(u"Job"));
        EXPECT_EQ(failure, "The wait for the job '" + job + "'" + c.ending) << c.timeoutMs;
        EXPECT_EQ(Pauses(), c.pauses) << c.timeoutMs;
    }
    impl::wmi::SetDefaultWaitLimitMs(saved);
}

}  // namespace
