#pragma once
// A HostSim process with the sample host (or the fixture folder given) on a
// private root, for the length of one benchmark. With `becomeHostRoot` the root
// is also this process's host root (KORVO_HOST_ROOT), so that clients which
// find HostSim by the host root reach it.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "HostSim/client/client.h"
#include "HostSim/host/host.h"
#include "HostSim/protocol/messages.h"
#include "HostSim/server/server.h"

namespace bench {

inline constexpr char16_t kVirtualizationNamespace[] = u"root\\virtualization\\v2";
inline constexpr char16_t kComputerSystemQuery[] =
    u"SELECT * FROM Msvm_ComputerSystem WHERE Name='6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D'";

class HostSimProcess {
public:
    explicit HostSimProcess(bool becomeHostRoot, const std::string& fixtures = hostsim::SampleHostFixtureDir()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        root_ = tmpl;
        pid_ = fork();
        if (pid_ == 0) {
            // The simulated host's files (images, definitions) live under the
            // private root too, not under the one this process was given.
            setenv("KORVO_HOST_ROOT", root_.c_str(), 1);
            hostsim::Host host;
            std::string error;
            if (!host.LoadFixtureDir(fixtures, error)) {
                std::fprintf(stderr, "HostSim fixture: %s\n", error.c_str());
                _exit(2);
            }
            hostsim::Server server(host, hostsim::wire::SocketPath(root_));
            if (!server.Start(error)) _exit(1);
            server.WaitForStopRequest();
            server.Stop();
            _exit(0);
        }
        // A large host takes its time to load: up to two minutes.
        for (int i = 0; i < 24000 && !connection_; ++i) {
            if (hostsim::client::Connection::Open(root_, connection_) != hostsim::wbem::kOk) {
                connection_.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (becomeHostRoot) {
            setsHostRoot_ = true;
            if (const char* previous = std::getenv("KORVO_HOST_ROOT")) previous_ = previous, hadPrevious_ = true;
            setenv("KORVO_HOST_ROOT", root_.c_str(), 1);
        }
    }

    ~HostSimProcess() {
        if (setsHostRoot_) {
            if (hadPrevious_)
                setenv("KORVO_HOST_ROOT", previous_.c_str(), 1);
            else
                unsetenv("KORVO_HOST_ROOT");
        }
        if (connection_) connection_->Stop();
        connection_.reset();
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

    HostSimProcess(const HostSimProcess&) = delete;
    HostSimProcess& operator=(const HostSimProcess&) = delete;

    bool Running() const { return connection_ != nullptr; }
    // The private host root that the HostSim process serves.
    const std::string& Root() const { return root_; }
    // A connection of this process to the HostSim process (it also stops it at the end).
    hostsim::client::Connection* Connection() const { return connection_.get(); }

private:
    std::string root_;
    pid_t pid_ = -1;
    std::shared_ptr<hostsim::client::Connection> connection_;
    bool setsHostRoot_ = false;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace bench
