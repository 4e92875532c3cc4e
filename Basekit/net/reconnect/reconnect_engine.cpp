#include "Basekit/net/reconnect/reconnect_engine.h"

#include <windows.h>

#include <thread>

#include <boost/chrono.hpp>

#include "Basekit/io/devices/close_device.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/net/reconnect/reattach_handshake.h"
#include "Basekit/net/reconnect/reconnect_exc.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/synch/locks.h"

namespace alglib::reconnect {
namespace {

constexpr std::uint32_t kSliceMs = 1000;
constexpr std::uint32_t kRecoveryWaitMs = 10000;

// Milliseconds of the performance counter.
std::uint64_t CounterMilliseconds() { return static_cast<std::uint64_t>(synch::CQpcStopwatch().StartMilliseconds()); }

// Adds the text and throws the exception on, keeping its class.
[[noreturn]] void Wrap(const char* text, const std::exception& e) { exc::rethrow_with_message(text, e); }

}  // namespace

reconnect_engine_state_t::reconnect_engine_state_t()
    : cv(std::make_shared<boost::condition_variable>()), recovery(std::make_shared<synch::completion_port_t>()) {
    synch::SubscribeCondVar(cv, recovery);
}

void reconnect_engine_state_t::mark_broken(bool verdict) {
    if (!broken) {
        recovery = std::make_shared<synch::completion_port_t>();
        synch::SubscribeCondVar(cv, recovery);
    }
    broken = true;
    recoverable = verdict;
}

reconnect_engine_t::reconnect_engine_t(std::shared_ptr<io::CNetworkReconnectOptions> options,
                                       std::shared_ptr<synch::CStopEvt> reconnectStop,
                                       std::shared_ptr<io_dev_holder_t> holder,
                                       std::shared_ptr<io::io_dev_reconnector_t> reconnector,
                                       std::shared_ptr<protocol_breaker_t> breaker,
                                       std::shared_ptr<confirmation_sender_t> sender,
                                       std::shared_ptr<traffic_history_t> history, clock_fn_t clock, sleep_fn_t sleep)
    : options_(std::move(options)),
      reconnectStop_(std::move(reconnectStop)),
      holder_(std::move(holder)),
      reconnector_(std::move(reconnector)),
      breaker_(std::move(breaker)),
      sender_(std::move(sender)),
      history_(std::move(history)),
      clock_(clock ? std::move(clock) : clock_fn_t(CounterMilliseconds)),
      sleep_(sleep ? std::move(sleep) : sleep_fn_t([](std::uint32_t ms) { Sleep(ms); })) {}

void reconnect_engine_t::handle_error(const std::exception& e) {
    try {
        std::lock_guard<std::mutex> engine(lock_);
        const bool recoverable = reconnector_->is_recoverable(exc::to_shared_exc(e));
        {
            boost::lock_guard<boost::mutex> state(state_.lock);
            if (state_.broken) return;  // only the first failure breaks the channel
            if (!recoverable) logging::alg_section().error("Unrecoverable protocol error.", e);
            state_.mark_broken(recoverable);
        }
        breaker_->break_with(exc::to_shared_exc(e));
    } catch (const std::exception& failure) {
        logging::alg_section().error("Failed to handle reconnect engine error", failure);
    }
}

void reconnect_engine_t::force_close() {
    {
        // A handshake in progress ends at once.
        std::lock_guard<std::mutex> guard(handshakeLock_);
        handshakeAborted_ = true;
        if (handshakeDevice_) io::CloseDeviceNoThrow(handshakeDevice_);
        handshakeDone_.notify_all();
    }
    std::lock_guard<std::mutex> engine(lock_);
    {
        boost::lock_guard<boost::mutex> state(state_.lock);
        state_.forcedClose = true;
        if (state_.broken) return;
        state_.mark_broken(false);
    }
    breaker_->break_with(force_close_exc_t().clone());
}

void reconnect_engine_t::fail_start(const std::exception& e) {
    {
        boost::lock_guard<boost::mutex> state(state_.lock);
        state_.mark_broken(false);
        state_.recovery->Fail(e);
    }
    breaker_->break_with(exc::to_shared_exc(e));
}

recovery_t reconnect_engine_t::wait_recovery() {
    try {
        boost::unique_lock<boost::mutex> state(state_.lock);
        std::shared_ptr<synch::completion_port_t> recovery = state_.recovery;
        while (!recovery->IsDone()) state_.cv->wait_for(state, boost::chrono::milliseconds(kRecoveryWaitMs));
        recovery->RethrowIfFailed();
        return recovery_t::recovered;
    } catch (const force_close_exc_t&) {
        return recovery_t::forced_close;
    } catch (const std::exception& e) {
        logging::alg_section().error("Failed to wait until IO device reconnection.", e);
        return recovery_t::failed;
    }
}

recovery_t reconnect_engine_t::recover() {
    std::shared_ptr<synch::completion_port_t> recovery;
    try {
        {
            boost::lock_guard<boost::mutex> state(state_.lock);
            if (!state_.broken) return recovery_t::failed;
            recovery = state_.recovery;
            recovery->RethrowIfFailed();  // a failed start is not retried
        }
        reconnect();
        boost::lock_guard<boost::mutex> state(state_.lock);
        state_.broken = false;
        recovery->Complete();
        return recovery_t::recovered;
    } catch (const force_close_exc_t& e) {
        boost::lock_guard<boost::mutex> state(state_.lock);  // the waiting receiver hears it
        if (recovery) recovery->Fail(e);
        return recovery_t::forced_close;
    } catch (const std::exception& e) {
        logging::alg_section().error("Failed to perform IO device reconnection.", e);
        boost::lock_guard<boost::mutex> state(state_.lock);
        if (recovery) recovery->Fail(e);
        return recovery_t::failed;
    }
}

void reconnect_engine_t::check_abort() {
    if (reconnectStop_ && reconnectStop_->GetEvent()->IsSignalled()) throw force_close_exc_t();
    auto shutdown = synch::GetAppShutdownEvent();
    if (shutdown->GetEvent()->IsSignalled()) throw exc::runtime_exc_t(shutdown->GetReason());
}

void reconnect_engine_t::reconnect() {
    struct Exclusive {
        io_dev_holder_lock_t& lock;
        explicit Exclusive(io_dev_holder_lock_t& l) : lock(l) { lock.lock(); }
        ~Exclusive() { lock.unlock(); }
    } exclusive(holder_->lock());
    try {
        breaker_->reset();
        check_abort();
        const std::uint64_t start = clock_();
        for (;;) {
            const std::uint64_t attemptStart = clock_();
            try {
                attempt();
                return;
            } catch (const force_close_exc_t&) {
                throw;
            } catch (const unrecoverable_exc_t&) {
                throw;
            } catch (const std::exception& e) {
                if (!reconnector_->is_recoverable(exc::to_shared_exc(e))) Wrap("Failed to reset IO device.", e);
                const std::uint64_t now = clock_();
                if (now - start > static_cast<std::uint64_t>(options_->timeout()))
                    Wrap("Failed to reset IO device. All attempts has failed.", e);
                const std::uint64_t took = now - attemptStart;
                const auto interval = static_cast<std::uint64_t>(options_->interval());
                if (took <= interval) {
                    std::uint64_t left = interval - took;
                    while (left > 0) {
                        check_abort();
                        const auto slice = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kSliceMs));
                        sleep_(slice);
                        left -= slice;
                    }
                } else {
                    if (took > interval + kSliceMs)
                        logging::alg_section().warning(
                            "Current reconnection attempt took more time than specified reconnect interval.");
                    check_abort();
                }
            }
        }
    } catch (const std::exception& e) {
        Wrap("Unable to reconnect IO device.", e);
    }
}

