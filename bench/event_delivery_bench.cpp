// Delivery of WMI instance events from a HostSim process to an observer.
//
// BM_EventDelivery/korvo: a burst of 10,000 modifications of one machine,
// scripted in the HostSim process, each an event that travels the socket, the
// WMI client's delivery thread, the unsecured apartment's stub, the event sink
// and its queue to the events listener's dispatch thread and a counting
// observer. One iteration ends when the observer counted all of them.
// BM_EventDelivery/hostsim: the same burst read off the subscription with the
// HostSim client: the floor of what the simulated host and the socket cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_events_listener.h"
#include "bench/hostsim_process.h"

namespace {

using bench::kVirtualizationNamespace;

constexpr std::uint32_t kEvents = 10000;
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char kQuery[] =
    "SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE (TargetInstance ISA 'Msvm_ComputerSystem')";

class CountingObserver final : public wmiproxy::IWmiEventsObserver {
public:
    std::string GetQuery() const override { return kQuery; }
    void HandleEvents(const std::vector<wmiproxy::SWmiEventData>& events) override {
        std::lock_guard<std::mutex> lock(mu_);
        count_ += events.size();
        counted_.notify_all();
    }
    // Waits until `n` events were counted in all; false after a minute.
    bool WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return counted_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable counted_;
    std::size_t count_ = 0;
};

void BM_EventDelivery_korvo(benchmark::State& state) {
    bench::HostSimProcess host(true);
    if (!host.Running()) return state.SkipWithError("the HostSim process did not start");
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return state.SkipWithError("COM did not start");
    try {
        wmiproxy::CHvWmiEventsListener::Settings settings;
        // The dispatch thread looks at its queue as often as it can, as it does while events keep coming.
        settings.idlePoll = std::chrono::milliseconds(1);
        auto listener = wmiproxy::CHvWmiEventsListener::Create(settings);
        auto observer = boost::make_shared<CountingObserver>();
        listener->AddObserver(observer);
        std::size_t expected = 0;
        for (auto _ : state) {
            if (host.Connection()->BurstModifications(kVirtualizationNamespace, kAlpha, u"OnTimeInMilliseconds",
                                                      kEvents) != hostsim::wbem::kOk)
                return state.SkipWithError("the burst failed");
            expected += kEvents;
            if (!observer->WaitFor(expected)) return state.SkipWithError("the events did not all arrive");
        }
        listener.reset();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    CoUninitialize();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEvents);
}
BENCHMARK(BM_EventDelivery_korvo)->Name("BM_EventDelivery/korvo")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventDelivery_hostsim(benchmark::State& state) {
    bench::HostSimProcess host(false);
    if (!host.Running()) return state.SkipWithError("the HostSim process did not start");
    std::shared_ptr<hostsim::client::Subscription> subscription;
    if (host.Connection()->Subscribe(kVirtualizationNamespace,
                                     u"SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE (TargetInstance ISA "
                                     u"'Msvm_ComputerSystem')",
                                     subscription) != hostsim::wbem::kOk)
        return state.SkipWithError("the subscription failed");
    std::vector<hostsim::cim::ObjectPtr> batch;
    for (auto _ : state) {
        if (host.Connection()->BurstModifications(kVirtualizationNamespace, kAlpha, u"OnTimeInMilliseconds", kEvents) !=
            hostsim::wbem::kOk)
            return state.SkipWithError("the burst failed");
        std::size_t seen = 0;
        while (seen < kEvents) {
            if (subscription->Next(batch) != hostsim::wbem::kOk) return state.SkipWithError("the subscription ended");
            seen += batch.size();
        }
    }
    subscription->Cancel();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEvents);
}
BENCHMARK(BM_EventDelivery_hostsim)->Name("BM_EventDelivery/hostsim")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
