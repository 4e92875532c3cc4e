// Asynchronous event queries of the WMI client and the unsecured apartment's
// stubs, against a HostSim that polls every 20 ms.
#include <gtest/gtest.h>

#include <atlbase.h>
#include <objbase.h>
#include <wbemidl.h>
#include <windows.h>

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

#include "HostSim/testing/hostsim_fixture.h"
#include "Pal/com/comobject.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/wmi/wmi_faults.h"

extern char** environ;

namespace {

using ATL::CComBSTR;
using ATL::CComPtr;
using ATL::CComVariant;

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kMachines[] =
    u"SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE (TargetInstance ISA 'Msvm_ComputerSystem')";
constexpr auto kPatience = std::chrono::seconds(10);

std::string Utf8(std::u16string_view s) {
    return pal::textcodec::Utf16ToUtf8(s, pal::textcodec::BadInput::Replace).text;
}

// A sink that records what reaches it, and can hold its Indicate until let go.
class RecordingSink final : public pal::ComObject<pal::ComInterface<IWbemObjectSink, IID_IWbemObjectSink>> {
public:
    explicit RecordingSink(std::atomic<bool>* freed = nullptr) : freed_(freed) {}

    HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
        std::unique_lock<std::mutex> lock(mu_);
        ++running_;
        if (running_ > 1) overlapped_ = true;
        threads_.push_back(std::this_thread::get_id());
        for (LONG i = 0; i < count; ++i) {
            CComVariant cls, target;
            objects[i]->Get(u"__CLASS", 0, &cls, nullptr, nullptr);
            std::string text = Utf8(std::u16string_view(cls.bstrVal, SysStringLen(cls.bstrVal)));
            if (SUCCEEDED(objects[i]->Get(u"TargetInstance", 0, &target, nullptr, nullptr)) &&
                target.vt == VT_UNKNOWN) {
                CComPtr<IWbemClassObject> instance;
                target.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&instance));
                CComVariant name;
                instance->Get(u"ElementName", 0, &name, nullptr, nullptr);
                if (name.vt == VT_BSTR)
                    text += " " + Utf8(std::u16string_view(name.bstrVal, SysStringLen(name.bstrVal)));
            }
            events_.push_back(text);
        }
        ++batches_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
        --running_;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT hr, BSTR, IWbemClassObject*) override {
        std::lock_guard<std::mutex> lock(mu_);
        statuses_.emplace_back(flags, hr);
        changed_.notify_all();
        return WBEM_S_NO_ERROR;
    }

    void Hold(bool hold) {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = hold;
        changed_.notify_all();
    }
    // Waits until the sink saw `n` events (or a batch while held); false after the patience ran out.
    bool WaitEvents(std::size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, kPatience, [&] { return events_.size() >= n; });
    }
    bool WaitIndicating() {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, kPatience, [&] { return running_ > 0; });
    }
    bool WaitStatus() {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, kPatience, [&] { return !statuses_.empty(); });
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    std::vector<std::pair<LONG, HRESULT>> Statuses() {
        std::lock_guard<std::mutex> lock(mu_);
        return statuses_;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }
    bool Running() {
        std::lock_guard<std::mutex> lock(mu_);
        return running_ > 0;
    }
    bool Overlapped() {
        std::lock_guard<std::mutex> lock(mu_);
        return overlapped_;
    }

private:
    ~RecordingSink() override {
        if (freed_) *freed_ = true;
    }

    std::atomic<bool>* freed_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool hold_ = false;
    int running_ = 0;
    bool overlapped_ = false;
    int batches_ = 0;
    std::vector<std::string> events_;
    std::vector<std::pair<LONG, HRESULT>> statuses_;
    std::vector<std::thread::id> threads_;
};

CComPtr<IWbemServices> ConnectV2() {
    CComPtr<IWbemLocator> locator;
    EXPECT_EQ(
        CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_ALL, IID_IWbemLocator, reinterpret_cast<void**>(&locator)),
        S_OK);
    CComPtr<IWbemServices> services;
    if (locator) {
        EXPECT_EQ(locator->ConnectServer(CComBSTR(kV2), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services),
                  WBEM_S_NO_ERROR);
    }
    return services;
}

