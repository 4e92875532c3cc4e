#include "Basekit/perf/operation_tracker.h"

namespace perf {
namespace {

constexpr std::int64_t kMaxIdle = 64;

std::atomic<std::uint64_t> g_trackerSerials{0};

// The calling thread's entry in the table it used last.
struct SThreadCache {
    std::uint64_t serial = 0;
    std::shared_ptr<COperationTracker::SSlot> slot;
};
thread_local SThreadCache t_cache;

}  // namespace

COperationTracker::COperationTracker() : serial_(++g_trackerSerials) {}

COperationTracker::SSlot* COperationTracker::Mine(bool begin, std::uint32_t tick) {
    if (t_cache.serial == serial_ && t_cache.slot) return t_cache.slot.get();
    const std::uint32_t id = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        if (!begin) return nullptr;
        // A new entry comes in with the begin's operation: {tick, 1}.
        auto slot = std::make_shared<SSlot>();
        slot->tick.store(tick, std::memory_order_relaxed);
        slot->count.store(1, std::memory_order_relaxed);
        entries_.emplace(id, slot);
        t_cache.serial = serial_;
        t_cache.slot = std::move(slot);
        return nullptr;
    }
    t_cache.serial = serial_;
    t_cache.slot = it->second;
    return t_cache.slot.get();
}

void COperationTracker::Restore(const std::shared_ptr<SSlot>& slot) {
    std::lock_guard<std::mutex> guard(lock_);
    if (slot->inTable.load(std::memory_order_seq_cst)) return;  // kept after all
    // Dropped as idle just before this begin: back as a busy entry. The drop
    // already took it from the idle number, and so did this begin.
    entries_[GetCurrentThreadId()] = slot;
    slot->inTable.store(true, std::memory_order_seq_cst);
    idle_.fetch_add(1, std::memory_order_seq_cst);
}

void COperationTracker::Begin() {
    // Read before anything is taken: the table is held as briefly as can be.
    const std::uint32_t tick = GetTickCount();
    SSlot* slot = Mine(true, tick);
    if (!slot) return;  // a new entry, already counting this operation
    const std::int32_t count = slot->count.load(std::memory_order_relaxed);
    slot->tick.store(tick, std::memory_order_relaxed);
    slot->count.store(count + 1, std::memory_order_seq_cst);
    if (count != 0) return;
    idle_.fetch_sub(1, std::memory_order_seq_cst);
    // A drop of idle entries that saw the count still 0 took the entry out: it goes back.
    if (!slot->inTable.load(std::memory_order_seq_cst)) Restore(t_cache.slot);
}

void COperationTracker::End() {
    const std::uint32_t tick = GetTickCount();
    SSlot* slot = Mine(false, tick);
    if (!slot) return;
    const std::int32_t count = slot->count.load(std::memory_order_relaxed);
    if (count <= 0) return;
    slot->tick.store(tick, std::memory_order_relaxed);
    if (count > 1) {
        slot->count.store(count - 1, std::memory_order_seq_cst);
        return;
    }
    // Counted as idle before it is: a drop meanwhile finds it busy and keeps it.
    const std::int64_t idle = idle_.fetch_add(1, std::memory_order_seq_cst) + 1;
    slot->count.store(0, std::memory_order_seq_cst);
    if (idle > kMaxIdle) DropIdle();
}

void COperationTracker::DropIdle() {
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.load(std::memory_order_seq_cst) <= kMaxIdle) return;  // another thread dropped them
    std::int64_t dropped = 0;
    for (auto e = entries_.begin(); e != entries_.end();) {
        SSlot& slot = *e->second;
        if (slot.count.load(std::memory_order_seq_cst) != 0) {
            ++e;
            continue;
        }
        // Marked first, then looked at again: either its thread's begin sees the mark
        // and puts the entry back, or this sees the begin's count and keeps it.
        slot.inTable.store(false, std::memory_order_seq_cst);
        if (slot.count.load(std::memory_order_seq_cst) != 0) {
            slot.inTable.store(true, std::memory_order_seq_cst);
            ++e;
            continue;
        }
        e = entries_.erase(e);
        ++dropped;
    }
    idle_.fetch_sub(dropped, std::memory_order_seq_cst);
}

std::map<std::uint32_t, COperationTracker::SEntry> COperationTracker::Entries() {
    std::lock_guard<std::mutex> guard(lock_);
    std::map<std::uint32_t, SEntry> out;
    for (const auto& [id, slot] : entries_)
        out.emplace(id,
                    SEntry{slot->tick.load(std::memory_order_relaxed), slot->count.load(std::memory_order_relaxed)});
    return out;
}

std::size_t COperationTracker::IdleEntries() {
    const std::int64_t idle = idle_.load(std::memory_order_seq_cst);
    return idle > 0 ? static_cast<std::size_t>(idle) : 0;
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
