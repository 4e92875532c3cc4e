#include "Basekit/synch/timed_mutex.h"

#include <exception>

namespace synch {

void recursive_timed_mutex_t::lock() {
    std::unique_lock<std::mutex> guard(state_);
    if (Reenter()) return;
    released_.wait(guard, [this] { return depth_ == 0; });
    Take();
}

void recursive_timed_mutex_t::unlock() {
    std::lock_guard<std::mutex> guard(state_);
    // Unlocking a lock this thread does not hold is a fault of the caller
    // that would let two threads into the section: stop here.
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) std::terminate();
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
    // Under the state's lock: the next holder may destroy the mutex as soon
    // as it has it.
    released_.notify_one();
}

bool recursive_timed_mutex_t::Reenter() {
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
    ++depth_;
    return true;
}

void recursive_timed_mutex_t::Take() {
    owner_ = std::this_thread::get_id();
    depth_ = 1;
}

}  // namespace synch
