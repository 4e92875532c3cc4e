#pragma once
// The outcome of a WMI method: its return value and, when the method started
// a Hyper-V job, the wait for that job.
#include <windows.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/win/wmi/wmi_invoker.h"
#include "Basekit/win/wmi/wmi_object.h"

namespace impl::wmi {

// "ReturnValue" (VT_I4): 0 is success, 4096 a started job that is waited for
// (WaitJobCompletion), anything else a failure naming the method.
void CheckReturnValue(const boost::shared_ptr<CWmiInvoker>& invoker,
                      const boost::shared_ptr<CManagmentObject>& outParams, const std::u16string& method);

// Polls the job named by the out-parameter "Job" while it is starting (3) or
// running (4), kJobPollIntervalMs apart, until the invoker's time-out (when it
// has one, else the default wait limit, wmi_wait.h): then, or when the WMI
// work stops, it fails naming the job. Completed
// (7) is success; completed with warnings (32768) is logged on the "cli"
// section and is success; any other state fails with the job's error.
void WaitJobCompletion(const boost::shared_ptr<CWmiInvoker>& invoker,
                       const boost::shared_ptr<CManagmentObject>& outParams);

constexpr DWORD kJobPollIntervalMs = 200;

// Test seam: the pause between job polls (by default one that a stop of the
// WMI work ends); null restores it.
using job_poll_sleep_t = void (*)(DWORD milliseconds);
void SetJobPollSleep(job_poll_sleep_t sleep) noexcept;

}  // namespace impl::wmi
