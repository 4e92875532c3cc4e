#include "HostSim/testing/private_host.h"

#include <filesystem>
#include <stdexcept>

#include "HostSim/protocol/messages.h"
#include "HostSim/volumes/volumes.h"

namespace hostsim::testing {

PrivateHost::PrivateHost(std::string hostRoot) : PrivateHost(std::move(hostRoot), Options{}) {}

PrivateHost::PrivateHost(std::string hostRoot, Options options) : root_(std::move(hostRoot)) {
    HostOptions hostOptions;
    hostOptions.clock = options.clock;
    hostOptions.eventPollMs = options.eventPollMs;
    hostOptions.root = root_;
    host_ = std::make_unique<Host>(hostOptions);
    for (const auto& f : options.fixtures) {
        std::string error;
        bool ok = std::filesystem::is_directory(f) ? host_->LoadFixtureDir(f, error) : host_->LoadFixtureFile(f, error);
        if (!ok) throw std::runtime_error("HostSim fixture: " + error);
        // A fixture folder's volumes go into the root's volume table, its files onto its drives.
        volumes::InstallFixtureOf(f, root_);
    }
    if (!options.cluster.empty()) host_->Cluster().LoadFixture(options.cluster, root_);
    server_ = std::make_unique<Server>(*host_, wire::SocketPath(root_));
    std::string error;
    if (!server_->Start(error)) throw std::runtime_error("HostSim server: " + error);
    ports_ = std::make_unique<fct::PortServer>(host_->FctDriver(), root_);
    if (!ports_->Start(error)) throw std::runtime_error("HostSim filter ports: " + error);
}

PrivateHost::~PrivateHost() { Stop(); }

void PrivateHost::Stop() {
    if (ports_) ports_->Stop();
    if (server_) server_->Stop();
}

std::shared_ptr<client::Connection> PrivateHost::Connect() const {
    std::shared_ptr<client::Connection> c;
    if (Failed(client::Connection::Open(root_, c))) throw std::runtime_error("cannot connect to HostSim at " + root_);
    return c;
}

}  // namespace hostsim::testing
