// The query of BM_WmiQuery/hostsim, "SELECT * FROM Msvm_ComputerSystem WHERE
// Name='...'" answered by a HostSim process in another process, read through
// the common library's WMI client (invoker, enumerator, the platform layer's
// COM objects and VARIANTs): one object first, then the batch read that finds
// the end. Against BM_WmiQuery/hostsim, the difference is the client's own cost.
// The invoker's traces are quiet, as a connection with its log flag off runs.
#include <benchmark/benchmark.h>

#include <objbase.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Basekit/logging/log_section.h"
#include "Basekit/win/wmi/wmi_client.h"
#include "bench/hostsim_process.h"

namespace {

using bench::kComputerSystemQuery;
using bench::kVirtualizationNamespace;

void BM_WmiQuery_korvo(benchmark::State& state) {
    bench::HostSimProcess host(true);
    if (!host.Running()) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        state.SkipWithError("COM did not start");
        return;
    }
    {
        boost::shared_ptr<impl::wmi::CWmiInvoker> wmi;
        try {
            wmi = impl::wmi::CWmiInvoker::Connect(kVirtualizationNamespace, logging::hvl_section());
            wmi->SetLogFlag(false);
            for (auto _ : state) {
                auto e = wmi->ExecQuery(kComputerSystemQuery);
                auto first = e->Next();
                if (!first || e->Next()) {
                    state.SkipWithError("the query failed");
                    break;
                }
                benchmark::DoNotOptimize(first);
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
    CoUninitialize();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WmiQuery_korvo)->Name("BM_WmiQuery/korvo");

}  // namespace
