#pragma once
// The skeleton of the HostSim process's servers: Unix stream sockets under the
// host root, each accepted connection served by a thread of its own, where
// every request frame of hostsim::wire (a little-endian u32 length, then the
// payload: HostSim/protocol/messages.h) is answered by one reply frame.
//
//   class EchoSession final : public FrameSession {
//       bool Answer(std::string_view request, std::string& reply) override { reply = request; return true; }
//   };
//   FrameServer server({{socketPath, [] { return std::make_unique<EchoSession>(); }}}, [] {});
//   std::string error;
//   if (!server.Start(error)) ...;
//   ...
//   server.Stop();
//
// A peer that announces a frame longer than wire::kMaxFrame, ends the stream
// inside a frame, or sends a request its session refuses is cut off; the other
// connections go on.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hostsim {

// What serves one connection; it lives as long as the connection.
class FrameSession {
public:
    virtual ~FrameSession() = default;
    // The reply to one request frame; false cuts the peer off without one.
    virtual bool Answer(std::string_view request, std::string& reply) = 0;
    // After the reply to the last request went out.
    virtual void AfterReply() {}
    // Whether the session now pushes frames of its own instead of answering:
    // asked after each reply; when true, Push owns the connection until it
    // returns, and the connection then ends.
    virtual bool Pushes() const { return false; }
    // Writes frames onto the connection's socket until the peer goes or the
    // session is done; it must return soon once the server's shutdown ran.
    virtual void Push(int) {}
};

class FrameServer {
public:
    // One socket and the sessions of the connections accepted on it.
    struct Endpoint {
        std::string path;
        std::function<std::unique_ptr<FrameSession>()> open;
    };

    // `shutdown` ends every wait a session may be in: Stop calls it once,
    // before it joins the connections.
    FrameServer(std::vector<Endpoint> endpoints, std::function<void()> shutdown);
    ~FrameServer();
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    // Creates every socket (its folder too) and starts accepting. A stale
    // socket left by a dead server is replaced; a live one is an error. A
    // socket appears only when the server accepts on it, so a client that
    // finds it can connect.
    bool Start(std::string& error);
    // Stops accepting, calls the shutdown, cuts every connection off, joins
    // every thread and removes the sockets. No peer holds it up: each thread
    // waits only on its socket, which is shut down, and on its session, which
    // the shutdown ends. Idempotent.
    void Stop();

private:
    struct Connection {
        int fd = -1;
        std::unique_ptr<FrameSession> session;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    static void Serve(Connection* c);
    void ReapFinished();
    void CloseListeners();

    std::vector<Endpoint> endpoints_;
    std::function<void()> shutdown_;
    std::vector<int> listenFds_;
    int wakeFds_[2] = {-1, -1};
    std::thread acceptThread_;
    std::mutex mu_;
    bool started_ = false;
    bool stopped_ = false;
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace hostsim
