#include "KorvoViDuzavivededSvc/diskio/latency_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/synch/locks.h"
#include "KorvoViDuzavivededSvc/diskio/latency_test_util.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "KorvoViDuzavivededSvc/volumes/volumes_test_util.h"
#include "tests/support/test_support.h"

namespace {

using namespace diskio_test;
using korvo::test::WhatOf;
using volumes_test::CliWarnings;

// The pacing sleeps of the collector, held until the test lets the next cycle
// begin: cycle k ends in sleep k, which returns once `allowed` reaches k (or
// the gate is open, or the service's stop flag is set unless `holdOnStop`).
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    std::int64_t allowed = 0;
    std::int64_t sleeps = 0;
    bool open = false;
    bool holdOnStop = false;
    std::shared_ptr<synch::CTrigger> stop;
};
Gate& TheGate() {
    static Gate gate;
    return gate;
}

void GateSleep(std::int64_t) {
    Gate& g = TheGate();
    std::unique_lock<std::mutex> guard(g.lock);
    const std::int64_t mine = ++g.sleeps;
    g.changed.notify_all();
    while (!g.open && g.allowed < mine && !(!g.holdOnStop && g.stop && g.stop->IsSet()))
        g.changed.wait_for(guard, std::chrono::milliseconds(5));
}

class LatencyService : public LatencyHostTest {
protected:
    void SetUp() override {
        LatencyHostTest::SetUp();
        {
            Gate& g = TheGate();
            std::lock_guard<std::mutex> guard(g.lock);
            g.allowed = g.sleeps = 0;
            g.open = g.holdOnStop = false;
            g.stop.reset();
        }
        impl::diskio::LatencySettings().periodMs = 3600000;  // every cycle ends in the gate's sleep
        synch::CTimeWindow::SetSleepForTest(&GateSleep);
        dispatcher_ = boost::make_shared<CHvInvokeDispatcher>();
    }
    void TearDown() override {
        Open();
        impl::diskio::StopLatencyService();
        synch::CTimeWindow::SetSleepForTest(nullptr);
        impl::diskio::LatencySettings().periodMs = 5000;
        impl::diskio::LatencySettings().joinMs = 30000;
        pal::SetCoInitializeFailure(S_OK);
        dispatcher_.reset();
        LatencyHostTest::TearDown();
    }

