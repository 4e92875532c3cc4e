/*
 * Measures, for each thread and kind of operation, how much of the time passes inside the
 * operation. Start on a group finds the calling thread's counter and puts it on that thread's
 * context stack, pausing the one before it; Stop takes it off, lets the enclosing one go on and
 * may sweep out idle counters. A counter adds up its totals when it is started again after a
 * pause, so they lag behind by the latest run. Each group guards its map with its own mutex, while
 * the stacks are used through the calling thread's own context.
 */
#include "Basekit/threads/workload.h"

#include <algorithm>
#include <atomic>

namespace {

boost::posix_time::ptime UtcNow() { return boost::posix_time::second_clock::universal_time(); }

}  // namespace

namespace synch {

// Hands out a shared pointer, so a child that holds its parent's context keeps it alive after the
// parent thread has ended.
std::shared_ptr<CThreadContext> CThreadContext::Current() {
    thread_local std::shared_ptr<CThreadContext> context;
    if (!context) context = std::make_shared<CThreadContext>();
    return context;
}

void CThreadContext::SetParent(std::shared_ptr<CThreadContext> parent) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    parent_ = std::move(parent);
}

std::shared_ptr<CThreadContext> CThreadContext::Parent() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return parent_;
}

// Walks up the chain of parents, holding each context's lock while it asks the next one.
std::optional<std::int32_t> CThreadContext::GetAttribute() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (attribute_) return attribute_;
    if (parent_) return parent_->GetAttribute();
    return std::nullopt;
}

void CThreadContext::PushCounter(const std::shared_ptr<workload::CTimeRatioCounter>& counter) {
    if (!counters_.empty()) {
        // Counts as activity, so the idle time of the paused counter is measured from now.
        counters_.front()->SetLastActivity(UtcNow());
        counters_.front()->Pause();
    }
    counter->Start();
    counters_.push_front(counter);
}

void CThreadContext::PopCounter(const std::shared_ptr<workload::CTimeRatioCounter>& counter, std::int64_t amount,
                                const boost::posix_time::ptime& now) {
    if (!counters_.empty()) {
        if (counters_.front() == counter) {
            counters_.pop_front();
            if (!counters_.empty()) counters_.front()->Start();
        } else {
            // Stopped out of order: the counter is taken out wherever it stands, and the one in
            // front keeps running.
            counters_.erase(std::remove(counters_.begin(), counters_.end(), counter), counters_.end());
        }
    }
    if (amount != 0) counter->SetLastAmount(amount);
    counter->SetLastActivity(now);
    counter->Pause();
}

std::shared_ptr<workload::CTimeRatioCounter> CThreadContext::Top() {
    return counters_.empty() ? nullptr : counters_.front();
}

}  // namespace synch

namespace workload {

std::int64_t MicrosecondClock() {
    // Threads may race to fill this in, but they all compute the same value, so relaxed order is
    // enough.
    static std::atomic<double> divisor{0.0};
    LARGE_INTEGER count{};
    if (!QueryPerformanceCounter(&count)) return 0;
    double d = divisor.load(std::memory_order_relaxed);
    if (d == 0.0) {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        // Ticks per microsecond: at 10,000,000 ticks a second this is 10, and 25,000,000 ticks
        // give 2,500,000 microseconds.
        d = static_cast<double>(f.QuadPart) / 1e6;
        divisor.store(d, std::memory_order_relaxed);
    }
    if (d == 0.0) return 0;
    return static_cast<std::int64_t>(static_cast<double>(count.QuadPart) / d);
}

CTimeRatioCounter::CTimeRatioCounter(std::optional<std::int32_t> attribute)
    : attribute_(attribute), lastActivity_(UtcNow()) {}

void CTimeRatioCounter::Start() {
    if (state_ == New) {
        runStart_ = MicrosecondClock();
        state_ = Running;
    } else if (state_ == Paused) {
        Resume();
        state_ = Running;
    }
}

void CTimeRatioCounter::Pause() {
    // A repeated pause keeps the first pause time, so the gap is measured from there.
    if (state_ == Paused) return;
    pauseStart_ = MicrosecondClock();
    state_ = Paused;
}

// Closes one cycle of run and gap. Started at 1000, paused at 1300 and resumed at 2000, it adds
// 300 to the running total and 1000 to the elapsed total; for a first cycle the ratio is 30.
void CTimeRatioCounter::Resume() {
    const std::int64_t now = MicrosecondClock();
    // Must be read before runStart_ is overwritten. A clock that went backwards counts as 0.
    const std::int64_t run = std::max<std::int64_t>(pauseStart_ - runStart_, 0);
    runStart_ = now;
    totalAmount_ += lastAmount_;
    const std::int64_t gap = std::max<std::int64_t>(now - pauseStart_, 0);
    const std::int64_t d = run + gap;
    if (d != 0) {
        elapsedTotal_ += d;
        runningTotal_ += run;
        ratio_ = elapsedTotal_ == 0 ? 0.0f
                                    : static_cast<float>(static_cast<double>(runningTotal_) * 100.0 /
                                                         static_cast<double>(elapsedTotal_));
    }
}

CCounterGroup::CCounterGroup() : lastPurge_(UtcNow()) {}

// The caller must hold mutex_. It is not recursive, so Start and Stop use this and not
// GetThreadCounter.
std::shared_ptr<CTimeRatioCounter> CCounterGroup::GetThreadCounterLocked(DWORD threadId) {
    auto& slot = counters_[threadId];
    if (!slot) slot = std::make_shared<CTimeRatioCounter>(synch::CThreadContext::Current()->GetAttribute());
    return slot;
}

std::shared_ptr<CTimeRatioCounter> CCounterGroup::GetThreadCounter(DWORD threadId) {
    std::lock_guard<std::mutex> g(mutex_);
    return GetThreadCounterLocked(threadId);
}

std::shared_ptr<CTimeRatioCounter> CCounterGroup::FindThreadCounter(DWORD threadId) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = counters_.find(threadId);
    return it == counters_.end() ? nullptr : it->second;
}

