// A simulated WMI round trip: "SELECT * FROM Msvm_ComputerSystem WHERE Name='...'"
// answered by a HostSim process to a client in another process over its socket
// (query, one object, the rest of the batch, closing the result, as a WMI client
// reads it), against the same query run on a host inside the calling process:
// the difference is what the socket, the encoding and the process switch cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostsim_process.h"
#include "HostSim/client/client.h"
#include "HostSim/host/host.h"
#include "HostSim/protocol/messages.h"

namespace {

using bench::kComputerSystemQuery;
using bench::kVirtualizationNamespace;

void BM_WmiQuery_hostsim(benchmark::State& state) {
    bench::HostSimProcess server(false);
    if (!server.Connection()) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    std::vector<hostsim::cim::ObjectPtr> first, rest;
    for (auto _ : state) {
        std::shared_ptr<hostsim::client::Enumerator> e;
        if (server.Connection()->ExecQuery(kVirtualizationNamespace, kComputerSystemQuery, e) != hostsim::wbem::kOk ||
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
        if (host.ExecQuery(kVirtualizationNamespace, kComputerSystemQuery, cursor) != hostsim::wbem::kOk ||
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
