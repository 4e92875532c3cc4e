/*
 * Runs periodic cleanup on a background thread and ties that thread's life to one lock-guarded
 * holder. Starting makes a thread object, whose thread ticks until its stop event is set; a tick
 * that is due calls the collectors in turn, and the snapshot collector walks the operation
 * registry and removes what has expired or lost its helper. The thread object and the running
 * thread share one State through shared pointers, so either may go first. Stopping sets the event
 * and waits for a limited time; a thread still running when its object is destroyed is handed to a
 * list that outlives it.
 */
#include "KorvoViDuzavivededSvc/VssRestore/GarbageCollector/garbage_collector.h"

#include <atomic>
#include <string>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/datetime.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/threads/thread.h"
#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_procedures.h"

namespace gc {

namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

// Splits the 64-bit count into its halves: 0x0000000200000003 gives high 2 and low 3. LocalNow
// joins them the opposite way.
FILETIME AsFileTime(std::uint64_t ticks) {
    FILETIME ft{};
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

std::string TimeText(std::uint64_t ticks) { return util::FileTimeToText(AsFileTime(ticks)); }

const char* BoolText(bool value) { return value ? "true" : "false"; }

// A zero timeout only polls the handle, which becomes signalled when the thread ends. Any other
// result, a failed wait included, counts as still running.
bool ThreadEnded(const win::win_thread_t& thread) { return WaitForSingleObject(thread.handle(), 0) == WAIT_OBJECT_0; }

// Holders of collector threads that did not stop when asked. A holder waits for
// its thread without limit when it goes, so each is kept here until its thread
// has ended, and released at the next hand-over.
void LetGo(win::win_thread_t* thread) {
    // Both statics are allocated and never freed, so no destructor at process exit waits for a
    // thread that is still running.
    static auto* lock = new std::mutex;
    static auto* running = new std::vector<win::win_thread_t*>;
    std::lock_guard<std::mutex> hold(*lock);
    for (auto it = running->begin(); it != running->end();) {
        if (ThreadEnded(**it)) {
            // The thread has already ended here, so the wait in the holder's destructor cannot
            // block while the lock is held.
            delete *it;
            it = running->erase(it);
        } else {
            ++it;
        }
    }
    if (thread) running->push_back(thread);
}

}  // namespace

std::uint32_t& TickIntervalMs() {
    static std::uint32_t ms = 1000;
    return ms;
}

std::uint32_t& StopWaitMs() {
    static std::uint32_t ms = 10000;
    return ms;
}

std::function<std::uint64_t()>& LocalClock() {
    static std::function<std::uint64_t()> clock;
    return clock;
}

std::uint64_t LocalNow() {
    // A clock that has been set replaces the system's time completely, which lets a test move time
    // forward without waiting.
    if (const auto& clock = LocalClock()) return clock();
    SYSTEMTIME local{};
    GetLocalTime(&local);
    FILETIME ft{};
    // Converts the fields as they stand, with no time zone shift, so the result stays on the local
    // clock. Times compared with it must be on that clock too.
    SystemTimeToFileTime(&local, &ft);
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// ---- the snapshot collector ----

namespace collectors {

void CSnapshotCollector::Collect(bool fullPass) {
    try {
        logging::trace_fail_t scope(Log(), "[GC] Clearing expired snapshots.");
        // With deadlineHours_ at 1 and a local time of 12:00, the deadline is 11:00. It is worked
        // out once, so all operations that did not succeed are judged against the same moment in
        // this pass.
        const std::uint64_t deadline = LocalNow() - static_cast<std::uint64_t>(deadlineHours_) * kHour;
        const bool removed = ProcessExpired(deadline);
        scope.ok();
        // A pass that is not full and removed nothing skips this line; for this collector,
        // fullPass changes nothing else.
        if (fullPass || removed)
            Log().trace(util::Format("[GC] Snapshots cleanup is finished. Deadline for failed snapshots: '%1'.",
                                     TimeText(deadline)));
    } catch (const std::exception& e) {
        Log().error("[GC] Failed to cleanup expired snapshots.", e);
    }
}

bool CSnapshotCollector::ProcessExpired(std::uint64_t deadline) {
    try {
        logging::trace_fail_t scope(
            Log(), util::Format("[GC] Processing expired on-host snapshots. Deadline for failed snapshots: '%1'.",
                                TimeText(deadline)));
        std::vector<GUID> keys;
        // The keys are gathered first, so removals made during the loop do not disturb what it
        // walks over.
        impl::snapshots::SnapshotOperationRegistry::Instance().ListKeys(keys);
        bool removed = false;
        for (const GUID& key : keys) {
            try {
                // The call must stay on the left of ||. The other way round, the first removal
                // would short-circuit the check for the remaining keys.
                removed = CheckSnapshot(key, deadline) || removed;
            } catch (const std::exception& e) {
                // One failing operation is logged and the loop goes on, so it cannot keep the
                // others from being cleaned up.
                Log().error(util::Format("[GC] Failed to process snapshot id '%1'.", util::GuidToString(key)), e);
            }
        }
        scope.ok();
        return removed;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("GC: Failed to find expired snapshots.", e);
    }
}

bool CSnapshotCollector::CheckSnapshot(const GUID& key, std::uint64_t deadline) {
    auto& registry = impl::snapshots::SnapshotOperationRegistry::Instance();
    const std::string id = util::GuidToString(key);
    logging::trace_fail_t scope(Log(), util::Format("[GC] Checking snapshot ( id '%1' ).", id));
    // Held past the removal: the helper is ended here, not under the registry's lock.
    const boost::shared_ptr<impl::snapshots::CSnapshotCreator> client = registry.Find(key);
    if (client->HelperEnded()) {
        // No helper answers for it any more, and none holds its snapshot.
        Log().warning(util::Format("[GC] Removing snapshot of an ended helper process ( id '%1' ).", id));
        registry.Remove(key);
        scope.ok();
        return true;
    }
    const boost::shared_ptr<hv::COperationInfo> status = client->GetAsyncOpStatus();
    const std::uint64_t now = LocalNow();
    const std::int32_t lifeTime = client->LifeTimeHours();
    // A succeeded operation is measured by its own life time: with 2 hours and now at 12:00, the
    // limit is 10:00. A negative life time wraps to a limit after now, so an operation already
    // created expires at once.
    const std::uint64_t limit = status->IsSucceeded
                                    ? now - static_cast<std::uint64_t>(static_cast<std::int64_t>(lifeTime)) * kHour
                                    : deadline;
    // Only an operation created strictly after the limit is kept. With a limit of 10:00, one
    // created at 10:30 stays and one created at exactly 10:00 is removed.
    if (limit < status->CreationTime) {
        scope.ok();
        return false;
    }
    // The job and status details are read before the removal, while the operation is still
    // registered.
    const auto job = client->GetLockerJobInfo();
    const std::string jobText = util::Format("Locked Job [%1], Backup console [%2]", job->JobName, job->BackupConsole);
    const std::string details = util::Format(
        "Creation time: '%1'. JobInfo: '%2'. Is successful snapshot: '%3'. Is completed: '%4'. Life time: '%5' hour.",
        TimeText(status->CreationTime), jobText, BoolText(status->IsSucceeded), BoolText(status->IsCompleted),
        std::to_string(lifeTime));
    Log().warning(util::Format("[GC] Removing expired  snapshot. %1", details));
    registry.Remove(key);
    scope.ok();
    return true;
}

}  // namespace collectors

// ---- the thread ----

// What the thread uses: it outlives the thread object when the thread does not stop in time.
struct CGarbageColletorThread::State {
    // Manual reset keeps the event set once signalled, so both waits in Run see it and no wait
    // uses it up.
    win::win_manual_reset_event_t stop{false};
    // Both due times are set by the constructor before the thread starts and afterwards touched
    // only by Tick on that thread, so they need no lock.
    std::uint64_t nextRun = 0;
    std::uint64_t fullPassDue = 0;
    std::vector<std::shared_ptr<ICollector>> collectors;

    void Tick() {
        if (LocalNow() < nextRun) return;
        // Decided once before the loop, so every collector in this run gets the same answer. Both
        // due times start equal, which makes the first run a full one.
        const bool fullPass = LocalNow() >= fullPassDue;
        for (const auto& collector : collectors) {
            try {
                collector->Collect(fullPass);
            } catch (const std::exception& e) {
                Log().error("[GC] Failed to cleanup expired snapshots.", e);
            }
        }
        // Counted from the end of the run, so a slow collector delays the next run instead of
        // overlapping it. With 600 s between runs and 3600 s between full passes, roughly every
        // sixth run is full.
        nextRun = LocalNow() + kCollectionPeriod;
        if (fullPass) fullPassDue = LocalNow() + kFullPassPeriod;
    }

    static DWORD Run(void* data) {
        // Takes over the heap-allocated pointer passed by the constructor. This reference keeps
        // State alive until the procedure returns, even if the thread object is already gone.
        const std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
        State& state = **held;
        try {
            logging::trace_t trace(Log(), "[GC] Processing.");
            const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot initialize COM runtime");
            // Declared only after initialization succeeded, so a failed CoInitializeEx is not
            // paired with an uninitialize.
            win::CoUninitializeNoThrow leaveCom;
            // An empty list means the default: the snapshot collector with a one-hour deadline.
            if (state.collectors.empty())
                state.collectors.push_back(std::make_shared<collectors::CSnapshotCollector>(1));
            // The stop is noticed only between ticks; a collection under way runs to its end
            // first.
            while (!state.stop.wait(0)) {
                state.Tick();
                // The pause ends early when the stop comes.
                (void)state.stop.wait(TickIntervalMs());
            }
            // Drops the list's references while COM is still initialized, since leaveCom acts only
            // when this block is left.
            state.collectors.clear();
            trace.ok();
        } catch (const std::exception& e) {
            // Nothing may leave a thread's procedure.
            Log().error("[GC] Processing.", e);
        }
        return 0;
    }
};

CGarbageColletorThread::CGarbageColletorThread() : CGarbageColletorThread(std::vector<std::shared_ptr<ICollector>>()) {}

CGarbageColletorThread::CGarbageColletorThread(std::vector<std::shared_ptr<ICollector>> collectors)
    : state_(std::make_shared<State>()) {
    state_->collectors = std::move(collectors);
    state_->nextRun = state_->fullPassDue = LocalNow();
    // The thread procedure takes a plain pointer, so a separate shared pointer on the heap carries
    // the thread's own reference to State.
    auto* data = new std::shared_ptr<State>(state_);
    try {
        thread_ = new win::win_thread_t(&State::Run, data, "GarbageCollector");
    } catch (...) {
        // Run never started and so cannot free the data; once the thread exists, the data belongs
        // to Run alone.
        delete data;
        throw;
    }
}

bool CGarbageColletorThread::HasEnded() const { return ThreadEnded(*thread_); }

bool CGarbageColletorThread::Stop() {
    if (HasEnded()) {
        Log().warning("[GC] Thread already stopped.");
        return true;
    }
    // Set before the wait and never reset, so after a timeout the thread still ends once its
    // current tick is done.
    state_->stop.set();
    if (WaitForSingleObject(thread_->handle(), StopWaitMs()) == WAIT_OBJECT_0) return true;
    Log().warning("[GC] Timed out to stop thread.");
    return false;
}

void CGarbageColletorThread::Terminate() {
    if (!HasEnded()) Log().warning("[GC] Terminating thread.");
}

CGarbageColletorThread::~CGarbageColletorThread() {
    try {
        // Stop is skipped for a thread that has already ended, which avoids its "already stopped"
        // warning on a normal teardown.
        if (!HasEnded() && !Stop()) Terminate();
    } catch (const std::exception& e) {
        logging::log_error_and_exception("[GC] Failed to dispose.", e);
    }
    // A thread that still runs is let go: it ends on its own with the stop event
    // set, and the state it uses is its own to keep.
    if (HasEnded())
        delete thread_;
    else
        LetGo(thread_);
}

// ---- the service's holder ----

std::recursive_mutex& GarbageCollectorLock() {
    // Never freed, like the holder below, so both stay usable during static destruction.
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

boost::shared_ptr<CGarbageColletorThread>& GarbageCollectorHolder() {
    static auto* holder = new boost::shared_ptr<CGarbageColletorThread>;
    return *holder;
}

void StartGarbageCollector() {
    std::lock_guard<std::recursive_mutex> hold(GarbageCollectorLock());
    // If the constructor throws, the holder stays empty and a later call can try again.
    if (!GarbageCollectorHolder()) GarbageCollectorHolder() = boost::make_shared<CGarbageColletorThread>();
}

void StopGarbageCollector() {
    std::lock_guard<std::recursive_mutex> hold(GarbageCollectorLock());
    boost::shared_ptr<CGarbageColletorThread>& holder = GarbageCollectorHolder();
    if (!holder) return;
    // The lock is held through the wait, so a start from another thread blocks until the holder is
    // empty and then makes a new thread.
    if (!holder->Stop()) holder->Terminate();
    holder.reset();
}

}  // namespace gc
