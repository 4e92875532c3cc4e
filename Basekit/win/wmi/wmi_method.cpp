/*
 * Decides whether a WMI method succeeded, from its out-parameters. CheckReturnValue settles the
 * immediate outcomes itself and passes a started job to WaitJobCompletion, which polls the job
 * through the invoker until it leaves the starting and running states. The pause between polls
 * comes from g_sleep, a process-wide hook shared by all waits.
 */
#include "Basekit/win/wmi/wmi_method.h"

#include <atomic>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_wait.h"

namespace impl::wmi {
namespace {

constexpr LONG kReturnCompleted = 0;
constexpr LONG kReturnJobStarted = 4096;

constexpr LONG kJobStarting = 3;
constexpr LONG kJobRunning = 4;
constexpr LONG kJobCompleted = 7;
constexpr LONG kJobCompletedWithWarnings = 32768;

// Null: the wait's own pause, which a stop of the WMI work ends.
std::atomic<job_poll_sleep_t> g_sleep{nullptr};

}  // namespace

// The pointer is loaded again before each pause, so a change also reaches a wait that is already
// running.
void SetJobPollSleep(job_poll_sleep_t sleep) noexcept { g_sleep.store(sleep); }

void CheckReturnValue(const boost::shared_ptr<CWmiInvoker>& invoker,
                      const boost::shared_ptr<CManagmentObject>& outParams, const std::u16string& method) {
    const LONG result = outParams->GetInt32(u"ReturnValue");
    if (result == kReturnCompleted) return;
    if (result == kReturnJobStarted) {
        WaitJobCompletion(invoker, outParams);
        return;
    }
    throw exc::runtime_exc_t(util::FormatKeepError("Failed to call wmi method '%1'. Wmi error: '%2'",
                                                   util::WideToUtf8(method), util::ToString(result)));
}

void WaitJobCompletion(const boost::shared_ptr<CWmiInvoker>& invoker,
                       const boost::shared_ptr<CManagmentObject>& outParams) {
    const std::u16string path = outParams->GetString(u"Job");
    boost::shared_ptr<CManagmentObject> job = invoker->GetObject(path);
    LONG state = job->GetInt32(u"JobState");
    // One wait object spans the whole loop, so the limit applies to the job's polling as a whole
    // and not to each pause.
    CWmiWait wait("the job '" + util::WideToUtf8(path) + "'", WaitLimitMs(invoker->TimeOut()));
    while (state == kJobStarting || state == kJobRunning) {
        wait.Pause(kJobPollIntervalMs, g_sleep.load());
        // A fetched object is a snapshot whose JobState does not change, so each poll has to get
        // the job again by its path.
        job = invoker->GetObject(path);
        state = job->GetInt32(u"JobState");
    }
    if (state == kJobCompleted) return;
    // Reached only in a final state other than plain completion, so a successful job's error
    // properties are never read.
    const LONG code = job->GetInt32(u"ErrorCode");
    const std::string description = util::WideToUtf8(job->GetString(u"ErrorDescription"));
    if (state == kJobCompletedWithWarnings) {
        logging::cli_section().warning("Job completed with warnings ('" + description + "'). Warning code: '" +
                                       util::ToString(code) + "'.");
        return;
    }
    throw exc::runtime_exc_t("Job failed ('" + description + "'). Error code: '" + util::ToString(code) + "'.");
}

}  // namespace impl::wmi
