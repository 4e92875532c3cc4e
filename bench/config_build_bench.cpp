// A machine's configuration snapshot on a host of 200 machines, each with the
// sample host's Gamma's configuration (20 objects, 37 links), from one HostSim
// process:
//
// BM_ConfigBuild/korvo: the cached build and its text ("HviWmiConfigBuildConfig"
// of the cached proxy, "HviWmiConfigBuildConfigFast"): the machine's look-up in
// WMI, its part of the cached builder's cache taken out and written.
// BM_ConfigBuild/wmi: the live build of the same machine and its text: the
// look-up, then one associators query and one property enumeration per object.
//
// At 16 threads a further thread rebuilds the cached machines (UpdateVmObject,
// as the configuration observer does on a change) all the while. Each thread
// has its own connection, as each command processor of the proxy has; the
// connections' traces are quiet.
#include <benchmark/benchmark.h>

#include <objbase.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostSim/testing/vm_host_generator.h"
#include "KorvoHvWmiProxy/WmiConfig/Builder/hv_wmi_config_builder.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "bench/hostsim_process.h"

namespace {

constexpr std::size_t kMachines = 200;
constexpr std::size_t kMachine = 100;  // the one built

// The host of the family, made at its first use and kept until the end.
bench::HostSimProcess* Host() {
    static std::unique_ptr<bench::HostSimProcess> host = [] {
        const auto folder = std::filesystem::temp_directory_path() / ("korvo-bench-hosts-" + std::to_string(getpid()));
        hostsim::testing::WriteGeneratedHost(folder.string(), kMachines);
        auto process = std::make_unique<bench::HostSimProcess>(true, folder.string());
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        return process;
    }();
    return host->Running() ? host.get() : nullptr;
}

impl::wmi::wmi_invoker_ptr Quiet() {
    auto wmi = impl::wmi::CWmiInvoker::Connect(bench::kVirtualizationNamespace, wmiproxy::hwp_section());
    wmi->SetLogFlag(false);
    return wmi;
}

// The cached builder of the run, as the program keeps one.
wmiproxy::CCachedConfigBuilder& Cached() {
    static wmiproxy::CCachedConfigBuilder builder;
    return builder;
}

std::string BuildCached(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                        const std::set<std::u16string>& exclusions) {
    return Cached().Build(wmi, vmId, exclusions);
}

// The rebuilds of the machines around the one built, while a 16-thread run lasts.
class Churn {
public:
    void Start() {
        stop_ = false;
        thread_ = std::thread([this] {
            if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
            {
                const auto wmi = Quiet();
                std::vector<impl::wmi::managment_object_ptr> machines;
                for (std::size_t i = kMachine - 2; i <= kMachine + 2; ++i)
                    machines.push_back(
                        wmiproxy::SHvWmiCacheHelper::FindVmObject(hostsim::testing::GeneratedVmId(i), wmi));
                for (std::size_t i = 0; !stop_; ++i)
                    Cached().Cache()->UpdateVmObject(machines[i % machines.size()], wmi, {});
            }
            CoUninitialize();
        });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Churn g_churn;

template <class Build>
void RunBuild(benchmark::State& state, Build build) {
    if (!Host()) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        state.SkipWithError("COM did not start");
        return;
    }
    {
        const std::u16string vmId = hostsim::testing::GeneratedVmId(kMachine);
        const auto wmi = Quiet();
        std::size_t bytes = 0;
        try {
            // The machine in the cache before the first measured build.
            BuildCached(wmi, vmId, {});
            if (state.threads() > 1 && state.thread_index() == 0) g_churn.Start();
            for (auto _ : state) {
                const std::string text = build(wmi, vmId, std::set<std::u16string>());
                bytes += text.size();
                benchmark::DoNotOptimize(text.data());
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        if (state.threads() > 1 && state.thread_index() == 0) g_churn.Stop();
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    }
    CoUninitialize();
    state.SetItemsProcessed(state.iterations());
}

void BM_ConfigBuild_korvo(benchmark::State& state) { RunBuild(state, &BuildCached); }
void BM_ConfigBuild_wmi(benchmark::State& state) { RunBuild(state, &wmiproxy::BuildLiveConfig); }

BENCHMARK(BM_ConfigBuild_korvo)->Name("BM_ConfigBuild/korvo")->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ConfigBuild_wmi)->Name("BM_ConfigBuild/wmi")->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
