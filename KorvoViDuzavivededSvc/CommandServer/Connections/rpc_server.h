#pragma once
// The TCP side of the command server once its port listens: the server thread
// takes every accepted connection off the queue, gives it a client processor
// that runs its preamble and its session, and reaps the processors whose
// connection has ended. Destroying the server stops the listeners, closes
// every connection, before or after authentication, and waits for their threads.
//
//   auto server = std::make_shared<korvorpc::CQRpcServer>(listeners, queue, services);
//   ...
//   server.reset();   // returns once every connection's thread has ended
//
// Connections that stall before their authentication are limited, in all and
// per peer address. A connection stalls when it has sent nothing for the
// silence grace (1 s), or has not authenticated within the progress grace
// (10 s); one that is on its way (its first bytes came, its handshake runs)
// is not counted and never closed to make room, so that a client may open
// any number of sessions at once. A newcomer beyond either limit is admitted
// all the same: room is made by closing the stalled connection that has
// waited longest, of the newcomer's address when that address is at its
// limit, else of the address that has the most stalled. A flood of silent or
// slow connections thus pushes out its own, not those of a client that comes
// to authenticate.
//
// The memory of ended sessions goes back to the system: once 64 sessions
// have ended since it last did, or the last session has ended, the server
// thread compacts the process heap after reaping them, so that the process
// shrinks again after a burst of sessions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Basekit/net/socket_ip.h"
#include "Basekit/net/throttle/reconnect_state.h"
#include "Basekit/net/throttle/throttling.h"
#include "Basekit/threads/thread.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/client_processor.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/port_listener.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/session_factory.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/socket_attacher.h"

namespace korvorpc {

// How many stalled connections may wait for their authentication at once,
// and when a waiting connection counts as stalled.
struct SConnectionLimits {
    std::uint32_t pending;            // from all peers
    std::uint32_t pendingPerAddress;  // from one peer address
    std::uint32_t silenceGraceMs = 1000;
    std::uint32_t progressGraceMs = 10000;
};
// The process's settings.
SConnectionLimits DefaultConnectionLimits();

class CQRpcServer {
public:
    using listener_ptr = std::shared_ptr<server::listener::IQRpcPortListener>;

    // Starts the server thread. Every connection's preamble gets the services.
    CQRpcServer(std::vector<listener_ptr> listeners, std::shared_ptr<accepted_queue_t> queue,
                SPreambleServices services, SConnectionLimits limits = DefaultConnectionLimits());
    // Stops the listeners, disables reconnection, cancels the queue and waits
    // for the server thread, which stops every connection.
    ~CQRpcServer();
    CQRpcServer(const CQRpcServer&) = delete;
    CQRpcServer& operator=(const CQRpcServer&) = delete;

private:
    struct SConnection {
        std::unique_ptr<CClientProcessor> processor;
        std::string address;
        std::chrono::steady_clock::time_point accepted;
        bool closing = false;  // closed to make room; reaped once its thread ends
    };

    // Waiting for its authentication, and silent or slow past its grace.
    bool Stalled(const SConnection& c, std::chrono::steady_clock::time_point now) const;

    static void ThreadEntry(void* self);
    void Loop();
    // A processor for the accepted socket, room made for it first.
    void Admit(std::vector<SConnection>& connections, const api::CSocketIPPtr& accepted);
    // Closes waiting connections until one more from `address` is within the limits.
    void MakeRoom(std::vector<SConnection>& connections, const std::string& address);
    // Stops every connection first, then waits for each.
    static void StopAll(std::vector<SConnection>& connections) noexcept;
    // Drops the processors whose thread has ended; compacts the heap when enough have.
    void Reap(std::vector<SConnection>& connections);

    std::vector<listener_ptr> listeners_;
    std::shared_ptr<accepted_queue_t> queue_;
    SPreambleServices services_;
    SConnectionLimits limits_;
    // Sessions reaped since the heap was last compacted; the server thread's own.
    std::size_t endedSinceCompaction_ = 0;
    std::unique_ptr<synch::thread_t> thread_;
};

}  // namespace korvorpc
