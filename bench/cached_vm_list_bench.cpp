// The list of machines ("HviListVms") on a host of 1,024 machines, from one
// HostSim process:
//
// BM_CachedVmList/korvo: the cached server's handler and its output: a copy of
// the event-fed VM list, which this process fills once and whose observer an
// events listener feeds.
// BM_CachedVmList/wmi: the full-mode handler and its output: the settings and
// the machines through WQL at every call.
//
// At 64 threads a further thread renames machines on the host all the while,
// and the run reports the heap in use (glibc's mallinfo2) after a tenth of its
// iterations and at its end, as the counters heap_warm and heap_end (zero
// under AddressSanitizer, whose allocator glibc does not see: read them from
// the release preset).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <objbase.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/unicode.h"
#include "HostSim/testing/vm_host_generator.h"
#include "KorvoHvWmiProxy/Server/server_context.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_list_vms_observer.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_events_listener.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/vm_list_info.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"
#include "bench/hostsim_process.h"

namespace {

constexpr std::size_t kMachines = 1024;

bench::HostSimProcess* Host() {
    static std::unique_ptr<bench::HostSimProcess> host = [] {
        const auto folder = std::filesystem::temp_directory_path() / ("korvo-bench-list-" + std::to_string(getpid()));
        hostsim::testing::WriteGeneratedHost(folder.string(), kMachines);
        auto process = std::make_unique<bench::HostSimProcess>(true, folder.string());
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        return process;
    }();
    return host->Running() ? host.get() : nullptr;
}

// The run's VM list, as the cached mode keeps one.
const std::shared_ptr<wmiproxy::CVMListInfo>& List() {
    static const auto list = std::make_shared<wmiproxy::CVMListInfo>();
    return list;
}

boost::shared_ptr<wmiproxy::CHvWmiEventsListener>& Listener() {
    static boost::shared_ptr<wmiproxy::CHvWmiEventsListener> listener;
    return listener;
}

// The filled list and its observer's subscription, for the rest of the run.
bool CachedListReady() {
    static const bool ready = [] {
        if (!Host()) return false;
        try {
            (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            auto wmi = impl::wmi::CWmiInvoker::Connect(bench::kVirtualizationNamespace, wmiproxy::hwp_section());
            List()->Update(wmi);
            Listener() = wmiproxy::CHvWmiEventsListener::Create();
            Listener()->AddObserver(boost::make_shared<wmiproxy::CWmiListVmsObserver>(List()));
            // Its threads end before the statics they use are gone.
            std::atexit([] { Listener().reset(); });
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }();
    return ready;
}

// Renames of machines on the host while a 64-thread run lasts.
class Churn {
public:
    void Start() {
        stop_ = false;
        thread_ = std::thread([this] {
            std::shared_ptr<hostsim::client::Connection> host;
            if (hostsim::client::Connection::Open(Host()->Root(), host) != hostsim::wbem::kOk) return;
            for (std::size_t i = 0; !stop_; ++i) {
                const std::u16string id = hostsim::testing::GeneratedVmId(i % kMachines);
                const std::u16string path = u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"" +
                                            id + u"\"";
                (void)host->SetProperty(bench::kVirtualizationNamespace, path, u"ElementName",
                                        hostsim::cim::Value::Text(u"vm-" + util::Utf8ToWide(std::to_string(i))));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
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

void RunList(benchmark::State& state, wmiproxy::WmiProxyCommandHandler handler, bool cached) {
    if (!Host() || (cached && !CachedListReady())) {
        state.SkipWithError("the HostSim process or the cached list did not start");
        return;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        state.SkipWithError("COM did not start");
        return;
    }
    const bool first = state.thread_index() == 0;
    const bool many = state.threads() > 1;
    std::size_t heapWarm = 0;
    {
        // The cached list as the cached mode hands it to its commands.
        const auto sources = std::make_shared<wmiproxy::SCommandSources>();
        sources->vmList = [list = List()] { return list->Get(); };
        auto context = std::make_shared<wmiproxy::CWmiProxyServerContext>(sources);
        wrap::CInvokeInputArgs in;
        try {
            if (many && first) g_churn.Start();
            std::int64_t done = 0;
            const std::int64_t warm = std::max<std::int64_t>(1, state.max_iterations / 10);
            for (auto _ : state) {
                wrap::CInvokeOutputArgsBuilder out;
                handler(in, out, context);
                benchmark::DoNotOptimize(&out);
                if (many && first && ++done == warm) heapWarm = mallinfo2().uordblks;
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        if (many && first) {
            g_churn.Stop();
            state.counters["heap_warm"] = static_cast<double>(heapWarm);
            state.counters["heap_end"] = static_cast<double>(mallinfo2().uordblks);
        }
    }
    CoUninitialize();
    state.SetItemsProcessed(state.iterations());
}

void BM_CachedVmList_korvo(benchmark::State& state) {
    RunList(state, &wmiproxy::methods::CHvWmiVmMethods::HviListVmsFast, true);
    // The last run of the family ends the subscription while everything it uses is there.
    if (state.threads() > 1 && state.thread_index() == 0) Listener().reset();
}
void BM_CachedVmList_wmi(benchmark::State& state) {
    RunList(state, &wmiproxy::methods::CHvWmiVmMethods::HviListVms, false);
}

BENCHMARK(BM_CachedVmList_korvo)->Name("BM_CachedVmList/korvo")->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_CachedVmList_wmi)->Name("BM_CachedVmList/wmi")->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
