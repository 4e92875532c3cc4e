/*
 * Passes packets between threads through bounded queues and lets a failure on one side stop the
 * whole channel. Each queue has one mutex and one condition variable shared by pushers and
 * poppers, so changes use notify_all and waiters test their conditions again. protocol_breaker_t
 * closes the current device and then hands the failure to each registered object; two flags per
 * queue decide whether push or pop throws it. reset() clears the failure but leaves queued packets
 * in place. The device holder's lock keeps stages and a reconnection apart.
 */
#include "Basekit/net/reconnect/queues.h"

#include <boost/chrono.hpp>

#include "Basekit/io/devices/close_device.h"
#include "Basekit/runtime/runtime_exc.h"

namespace alglib::reconnect {
namespace {

constexpr std::uint32_t kPushWaitMs = 10000;
constexpr std::uint32_t kReceivePopWaitMs = 10000;
// Unlike the other two, running out of this slice ends the call: data_send_queue_t::pop() returns
// false.
constexpr std::uint32_t kSendPopWaitMs = 1000;

}  // namespace

// True also covers a spurious wake-up, so callers test their condition again.
queue_wait_fn_t RealQueueWait() {
    return [](boost::unique_lock<boost::mutex>& lock, boost::condition_variable& cv, std::uint32_t ms) {
        return cv.wait_for(lock, boost::chrono::milliseconds(ms)) == boost::cv_status::no_timeout;
    };
}

queue_base_t::queue_base_t(std::shared_ptr<synch::i_completion_port> completion, bool rethrowOnPush, bool rethrowOnPop,
                           const char* brokenText, queue_wait_fn_t wait)
    : cv_(std::make_shared<boost::condition_variable>()),
      completion_(std::move(completion)),
      rethrowOnPush_(rethrowOnPush),
      rethrowOnPop_(rethrowOnPop),
      brokenText_(brokenText),
      wait_(std::move(wait)) {
    synch::SubscribeCondVar(cv_, completion_);
}

// Needs lock_ held and stored_ set. The queue's text goes on a clone, so repeated throws do not
// pile up messages on the stored failure.
void queue_base_t::throw_stored() {
    boost::shared_ptr<exc::exc_base_t> copy = stored_->clone();
    copy->add_message(brokenText_);
    copy->rethrow();
}

// A null failure has the same effect as reset(). Queued packets stay.
void queue_base_t::break_with(const boost::shared_ptr<exc::exc_base_t>& e) {
    boost::lock_guard<boost::mutex> guard(lock_);
    stored_ = e ? e->clone() : e;
    cv_->notify_all();
}

void queue_base_t::reset() {
    boost::lock_guard<boost::mutex> guard(lock_);
    stored_.reset();
    cv_->notify_all();
}

// reset() does not clear closed_. Dropping the packets can take pool mutexes while lock_ is held,
// so the lock order is queue first, then pool.
void queue_base_t::close() {
    boost::lock_guard<boost::mutex> guard(lock_);
    closed_ = true;
    packets_.clear();
    cv_->notify_all();
}

std::size_t queue_base_t::count() {
    boost::lock_guard<boost::mutex> guard(lock_);
    return packets_.size();
}

bool queue_base_t::push(const packet_t& packet) {
    boost::unique_lock<boost::mutex> lock(lock_);
    for (;;) {
        // A stored failure has to get through even when three packets fill the queue; otherwise
        // push would wait for room instead of throwing.
        if (packets_.size() < kLimit || (stored_ && rethrowOnPush_)) {
            completion_->RethrowIfFailed();
            if (stored_ && rethrowOnPush_) throw_stored();
            if (closed_) return false;
            packets_.push_back(packet);
            cv_->notify_all();
            return true;
        }
        if (completion_->IsDone()) {
            completion_->RethrowIfFailed();
            return false;
        }
        if (closed_) return false;
        completion_->RethrowIfFailed();
        wait(lock, kPushWaitMs);
    }
}

// With these flags a break makes push() throw, while pop() still hands out what arrived before it.
data_queue_t::data_queue_t(std::shared_ptr<synch::i_completion_port> completion, queue_wait_fn_t wait)
    : queue_base_t(std::move(completion), true, false, "Reconnectable send queue is broken.", std::move(wait)) {}

packet_t data_queue_t::pop() {
    boost::unique_lock<boost::mutex> lock(lock_);
    for (;;) {
        if (!packets_.empty() || (stored_ && rethrowOnPop_)) {
            completion_->RethrowIfFailed();
            if (stored_ && rethrowOnPop_) throw_stored();
            if (packets_.empty()) throw exc::runtime_exc_t("Queue is empty.");
            packet_t first = std::move(packets_.front());
            packets_.pop_front();
            cv_->notify_all();
            return first;
        }
        // Tested only when the queue is empty, so packets queued before a normal end are still
        // delivered.
        if (completion_->IsDone()) {
            completion_->RethrowIfFailed();
            return packet_t();
        }
        wait(lock, kReceivePopWaitMs);
    }
}

// The reverse of data_queue_t: push() keeps accepting during a break, up to the limit, and pop()
// throws.
data_send_queue_t::data_send_queue_t(std::shared_ptr<synch::i_completion_port> completion, queue_wait_fn_t wait)
    : queue_base_t(std::move(completion), false, true, "Data send queue is broken.", std::move(wait)) {}

bool data_send_queue_t::pop(packet_t& out) {
    boost::unique_lock<boost::mutex> lock(lock_);
    // One call uses up the flag, ahead of queued data. An interrupt sent while nobody waits is
    // therefore not lost, and two before a pop count as one.
    if (interrupt_) {
        interrupt_ = false;
        return false;
    }
    for (;;) {
        if (!packets_.empty() || stopRequest_ || (stored_ && rethrowOnPop_)) {
            completion_->RethrowIfFailed();
            if (stored_ && rethrowOnPop_) throw_stored();
            // With packets A and B queued and a stop request posted, three calls yield A, B and
            // the stop request.
            if (!packets_.empty()) {
                out = std::move(packets_.front());
                packets_.pop_front();
                cv_->notify_all();
            } else if (stopRequest_) {
                out = std::move(stopRequest_);
                stopRequest_ = packet_t();
            } else {
                throw exc::runtime_exc_t("Queue is empty.");
            }
            return true;
        }
        if (completion_->IsDone()) {
            completion_->RethrowIfFailed();
            out = packet_t();
            return true;
        }
        // A packet that arrives just as the time runs out stays queued for the next call.
        if (!wait(lock, kSendPopWaitMs)) return false;
        if (interrupt_) {
            interrupt_ = false;
            return false;
        }
    }
}

void data_send_queue_t::interrupt() {
    boost::lock_guard<boost::mutex> guard(lock_);
    interrupt_ = true;
    cv_->notify_all();
}

// closed_ is not tested, so a stop request can follow close().
void data_send_queue_t::post_stop_request(const packet_t& packet) {
    boost::lock_guard<boost::mutex> guard(lock_);
    if (stopRequest_) throw exc::runtime_exc_t("Another stop request packet is pending.");
    stopRequest_ = packet;
    cv_->notify_all();
}

void data_send_queue_t::close() {
    boost::lock_guard<boost::mutex> guard(lock_);
    closed_ = true;
    packets_.clear();  // a waiting stop request stays
    cv_->notify_all();
}

io_dev_holder_lock_t::io_dev_holder_lock_t(std::shared_ptr<synch::i_completion_port> completion)
    : cv_(std::make_shared<boost::condition_variable>()) {
    synch::SubscribeCondVar(cv_, completion);
}

void io_dev_holder_lock_t::lock_shared() {
    boost::unique_lock<boost::mutex> lock(lock_);
    while (exclusive_) cv_->wait(lock);
    ++shared_;
}

void io_dev_holder_lock_t::unlock_shared() {
    boost::lock_guard<boost::mutex> guard(lock_);
    --shared_;
    cv_->notify_all();
}

// Not reentrant: a thread that still holds the shared side would wait here for its own release.
void io_dev_holder_lock_t::lock() {
    boost::unique_lock<boost::mutex> lock(lock_);
    while (shared_ > 0 || exclusive_) cv_->wait(lock);
    exclusive_ = true;
}

void io_dev_holder_lock_t::unlock() {
    boost::lock_guard<boost::mutex> guard(lock_);
    exclusive_ = false;
    cv_->notify_all();
}

void io_dev_holder_lock_t::register_stage() {
    boost::lock_guard<boost::mutex> guard(lock_);
    ++running_;
}

// Each call must match one register_stage(): running_ is unsigned and would wrap from 0 to
// 4294967295.
bool io_dev_holder_lock_t::unregister_stage() {
    boost::lock_guard<boost::mutex> guard(lock_);
    return --running_ == 0;
}

io_dev_holder_t::io_dev_holder_t(io::io_dev_ptr device, std::shared_ptr<synch::i_completion_port> completion)
    : device_(std::move(device)), lock_(std::make_shared<io_dev_holder_lock_t>(std::move(completion))) {}

// Copies the pointer under deviceLock_ and lets the caller use it after the unlock, so a blocked
// Read() does not hold up close() or set_device().
io::io_dev_ptr io_dev_holder_t::current() {
    io::io_dev_ptr device;
    {
        std::lock_guard<std::mutex> guard(deviceLock_);
        device = device_;
    }
    if (!device) throw exc::runtime_exc_t("IO device was reset.");
    return device;
}

std::size_t io_dev_holder_t::Read(void* buffer, std::size_t n) { return current()->Read(buffer, n); }
std::size_t io_dev_holder_t::Write(const void* data, std::size_t n) { return current()->Write(data, n); }

void io_dev_holder_t::close() {
    io::io_dev_ptr device;
    {
        std::lock_guard<std::mutex> guard(deviceLock_);
        device = device_;
    }
    if (device) io::CloseDevice(device);
}

void io_dev_holder_t::set_device(io::io_dev_ptr device) {
    std::lock_guard<std::mutex> guard(deviceLock_);
    device_ = std::move(device);
}

// With two stages registered, the first to leave brings the count to 1 and keeps the device; the
// second brings it to 0 and empties the holder, after which Read() throws.
void io_dev_holder_t::unregister_stage() {
    if (lock_->unregister_stage()) set_device(io::io_dev_ptr());
}

protocol_breaker_t::protocol_breaker_t(std::shared_ptr<io_dev_holder_t> holder) : holder_(std::move(holder)) {}

void protocol_breaker_t::add(std::shared_ptr<breakable_obj_t> obj) {
    std::lock_guard<std::mutex> guard(lock_);
    objects_.push_back(std::move(obj));
}

void protocol_breaker_t::break_with(const boost::shared_ptr<exc::exc_base_t>& e) {
    // lock_ is held through the whole pass and std::mutex is not recursive, so an object's
    // break_with() must not call back into this breaker.
    std::lock_guard<std::mutex> guard(lock_);
    holder_->close();  // a blocked read or write of the other stage returns
    for (auto& obj : objects_) obj->break_with(e);
}

// Does not touch the device that break_with() closed; a new one comes through set_device().
void protocol_breaker_t::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& obj : objects_) obj->reset();
}

}  // namespace alglib::reconnect
