#pragma once
// The listener of the command server's port: binds one port out of a range,
// listens and accepts on a thread of its own, and hands every accepted socket
// to the server thread through the accepted-socket queue.
//
//   auto queue = std::make_shared<korvorpc::accepted_queue_t>(SIZE_MAX);
//   korvorpc::server::listener::CQRpcExclusivePortListener listener(6163, 6163, {true, true, 0, false},
//                                                                  nullptr, queue);
//   if (!listener.WaitStarted()) ...   // the thread ended: bind or listen failed
//   listener.Stop();                   // closes the socket and cancels the queue
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/shared_ptr.hpp>

#include "Basekit/net/socket_ip.h"
#include "Basekit/synch/sync_queue.h"
#include "Basekit/synch/win_handle.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/tcp_thread.h"

namespace korvorpc {

// Accepted connections on their way from the listener to the server thread.
using accepted_queue_t = synch::TSyncQueue<api::CSocketIPPtr>;

namespace server::listener {

class IQRpcPortListener {
public:
    virtual ~IQRpcPortListener() = default;
    virtual void Stop() = 0;
};

// How the listener binds, one byte each.
struct SBindFlags {
    std::uint8_t reuseAddress = 1;
    std::uint8_t retryBusyPort = 1;
    std::uint8_t reserved = 0;
    std::uint8_t loopbackOnly = 0;
};

class CQRpcExclusivePortListener : public IQRpcPortListener {
public:
    // Starts the listener thread at once. `bindStop`, when set, cuts the
    // pauses between bind retries short; `waits` paces those retries.
    CQRpcExclusivePortListener(std::uint16_t firstPort, std::uint16_t lastPort, SBindFlags flags,
                               boost::shared_ptr<win::win_event_t> bindStop, std::shared_ptr<accepted_queue_t> queue,
                               api::socket_waits_ptr waits = api::DefaultSocketWaits());
    ~CQRpcExclusivePortListener() override;
    CQRpcExclusivePortListener(const CQRpcExclusivePortListener&) = delete;
    CQRpcExclusivePortListener& operator=(const CQRpcExclusivePortListener&) = delete;

    // Stops the thread and waits for it; later calls do nothing.
    void Stop() override;
    // Waits until the listener listens (its port) or its thread has ended (empty).
    std::optional<std::uint16_t> WaitStarted();

private:
    enum class EState { Starting, Listening, Ended };

    std::uint32_t Run();
    void SetState(EState state, std::uint16_t port = 0);

    std::mutex stateLock_;
    std::condition_variable stateChanged_;
    std::shared_ptr<accepted_queue_t> queue_;
    boost::shared_ptr<win::win_event_t> bindStop_;
    SBindFlags flags_;
    api::socket_waits_ptr waits_;
    CTcpThread thread_{"qRPC exclusive port listener thread"};
    std::uint16_t firstPort_;
    std::uint16_t lastPort_;
    // The port alone cannot tell a listener on 65535 from one whose thread
    // ended, so the phase is kept beside it.
    EState state_ = EState::Starting;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

}  // namespace server::listener
}  // namespace korvorpc