    void Start() {
        impl::diskio::StartLatencyService();
        const auto service = impl::diskio::LatencyService();
        ASSERT_NE(service, nullptr);
        std::lock_guard<std::mutex> guard(TheGate().lock);
        TheGate().stop = service->Context()->StopFlag();
    }
    // Lets the collector complete its cycles up to the n-th (from 1) and waits for them.
    void RunTo(std::int64_t cycles) {
        Gate& g = TheGate();
        std::unique_lock<std::mutex> guard(g.lock);
        g.allowed = cycles - 1;
        g.changed.notify_all();
        ASSERT_TRUE(g.changed.wait_for(guard, std::chrono::seconds(60), [&] { return g.sleeps >= cycles; }))
            << "cycle " << cycles << " did not end";
    }
    void Open() {
        std::lock_guard<std::mutex> guard(TheGate().lock);
        TheGate().open = true;
        TheGate().changed.notify_all();
    }
    static void WaitUntilFinished(const std::shared_ptr<impl::diskio::CLatencyCollector>& collector) {
        for (int i = 0; i < 6000 && !collector->IsFinished(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(collector->IsFinished());
    }

    static std::string List(const std::vector<std::string>& items) {
        std::string xml;
        for (const auto& item : items) xml += "<i Val=\"" + item + "\"/>";
        return xml;
    }
    std::vector<std::string> Call(const char16_t* name, const char* listIn = nullptr,
                                  const std::vector<std::string>& items = {}) {
        std::string inputs;
        if (listIn) inputs = std::string("<") + listIn + ">" + List(items) + "</" + listIn + ">";
        const volumes_test::Outputs out = volumes_test::Call(*dispatcher_, name, inputs);
        EXPECT_EQ(out.names.size(), 1u);
        return out.names.empty() ? std::vector<std::string>{} : out.lists.at(out.names[0]);
    }
    std::vector<std::string> VolumeLatency(const std::vector<std::string>& ids) {
        return Call(u"DiskLatency.GetVolumeLatency", "VolumeId__ARRAY", ids);
    }
    std::vector<std::string> DiskLatency(const std::vector<std::string>& ids) {
        return Call(u"DiskLatency.GetDiskLatency", "DiskId__ARRAY", ids);
    }

    boost::shared_ptr<CHvInvokeDispatcher> dispatcher_;
};

const std::string kC = "\\\\?\\volume{c0a1b2c3-0000-4000-8000-000000000001}";

}  // namespace

TEST_F(LatencyService, TheProceduresAnswerTheCollectorsListsAndLatenciesInSeconds) {
    Start();
    RunTo(1);
    EXPECT_EQ(Call(u"DiskLatency.GetDiskList"), (std::vector<std::string>{"0", "1", "2"}));
    const auto volumes = Call(u"DiskLatency.GetVolumeList");
    ASSERT_EQ(volumes.size(), 5u);
    EXPECT_EQ(volumes[0], kC);
    EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end()));
    // Directly after the start every disk and volume answers 0.
    EXPECT_EQ(DiskLatency({"0", "1", "2"}), (std::vector<std::string>(3, "0.000000")));
    EXPECT_EQ(VolumeLatency({"C:"}), (std::vector<std::string>{"0.000000"}));

    // Twelve periods of 4 ms reads on disk 0 and 2 ms writes on disk 1: the first 0.0 samples are gone.
    for (std::uint32_t i = 1; i <= 12; ++i) {
        SetCounters(kDisk0, {40000 * i, 10 * i, 0, 0});
        SetCounters(kDisk1, {0, 0, 20000 * i, 10 * i});
        RunTo(1 + i);
    }
    Capture capture;
    EXPECT_EQ(VolumeLatency({"C:\\", "c:", "\\\\?\\VOLUME{C0A1B2C3-0000-4000-8000-000000000001}\\",
                             "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000001}", "C:"}),
              (std::vector<std::string>(5, "0.004000")));
    EXPECT_EQ(VolumeLatency({"D:", "C:\\Mounts\\Data\\"}), (std::vector<std::string>{"0.002000", "0.002000"}));
    EXPECT_EQ(VolumeLatency({"C:"}), (std::vector<std::string>{"0.004000"}));
    const auto lines = LinesWith(capture, "Volume latency:");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Volume latency: {D:} 2.0 ms {C:\\Mounts\\Data} 2.0 ms");
    EXPECT_EQ(lines[2], "Volume latency: {C:} 4.0 ms");
    EXPECT_TRUE(CliWarnings(capture).empty());

    // "1 C:" is disk 1; a disk the collector does not hold answers 0 without a line.
    EXPECT_EQ(DiskLatency({"0", "1 C:", " 7"}), (std::vector<std::string>{"0.004000", "0.002000", "0.000000"}));
    EXPECT_TRUE(CliWarnings(capture).empty());
}

TEST_F(LatencyService, UnknownItemsAnswerZeroAndAnItemWithoutANumberFailsTheWholeCall) {
    Start();
    RunTo(1);
    Capture capture;
    EXPECT_EQ(VolumeLatency({"X:\\", "X:"}), (std::vector<std::string>{"0.000000", "0.000000"}));
    EXPECT_EQ(CliWarnings(capture), (std::vector<std::string>{
                                        "GetAvgLatency: Failed to find volume 'x:', forcing 0 ms value",
                                        "GetAvgLatency: Failed to find volume 'x:', forcing 0 ms value",
                                    }));
    EXPECT_EQ(LinesWith(capture, "Volume latency:"),
              (std::vector<std::string>{"Volume latency: {X:} 0.0 ms {X:} 0.0 ms"}));
    EXPECT_EQ(VolumeLatency({}), std::vector<std::string>{});
    EXPECT_EQ(LinesWith(capture, "Volume latency:").back(), "Volume latency:");

    EXPECT_NE(WhatOf([&] {
                  DiskLatency({"0", "C:"});
              }).find("Cannot convert string value to signed integer. Given string: [C:]."),
              std::string::npos);
    EXPECT_NE(WhatOf([&] { volumes_test::Call(*dispatcher_, u"DiskLatency.GetDiskLatency", ""); }), "");
}

TEST_F(LatencyService, WithoutAStartedServiceTheListsAreEmptyAndTheLatenciesZero) {
    impl::diskio::StopLatencyService();  // no instance: nothing
    EXPECT_EQ(Call(u"DiskLatency.GetDiskList"), std::vector<std::string>{});
    EXPECT_EQ(Call(u"DiskLatency.GetVolumeList"), std::vector<std::string>{});
    EXPECT_EQ(DiskLatency({"0"}), (std::vector<std::string>{"0.000000"}));
    EXPECT_EQ(VolumeLatency({"C:"}), (std::vector<std::string>{"0.000000"}));

    Start();
    RunTo(1);
    Capture capture;
    Open();
    impl::diskio::StopLatencyService();
    EXPECT_EQ(impl::diskio::LatencyService(), nullptr);
    EXPECT_EQ(LinesWith(capture, "[DiskIOMonitor] Disk Latency Collector thread was stopped").size(), 1u);
    EXPECT_EQ(Call(u"DiskLatency.GetDiskList"), std::vector<std::string>{});
}

