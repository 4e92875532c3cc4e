#pragma once
// A blocking first-in first-out queue between threads, with a bound on its
// size and a cancellation that ends every wait and refuses further pushes.
//
//   synch::TSyncQueue<int> queue(std::numeric_limits<std::size_t>::max());
//   queue.Push(1);                          // a producer thread
//   int item;
//   if (queue.TryPop(item, 1000000)) ...    // a consumer: waits up to one second
//   queue.Cancel(exc::runtime_exc_t("stopping"));   // both ends see the stop
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/runtime/exc_base.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/rethrow.h"

namespace synch {

template <class T>
class TSyncQueue {
public:
    explicit TSyncQueue(std::size_t capacity) : capacity_(capacity) {}
    ~TSyncQueue() { Cancel(exc::runtime_exc_t("Synchronization queue was cancelled")); }
    TSyncQueue(const TSyncQueue&) = delete;
    TSyncQueue& operator=(const TSyncQueue&) = delete;

    // Appends the item, waiting while the queue is full; a cancelled queue
    // throws its cancellation instead.
    void Push(T item) {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            if (cancellation_) cancellation_->rethrow();
            if (items_.size() < capacity_) break;
            notFull_.wait(g);
        }
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
    }

    // Takes the first item, waiting up to `timeoutUs` microseconds for one
    // (the largest value waits without limit). False when the queue is
    // cancelled or still empty.
    bool TryPop(T& out, std::uint64_t timeoutUs) {
        std::unique_lock<std::mutex> g(lock_);
        const auto ready = [this] { return cancellation_ || !items_.empty(); };
        // The largest values (beyond about a century) wait without limit.
        constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600 * 1000000;
        if (timeoutUs >= kCentury)
            notEmpty_.wait(g, ready);
        else
            notEmpty_.wait_until(g, std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutUs), ready);
        if (cancellation_ || items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return true;
    }

    // Stores the first cancellation and hands back the items still queued;
    // a later cancellation changes nothing and returns none.
    std::vector<T> Cancel(const std::exception& reason) {
        std::vector<T> left;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (cancellation_) return left;
            cancellation_ = exc::to_shared_exc(reason);
            left.reserve(items_.size());
            for (auto& item : items_) left.push_back(std::move(item));
            items_.clear();
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
        return left;
    }

    bool IsCancelled() {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<bool>(cancellation_);
    }

private:
    std::mutex lock_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    boost::shared_ptr<exc::exc_base_t> cancellation_;
    std::size_t capacity_;
    std::deque<T> items_;
};

}  // namespace synch
