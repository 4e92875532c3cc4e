#include "Basekit/logging/log_lock.h"

#include <thread>

namespace logging {

namespace {

// The calling thread's mark: its address tells the owner from other threads.
thread_local const char t_threadMark = 0;

const void* caller() noexcept { return &t_threadMark; }

// One round of an awake wait: tells the processor the thread spins.
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    std::this_thread::yield();
#endif
}

}  // namespace

void log_lock_t::acquire() noexcept {
    int seen = 0;
    if (state_.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (awake_.fetch_add(1, std::memory_order_relaxed) < max_awake_waiters) {
        for (int round = 0; round < awake_rounds; ++round) {
            seen = state_.load(std::memory_order_relaxed);
            if (seen == 0 &&
                state_.compare_exchange_weak(seen, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                awake_.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            relax();
        }
    }
    awake_.fetch_sub(1, std::memory_order_relaxed);
    // Asleep: the state says so (2), so that the holder's unlock wakes one sleeper.
    // A sleeper that is woken marks it again, as other sleepers may remain.
    seen = state_.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
        state_.wait(2, std::memory_order_relaxed);
        seen = state_.exchange(2, std::memory_order_acquire);
    }
}

void log_lock_t::release() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
}

void log_lock_t::lock() noexcept {
    const void* me = caller();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    acquire();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
}

bool log_lock_t::try_lock() noexcept {
    const void* me = caller();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return true;
    }
    int seen = 0;
    if (!state_.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed)) return false;
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

void log_lock_t::unlock() noexcept {
    if (--depth_ != 0) return;
    owner_.store(nullptr, std::memory_order_relaxed);
    release();
}

bool log_lock_t::held_by_caller() const noexcept { return owner_.load(std::memory_order_relaxed) == caller(); }

}  // namespace logging
