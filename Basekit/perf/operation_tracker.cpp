#include "Basekit/perf/operation_tracker.h"

namespace perf {
namespace {

constexpr std::size_t kMaxIdle = 64;

}  // namespace

void COperationTracker::Begin() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    const std::uint32_t id = GetCurrentThreadId();
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        entries_.emplace(id, SEntry{GetTickCount(), 1});
        return;
    }
    if (it->second.count == 0) --idle_;
    it->second.tick = GetTickCount();
    ++it->second.count;
}

void COperationTracker::End() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    auto it = entries_.find(GetCurrentThreadId());
    if (it == entries_.end() || it->second.count <= 0) return;
    it->second.tick = GetTickCount();
    if (--it->second.count != 0) return;
    if (++idle_ <= kMaxIdle) return;
    for (auto e = entries_.begin(); e != entries_.end();) e = e->second.count == 0 ? entries_.erase(e) : std::next(e);
    idle_ = 0;
}

std::map<std::uint32_t, COperationTracker::SEntry> COperationTracker::Entries() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    return entries_;
}

std::size_t COperationTracker::IdleEntries() {
    boost::recursive_mutex::scoped_lock guard(lock_);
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
