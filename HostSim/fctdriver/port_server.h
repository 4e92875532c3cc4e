#pragma once
// Serves a host's simulated change-tracking driver: its communication port
// "\KorvoFctPort" and the filter manager's DOS-name requests, each on its Unix
// socket under the host root (HostSim/fctport/port_wire.h), one thread per
// connection.
#include <string>

#include "HostSim/fctdriver/driver.h"
#include "HostSim/frameserver/frame_server.h"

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
    FrameServer frames_;
};

}  // namespace hostsim::fct
