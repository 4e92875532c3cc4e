/*
 * Accepts loopback connections on a background thread and feeds them to a reconnectable channel.
 * The first connection is delivered through a promise; each later one is acknowledged twice and
 * then put in the attacher's single slot, where the channel's reconnect call waits for it. The
 * attacher has to be created before a reattaching connection arrives, since without one the
 * connection is dropped. Two separate locks guard the slot and the choice of attacher.
 */
#pragma once
// The command server's part of a reconnectable channel, as the tests need it:
// a listener whose first connection starts the channel and whose later ones
// reattach (each gets the two positive acknowledgements and is handed to the
// channel's reconnector).
#include <winsock2.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/net/acks.h"
#include "Basekit/net/net_test_util.h"
#include "Basekit/net/reconnect/reconnect_engine.h"
#include "Basekit/net/reconnect/reconnect_test_util.h"
#include "Basekit/net/reconnect/reconnectable_dev.h"
#include "Basekit/net/socket_dev.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"

namespace reconnect_testing {

// Hands reattached connections to the channel; waits up to the options' interval for one.
class TestAttacher : public io::io_dev_reconnector_t {
public:
    explicit TestAttacher(std::shared_ptr<io::CNetworkReconnectCtx> ctx) : ctx_(std::move(ctx)) {}

    void Attach(io::io_dev_ptr device) {
        std::lock_guard<std::mutex> guard(lock_);
        pending_ = std::move(device);  // one not yet taken is replaced
        cv_.notify_all();
    }

    // Overwrites the caller's device only on success and returns that same reference. On timeout
    // it throws with the socket error event, the very mark is_recoverable looks for.
    io::io_dev_ptr& reconnect(io::io_dev_ptr& device) override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx_->GetOptions()->interval());
        std::unique_lock<std::mutex> guard(lock_);
        while (!pending_) {
            ctx_->CheckGlobalState();
            if (std::chrono::steady_clock::now() >= until) {
                exc::runtime_exc_t e("Timeout reached.");
                e.add_message("No connection was accepted during timeout interval.");
                e.add_event(exc::trace_event_socket_error);
                throw e;
            }
            // Waiting in short slices lets the global state be checked again while nothing
            // arrives. The deadline is seen only between slices: an interval of 250 ms gives up at
            // about 300 ms.
            cv_.wait_for(guard, std::chrono::milliseconds(100));
        }
        // The loop does not check the state once a device is there, so it is checked here; if this
        // throws, the device stays pending.
        ctx_->CheckGlobalState();
        device = std::move(pending_);
        // The slot has to be empty now, or the next call would return this device again instead of
        // waiting.
        pending_.reset();
        return device;
    }

    bool is_recoverable(const boost::shared_ptr<exc::exc_base_t>& e) override {
        return e && e->trace_data().has_event(exc::trace_event_socket_error);
    }

private:
    std::shared_ptr<io::CNetworkReconnectCtx> ctx_;
    std::mutex lock_;
    std::condition_variable cv_;
    io::io_dev_ptr pending_;
};

class TestListener {
public:
    TestListener() {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the system picks a free one, which getsockname then
        // reads back.
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 8);
        int n = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~TestListener() {
        // Loop() returns only when accept fails, so the socket is closed before the join.
        closesocket(listener_);
        thread_.join();
    }

    std::uint16_t Port() const { return port_; }
    // The first connection's device.
    io::io_dev_ptr First() { return first_.get_future().get(); }
    std::shared_ptr<TestAttacher> Attacher(std::shared_ptr<io::CNetworkReconnectCtx> ctx) {
        std::lock_guard<std::mutex> guard(lock_);
        attacher_ = std::make_shared<TestAttacher>(std::move(ctx));
        return attacher_;
    }

private:
    void Loop() {
        bool first = true;
        for (;;) {
            SOCKET s = accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            auto device = boost::make_shared<io::socket_dev_t>(s);
            if (first) {
                first = false;
                // A promise can be set only once, hence the flag; this connection gets no
                // acknowledgements here.
                first_.set_value(device);
                continue;
            }
            try {
                // Both acknowledgements go out before Attach, because afterwards the channel may
                // use the device and its bytes could mix with them.
                io::binary_stream_tt stream(device);
                io::SendPositiveAck(stream);  // the preamble handed it to the attacher
                io::SendPositiveAck(stream);  // the reconnect took it
            } catch (const std::exception&) {
                // A link cut during the acknowledgements costs only this connection; the loop goes
                // on to the next.
                continue;
            }
            std::shared_ptr<TestAttacher> attacher;
            {
                // Copying the pointer keeps the attacher alive and lets Attach run without this
                // lock held.
                std::lock_guard<std::mutex> guard(lock_);
                attacher = attacher_;
            }
            if (attacher) attacher->Attach(device);
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::promise<io::io_dev_ptr> first_;
    std::mutex lock_;
    std::shared_ptr<TestAttacher> attacher_;
};

}  // namespace reconnect_testing
