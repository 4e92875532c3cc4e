/*
 * Binds one port of a range, listens on it and pushes each accepted socket to a shared queue, all
 * on a thread that the constructor starts. WaitStarted blocks until that thread reports Listening
 * or Ended through SetState. Stop makes the thread's WaitForWork throw, which is the normal way
 * out of the accept loop; the handler then closes the socket and cancels the queue before Ended is
 * reported.
 */
#include "KorvoViDuzavivededSvc/CommandServer/Connections/port_listener.h"

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/net/net_policy.h"
#include "Basekit/net/socket_exc.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/rethrow.h"

namespace korvorpc::server::listener {

CQRpcExclusivePortListener::CQRpcExclusivePortListener(std::uint16_t firstPort, std::uint16_t lastPort,
                                                       SBindFlags flags, boost::shared_ptr<win::win_event_t> bindStop,
                                                       std::shared_ptr<accepted_queue_t> queue,
                                                       api::socket_waits_ptr waits)
    : queue_(std::move(queue)),
      bindStop_(std::move(bindStop)),
      flags_(flags),
      waits_(std::move(waits)),
      firstPort_(firstPort),
      lastPort_(lastPort) {
    // Started in the body, not the initializer list: Run reads the port range and the state, which
    // are declared after thread_ and so initialized after it.
    thread_.InitProc([this](void*) { return Run(); }, nullptr);
}

CQRpcExclusivePortListener::~CQRpcExclusivePortListener() {
    try {
        Stop();
    } catch (const std::exception& e) {
        logging::net_section().error(e);
        // The thread still uses this object: it must end before the object goes.
        thread_.Join();
    }
}

void CQRpcExclusivePortListener::Stop() {
    if (stopped_) return;
    stopped_ = true;
    try {
        thread_.SetStop();
        thread_.Join();
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to stop qRPC exclusive port listener", e);
    }
}

std::optional<std::uint16_t> CQRpcExclusivePortListener::WaitStarted() {
    std::unique_lock<std::mutex> g(stateLock_);
    stateChanged_.wait(g, [this] { return state_ != EState::Starting; });
    // A listener that listened and then stopped also gives empty, although port_ still holds its
    // old port.
    if (state_ == EState::Ended) return std::nullopt;
    return port_;
}

void CQRpcExclusivePortListener::SetState(EState state, std::uint16_t port) {
    {
        std::lock_guard<std::mutex> g(stateLock_);
        state_ = state;
        if (state == EState::Listening) port_ = port;
    }
    stateChanged_.notify_all();
}

std::uint32_t CQRpcExclusivePortListener::Run() {
    auto& log = logging::net_section();
    log.trace("Korvo RPC server started.");
    api::CSocketIPPtr socket;
    try {
        InitWinsock();
        socket = boost::make_shared<api::CSocketIP>(waits_);
    } catch (const std::exception& e) {
        log.error("Korvo RPC server broken.", e);
    }
    if (socket) {
        const auto fail = [&](const std::exception& e) {
            socket->Close();
            // The queue keeps the error, so a later Push fails with the reason the listener ended.
            queue_->Cancel(e);
        };
        try {
            std::uint16_t port = 0;
            for (std::uint32_t from = firstPort_;;) {
                io::net::TryEnableLoopbackFastPath(socket->GetSocket());
                socket->Bind(static_cast<std::uint16_t>(from), lastPort_, port, flags_.retryBusyPort != 0,
                             flags_.reuseAddress != 0, flags_.loopbackOnly != 0, bindStop_);
                log.info(util::FormatKeepError("Selected qRPC port: '%1'.", port));
                // Asked for before Listen, so that a connection arriving at once is signalled too.
                thread_.EnableAcceptEvents(*socket);
                try {
                    socket->Listen();
                    break;
                } catch (const exc::win_sys_exc_t& e) {
                    // Sockets that allow reuse may all bind a port; the first
                    // to listen takes it and the others go on along the range.
                    if (e.code() != WSAEADDRINUSE || port >= lastPort_) throw;
                    log.info(util::FormatKeepError("The qRPC port '%1' was taken before it listened.", port));
                }
                socket->Close();
                // A bound socket cannot be bound again, so the next port needs a new one.
                socket = boost::make_shared<api::CSocketIP>(waits_);
                // The catch above rethrows when port has reached lastPort_, so this stays within
                // the range: losing 44100 in 44100-45000 goes on from 44101.
                from = port + 1u;
            }
            log.trace(util::FormatKeepError("Listening qRPC port '%1'.", port));
            // Only after Listen succeeded, so a port returned by WaitStarted can be connected to.
            SetState(EState::Listening, port);
            for (;;) {
                // Outside the inner try, so that the exception for a stop leaves the loop, while a
                // failed accept is logged and costs only that connection.
                if (!thread_.WaitForWork()) continue;
                try {
                    queue_->Push(socket->Accept());
                } catch (const std::exception& e) {
                    log.error("Failed to accept incoming connection.", e);
                }
            }
        } catch (const exc::CCloseTCPConnection& e) {
            // A stop is not logged as an error, but it cancels the queue like a failure.
            fail(e);
        } catch (const std::exception& e) {
            log.error("qRPC exclusive port listener failed", e);
            fail(e);
        }
        log.trace("Korvo RPC server stopped.");
    }
    // Reached even when no socket could be made; without it WaitStarted would block forever.
    SetState(EState::Ended);
    return 0;
}

}  // namespace korvorpc::server::listener
