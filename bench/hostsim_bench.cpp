// A simulated WMI round trip: "SELECT * FROM Msvm_ComputerSystem WHERE Name='...'"
// answered by a HostSim process to a client in another process over its socket
// (query, one object, the rest of the batch, closing the result, as a WMI client
// reads it), against the same query run on a host inside the calling process:
// the difference is what the socket, the encoding and the process switch cost.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostSim/client/client.h"
#include "HostSim/host/host.h"
#include "HostSim/protocol/messages.h"
#include "HostSim/server/server.h"

namespace {

constexpr char16_t kNamespace[] = u"root\\virtualization\\v2";
constexpr char16_t kQuery[] = u"SELECT * FROM Msvm_ComputerSystem WHERE Name='6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D'";

// A HostSim process with the sample host on a private root, for the length of one benchmark.
class ServerProcess {
public:
    ServerProcess() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        root_ = tmpl;
        pid_ = fork();
        if (pid_ == 0) {
            hostsim::Host host;
            std::string error;
            if (!host.LoadFixtureDir(hostsim::SampleHostFixtureDir(), error)) _exit(2);
            hostsim::Server server(host, hostsim::wire::SocketPath(root_));
            if (!server.Start(error)) _exit(1);
            server.WaitForStopRequest();
            server.Stop();
            _exit(0);
        }
        for (int i = 0; i < 2000 && !connection_; ++i) {
            if (hostsim::client::Connection::Open(root_, connection_) != hostsim::wbem::kOk) {
                connection_.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    ~ServerProcess() {
        if (connection_) connection_->Stop();
        connection_.reset();
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

    hostsim::client::Connection* Connection() const { return connection_.get(); }

private:
    std::string root_;
    pid_t pid_ = -1;
    std::shared_ptr<hostsim::client::Connection> connection_;
};

void BM_WmiQuery_hostsim(benchmark::State& state) {
    ServerProcess server;
    if (!server.Connection()) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    std::vector<hostsim::cim::ObjectPtr> first, rest;
    for (auto _ : state) {
        std::shared_ptr<hostsim::client::Enumerator> e;
        if (server.Connection()->ExecQuery(kNamespace, kQuery, e) != hostsim::wbem::kOk ||
            e->Next(1, hostsim::client::kInfinite, first) != hostsim::wbem::kOk ||
            e->Next(25, hostsim::client::kInfinite, rest) != hostsim::wbem::kFalse) {
            state.SkipWithError("the query failed");
            return;
        }
        benchmark::DoNotOptimize(first.front());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WmiQuery_hostsim)->Name("BM_WmiQuery/hostsim");

void BM_WmiQuery_inprocess(benchmark::State& state) {
    hostsim::Host host;
    std::string error;
    if (!host.LoadFixtureDir(hostsim::SampleHostFixtureDir(), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<hostsim::cim::ObjectPtr> first, rest;
    for (auto _ : state) {
        std::shared_ptr<hostsim::Cursor> cursor;
        if (host.ExecQuery(kNamespace, kQuery, cursor) != hostsim::wbem::kOk ||
            host.Next(*cursor, 1, hostsim::kInfinite, first) != hostsim::wbem::kOk ||
            host.Next(*cursor, 25, hostsim::kInfinite, rest) != hostsim::wbem::kFalse) {
            state.SkipWithError("the query failed");
            return;
        }
        benchmark::DoNotOptimize(first.front());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WmiQuery_inprocess)->Name("BM_WmiQuery/inprocess");

}  // namespace