HRESULT Subscribe(IWbemServices* services, IWbemObjectSink* sink, const char16_t* query = kMachines) {
    return services->ExecNotificationQueryAsync(CComBSTR(u"WQL"), CComBSTR(query), WBEM_FLAG_SEND_STATUS, nullptr,
                                                sink);
}

class NotificationTest : public hostsim::testing::HostSimTest {
protected:
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options o;
        o.eventPollMs = 20;
        return o;
    }
    void SetUp() override {
        HostSimTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        services_ = ConnectV2();
        ASSERT_TRUE(services_);
    }
    void TearDown() override {
        services_.Release();
        pal::wmi::ClearCreateFaults();
        CoUninitialize();
        HostSimTest::TearDown();
    }
    void Rename(const char16_t* name) {
        ASSERT_EQ(Wmi().SetProperty(kV2, kAlpha, u"ElementName", hostsim::cim::Value::Text(name)), hostsim::wbem::kOk);
    }

    CComPtr<IWbemServices> services_;
};

TEST_F(NotificationTest, BatchesReachTheSinkOnADeliveryThreadAndTheEndIsToldOnce) {
    CComPtr<RecordingSink> sink;
    sink.Attach(new RecordingSink);
    ASSERT_EQ(Subscribe(services_, sink), WBEM_S_NO_ERROR);
    Rename(u"Alpha 2");
    ASSERT_TRUE(sink->WaitEvents(1));
    EXPECT_EQ(sink->Events(), std::vector<std::string>{"__InstanceModificationEvent Alpha 2"});
    for (auto id : sink->Threads()) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(sink->Statuses().empty());
    EXPECT_EQ(services_->CancelAsyncCall(sink), WBEM_S_NO_ERROR);
    EXPECT_EQ(sink->Statuses(), (std::vector<std::pair<LONG, HRESULT>>{{WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED}}));
    // Nothing arrives after the cancel, and a second cancel finds nothing.
    Rename(u"Alpha 3");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink->Events().size(), 1u);
    EXPECT_EQ(services_->CancelAsyncCall(sink), WBEM_E_INVALID_PARAMETER);
    std::uint32_t live = 9;
    for (int i = 0; i < 500 && (Wmi().SubscriptionCount(live), live != 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(live, 0u);
}

TEST_F(NotificationTest, ArgumentsAndRejectedQueriesFailTheCall) {
    CComPtr<RecordingSink> sink;
    sink.Attach(new RecordingSink);
    EXPECT_EQ(services_->CancelAsyncCall(sink), WBEM_E_INVALID_PARAMETER) << "never subscribed";
    EXPECT_EQ(services_->ExecNotificationQueryAsync(CComBSTR(u"XQL"), CComBSTR(kMachines), 0, nullptr, sink),
              WBEM_E_INVALID_QUERY_TYPE);
    EXPECT_EQ(services_->ExecNotificationQueryAsync(CComBSTR(u"WQL"), CComBSTR(kMachines), 0, nullptr, nullptr),
              WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(Subscribe(services_, sink, u"SELECT * FROM __InstanceOperationEvent WITHIN 1 WHERE Nothing ="),
              WBEM_E_INVALID_QUERY);
    hostsim::FaultRule refuse;
    refuse.operation = hostsim::Operation::ExecNotificationQuery;
    refuse.result = WBEM_E_ACCESS_DENIED;
    ASSERT_EQ(Wmi().AddFault(refuse), hostsim::wbem::kOk);
    EXPECT_EQ(Subscribe(services_, sink), WBEM_E_ACCESS_DENIED);
    EXPECT_EQ(services_->CancelAsyncCall(sink), WBEM_E_INVALID_PARAMETER);
    EXPECT_TRUE(sink->Statuses().empty()) << "a rejected call has no end to tell";
}

TEST_F(NotificationTest, ACancelDuringIndicateReturnsAfterIt) {
    CComPtr<RecordingSink> sink;
    sink.Attach(new RecordingSink);
    sink->Hold(true);
    ASSERT_EQ(Subscribe(services_, sink), WBEM_S_NO_ERROR);
    Rename(u"Held");
    ASSERT_TRUE(sink->WaitIndicating());
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        EXPECT_EQ(services_->CancelAsyncCall(sink), WBEM_S_NO_ERROR);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(returned) << "the cancel returned while Indicate ran";
    sink->Hold(false);
    canceller.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(sink->Running());
    EXPECT_EQ(sink->Statuses().size(), 1u);
}

// A sink that cancels its own call from inside Indicate.
class SelfCancellingSink final : public pal::ComObject<pal::ComInterface<IWbemObjectSink, IID_IWbemObjectSink>> {
public:
    explicit SelfCancellingSink(IWbemServices* services) : services_(services) {}
    HRESULT STDMETHODCALLTYPE Indicate(LONG, IWbemClassObject**) override {
        cancelled_ = services_->CancelAsyncCall(this);
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE SetStatus(LONG, HRESULT hr, BSTR, IWbemClassObject*) override {
        status_ = hr;
        return WBEM_S_NO_ERROR;
    }
    std::atomic<HRESULT> cancelled_{S_FALSE};
    std::atomic<HRESULT> status_{S_FALSE};

private:
    ~SelfCancellingSink() override = default;
    IWbemServices* services_;
};

TEST_F(NotificationTest, ACancelFromTheSinksOwnIndicateEndsTheCallAfterIt) {
    CComPtr<SelfCancellingSink> sink;
    sink.Attach(new SelfCancellingSink(services_));
    ASSERT_EQ(Subscribe(services_, sink), WBEM_S_NO_ERROR);
    Rename(u"Once");
    for (int i = 0; i < 2000 && sink->status_ == S_FALSE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sink->cancelled_, WBEM_S_NO_ERROR);
    EXPECT_EQ(sink->status_, WBEM_E_CALL_CANCELLED);
    EXPECT_EQ(services_->CancelAsyncCall(sink), WBEM_E_INVALID_PARAMETER);
}

TEST_F(NotificationTest, ARestartOfTheEventServiceEndsTheCallWithItsFailure) {
    CComPtr<RecordingSink> sink;
    sink.Attach(new RecordingSink);
    ASSERT_EQ(Subscribe(services_, sink), WBEM_S_NO_ERROR);
    ASSERT_EQ(Wmi().RestartEventService(), hostsim::wbem::kOk);
    ASSERT_TRUE(sink->WaitStatus());
    EXPECT_EQ(sink->Statuses(), (std::vector<std::pair<LONG, HRESULT>>{{WBEM_STATUS_COMPLETE, WBEM_E_SHUTTING_DOWN}}));
    // The ended call is gone from the connection once another starts; a new one delivers.
    CComPtr<RecordingSink> again;
    again.Attach(new RecordingSink);
    ASSERT_EQ(Subscribe(services_, again), WBEM_S_NO_ERROR);
    Rename(u"After");
    ASSERT_TRUE(again->WaitEvents(1));
    EXPECT_EQ(services_->CancelAsyncCall(sink), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(services_->CancelAsyncCall(again), WBEM_S_NO_ERROR);
}

TEST_F(NotificationTest, TheStubForwardsAndStubAndSinkAreFreedAtTheLastRelease) {
    std::atomic<bool> sinkFreed{false};
    auto* sink = new RecordingSink(&sinkFreed);  // our reference
    CComPtr<IUnsecuredApartment> apartment;
    ASSERT_EQ(CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnsecuredApartment,
                               reinterpret_cast<void**>(&apartment)),
              S_OK);
    IUnknown* stubUnknown = nullptr;
    ASSERT_EQ(apartment->CreateObjectStub(sink, &stubUnknown), S_OK);
    IWbemObjectSink* stub = nullptr;
    ASSERT_EQ(stubUnknown->QueryInterface(IID_IWbemObjectSink, reinterpret_cast<void**>(&stub)), S_OK);
    stubUnknown->Release();
    apartment.Release();
    EXPECT_EQ(pal::wmi::LiveObjectStubs(), 1);

    ASSERT_EQ(Subscribe(services_, stub), WBEM_S_NO_ERROR);
    Rename(u"Through the stub");
    ASSERT_TRUE(sink->WaitEvents(1));
    EXPECT_EQ(sink->Events(), std::vector<std::string>{"__InstanceModificationEvent Through the stub"});
    EXPECT_EQ(services_->CancelAsyncCall(stub), WBEM_S_NO_ERROR);
    EXPECT_EQ(sink->Statuses().size(), 1u);
    sink->Release();
    EXPECT_FALSE(sinkFreed) << "the stub still holds the sink";
    stub->Release();
    EXPECT_EQ(pal::wmi::LiveObjectStubs(), 0);
    EXPECT_TRUE(sinkFreed);
}

TEST_F(NotificationTest, TheApartmentAndItsStubsHaveFailureSeams) {
    pal::wmi::InjectCreateFault(pal::wmi::HelperClass::UnsecuredApartment, E_OUTOFMEMORY, 1);
    CComPtr<IUnsecuredApartment> apartment;
    EXPECT_EQ(CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnsecuredApartment,
                               reinterpret_cast<void**>(&apartment)),
              E_OUTOFMEMORY);
    EXPECT_EQ(CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_INPROC_SERVER, IID_IUnsecuredApartment,
                               reinterpret_cast<void**>(&apartment)),
              REGDB_E_CLASSNOTREG)
        << "a local-server class only";
    ASSERT_EQ(CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnsecuredApartment,
                               reinterpret_cast<void**>(&apartment)),
              S_OK);
    CComPtr<RecordingSink> sink;
    sink.Attach(new RecordingSink);
    pal::wmi::InjectCreateFault(pal::wmi::HelperClass::ObjectStub, E_ACCESSDENIED, 1);
    IUnknown* stub = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(apartment->CreateObjectStub(sink, &stub), E_ACCESSDENIED);
    EXPECT_EQ(stub, nullptr);
    // An object that is no sink gets no stub.
    EXPECT_EQ(apartment->CreateObjectStub(apartment, &stub), E_NOINTERFACE);
    EXPECT_EQ(apartment->CreateObjectStub(nullptr, &stub), E_POINTER);
    EXPECT_EQ(pal::wmi::LiveObjectStubs(), 0);
}

