/*
 * Records how a piece of work ended and tells subscribers about it. Complete sets the done
 * trigger; the failing calls also store an exception and set the failed trigger, through
 * StoreFailure. Sinks run with the trigger's mutex held, and on a change with the port's as well,
 * so a sink must not call back into the port or its trigger. The lock order is port first, then
 * trigger.
 */
#include "Basekit/synch/completion.h"

#include <stdexcept>

#include "Basekit/runtime/exceptions.h"

namespace synch {

// ---- trigger_t ----

void trigger_t::set(std::uint8_t state) {
    std::lock_guard<std::mutex> g(mutex_);
    // A repeated state ends here, so a second failure replaces the exception without calling the
    // sinks again.
    if (state == state_) return;
    // Stored before the sinks run: if one throws, the new state stays, though the sinks after it
    // are not called.
    state_ = state;
    for (auto& sink : sinks_) sink->Trigger(state);
}

void trigger_t::add_sink(std::shared_ptr<trigger_sink_t> sink) {
    std::lock_guard<std::mutex> g(mutex_);
    if (sinks_.size() >= sinks_.max_size()) throw std::length_error("list too long");
    sinks_.push_back(sink);
    sink->Trigger(state_);
}

std::uint8_t trigger_t::state() {
    std::lock_guard<std::mutex> g(mutex_);
    return state_;
}

// ---- completion_port_t ----

bool completion_port_t::IsDone() {
    std::lock_guard<std::mutex> g(mutex_);
    return done_.state() != 0;
}

void completion_port_t::Complete() {
    std::lock_guard<std::mutex> g(mutex_);
    done_.set(1);
}

void completion_port_t::StoreFailure(boost::shared_ptr<exc::exc_base_t> e) {
    // Stored before either trigger fires, so the exception is kept even when a done sink throws;
    // failed_ is then not reached.
    exception_ = std::move(e);
    done_.set(1);
    failed_.set(1);
}

void completion_port_t::FailWithContext(const std::string& context, const std::exception& e) {
    std::lock_guard<std::mutex> g(mutex_);
    auto stored = exc::to_shared_exc(e);
    stored->add_trace(context);
    StoreFailure(std::move(stored));
}

void completion_port_t::Fail(const std::exception& e) {
    std::lock_guard<std::mutex> g(mutex_);
    StoreFailure(exc::to_shared_exc(e));
}

void completion_port_t::FailWithText(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    StoreFailure(boost::shared_ptr<exc::exc_base_t>(new exc::runtime_exc_t(text)));
}

void completion_port_t::RethrowIfFailed() {
    boost::shared_ptr<exc::exc_base_t> copy;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!exception_) return;
        // Cloned under the lock but thrown after its release, so each caller gets its own object
        // and a concurrent failure cannot swap it midway.
        copy = exception_->clone();
    }
    copy->rethrow();
}

boost::shared_ptr<exc::exc_base_t> completion_port_t::GetException() {
    std::lock_guard<std::mutex> g(mutex_);
    return exception_;
}

std::string completion_port_t::GetErrorText() {
    std::lock_guard<std::mutex> g(mutex_);
    return exception_ ? std::string(exception_->what()) : std::string();
}

bool completion_port_t::IsFailed() {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<bool>(exception_);
}

void completion_port_t::SubscribeDone(std::shared_ptr<trigger_sink_t> sink) { done_.add_sink(std::move(sink)); }
void completion_port_t::SubscribeFailed(std::shared_ptr<trigger_sink_t> sink) { failed_.add_sink(std::move(sink)); }

std::string completion_port_t::GetFirstMessage() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!exception_ || exception_->entries().empty()) return {};
    return exception_->entries().front().text;
}

// ---- condition variable sink ----

boost_condvar_trigger_sink::boost_condvar_trigger_sink(std::shared_ptr<boost::condition_variable> condition)
    : condition_(std::move(condition)) {}

void boost_condvar_trigger_sink::Trigger(std::uint8_t) {
    if (notify_all_)
        condition_->notify_all();
    else
        condition_->notify_one();
}

void SubscribeCondVar(std::shared_ptr<boost::condition_variable> condition,
                      const std::shared_ptr<i_completion_port>& port) {
    // add_sink triggers the new sink at once, so waiters are notified here even while the port is
    // not done.
    port->SubscribeDone(std::make_shared<boost_condvar_trigger_sink>(std::move(condition)));
}

}  // namespace synch
