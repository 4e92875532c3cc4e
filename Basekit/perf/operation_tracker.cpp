#include "Basekit/perf/operation_tracker.h"

namespace perf {
namespace {

constexpr std::size_t kMaxIdle = 64;

}  // namespace

void COperationTracker::Begin() {
    // Read before the lock is taken: the table is held as briefly as can be.
    const std::uint32_t id = GetCurrentThreadId();
    const std::uint32_t tick = GetTickCount();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        entries_.emplace(id, SEntry{tick, 1});
        return;
    }
    if (it->second.count == 0) --idle_;
    it->second.tick = tick;
    ++it->second.count;
}

void COperationTracker::End() {
    const std::uint32_t id = GetCurrentThreadId();
    const std::uint32_t tick = GetTickCount();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.count <= 0) return;
    it->second.tick = tick;
    if (--it->second.count != 0) return;
    if (++idle_ <= kMaxIdle) return;
    for (auto e = entries_.begin(); e != entries_.end();) e = e->second.count == 0 ? entries_.erase(e) : std::next(e);
    idle_ = 0;
}

std::map<std::uint32_t, COperationTracker::SEntry> COperationTracker::Entries() {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
}

std::size_t COperationTracker::IdleEntries() {
    std::lock_guard<std::mutex> guard(lock_);
    return idle_;
}

COperationTracker& GetOperationTracker() {
    static COperationTracker tracker;
    return tracker;
}

void BeginTrackedOperation() { GetOperationTracker().Begin(); }
void EndTrackedOperation() { GetOperationTracker().End(); }

leave_tracked_operation::~leave_tracked_operation() {
    try {
        EndTrackedOperation();
    } catch (...) {
    }
}

}  // namespace perf