// A HostSim process of its own, killed without warning.
TEST(NotificationProcessTest, AKilledHostEndsTheCallWithRpcServerUnavailable) {
    korvo::test::ScopedHostRoot root;
    const std::string exe = std::string(KORVO_BUILD_DIR) + "/HostSim/server/hostsim";
    std::vector<std::string> args = {exe, "--root", root.Path(), "--event-poll-ms", "20"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        CComPtr<IWbemLocator> locator;
        ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_ALL, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)),
                  S_OK);
        CComPtr<IWbemServices> services;
        for (int i = 0; i < 3000; ++i) {
            if (locator->ConnectServer(CComBSTR(kV2), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services) ==
                WBEM_S_NO_ERROR)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(services);
        CComPtr<RecordingSink> sink;
        sink.Attach(new RecordingSink);
        ASSERT_EQ(Subscribe(services, sink), WBEM_S_NO_ERROR);
        kill(pid, SIGKILL);
        ASSERT_TRUE(sink->WaitStatus());
        EXPECT_EQ(sink->Statuses(), (std::vector<std::pair<LONG, HRESULT>>{
                                        {WBEM_STATUS_COMPLETE, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)}}));
        EXPECT_EQ(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), static_cast<HRESULT>(0x800706BA));
    }
    CoUninitialize();
}

}  // namespace
