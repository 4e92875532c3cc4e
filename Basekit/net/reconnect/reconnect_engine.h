#pragma once
// The reconnect engine of a reconnectable channel: it reacts to the failure of
// either stage, breaks the channel once, waits for the peer to reattach through
// the server's reconnector, runs the reattach handshake on the new connection
// and lets both stages continue on it.
//
// A reconnection makes attempts until the options' time-out has passed since
// it began, starting them at most one interval apart; its pauses are slices of
// at most 1000 ms, each after a look at the server's stop and the
// application's shutdown.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "Basekit/io/devices/io_dev.h"
#include "Basekit/net/io_dev_reconnector.h"
#include "Basekit/net/reconnect/confirmations.h"
#include "Basekit/net/reconnect/queues.h"
#include "Basekit/net/reconnect/reconnect_options.h"
#include "Basekit/synch/completion.h"
#include "Basekit/synch/stop_event.h"

namespace alglib::reconnect {

class reconnect_engine_state_t {
public:
    reconnect_engine_state_t();

    boost::mutex lock;
    std::shared_ptr<boost::condition_variable> cv;
    std::shared_ptr<synch::completion_port_t> recovery;
    bool broken = false;
    bool forcedClose = false;
    bool recoverable = false;

    // Under `lock`: the first break renews the recovery object.
    void mark_broken(bool verdict);
};

// The engine's answer to a stage whose cycle failed.
enum class recovery_t {
    failed,        // the channel cannot go on
    forced_close,  // the channel was forcibly closed
    recovered,     // working again on the new connection
};

class reconnect_engine_t {
public:
    // Milliseconds of a monotonic clock, and a pause; tests inject both.
    using clock_fn_t = std::function<std::uint64_t()>;
    using sleep_fn_t = std::function<void(std::uint32_t milliseconds)>;

    reconnect_engine_t(std::shared_ptr<io::CNetworkReconnectOptions> options,
                       std::shared_ptr<synch::CStopEvt> reconnectStop, std::shared_ptr<io_dev_holder_t> holder,
                       std::shared_ptr<io::io_dev_reconnector_t> reconnector,
                       std::shared_ptr<protocol_breaker_t> breaker, std::shared_ptr<confirmation_sender_t> sender,
                       std::shared_ptr<traffic_history_t> history, clock_fn_t clock = clock_fn_t(),
                       sleep_fn_t sleep = sleep_fn_t());
    virtual ~reconnect_engine_t() = default;

    // A stage cycle failed: the first failure breaks the channel.
    void handle_error(const std::exception& e);
    // Receiver: waits for the sender's recovery.
    recovery_t wait_recovery();
    // Sender: reconnects.
    recovery_t recover();
    // Breaks the channel for good with "Connection was forcibly closed."; never
    // waits behind a reattach handshake in progress (it closes its device).
    void force_close();
    // Starting the channel's threads failed.
    void fail_start(const std::exception& e);

private:
    void reconnect();
    void check_abort();
    void attempt();
    // The reattach handshake on the new device, ended by closing the device
    // when the interval passes or the channel is forced closed.
    void handshake(const io::io_dev_ptr& device, bool recoverable, bool forced);

    std::shared_ptr<io::CNetworkReconnectOptions> options_;
    std::shared_ptr<synch::CStopEvt> reconnectStop_;
    std::shared_ptr<io_dev_holder_t> holder_;
    std::shared_ptr<io::io_dev_reconnector_t> reconnector_;
    std::shared_ptr<protocol_breaker_t> breaker_;
    std::mutex lock_;
    reconnect_engine_state_t state_;
    std::shared_ptr<confirmation_sender_t> sender_;
    std::shared_ptr<traffic_history_t> history_;
    clock_fn_t clock_;
    sleep_fn_t sleep_;

    std::mutex handshakeLock_;
    std::condition_variable handshakeDone_;
    io::io_dev_ptr handshakeDevice_;  // the device of a handshake in progress
    bool handshakeAborted_ = false;
};

}  // namespace alglib::reconnect