void reconnect_engine_t::attempt() {
    io::io_dev_ptr device;
    reconnector_->reconnect(device);
    bool recoverable = false, forced = false;
    {
        boost::lock_guard<boost::mutex> state(state_.lock);
        recoverable = state_.recoverable;
        forced = state_.forcedClose;
    }
    handshake(device, recoverable, forced);
    holder_->set_device(device);
    logging::alg_section().info("Reconnectable channel was recovered.");
}

void reconnect_engine_t::handshake(const io::io_dev_ptr& device, bool recoverable, bool forced) {
    {
        std::lock_guard<std::mutex> guard(handshakeLock_);
        if (handshakeAborted_) forced = true;
        handshakeDevice_ = device;
    }
    // The deadline: a silent peer must not hold the reconnection (and with it
    // the channel's close) without limit.
    bool finished = false;
    bool expired = false;
    std::thread deadline([&] {
        std::unique_lock<std::mutex> guard(handshakeLock_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_->handshake_limit());
        while (!finished && !handshakeAborted_) {
            if (handshakeDone_.wait_until(guard, until) == std::cv_status::timeout) {
                expired = true;
                io::CloseDeviceNoThrow(device);
                break;
            }
        }
    });
    auto stop = [&] {
        {
            std::lock_guard<std::mutex> guard(handshakeLock_);
            finished = true;
            handshakeDevice_.reset();
            handshakeDone_.notify_all();
        }
        deadline.join();
    };
    try {
        reattach_handshake(device, recoverable, forced);
        exchange_serials(device, *sender_, *history_);
    } catch (const std::exception& e) {
        stop();
        {
            std::lock_guard<std::mutex> guard(handshakeLock_);
            if (handshakeAborted_) throw force_close_exc_t();
        }
        if (expired) {
            exc::trace_data_t props;
            props.add_event(exc::trace_event_socket_error);  // a network failure: the next attempt may do better
            exc::rethrow_with_message_and_properties("Reattach handshake did not finish within the reconnect interval.",
                                                     e, props);
        }
        throw;
    }
    stop();
    std::lock_guard<std::mutex> guard(handshakeLock_);
    if (expired) {
        exc::runtime_exc_t e("Reattach handshake did not finish within the reconnect interval.");
        e.add_event(exc::trace_event_socket_error);
        throw e;
    }
}

}  // namespace alglib::reconnect