TEST_F(LatencyService, ACollectorWithoutComFailsTheListsZeroesTheLatenciesAndTheNextStartSurvives) {
    pal::SetCoInitializeFailure(E_OUTOFMEMORY);
    Capture capture;
    Start();
    const auto dead = impl::diskio::LatencyService()->Collector();
    WaitUntilFinished(dead);
    for (int call = 0; call < 2; ++call) {
        for (const char16_t* list : {u"DiskLatency.GetDiskList", u"DiskLatency.GetVolumeList"})
            EXPECT_NE(WhatOf([&] { volumes_test::Call(*dispatcher_, list, ""); }).find("Cannot initialize COM runtime"),
                      std::string::npos);
    }
    EXPECT_EQ(DiskLatency({"0", "1"}), (std::vector<std::string>(2, "0.000000")));
    EXPECT_EQ(VolumeLatency({"C:"}), (std::vector<std::string>{"0.000000"}));
    EXPECT_FALSE(LinesWith(capture, "Abnormal termination of thread").empty());

    impl::diskio::StopLatencyService();
    EXPECT_EQ(LinesWith(capture, "Failed to shutdown Disk Latency Monitor Service").size(), 1u);
    ASSERT_NE(impl::diskio::LatencyService(), nullptr);  // kept, but stopped
    EXPECT_FALSE(impl::diskio::LatencyService()->IsStarted());
    EXPECT_EQ(Call(u"DiskLatency.GetDiskList"), std::vector<std::string>{});

    // A new start replaces the stopped instance without a second failure.
    pal::SetCoInitializeFailure(S_OK);
    Start();
    RunTo(1);
    EXPECT_EQ(Call(u"DiskLatency.GetDiskList"), (std::vector<std::string>{"0", "1", "2"}));
}

KORVO_TEST_CHILD(dead_collector_then_exit) {
    pal::SetCoInitializeFailure(E_OUTOFMEMORY);
    impl::diskio::StartLatencyService();
    const auto collector = impl::diskio::LatencyService()->Collector();
    while (!collector->IsFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    impl::diskio::StopLatencyService();  // fails and keeps the instance for the exit to destroy
    return impl::diskio::LatencyService() ? 0 : 3;
}

TEST(LatencyServiceExit, AProcessWhoseCollectorDiedExitsNormally) {
    korvo::test::ScopedHostRoot root;
    korvo::test::ChildProcess child("dead_collector_then_exit");
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(LatencyService, AThreadThatDoesNotEndInTimeIsLetGoAndTheServiceIsStopped) {
    Start();
    RunTo(1);
    {
        std::lock_guard<std::mutex> guard(TheGate().lock);
        TheGate().holdOnStop = true;
    }
    impl::diskio::LatencySettings().joinMs = 50;
    const auto service = impl::diskio::LatencyService();
    const auto collector = service->Collector();
    service->Stop();
    EXPECT_FALSE(service->IsStarted());
    EXPECT_FALSE(collector->IsFinished());
    Open();
    WaitUntilFinished(collector);
}

TEST_F(LatencyService, ManyCallersReadWhileTheCollectorCycles) {
    Start();
    RunTo(1);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 16; ++t)
        callers.emplace_back([&, t] {
            while (!done.load()) {
                try {
                    switch (t % 4) {
                        case 0: Call(u"DiskLatency.GetDiskList"); break;
                        case 1: Call(u"DiskLatency.GetVolumeList"); break;
                        case 2:
                            if (DiskLatency({"0", "1"}).size() != 2) ++failures;
                            break;
                        default:
                            if (VolumeLatency({"C:", "E:"}).size() != 2) ++failures;
                            break;
                    }
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (std::uint32_t i = 1; i <= 5; ++i) {
        SetCounters(kDisk0, {40000 * i, 10 * i, 0, 0});
        RunTo(1 + i);
    }
    done = true;
    for (auto& c : callers) c.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(DiskLatency({"0"}), (std::vector<std::string>{"0.003333"}));  // 0.0 and five of 4 ms
}
