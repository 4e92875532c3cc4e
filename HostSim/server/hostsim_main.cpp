// hostsim: serves one simulated Hyper-V host to every process of a host root.
//
//   hostsim [--root <folder>] [--fixture <file or folder>]... [--host-name <name>] [--cluster <folder>]
//           [--event-poll-ms <n>]
//
// The root defaults to the process's host root (KORVO_HOST_ROOT or the build
// tree's); without --fixture the bundled sample host is loaded. The process runs
// until SIGTERM or SIGINT, or until a client sends the stop request. A fixture
// folder's volume table ("volumes.txt") goes into the root's volume table, and
// the files of its "files" folder onto the root's drives.
// --cluster makes the host a node of the cluster of that fixture folder
// (HostSim/cluster/cluster.h); without it the host is no cluster node.
// --event-poll-ms polls every event subscription at that interval instead of
// its query's WITHIN.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HostSim/cim/text.h"
#include "HostSim/fctdriver/port_server.h"
#include "HostSim/host/host.h"
#include "Pal/textcodec/textcodec.h"
#include "HostSim/protocol/messages.h"
#include "HostSim/server/server.h"
#include "HostSim/volumes/volumes.h"
#include "Pal/hostroot/hostroot.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: hostsim [--root <folder>] [--fixture <file or folder>]... [--host-name <name>] "
                 "[--cluster <folder>] [--event-poll-ms <n>]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    std::string hostName;
    std::string cluster;
    std::vector<std::string> fixtures;
    hostsim::HostOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        if (arg == "--root")
            root = argv[++i];
        else if (arg == "--fixture")
            fixtures.push_back(argv[++i]);
        else if (arg == "--host-name")
            hostName = argv[++i];
        else if (arg == "--cluster")
            cluster = argv[++i];
        else if (arg == "--event-poll-ms") {
            char* end = nullptr;
            const unsigned long ms = std::strtoul(argv[++i], &end, 10);
            if (!*argv[i] || *end || ms == 0 || ms > 3600000) return Usage();
            options.eventPollMs = static_cast<std::uint32_t>(ms);
        } else
            return Usage();
    }
    if (root.empty()) root = pal::HostRoot();
    if (fixtures.empty()) fixtures.push_back(hostsim::SampleHostFixtureDir());

    // Signals are taken by one thread; every other thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    options.root = root;
    hostsim::Host host(options);
    for (const auto& f : fixtures) {
        std::string error;
        bool ok = std::filesystem::is_directory(f) ? host.LoadFixtureDir(f, error) : host.LoadFixtureFile(f, error);
        if (!ok) {
            std::fprintf(stderr, "hostsim: %s\n", error.c_str());
            return 2;
        }
        // A fixture folder's volumes go into the root's volume table, its files onto its drives.
        try {
            hostsim::volumes::InstallFixtureOf(f, root);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "hostsim: %s\n", e.what());
            return 2;
        }
    }
    if (!cluster.empty()) {
        try {
            host.Cluster().LoadFixture(cluster, root);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "hostsim: %s\n", e.what());
            return 2;
        }
    }
    if (!hostName.empty()) {
        auto name = pal::textcodec::Utf8ToUtf16(hostName, pal::textcodec::BadInput::Refuse);
        if (!name) {
            std::fprintf(stderr, "hostsim: --host-name is not UTF-8 text\n");
            return 2;
        }
        host.WithRepository([&](hostsim::cim::Repository& repo) { repo.SetServer(name.text); });
    }

    hostsim::Server server(host, hostsim::wire::SocketPath(root));
    std::string error;
    if (!server.Start(error)) {
        std::fprintf(stderr, "hostsim: %s\n", error.c_str());
        return 1;
    }
    hostsim::fct::PortServer ports(host.FctDriver(), root);
    if (!ports.Start(error)) {
        std::fprintf(stderr, "hostsim: %s\n", error.c_str());
        return 1;
    }
    std::thread signalWaiter([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        server.RequestStop();
    });
    std::printf("hostsim: serving %s\n", server.SocketPath().c_str());
    std::fflush(stdout);
    server.WaitForStopRequest();
    ports.Stop();
    server.Stop();
    // Ends the signal thread when the stop came from a client.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return 0;
}
