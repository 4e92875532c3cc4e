#pragma once
// The completion object: the result of an asynchronous piece of work (done,
// or done and failed with the exception that ended it), with triggers whose
// sinks hear the "done" and "failed" transitions.
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>

#include "Basekit/runtime/exc_base.h"

namespace synch {

// Subscriber of a trigger.
class trigger_sink_t {
public:
    virtual ~trigger_sink_t() = default;
    virtual void Trigger(std::uint8_t state) = 0;
};

// A two-state flag whose sinks are called synchronously when it changes.
class trigger_t {
public:
    // Calls every sink, in subscription order, when `state` differs from the current one.
    void set(std::uint8_t state);
    // Appends the sink and calls it at once with the current state.
    void add_sink(std::shared_ptr<trigger_sink_t> sink);
    std::uint8_t state();

private:
    std::mutex mutex_;
    std::uint8_t state_ = 0;
    std::list<std::shared_ptr<trigger_sink_t>> sinks_;
};

class i_completion_port {
public:
    virtual ~i_completion_port() = default;
    virtual bool IsDone() = 0;
    virtual void Complete() = 0;
    virtual void FailWithContext(const std::string& context, const std::exception& e) = 0;
    virtual void Fail(const std::exception& e) = 0;
    virtual void RethrowIfFailed() = 0;
    virtual boost::shared_ptr<exc::exc_base_t> GetException() = 0;
    virtual std::string GetErrorText() = 0;
    virtual bool IsFailed() = 0;
    virtual void SubscribeDone(std::shared_ptr<trigger_sink_t> sink) = 0;
    virtual void SubscribeFailed(std::shared_ptr<trigger_sink_t> sink) = 0;
    virtual std::string GetFirstMessage() = 0;
    virtual void FailWithText(const std::string& text) = 0;
};

class completion_port_t : public i_completion_port {
public:
    completion_port_t() = default;
    completion_port_t(const completion_port_t&) = delete;
    completion_port_t& operator=(const completion_port_t&) = delete;

    bool IsDone() override;
    void Complete() override;
    void FailWithContext(const std::string& context, const std::exception& e) override;
    void Fail(const std::exception& e) override;
    void RethrowIfFailed() override;
    boost::shared_ptr<exc::exc_base_t> GetException() override;
    std::string GetErrorText() override;
    bool IsFailed() override;
    void SubscribeDone(std::shared_ptr<trigger_sink_t> sink) override;
    void SubscribeFailed(std::shared_ptr<trigger_sink_t> sink) override;
    std::string GetFirstMessage() override;
    void FailWithText(const std::string& text) override;

private:
    void StoreFailure(boost::shared_ptr<exc::exc_base_t> e);  // under the state mutex

    std::mutex mutex_;
    boost::shared_ptr<exc::exc_base_t> exception_;
    trigger_t done_;
    trigger_t failed_;
};

// Wakes the waiters of a condition variable on every change it hears.
class boost_condvar_trigger_sink : public trigger_sink_t {
public:
    explicit boost_condvar_trigger_sink(std::shared_ptr<boost::condition_variable> condition);
    void Trigger(std::uint8_t state) override;

private:
    std::shared_ptr<boost::condition_variable> condition_;
    bool notify_all_ = true;
};

// Subscribes a condition variable to the object's "done" transition. The
// waiter holds its own mutex, waits and checks IsDone after every wake-up.
void SubscribeCondVar(std::shared_ptr<boost::condition_variable> condition,
                      const std::shared_ptr<i_completion_port>& port);

}  // namespace synch
