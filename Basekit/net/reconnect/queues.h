#pragma once
// The breakable objects of a reconnectable channel: the receive queue, the send
// queue and the breaker that breaks the whole channel at once, with the device
// holder whose device the breaker closes.
//
// Queues hold at most 3 packets. Their waits are bounded slices (10 s for
// pushes and receive pops, 1 s for send pops) that re-check the channel's
// completion object, which wakes every waiter when it is done.
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "Basekit/io/devices/io_dev.h"
#include "Basekit/net/reconnect/packets.h"
#include "Basekit/runtime/exc_base.h"
#include "Basekit/synch/completion.h"

namespace alglib::reconnect {

class breakable_obj_t {
public:
    // Stores the failure and wakes every waiter.
    virtual void break_with(const boost::shared_ptr<exc::exc_base_t>& e) = 0;
    // Forgets the failure and wakes every waiter.
    virtual void reset() = 0;
    virtual ~breakable_obj_t() = default;
};

// A bounded wait on a queue's condition variable: true when woken before the
// time-out. Tests replace it to let the slices pass at once.
using queue_wait_fn_t =
    std::function<bool(boost::unique_lock<boost::mutex>& lock, boost::condition_variable& cv, std::uint32_t ms)>;
queue_wait_fn_t RealQueueWait();

class queue_base_t : public breakable_obj_t {
public:
    static constexpr std::size_t kLimit = 3;

    queue_base_t(std::shared_ptr<synch::i_completion_port> completion, bool rethrowOnPush, bool rethrowOnPop,
                 const char* brokenText, queue_wait_fn_t wait);

    void break_with(const boost::shared_ptr<exc::exc_base_t>& e) override;
    void reset() override;
    // Refuses later pushes and drops what is queued.
    virtual void close();
    // False when the queue is closed; waits while it is full.
    virtual bool push(const packet_t& packet);

    std::size_t count();

protected:
    void throw_stored();  // throws the stored failure with the queue's text
    bool wait(boost::unique_lock<boost::mutex>& lock, std::uint32_t ms) { return wait_(lock, *cv_, ms); }

    boost::mutex lock_;
    std::shared_ptr<boost::condition_variable> cv_;
    std::shared_ptr<synch::i_completion_port> completion_;
    std::deque<packet_t> packets_;
    boost::shared_ptr<exc::exc_base_t> stored_;
    bool rethrowOnPush_;
    bool rethrowOnPop_;
    bool closed_ = false;
    const char* brokenText_;
    queue_wait_fn_t wait_;
};

// Packets received for the application.
class data_queue_t : public queue_base_t {
public:
    explicit data_queue_t(std::shared_ptr<synch::i_completion_port> completion, queue_wait_fn_t wait = RealQueueWait());
    // The next packet, waiting for one; an empty handle once the channel is done.
    packet_t pop();
};

// Packets the application wrote, and the stop request once it is posted.
class data_send_queue_t : public queue_base_t {
public:
    explicit data_send_queue_t(std::shared_ptr<synch::i_completion_port> completion,
                               queue_wait_fn_t wait = RealQueueWait());

    // True with the next packet (data first, then a waiting stop request), true
    // with an empty handle once the channel is done and nothing is left, false
    // when nothing came within 1 s or the sender was interrupted.
    bool pop(packet_t& out);
    // Makes a waiting (or the next) pop return false at once.
    void interrupt();
    // Throws "Another stop request packet is pending." while one waits.
    void post_stop_request(const packet_t& packet);
    void close() override;

private:
    packet_t stopRequest_;
    bool interrupt_ = false;
};

// The lock of the device holder: the stage cycles hold it shared, a reconnection exclusively.
class io_dev_holder_lock_t {
public:
    explicit io_dev_holder_lock_t(std::shared_ptr<synch::i_completion_port> completion);

    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();
    // Returns true when the stage was the last one running.
    void register_stage();
    bool unregister_stage();

private:
    boost::mutex lock_;
    std::shared_ptr<boost::condition_variable> cv_;
    bool exclusive_ = false;
    std::uint32_t shared_ = 0;
    std::uint32_t running_ = 0;
};

// Forwards to the channel's current TCP device, which a reconnection replaces.
class io_dev_holder_t : public io::io_dev_t, public io::closeable_dev_t {
public:
    io_dev_holder_t(io::io_dev_ptr device, std::shared_ptr<synch::i_completion_port> completion);

    // "IO device was reset." when the holder is empty.
    std::size_t Read(void* buffer, std::size_t n) override;
    std::size_t Write(const void* data, std::size_t n) override;
    void close() override;

    // Only under the exclusive lock.
    void set_device(io::io_dev_ptr device);
    io_dev_holder_lock_t& lock() { return *lock_; }
    // Each stage's run; the last one leaving drops the device.
    void register_stage() { lock_->register_stage(); }
    void unregister_stage();

private:
    io::io_dev_ptr current();

    std::mutex deviceLock_;  // the reference itself; the stages hold the holder lock around their use
    io::io_dev_ptr device_;
    std::shared_ptr<io_dev_holder_lock_t> lock_;
};

// Breaks a whole channel: closes its current device, then breaks every registered object.
class protocol_breaker_t : public breakable_obj_t {
public:
    explicit protocol_breaker_t(std::shared_ptr<io_dev_holder_t> holder);
    void add(std::shared_ptr<breakable_obj_t> obj);
    void break_with(const boost::shared_ptr<exc::exc_base_t>& e) override;
    void reset() override;

private:
    std::mutex lock_;
    std::shared_ptr<io_dev_holder_t> holder_;
    std::list<std::shared_ptr<breakable_obj_t>> objects_;
};

}  // namespace alglib::reconnect
