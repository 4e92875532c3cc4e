#pragma once
// The wait for what a Hyper-V WMI method started: the method's result, and
// when it started a job, the polls of that job until it ends, with a test of
// the caller's own that may call the work done before the job says so.
//
//   auto out = wmi->ExecMethod(service, u"DestroySystem", args);
//   SWmiHelper::WaitForJob(wmi, out, "DestroySystem", CWmiIsVmRemoved::Create(wmi, vmId));
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/win/wmi/wmi_invoker.h"
#include "Basekit/win/wmi/wmi_object.h"

namespace wmiproxy {

// A completion test asked while a job runs.
class IWmiJobCheckAction {
public:
    virtual ~IWmiJobCheckAction() = default;
    // True when what the job was to do is already visible.
    virtual bool JobFinished() = 0;
};

class SWmiHelper {
public:
    // "ReturnValue": 0 returns at once (the check is not asked), 4096 waits
    // for the job (InternalWaitForJob), any other value fails with "Failed to
    // call WMI method '<method>' (Error code: <value>).".
    static void WaitForJob(const boost::shared_ptr<impl::wmi::CWmiInvoker>& invoker,
                           const boost::shared_ptr<impl::wmi::CManagmentObject>& outParams, const std::string& method,
                           const std::shared_ptr<IWmiJobCheckAction>& check);
    // Reads the job named by "Job" again while it is starting (3) or running
    // (4), until the invoker's time-out (when it has one, else the default
    // wait limit of wmi_wait.h; then, or when the WMI work stops, the wait
    // fails naming the job): the pauses grow from 50 ms by 50 ms to
    // 500 ms, and after every tenth one the check (when given) may end the
    // wait as a success, logged "Check action was triggered. Job completed.".
    // Completed (7) returns; completed with warnings (32768) logs the job's
    // error and returns; any other state fails with "(wmi: <8 hex digits of
    // ErrorCode>) Job failed: <ErrorDescription>.".
    static void InternalWaitForJob(const boost::shared_ptr<impl::wmi::CWmiInvoker>& invoker,
                                   const boost::shared_ptr<impl::wmi::CManagmentObject>& outParams,
                                   const std::shared_ptr<IWmiJobCheckAction>& check);
};

constexpr DWORD kJobWaitFirstPauseMs = 50;
constexpr DWORD kJobWaitPauseStepMs = 50;
constexpr DWORD kJobWaitLongestPauseMs = 500;
constexpr int kJobWaitPollsPerCheck = 10;

// Test seam: the pause between job reads (by default one that a stop of the
// WMI work ends); null restores it.
using job_wait_sleep_t = void (*)(DWORD milliseconds);
void SetJobWaitSleep(job_wait_sleep_t sleep) noexcept;

}  // namespace wmiproxy