void CCounterGroup::Start() {
    std::lock_guard<std::mutex> g(mutex_);
    synch::CThreadContext::Current()->PushCounter(GetThreadCounterLocked(GetCurrentThreadId()));
}

void CCounterGroup::Stop(std::int64_t amount) {
    std::lock_guard<std::mutex> g(mutex_);
    auto counter = GetThreadCounterLocked(GetCurrentThreadId());
    const auto now = UtcNow();
    // Negative amounts count as 0. The counter is stamped with the same time that the purge below
    // uses, so its idle time is 0 and it survives the sweep.
    synch::CThreadContext::Current()->PopCounter(counter, amount < 0 ? 0 : amount, now);
    PurgeIfDueLocked(now);
}

void CCounterGroup::PurgeIfDue(const boost::posix_time::ptime& now) {
    std::lock_guard<std::mutex> g(mutex_);
    PurgeIfDueLocked(now);
}

// The caller must hold mutex_. A sweep runs once 120 s have passed since the last one; a counter
// idle for 120 s stays and one idle for 121 s goes. Special time values have no usable difference,
// so they force the sweep or the removal.
void CCounterGroup::PurgeIfDueLocked(const boost::posix_time::ptime& now) {
    const auto age = now - lastPurge_;
    if (age.is_special() || now.is_special() || lastPurge_.is_special() || age >= boost::posix_time::seconds(120)) {
        for (auto it = counters_.begin(); it != counters_.end();) {
            const auto idle = now - it->second->LastActivity();
            if (idle.is_special() || idle.is_negative() || idle >= boost::posix_time::seconds(121))
                it = counters_.erase(it);
            else
                ++it;
        }
        lastPurge_ = now;
    } else if (age.is_negative()) {
        // The clock was set back: count the interval from the new time, or the next sweep would be
        // delayed by the whole jump.
        lastPurge_ = now;
    }
}

// The system may give the id of an ended thread to a new one, which would then inherit this entry.
// Counters with an attribute are kept and left to the purge.
void CCounterGroup::FlushThread() {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = counters_.find(GetCurrentThreadId());
    if (it != counters_.end() && !(it->second && it->second->Attribute())) counters_.erase(it);
}

std::array<CCounterGroup, 7>& GetCounterGroups() {
    static std::array<CCounterGroup, 7> groups;  // a thread-safe static: created together on first use
    return groups;
}

void StopSocketRead(std::int64_t amount) { GetCounterGroups()[kSocketReceive].Stop(amount); }
void StopSocketWrite(std::int64_t amount) { GetCounterGroups()[kSocketSend].Stop(amount); }

void FlushThreadCounters() {
    auto& groups = GetCounterGroups();
    // Index 1 is left out, so an ended thread's counter there stays until a purge of that group
    // removes it.
    for (std::size_t i : {0, 2, 3, 4, 5, 6}) groups[i].FlushThread();
}

}  // namespace workload
