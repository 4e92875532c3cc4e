#pragma once
// The thread of one accepted connection. It reads the connection's first 16
// bytes, a session-type GUID, leads the connection through its preamble and
// then either runs the session that the session factory made for it on the
// same thread, or leaves the connection to a pool, to a reconnectable channel
// that it resumes, or closes it. Everything before the session (the type, the
// preamble, the factory's handshake and authentication) runs on a short
// thread of its own that the connection's thread waits for, so that what that
// work left in its thread's keeping ends with it.
//
//   auto processor = std::make_unique<CClientProcessor>(listener.Accept(), services);   // the server's, shared
//   ...
//   if (processor->IsFinished()) processor.reset();   // the server thread reaps it
//
// The preamble on the wire (little-endian; "ack" is -1, or -2 with a text
// followed by a pause of the server before it closes the connection):
//
//   transport / traffic control   GUID, connection id (16), i32 reattach flag, ack,
//                                 i32 pool id, ack, i32 shared-memory request, i32 1 or 0,
//                                 [shared-memory exchange | reconnect options, ack, [ack]], ack
//   raw-socket session            GUID, connection id, i32 reattach flag, ack, i32 shared-memory request,
//                                 i32 1 or 0, [shared-memory exchange | reconnect options, ack, [ack]],
//                                 then the session factory's own exchange
//   local session                 GUID, connection id, i32 reattach flag, ack; then named pipes
//   forward                       GUID, target id (16), ack
//
// Everything up to the end of authentication runs under one time limit per
// connection (connection_context.h); the session type, the first 16 bytes, under
// a shorter one of its own. Shared memory is granted only to a peer on
// this host. A reattach is accepted only for a channel whose session has
// authenticated, and only from the address it authenticated from.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Basekit/io/devices/io_dev.h"
#include "Basekit/net/net_policy.h"
#include "Basekit/net/reconnect/reconnect_options.h"
#include "Basekit/net/socket_ip.h"
#include "Basekit/net/throttle/reconnect_state.h"
#include "Basekit/net/throttle/throttling.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/connection_context.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/session_factory.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/socket_attacher.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/tcp_thread.h"

class CClientProcessor;

namespace korvorpc {

// {1EB701B6-4A55-4535-961C-65FECCFA3584}: the connection is handed to a registered forwarder.
extern const session_type_t ForwardConnectionGuid;
// {74E2FCD7-7AC0-4BF5-A9C7-BD93E1AA4E71}: a transport connection for the pool (type 0).
extern const session_type_t TransportConnectionGuid;
// {64E2FCD7-7AC0-4BF5-A9C7-BD93E1AA4E72}: a traffic-control connection for the pool (type 1).
extern const session_type_t TrafficControlConnectionGuid;

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" of a session type.
inline std::string SessionTypeText(const session_type_t& type) { return ConnectionIdText(type); }

// Whether an address text (no port) is one of this host's loopback addresses:
// 127.0.0.0/8, ::1 and IPv4-mapped 127.x.x.x.
bool IsLoopbackAddress(const std::string& address);
// The address (no port) of a connected socket's peer; empty when it cannot be had.
std::string PeerAddressOf(SOCKET handle);

// What the preamble of a connection may take and how long.
struct SPreambleSettings {
    // The time from acceptance to the end of authentication.
    std::chrono::milliseconds timeLimit;
    // The time from acceptance to the session type, within the time limit.
    std::chrono::milliseconds sessionTypeLimit;
    // The longest reconnect interval and time-out granted (the least is 100 ms; a negative one is refused).
    std::int64_t reconnectLimitMs;
    // The buffer of a shared-memory connection, in KiB.
    std::uint32_t sharedMemoryBufferKiB;
    // Whether a peer at this address (no port) runs on this host and may have shared memory.
    std::function<bool(const std::string& address)> isLocalPeer;
    // The waits of the attachers of reconnectable channels (empty: real waits).
    CSocketAttacher::wait_t attacherWait;
};
// The process's settings: config::GetOptions() and the loopback test.
SPreambleSettings DefaultPreambleSettings();

// The byte stream of a generic session: the socket in non-blocking mode.
class CDataStream {
public:
    // "Socket is not initialized." for an empty socket.
    CDataStream(api::CSocketIPPtr socket, CClientProcessor* processor);

