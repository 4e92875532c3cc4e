#pragma once
// The in-flight operation table: per thread, how many blocking file
// operations are in progress and when the last one began or ended.
//
//   perf::BeginTrackedOperation();
//   perf::leave_tracked_operation leave;   // ends it on every way out
//   ... the blocking call ...
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <windows.h>

namespace perf {

class COperationTracker {
public:
    struct SEntry {
        std::uint32_t tick = 0;  // GetTickCount of the last begin or end
        std::int32_t count = 0;  // operations in progress
    };

    COperationTracker();

    // The calling thread starts an operation.
    void Begin();
    // The calling thread ends one; without one in progress nothing happens.
    // When more than 64 threads are idle, their entries are dropped.
    void End();

    std::map<std::uint32_t, SEntry> Entries();
    std::size_t IdleEntries();

    // A thread's entry. Only its thread changes the count; the table's lock is
    // taken when an entry comes or goes, not at every begin and end.
    struct SSlot {
        std::atomic<std::uint32_t> tick{0};
        std::atomic<std::int32_t> count{0};
        std::atomic<bool> inTable{true};  // false once dropped as idle
    };

private:
    // The calling thread's entry when it has one. Else null, and for a begin
    // (`begin`) a new entry {tick, 1} is made.
    SSlot* Mine(bool begin, std::uint32_t tick);
    // Puts back the calling thread's entry that was dropped while it began an operation.
    void Restore(const std::shared_ptr<SSlot>& slot);
    void DropIdle();

    const std::uint64_t serial_;  // tells this table from others in a thread's cache
    std::mutex lock_;
    std::map<std::uint32_t, std::shared_ptr<SSlot>> entries_;
    std::atomic<std::int64_t> idle_{0};  // entries whose count is 0
};

COperationTracker& GetOperationTracker();
void BeginTrackedOperation();
void EndTrackedOperation();

// Ends the calling thread's operation on the process's table when it goes; never throws.
class leave_tracked_operation {
public:
    leave_tracked_operation() = default;
    ~leave_tracked_operation();
    leave_tracked_operation(const leave_tracked_operation&) = delete;
    leave_tracked_operation& operator=(const leave_tracked_operation&) = delete;
};

}  // namespace perf
