#pragma once
// The garbage collector of the service: a background thread "GarbageCollector"
// that ticks every second and every ten minutes runs its collectors; the one
// collector removes expired snapshot operations (ending their helpers).
//
//   gc::StartGarbageCollector();   // service start: one thread, however often called
//   ...
//   gc::StopGarbageCollector();    // service stop: waits up to StopWaitMs(), then lets it go
//
// Every time here is a FILETIME of the local clock (100 ns units since 1601).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <windows.h>

namespace win {
class win_thread_t;
}

namespace gc {

constexpr std::uint64_t kHour = 36000000000ull;
constexpr std::uint64_t kCollectionPeriod = 6000000000ull;  // 600 s
constexpr std::uint64_t kFullPassPeriod = 36000000000ull;   // 3600 s

// Settings, so that tests never wait for real: the pause between two ticks
// (1000 ms) and the wait of a stop for the thread (10000 ms).
std::uint32_t& TickIntervalMs();
std::uint32_t& StopWaitMs();
// The local clock; empty (the default) reads the system's local time. Set it
// only while no collector runs.
std::function<std::uint64_t()>& LocalClock();
std::uint64_t LocalNow();

class ICollector {
public:
    virtual ~ICollector() = default;
    virtual void Collect(bool fullPass) = 0;
};

namespace collectors {

// Removes the snapshot operations whose time has passed: a succeeded one its
// life time after its creation, any other one `deadlineHours` after it; and
// the operations whose helper process has ended.
class CSnapshotCollector : public ICollector {
public:
    explicit CSnapshotCollector(std::int32_t deadlineHours) : deadlineHours_(deadlineHours) {}
    // Never throws: a failure is logged.
    void Collect(bool fullPass) override;
    // True when an operation was removed.
    bool ProcessExpired(std::uint64_t deadline);
    bool CheckSnapshot(const GUID& key, std::uint64_t deadline);

private:
    std::int32_t deadlineHours_;
};

}  // namespace collectors

class CGarbageColletorThread {
public:
    // Starts the thread with the snapshot collector; "Cannot create thread." when it cannot.
    CGarbageColletorThread();
    // The same with other collectors.
    explicit CGarbageColletorThread(std::vector<std::shared_ptr<ICollector>> collectors);
    // Stops a running thread; one that does not stop is let go, never waited for without limit.
    ~CGarbageColletorThread();
    CGarbageColletorThread(const CGarbageColletorThread&) = delete;
    CGarbageColletorThread& operator=(const CGarbageColletorThread&) = delete;

    // True when the thread has ended, at once or within StopWaitMs().
    bool Stop();
    // Only logs when the thread still runs; it is not forced to end.
    void Terminate();
    bool HasEnded() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    win::win_thread_t* thread_ = nullptr;
};

// The service lock that guards the holder of the collector thread.
std::recursive_mutex& GarbageCollectorLock();
boost::shared_ptr<CGarbageColletorThread>& GarbageCollectorHolder();
// Under the lock: makes the thread unless one exists.
void StartGarbageCollector();
// Under the lock: stops the thread (Terminate when the stop times out) and empties the holder.
void StopGarbageCollector();

}  // namespace gc
