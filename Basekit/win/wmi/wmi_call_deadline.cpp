#include "Basekit/win/wmi/wmi_call_deadline.h"

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "Basekit/win/wmi/wmi_wait.h"

namespace impl::wmi {

namespace {

using clock_t = std::chrono::steady_clock;

// How long a read with a time-out of its own may outlast it.
constexpr std::int64_t kReadMarginMs = 1000;
// A cancel that found no outgoing call yet (the call had not begun) is tried again after this.
constexpr auto kCancelRetry = std::chrono::milliseconds(10);

enum class EEnd { None, Deadline, Stop };

}  // namespace

struct CWmiCallDeadline::SEntry {
    std::string what;
    std::int64_t limitMs = 0;
    DWORD thread = 0;
    clock_t::time_point deadline;
    EEnd end = EEnd::None;  // under the watchdog's lock
    bool accepted = false;  // the call took the cancel
};

namespace {

class CWatchdog {
public:
    static CWatchdog& Get() {
        static CWatchdog* watchdog = new CWatchdog;  // never destroyed: calls may still run at the process's end
        return *watchdog;
    }

    void Add(CWmiCallDeadline::SEntry* entry) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!started_) {
            std::thread(&CWatchdog::Run, this).detach();
            started_ = true;
        }
        entries_.push_back(entry);
        // The watchdog looks at every entry when it wakes; it need only wake
        // sooner for a deadline before the time it wakes anyway.
        if (entry->deadline < wakeAt_) changed_.notify_all();
    }
    void Remove(CWmiCallDeadline::SEntry* entry) {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.remove(entry);
    }
    EEnd End(const CWmiCallDeadline::SEntry* entry) {
        std::lock_guard<std::mutex> guard(lock_);
        return entry->end;
    }
    void Wake() {
        std::lock_guard<std::mutex> guard(lock_);
        changed_.notify_all();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            const auto now = clock_t::now();
            const bool stopped = WmiWaitsStopped();
            auto next = clock_t::time_point::max();
            for (CWmiCallDeadline::SEntry* entry : entries_) {
                if (entry->accepted) continue;
                if (entry->end == EEnd::None && stopped) entry->end = EEnd::Stop;
                if (entry->end == EEnd::None && now >= entry->deadline) entry->end = EEnd::Deadline;
                if (entry->end == EEnd::None) {
                    next = std::min(next, entry->deadline);
                    continue;
                }
                // Removal takes this lock, so the thread is still in the call's scope.
                const HRESULT hr = CoCancelCall(entry->thread, 0);
                if (hr == S_OK || hr == RPC_E_CALL_CANCELED)
                    entry->accepted = true;
                else
                    next = std::min(next, now + kCancelRetry);
            }
            wakeAt_ = next;
            if (next == clock_t::time_point::max())
                changed_.wait(guard);
            else
                changed_.wait_until(guard, next);
            wakeAt_ = clock_t::time_point::min();  // looking now: an entry added meanwhile is seen
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::list<CWmiCallDeadline::SEntry*> entries_;
    bool started_ = false;
    // When the waiting watchdog looks at the entries again (max: only when
    // woken); min while it looks or has not begun to wait.
    clock_t::time_point wakeAt_ = clock_t::time_point::min();
};

std::string EndTextOf(const std::string& what, EEnd end, std::int64_t limitMs) {
    if (end == EEnd::Stop)
        return "The wait for WMI to answer " + what + " was stopped: the WMI work of the process is stopping.";
    return "The wait for WMI to answer " + what + " did not end within " + std::to_string(limitMs) + " ms.";
}

}  // namespace

CWmiCallDeadline::CWmiCallDeadline(std::string what, std::int64_t limitMs) : entry_(new SEntry) {
    entry_->what = std::move(what);
    entry_->limitMs = std::max<std::int64_t>(limitMs, 1);
    if (WmiWaitsStopped()) {
        const std::string text = EndTextOf(entry_->what, EEnd::Stop, entry_->limitMs);
        delete entry_;
        throw exc::com_exc_t(RPC_E_CALL_CANCELED, text);
    }
    Start();
}

CWmiCallDeadline::CWmiCallDeadline(std::string what, std::int64_t limitMs, SEvenWhenStopped) : entry_(new SEntry) {
    entry_->what = std::move(what);
    entry_->limitMs = std::max<std::int64_t>(limitMs, 1);
    // Once the work has stopped, the watchdog cancels the call at its first look.
    Start();
}

void CWmiCallDeadline::Start() {
    entry_->thread = GetCurrentThreadId();
    entry_->deadline = clock_t::now() + std::chrono::milliseconds(entry_->limitMs);
    CoEnableCallCancellation(nullptr);
    CWatchdog::Get().Add(entry_);
}

CWmiCallDeadline::~CWmiCallDeadline() {
    CWatchdog::Get().Remove(entry_);
    CoDisableCallCancellation(nullptr);
    delete entry_;
}

void CWmiCallDeadline::ThrowIfCancelled() const {
    const std::string text = EndText();
    if (!text.empty()) throw exc::com_exc_t(RPC_E_CALL_CANCELED, text);
}

std::string CWmiCallDeadline::EndText() const {
    const EEnd end = CWatchdog::Get().End(entry_);
    if (end == EEnd::None) return {};
    return EndTextOf(entry_->what, end, entry_->limitMs);
}

std::int64_t ReadLimitMs(std::int32_t readTimeoutMs) noexcept {
    return readTimeoutMs > 0 ? readTimeoutMs + kReadMarginMs : DefaultWaitLimitMs();
}

void CancelWmiCallsOnStop() noexcept { CWatchdog::Get().Wake(); }

}  // namespace impl::wmi