    const api::CSocketIPPtr& GetSocket() const noexcept { return socket_; }
    // Serialises the writes of the session's threads.
    const std::shared_ptr<std::mutex>& SendLock() const noexcept { return sendLock_; }
    CClientProcessor* Processor() const noexcept { return processor_; }
    const io::net::CNetworkPolicy& Policy() const noexcept { return policy_; }

private:
    io::net::CNetworkPolicy policy_;
    api::CSocketIPPtr socket_;
    std::shared_ptr<std::mutex> sendLock_;
    CClientProcessor* processor_;
};

// What every connection's preamble shares with the others.
struct SPreambleServices {
    std::shared_ptr<ISessionFactory> factory;
    std::shared_ptr<CAttachersMap> attachers;
    std::shared_ptr<server::CConnectionForwarderMap> forwarders;
    std::shared_ptr<io::CNetworkTrottlingCtx> throttling;
    std::shared_ptr<io::CNetworkReconnectGlobalState> reconnectState;
    SPreambleSettings settings;
};

// How the preamble takes the accepted connection over once it knows the path.
struct SConnectionTakeOver {
    // The peer's address and port, for the log.
    std::string peer;
    // The forward path's device over the socket.
    std::function<io::io_dev_ptr()> plainDevice;
    // Hands the socket to a forwarder.
    std::function<void(server::IConnectionForwarder& forwarder)> forward;
    // The connection's byte device: blocking, keep-alive, no delay.
    std::function<io::io_dev_ptr()> socketDevice;
    // The generic path's stream; may be empty.
    std::function<std::unique_ptr<CDataStream>()> dataStream;
};

// The preamble of one connection after its session type was read.
class CConnectionPreamble {
public:
    CConnectionPreamble(SPreambleServices services, std::shared_ptr<CConnectionContext> connection,
                        SConnectionTakeOver takeOver);

    // Leads the connection through the path of its session type: the session
    // to run, or none (pooled, reattached, or a type that nobody claims).
    // Failures are thrown after the peer got its negative acknowledgement.
    ISessionFactory::session_ptr Dispatch(const session_type_t& type);

private:
    void Forward();
    void Transport(std::int32_t type);
    ISessionFactory::session_ptr RawSocket(const session_type_t& type);
    ISessionFactory::session_ptr Local(const session_type_t& type);
    ISessionFactory::session_ptr Generic(const session_type_t& type);

    io::io_dev_ptr SocketDevice();
    bool Reattach(const io::io_dev_ptr& device, const connection_id_t& id);
    bool SharedMemory(io::io_dev_ptr& device);
    io::io_dev_ptr Reconnect(const io::io_dev_ptr& device, const connection_id_t& id);

    SPreambleServices services_;
    std::shared_ptr<CConnectionContext> connection_;
    SConnectionTakeOver takeOver_;
};

}  // namespace korvorpc

class CClientProcessor : public CTcpThread {
public:
    // Takes the accepted socket over and starts the connection's thread.
    CClientProcessor(api::CSocketIPPtr socket, korvorpc::SPreambleServices services);
    // Stops the thread (its preamble, or its session) and waits for it.
    ~CClientProcessor() override;

    // Set when the thread's work has ended; the server thread reaps finished processors.
    bool IsFinished() const noexcept { return finished_.load(); }
    // Whether the connection's peer has authenticated.
    bool IsAuthenticated() const { return connection_->IsAuthenticated(); }
    // Since when the connection's thread has waited for the peer's first byte
    // in vain; the end of time once a byte came, or before the thread reads.
    std::chrono::steady_clock::time_point SilentSince() const noexcept {
        const std::int64_t since = silentSinceNs_.load();
        if (since == 0 || spoken_.load()) return std::chrono::steady_clock::time_point::max();
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(since));
    }
    // Closes a connection that waits for its authentication without waiting
    // for the thread, which ends soon after; false when it no longer waits
    // (authenticated, pooled or handed over) and nothing was done.
    bool CloseWaiting();

private:
    std::uint32_t Body();
    void Process();
    // The session type and the preamble, on a thread of their own: the session, or none.
    korvorpc::ISessionFactory::session_ptr Admit();
    korvorpc::session_type_t ReadSessionType();
    io::io_dev_ptr MakeSocketDevice();

    api::CSocketIPPtr socket_;
    std::mutex sessionLock_;
    korvorpc::ISessionFactory::session_ptr session_;
    korvorpc::SPreambleServices services_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> spoken_{false};
    std::atomic<std::int64_t> silentSinceNs_{0};
    std::shared_ptr<korvorpc::CConnectionContext> connection_;
};
