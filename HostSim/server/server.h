#pragma once
// The HostSim process's server: one host state served over a Unix stream socket to
// any number of clients, one thread per connection.
#include <condition_variable>
#include <mutex>
#include <string>

#include "HostSim/frameserver/frame_server.h"
#include "HostSim/host/host.h"

namespace hostsim {

class Server {
public:
    // Serves `host` on the socket at socketPath (see wire::SocketPath).
    Server(Host& host, std::string socketPath);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the socket (its folder too) and starts accepting. A stale socket left by a
    // dead server is replaced; a live one is an error. The socket appears only when
    // the server accepts, so a client that finds it can connect.
    bool Start(std::string& error);
    // Stops accepting, shuts the host down (ending every wait), closes every
    // connection, joins every thread and removes the socket. Idempotent.
    void Stop();
    // Blocks until a client sends the stop request or RequestStop is called.
    void WaitForStopRequest();
    void RequestStop();

    const std::string& SocketPath() const { return path_; }

private:
    Host& host_;
    std::string path_;
    FrameServer frames_;
    std::mutex mu_;
    std::condition_variable stopCv_;
    bool stopRequested_ = false;
};

}  // namespace hostsim
