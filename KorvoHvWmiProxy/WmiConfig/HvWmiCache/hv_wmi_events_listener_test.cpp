// The events listener against a HostSim process of its own that polls every
// 20 ms, with observers that record what reaches them.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "HostSim/client/client.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_events_listener.h"
#include "Pal/wmi/wmi_faults.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

using wmiproxy::CHvWmiEventsListener;
using wmiproxy::SWmiEventData;

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kSwitch[] =
    u"Msvm_VirtualEthernetSwitch.CreationClassName=\"Msvm_VirtualEthernetSwitch\",Name=\"E4C1B2A3-5D6E-4F70-8192-"
    u"A3B4C5D6E7F8\"";
// The VM-list observer's query.
constexpr char kVmList[] =
    "SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE (TargetInstance ISA 'Msvm_ComputerSystem') OR "
    "(TargetInstance ISA 'Msvm_MemorySettingData') OR (TargetInstance ISA 'Msvm_VirtualSystemSettingData')";
constexpr char kMachines[] =
    "SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE (TargetInstance ISA 'Msvm_ComputerSystem')";
constexpr char kSwitches[] =
    "SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE (TargetInstance ISA 'Msvm_VirtualEthernetSwitch')";
constexpr auto kPatience = std::chrono::seconds(20);

// A new machine as Hyper-V makes it: the system, its settings and its memory.
constexpr char kNewMachine[] = R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"><DECLARATION><DECLGROUP>
<LOCALNAMESPACEPATH><NAMESPACE NAME="root"/><NAMESPACE NAME="virtualization"/><NAMESPACE NAME="v2"/></LOCALNAMESPACEPATH>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_ComputerSystem">
 <PROPERTY NAME="CreationClassName" TYPE="string"><VALUE>Msvm_ComputerSystem</VALUE></PROPERTY>
 <PROPERTY NAME="Name" TYPE="string"><VALUE>D4E5F6A7-B8C9-4D0E-9F1A-3B4C5D6E7F80</VALUE></PROPERTY>
 <PROPERTY NAME="ElementName" TYPE="string"><VALUE>Delta</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_VirtualSystemSettingData">
 <PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:D4E5F6A7-B8C9-4D0E-9F1A-3B4C5D6E7F80</VALUE></PROPERTY>
 <PROPERTY NAME="ElementName" TYPE="string"><VALUE>Delta</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_MemorySettingData">
 <PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:D4E5F6A7-B8C9-4D0E-9F1A-3B4C5D6E7F80\4764334D-E001-4176-82EE-5594EC9B530E</VALUE></PROPERTY>
 <PROPERTY NAME="ElementName" TYPE="string"><VALUE>Memory</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)";

// "<kind> <class of the instance> <its ElementName>", or with the value of another property.
std::string Describe(const SWmiEventData& e, const char16_t* property) {
    auto target = e.object->GetObject(u"TargetInstance");
    return wmiproxy::EventTypeToStr(e.type) + " " + util::WideToUtf8(target->GetString(u"__CLASS")) + " " +
           util::WideToUtf8(target->GetString(property));
}

class RecordingObserver final : public wmiproxy::IWmiEventsObserver {
public:
    explicit RecordingObserver(std::string query, const char16_t* property = u"ElementName")
        : query_(std::move(query)), property_(property) {}

    std::string GetQuery() const override { return query_; }

    void HandleEvents(const std::vector<SWmiEventData>& events) override {
        std::unique_lock<std::mutex> lock(mu_);
        running_ = true;
        std::vector<std::string> batch;
        for (const auto& e : events) batch.push_back(Describe(e, property_));
        batches_.push_back(batch);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
        running_ = false;
        changed_.notify_all();
        if (throwNext_) {
            throwNext_ = false;
            throw std::runtime_error("the observer failed");
        }
    }

    void Hold(bool hold) {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = hold;
        changed_.notify_all();
    }
    void ThrowNext() {
        std::lock_guard<std::mutex> lock(mu_);
        throwNext_ = true;
    }
    bool WaitEvents(std::size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, kPatience, [&] { return CountLocked() >= n; });
    }
    bool WaitRunning() {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, kPatience, [&] { return running_; });
    }
    std::vector<std::vector<std::string>> Batches() {
        std::lock_guard<std::mutex> lock(mu_);
        return batches_;
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> all;
        for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    bool Running() {
        std::lock_guard<std::mutex> lock(mu_);
        return running_;
    }

private:
    std::size_t CountLocked() const {
        std::size_t n = 0;
        for (const auto& b : batches_) n += b.size();
        return n;
    }

    const std::string query_;
    const char16_t* property_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool hold_ = false;
    bool running_ = false;
    bool throwNext_ = false;
    int calls_ = 0;
    std::vector<std::vector<std::string>> batches_;
};

