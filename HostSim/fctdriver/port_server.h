#pragma once
// Serves a host's simulated change-tracking driver: its communication port
// "\KorvoFctPort" and the filter manager's DOS-name requests, each on its Unix
// socket under the host root (HostSim/fctport/port_wire.h), one thread per
// connection.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HostSim/fctdriver/driver.h"

namespace hostsim::fct {

// The name of the driver's port, without its leading backslash.
constexpr char kPortName[] = "KorvoFctPort";

class PortServer {
public:
    PortServer(Driver& driver, std::string hostRoot);
    ~PortServer();
    PortServer(const PortServer&) = delete;
    PortServer& operator=(const PortServer&) = delete;

    bool Start(std::string& error);
    // Stops accepting, ends every connection and removes the sockets. Idempotent.
    void Stop();

private:
    struct Connection {
        int fd = -1;
        bool manager = false;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    void Serve(Connection* c);
    void ReapFinished();

    Driver& driver_;
    std::string root_;
    int portFd_ = -1;
    int managerFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread acceptThread_;
    std::mutex mu_;
    bool started_ = false;
    bool stopped_ = false;
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace hostsim::fct
