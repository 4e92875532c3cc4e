/*
 * Moves event and semaphore words from state to state with atomic operations and no lock; the
 * compare-exchange loops retry on the value another thread left. Changes that can satisfy a waiter
 * end in WakeWaiters, while the try functions return at once and leave sleeping to their caller.
 */
#include "Pal/sync/cells.h"

#include "Pal/base/winerror.h"

namespace pal::cells {

void EventSet(const WaitWord& w) {
    std::uint32_t cur = w.word->load(std::memory_order_relaxed);
    // From 4 (clear, two sets counted) this makes 7: signalled, three sets.
    do {
        if (cur & 1u) return;  // already signalled: nothing changes, nobody to wake
    } while (!w.word->compare_exchange_weak(cur, (cur + 2u) | 1u, std::memory_order_seq_cst));
    WakeWaiters(w);
}

// Leaves the count alone: 7 becomes 6, not 4.
void EventReset(const WaitWord& w) { w.word->fetch_and(~1u, std::memory_order_seq_cst); }

bool EventIsSet(const WaitWord& w) { return w.word->load(std::memory_order_acquire) & 1u; }

bool EventTryAcquire(const WaitWord& w, bool manualReset, std::uint32_t observed) {
    std::uint32_t cur = w.word->load(std::memory_order_acquire);
    // A waiter that observed 4 passes on 6, since 3 differs from 2, though the event is clear
    // again.
    if (manualReset) return (cur & 1u) || ((cur >> 1) != (observed >> 1));
    while (cur & 1u)
        if (w.word->compare_exchange_weak(cur, cur & ~1u, std::memory_order_acq_rel)) return true;
    return false;
}

DWORD SemaphoreRelease(const WaitWord& w, LONG release, LONG maximum, LONG* previous) {
    std::uint32_t cur = w.word->load(std::memory_order_relaxed);
    do {
        // Summed in 64 bits so that a large release cannot wrap past the check.
        if (static_cast<std::int64_t>(cur) + release > maximum) return ERROR_TOO_MANY_POSTS;
    } while (!w.word->compare_exchange_weak(cur, cur + static_cast<std::uint32_t>(release), std::memory_order_seq_cst));
    if (previous) *previous = static_cast<LONG>(cur);
    WakeWaiters(w);
    return ERROR_SUCCESS;
}

bool SemaphoreTryAcquire(const WaitWord& w) {
    std::uint32_t cur = w.word->load(std::memory_order_acquire);
    while (cur > 0)
        if (w.word->compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return true;
    return false;
}

void SemaphoreUnacquire(const WaitWord& w, LONG maximum) {
    std::uint32_t cur = w.word->load(std::memory_order_relaxed);
    do {
        // Releases may have refilled the count meanwhile; it must not pass the maximum.
        if (static_cast<std::int64_t>(cur) >= maximum) return;
    } while (!w.word->compare_exchange_weak(cur, cur + 1, std::memory_order_seq_cst));
    WakeWaiters(w);
}

}  // namespace pal::cells
