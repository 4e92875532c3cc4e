#pragma once
// logging::log_lock_t: the recursive lock of a log. Every line of a process
// takes it and holds it across one file write, so under a burst of logging
// threads it changes hands once per line. A thread that finds it held waits a
// short while for it before it sleeps: the holder's write is about as long as
// a sleeping thread's wake-up, and a lock that is handed from one sleeper to
// the next lies idle for that wake-up at every line. One thread at a time
// waits awake, for a bounded number of rounds (some microseconds); the others
// sleep at once, as they would on a plain mutex, and an unlock that finds
// sleepers wakes one of them.
//
// Usable with std::lock_guard and std::unique_lock (lock, try_lock, unlock).
// Recursive for its owner: each lock of the owner needs its unlock.
#include <atomic>
#include <cstdint>

namespace logging {

class log_lock_t {
public:
    log_lock_t() noexcept = default;
    log_lock_t(const log_lock_t&) = delete;
    log_lock_t& operator=(const log_lock_t&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

    // Whether the calling thread holds it.
    bool held_by_caller() const noexcept;

    // Threads that wait awake at once, and how long each does, in rounds of
    // the processor's pause; past that they sleep until woken.
    static constexpr int max_awake_waiters = 1;
    static constexpr int awake_rounds = 100;

private:
    void acquire() noexcept;
    void release() noexcept;

    // 0 free, 1 held, 2 held and perhaps a sleeper.
    std::atomic<int> state_{0};
    std::atomic<int> awake_{0};
    std::atomic<const void*> owner_{nullptr};
    std::uint32_t depth_ = 0;  // changed only by the owner
};

}  // namespace logging
