#include "KorvoHvWmiProxy/wmi/wmi_helper.h"

#include <algorithm>
#include <atomic>

#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_wait.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {
namespace {

constexpr std::int32_t kReturnCompleted = 0;
constexpr std::int32_t kReturnJobStarted = 4096;
constexpr std::int32_t kJobStarting = 3;
constexpr std::int32_t kJobRunning = 4;
constexpr std::int32_t kJobCompleted = 7;
constexpr std::int32_t kJobCompletedWithWarnings = 32768;

// Null: the wait's own pause, which a stop of the WMI work ends.
std::atomic<job_wait_sleep_t> g_sleep{nullptr};

}  // namespace

void SWmiHelper::WaitForJob(const boost::shared_ptr<impl::wmi::CWmiInvoker>& invoker,
                            const boost::shared_ptr<impl::wmi::CManagmentObject>& outParams, const std::string& method,
                            const std::shared_ptr<IWmiJobCheckAction>& check) {
    try {
        const std::int32_t result = outParams->GetInt32(u"ReturnValue");
        if (result == kReturnCompleted) return;
        if (result != kReturnJobStarted)
            TARN_THROW("Failed to call WMI method '" + method + "' (Error code: " + std::to_string(result) + ").");
        InternalWaitForJob(invoker, outParams, check);
    } catch (...) {
        TARN_RETHROW();
    }
}

void SWmiHelper::InternalWaitForJob(const boost::shared_ptr<impl::wmi::CWmiInvoker>& invoker,
                                    const boost::shared_ptr<impl::wmi::CManagmentObject>& outParams,
                                    const std::shared_ptr<IWmiJobCheckAction>& check) {
    try {
        const std::u16string path = outParams->GetString(u"Job");
        impl::wmi::CWmiWait wait("the job '" + util::WideToUtf8(path) + "'",
                                 impl::wmi::WaitLimitMs(invoker->TimeOut()));
        // A wait that the stop ended already fails naming the job, not its first look at it.
        wait.Check();
        impl::wmi::managment_object_ptr job = invoker->GetObject(path);
        std::int32_t state = job->GetInt32(u"JobState");
        DWORD pause = kJobWaitFirstPauseMs;
        int polls = 0;
        while (state == kJobStarting || state == kJobRunning) {
            wait.Pause(pause, g_sleep.load());
            if (++polls == kJobWaitPollsPerCheck) {
                if (check && check->JobFinished()) {
                    hwp_section().info("Check action was triggered. Job completed.");
                    return;
                }
                polls = 0;
            }
            job = invoker->GetObject(path);
            state = job->GetInt32(u"JobState");
            pause = std::min(pause + kJobWaitPauseStepMs, kJobWaitLongestPauseMs);
        }
        if (state == kJobCompleted) return;
        const std::int32_t code = job->GetInt32(u"ErrorCode");
        const std::string description = util::WideToUtf8(job->GetString(u"ErrorDescription"));
        if (state == kJobCompletedWithWarnings) {
            hwp_section().warning("Job completed with warnings: " + description +
                                  ". Warning code: " + std::to_string(code) + ".");
            return;
        }
        TARN_THROW("(wmi: " + util::UInt32ToHex(static_cast<std::uint32_t>(code)) + ") Job failed: " + description +
                   ".");
    } catch (...) {
        TARN_RETHROW();
    }
}

void SetJobWaitSleep(job_wait_sleep_t sleep) noexcept { g_sleep.store(sleep); }

}  // namespace wmiproxy
