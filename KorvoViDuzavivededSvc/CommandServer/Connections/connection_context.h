#pragma once
// One accepted connection until its peer has authenticated: the address it
// came from, the one time limit that everything before authentication runs
// under (the session-type read, every preamble read and exchange, and the
// session factory's own exchange), and the channel that a broken connection
// may later be resumed on.
//
// The client processor makes the context when it takes the connection over,
// and keeps it current on its thread while the preamble and the session
// factory run. Every device the connection runs on until then is guarded: when
// the time is up they are closed, so that a read blocked in any layer above
// them (TLS, negotiate stream, shared memory, a reconnectable channel) fails
// and the thread ends. A factory therefore needs nothing of its own to bound
// its reads before authentication; it only says when authentication is done:
//
//   // inside korvorpc::ISessionFactory::CreateRawSocketSession, once the peer proved who it is
//   if (auto connection = korvorpc::CConnectionContext::Current()) connection->Authenticated();
//
// The processor marks the connection authenticated as well when the factory
// returns a raw-socket session, since a factory returns one only after
// authentication; marking it twice changes nothing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/io/devices/io_dev.h"

namespace korvorpc {

class CSocketAttacher;

class CConnectionContext : public std::enable_shared_from_this<CConnectionContext> {
public:
    // `peerAddress`: the peer's address without the port; `limit`: the time
    // from now that the connection has until it is authenticated.
    CConnectionContext(std::string peerAddress, std::chrono::milliseconds limit);
    ~CConnectionContext();
    CConnectionContext(const CConnectionContext&) = delete;
    CConnectionContext& operator=(const CConnectionContext&) = delete;

    const std::string& PeerAddress() const noexcept { return peerAddress_; }

    // The time left: zero once it is up, std::chrono::milliseconds::max()
    // once the limit was lifted.
    std::chrono::milliseconds Remaining() const;
    // Whether the time ran out (or the connection was aborted) and the guarded devices were closed.
    bool Expired() const;

    // Closes `device` when the time is up before the limit is lifted; closed at
    // once when it already is. Devices without close are ignored.
    void Guard(const io::io_dev_ptr& device);
    // Ends the time limit: nothing is closed any more. The preamble of a
    // connection that goes into a pool ends with it.
    void Lift();
    // The peer has authenticated: the time limit ends, and the connection's
    // reconnectable channel (when it has one) may from now on be resumed by a
    // new connection from the same address.
    void Authenticated();
    bool IsAuthenticated() const;
    // Closes the guarded devices now, and any guarded later (the server is
    // stopping, or makes room); nothing once the limit was lifted. Whether
    // the connection was still under its limit and is aborted now.
    bool Abort();

    // The attacher of the connection's reconnectable channel.
    void SetChannel(const std::shared_ptr<CSocketAttacher>& attacher);

    // The context of the connection whose preamble or session factory runs on
    // the calling thread; empty elsewhere.
    static std::shared_ptr<CConnectionContext> Current();

    // Makes a context current on the calling thread for the scope's life.
    class CCurrent {
    public:
        explicit CCurrent(std::shared_ptr<CConnectionContext> context);
        ~CCurrent();
        CCurrent(const CCurrent&) = delete;
        CCurrent& operator=(const CCurrent&) = delete;

    private:
        std::shared_ptr<CConnectionContext> previous_;
    };

private:
    void Watch();
    // Joins the watcher's thread once it has ended or was told to end; never
    // from the watcher itself.
    void EndWatcher();
    // Under the lock: takes the guarded devices out.
    std::vector<io::io_dev_ptr> TakeGuarded();

    const std::string peerAddress_;
    const std::chrono::milliseconds limit_;
    const std::chrono::steady_clock::time_point deadline_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<io::io_dev_ptr> guarded_;
    bool lifted_ = false;
    bool expired_ = false;
    bool ending_ = false;
    bool authenticated_ = false;
    std::weak_ptr<CSocketAttacher> channel_;
    std::thread watcher_;
};

}  // namespace korvorpc
