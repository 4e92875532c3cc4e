// One sampling cycle of the disk latency collector on a host of 64 disks and
// 256 volumes, beside the floor of its WMI work.
//
// BM_LatencyCycle/korvo: CLatencyCollector::CollectRound through the platform
// layer against a HostSim process: the volume search, the mount paths and
// disk extents of every volume, the query of the raw disk counters read
// through the common library's WMI client, and the samples; the counter
// "lock_hold_us" is the time the cycle held the context's lock (the wait a
// latency procedure may see).
// BM_LatencyCycle/hostsim: the same query alone through the HostSim client,
// its objects read in batches of 25 and the five properties of each taken.
#include <benchmark/benchmark.h>

#include <objbase.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HostSim/cim/value.h"
#include "HostSim/testing/disk_host_generator.h"
#include "HostSim/volumes/volumes.h"
#include "KorvoViDuzavivededSvc/diskio/latency_collector.h"
#include "bench/hostsim_process.h"

namespace {

constexpr std::size_t kDisks = 64;
constexpr std::size_t kVolumes = 256;
constexpr char16_t kCimV2[] = u"root\\cimv2";
constexpr char16_t kQuery[] = u"SELECT * FROM Win32_PerfRawData_PerfDisk_PhysicalDisk";

// The generated host in a HostSim process that is this process's host root.
std::unique_ptr<bench::HostSimProcess> StartHost(benchmark::State& state, std::string& folder) {
    folder = (std::filesystem::temp_directory_path() / ("korvo-bench-disks-" + std::to_string(::getpid()))).string();
    try {
        hostsim::testing::WriteDiskHost(folder, kDisks, kVolumes);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
    auto host = std::make_unique<bench::HostSimProcess>(true, folder);
    if (!host->Running()) {
        state.SkipWithError("the HostSim process did not start");
        return nullptr;
    }
    hostsim::volumes::InstallFixtureOf(folder, host->Root());
    return host;
}

void BM_LatencyCycle_korvo(benchmark::State& state) {
    std::string folder;
    auto host = StartHost(state, folder);
    if (!host) return;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        state.SkipWithError("COM did not start");
        return;
    }
    {
        auto context = std::make_shared<impl::diskio::CContext>();
        auto collector = std::make_shared<impl::diskio::CLatencyCollector>(context);
        if (!collector->EnsureConnection()) state.SkipWithError("no WMI connection");
        double held = 0;
        for (auto _ : state) {
            collector->CollectRound();
            held += static_cast<double>(collector->LastLockHoldNs()) / 1000.0;
        }
        if (context->DiskMap().GetDisks().size() != kDisks || context->VolumeMap().GetVolumes().size() != kVolumes)
            state.SkipWithError("the cycle did not see every disk and volume");
        state.counters["lock_hold_us"] = benchmark::Counter(held / static_cast<double>(state.iterations()));
    }
    CoUninitialize();
    state.SetItemsProcessed(state.iterations());
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_LatencyCycle_korvo)->Name("BM_LatencyCycle/korvo")->Unit(benchmark::kMillisecond);

void BM_LatencyCycle_hostsim(benchmark::State& state) {
    std::string folder;
    auto host = StartHost(state, folder);
    if (!host) return;
    std::vector<hostsim::cim::ObjectPtr> batch;
    const char16_t* const properties[] = {u"Name",
                                          u"AvgDisksecPerRead",
                                          u"AvgDisksecPerRead_Base",
                                          u"AvgDisksecPerWrite",
                                          u"AvgDisksecPerWrite_Base",
                                          u"Frequency_PerfTime"};
    for (auto _ : state) {
        std::shared_ptr<hostsim::client::Enumerator> e;
        if (host->Connection()->ExecQuery(kCimV2, kQuery, e) != hostsim::wbem::kOk) {
            state.SkipWithError("the query failed");
            break;
        }
        std::size_t count = 0;
        HRESULT hr;
        do {
            hr = e->Next(25, hostsim::client::kInfinite, batch);
            for (const auto& object : batch) {
                for (const char16_t* property : properties) {
                    hostsim::cim::Value value;
                    benchmark::DoNotOptimize(object->Get(property, value));
                }
                ++count;
            }
        } while (hr == hostsim::wbem::kOk);
        if (count != kDisks + 1) {
            state.SkipWithError("the query did not give every disk");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_LatencyCycle_hostsim)->Name("BM_LatencyCycle/hostsim")->Unit(benchmark::kMillisecond);

}  // namespace
