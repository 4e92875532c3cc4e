#pragma once
// A recursive mutex with a time limit on locking, built on std::mutex and
// std::condition_variable. The standard library's timed mutexes wait on the
// steady clock through pthread_mutex_clocklock, which the ThreadSanitizer of
// g++ 12 does not intercept: it then takes every unlock after a timed lock for
// the unlock of a mutex nobody holds. This one waits on a condition variable,
// which the sanitizer follows like any other lock.
//
//   synch::recursive_timed_mutex_t lock;
//   std::unique_lock<synch::recursive_timed_mutex_t> guard(lock, std::defer_lock);
//   if (!guard.try_lock_until(std::chrono::steady_clock::now() + std::chrono::seconds(5))) ...
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace synch {

class recursive_timed_mutex_t {
public:
    recursive_timed_mutex_t() = default;
    recursive_timed_mutex_t(const recursive_timed_mutex_t&) = delete;
    recursive_timed_mutex_t& operator=(const recursive_timed_mutex_t&) = delete;

    void lock();
    // Takes the lock unless another thread holds it until `deadline`; a
    // deadline already passed still takes a free lock.
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock<std::mutex> guard(state_);
        if (Reenter()) return true;
        if (!released_.wait_until(guard, deadline, [this] { return depth_ == 0; })) return false;
        Take();
        return true;
    }
    // Ends the process when the calling thread does not hold the lock.
    void unlock();

private:
    bool Reenter();
    void Take();

    std::mutex state_;
    std::condition_variable released_;
    std::thread::id owner_;
    std::size_t depth_ = 0;
};

}  // namespace synch