class EventsListener : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string exe = std::string(KORVO_BUILD_DIR) + "/HostSim/server/hostsim";
        std::vector<std::string> args = {exe, "--root", root_.Path(), "--event-poll-ms", "20"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        for (int i = 0; i < 3000 && hostsim::client::Connection::Open(root_.Path(), host_) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(host_) << "HostSim did not start";
        // The system drive's folders (where the WMI texts of results come from) appear at its first use.
        ASSERT_NE(GetFileAttributesW(u"C:\\Windows\\System32\\wbem\\wmiutils.dll"), INVALID_FILE_ATTRIBUTES);
    }
    void TearDown() override {
        host_.reset();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    static boost::shared_ptr<CHvWmiEventsListener> Listener(std::chrono::milliseconds retry = std::chrono::seconds(15)) {
        CHvWmiEventsListener::Settings settings;
        settings.retryInterval = retry;
        return CHvWmiEventsListener::Create(settings);
    }
    void Rename(const char16_t* path, const char16_t* name) {
        ASSERT_EQ(host_->SetProperty(kV2, path, u"ElementName", hostsim::cim::Value::Text(name)), 0);
    }
    // The host's count of live subscriptions once it settled at `expected` (it
    // sees a cancel when it next looks at the connection), or after five seconds.
    std::uint32_t LiveSubscriptions(std::uint32_t expected) {
        std::uint32_t n = 0;
        for (int i = 0; i < 500; ++i) {
            EXPECT_EQ(host_->SubscriptionCount(n), 0);
            if (n == expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return n;
    }

    korvo::test::ScopedHostRoot root_;
    pid_t pid_ = -1;
    std::shared_ptr<hostsim::client::Connection> host_;
};

TEST_F(EventsListener, ANewMachinesEventsArriveInOneBatch) {
    auto listener = Listener();
    auto observer = boost::make_shared<RecordingObserver>(kVmList);
    listener->AddObserver(observer);
    EXPECT_EQ(listener->Observers().size(), 1u);
    std::string error;
    ASSERT_EQ(host_->LoadCimXml(kV2, kNewMachine, &error), 0) << error;
    ASSERT_TRUE(observer->WaitEvents(3));
    EXPECT_EQ(observer->Batches(), (std::vector<std::vector<std::string>>{{
                                       "InstanceCreation Msvm_ComputerSystem Delta",
                                       "InstanceCreation Msvm_VirtualSystemSettingData Delta",
                                       "InstanceCreation Msvm_MemorySettingData Memory",
                                   }}));
    listener.reset();
    EXPECT_EQ(observer.use_count(), 1) << "the listener let go of its observer";
    EXPECT_EQ(LiveSubscriptions(0), 0u);
}

TEST_F(EventsListener, StopDuringHandleEventsWaitsForIt) {
    auto listener = Listener();
    auto observer = boost::make_shared<RecordingObserver>(kMachines);
    listener->AddObserver(observer);
    observer->Hold(true);
    Rename(kAlpha, u"Held");
    ASSERT_TRUE(observer->WaitRunning());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        listener->Stop();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped) << "Stop returned while HandleEvents ran";
    observer->Hold(false);
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(observer->Running());
}

TEST_F(EventsListener, ARejectedQueryFailsAddObserverAndStopStillJoinsItsRecord) {
    hostsim::FaultRule refuse;
    refuse.operation = hostsim::Operation::ExecNotificationQuery;
    refuse.result = static_cast<HRESULT>(0x80041017);
    ASSERT_EQ(host_->AddFault(refuse), 0);
    logging::scoped_log_capture_t log;
    auto listener = Listener();
    auto observer = boost::make_shared<RecordingObserver>(kMachines);
    const std::string text = korvo::test::WhatOf([&] { listener->AddObserver(observer); });
    EXPECT_NE(text.find("ExecNotificationQueryAsync failed. Error code = 0x80041017: (wmi: 80041017) "),
              std::string::npos)
        << text;
    EXPECT_NE(log.text().find("[WmiCache] ExecNotificationQueryAsync failed. Error code = 0x80041017: "),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(listener->Observers().empty()) << "a rejected observer is not registered";
    EXPECT_GT(observer.use_count(), 2) << "the test, the record's key and its dispatch thread";
    listener->Stop();
    EXPECT_EQ(observer.use_count(), 2) << "the dispatch thread ended";
    // The same observer again is refused; a fresh one subscribes.
    auto second = Listener();
    auto good = boost::make_shared<RecordingObserver>(kMachines);
    second->AddObserver(good);
    EXPECT_NE(korvo::test::WhatOf([&] { second->AddObserver(good); }).find("already registered"), std::string::npos);
    EXPECT_EQ(second->Observers().size(), 1u);
    EXPECT_EQ(LiveSubscriptions(1), 1u);
}

TEST_F(EventsListener, TwoObserversNeverSeeEachOthersEvents) {
    auto listener = Listener();
    auto machines = boost::make_shared<RecordingObserver>(kMachines);
    auto switches = boost::make_shared<RecordingObserver>(kSwitches);
    listener->AddObserver(machines);
    listener->AddObserver(switches);
    Rename(kSwitch, u"Internal");
    Rename(kAlpha, u"Alpha 2");
    ASSERT_TRUE(machines->WaitEvents(1));
    ASSERT_TRUE(switches->WaitEvents(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(machines->Events(), std::vector<std::string>{"InstanceModification Msvm_ComputerSystem Alpha 2"});
    EXPECT_EQ(switches->Events(), std::vector<std::string>{"InstanceModification Msvm_VirtualEthernetSwitch Internal"});
}

TEST_F(EventsListener, TenThousandModificationsArriveOnceInOrder) {
    auto listener = Listener();
    auto observer = boost::make_shared<RecordingObserver>(kMachines, u"OnTimeInMilliseconds");
    listener->AddObserver(observer);
    ASSERT_EQ(host_->BurstModifications(kV2, kAlpha, u"OnTimeInMilliseconds", 10000), 0);
    ASSERT_TRUE(observer->WaitEvents(10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto events = observer->Events();
    ASSERT_EQ(events.size(), 10000u);
    for (std::size_t i = 0; i < events.size(); ++i)
        ASSERT_EQ(events[i], "InstanceModification Msvm_ComputerSystem " + std::to_string(5400001 + i)) << i;
}

TEST_F(EventsListener, AFailedBatchAndARestartOfTheWmiServiceLeaveTheListenerGoing) {
    logging::scoped_log_capture_t log;
    auto listener = Listener(std::chrono::milliseconds(50));
    std::atomic<int> hooks{0};
    listener->SetResubscribedHook([&] { ++hooks; });
    auto observer = boost::make_shared<RecordingObserver>(kMachines);
    listener->AddObserver(observer);
    // An error that escapes HandleEvents is logged; the next batch is handled.
    observer->ThrowNext();
    Rename(kAlpha, u"First");
    ASSERT_TRUE(observer->WaitEvents(1));
    Rename(kAlpha, u"Second");
    ASSERT_TRUE(observer->WaitEvents(2));
    EXPECT_NE(log.text().find("[WmiCache] Handling of a batch of events failed."), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("the observer failed"), std::string::npos);
    // The WMI service restarts: the subscription ends, and is made again after the retry interval.
    ASSERT_EQ(host_->RestartEventService(), 0);
    for (int i = 0; i < 2000 && hooks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(LiveSubscriptions(1), 1u);
    Rename(kAlpha, u"Third");
    ASSERT_TRUE(observer->WaitEvents(3));
    EXPECT_EQ(observer->Events().back(), "InstanceModification Msvm_ComputerSystem Third");
    EXPECT_NE(log.text().find("[WMIEvent] Call complete. hResult=0x80041033"), std::string::npos) << log.text();
    // Stop's own cancel makes nothing again.
    listener->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(LiveSubscriptions(0), 0u);
}

TEST_F(EventsListener, AFailedApartmentOrStubTakesTheRejectedQueryRoad) {
    // The unsecured apartment's failure seams of the WMI client.
    struct Case {
        pal::wmi::HelperClass cls;
        HRESULT hr;
        const char* code;
    } const cases[] = {{pal::wmi::HelperClass::UnsecuredApartment, E_OUTOFMEMORY, "0x8007000e"},
                       {pal::wmi::HelperClass::ObjectStub, E_ACCESSDENIED, "0x80070005"}};
    for (const auto& c : cases) {
        auto listener = Listener();
        pal::wmi::InjectCreateFault(c.cls, c.hr, 1);
        auto observer = boost::make_shared<RecordingObserver>(kMachines);
        const std::string text = korvo::test::WhatOf([&] { listener->AddObserver(observer); });
        EXPECT_NE(text.find(std::string("ExecNotificationQueryAsync failed. Error code = ") + c.code + ": "),
                  std::string::npos)
            << text;
        EXPECT_TRUE(listener->Observers().empty());
        pal::wmi::ClearCreateFaults();
    }
    EXPECT_EQ(LiveSubscriptions(0), 0u);
}

}  // namespace
