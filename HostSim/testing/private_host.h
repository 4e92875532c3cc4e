#pragma once
// A HostSim server running inside a test process on a host root. Every process of
// that root (the test itself and the children it starts with the root in
// KORVO_HOST_ROOT) reaches the one host state through the root's socket.
#include <memory>
#include <string>
#include <vector>

#include "HostSim/client/client.h"
#include "HostSim/fctdriver/port_server.h"
#include "HostSim/host/host.h"
#include "HostSim/server/server.h"

namespace hostsim::testing {

class PrivateHost {
public:
    struct Options {
        // CIM-XML files or folders (a folder's volumes.txt goes into the
        // root's volume table and its files folder onto the root's drives);
        // the bundled sample host by default.
        std::vector<std::string> fixtures = {SampleHostFixtureDir()};
        // A clock for jobs and time stamps (tests that move time by hand); real time when null.
        const Clock* clock = nullptr;
        // A cluster fixture folder (HostSim/cluster/cluster.h, cluster::ClusterFixtureDir());
        // empty: the host is no cluster node.
        std::string cluster;
        // The polling interval of event subscriptions in milliseconds; 0: each query's WITHIN.
        std::uint32_t eventPollMs = 0;
    };

    // Throws std::runtime_error when a fixture does not load or the socket cannot be made.
    explicit PrivateHost(std::string hostRoot);
    PrivateHost(std::string hostRoot, Options options);
    ~PrivateHost();
    PrivateHost(const PrivateHost&) = delete;
    PrivateHost& operator=(const PrivateHost&) = delete;

    const std::string& Root() const { return root_; }
    // The host itself, for direct calls without the socket.
    Host& Engine() { return *host_; }
    // The host's change-tracking driver, served on its port under the root.
    fct::Driver& Driver() { return host_->FctDriver(); }
    // A new client connection; throws std::runtime_error when it cannot connect.
    std::shared_ptr<client::Connection> Connect() const;
    // Stops serving (clients then see kServerUnavailable).
    void Stop();

private:
    std::string root_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<fct::PortServer> ports_;
};

}  // namespace hostsim::testing
