#pragma once
// Helpers of the Hyper-V helper tests: a private HostSim with the sample host,
// COM for the test's thread, job and status polls recorded instead of waited,
// and the outcome of a call that throws the proxy's error. The handlers' tests
// run commands with KorvoHvWmiProxy/impl/impl_test_util.h.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "Basekit/win/wmi/wmi_test_util.h"
#include "HostSim/cim/value.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "KorvoHvWmiProxy/wmi/wmi_helper.h"

namespace impl_test {

inline constexpr char16_t kV2[] = u"root\\virtualization\\v2";
inline constexpr char16_t kAlphaId[] = u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
inline constexpr char16_t kBetaId[] = u"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
inline constexpr char16_t kGammaId[] = u"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F";
inline constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";

// What a call threw: the proxy's error by its message, anything else by its text.
struct Outcome {
    bool thrown = false;
    bool tarn = false;
    std::string message;
};

template <class F>
Outcome Catch(F&& f) {
    try {
        f();
    } catch (const tarn::exception& e) {
        return {true, true, e.Message()};
    } catch (const std::exception& e) {
        return {true, false, e.what()};
    }
    return {};
}

class ProxyWmiTest : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        JobSleeps().clear();
        StatusSleeps().clear();
        OnStatusSleep() = nullptr;
        impl::wmi::SetJobPollSleep([](DWORD ms) { JobSleeps().push_back(ms); });
        wmiproxy::SetJobWaitSleep([](DWORD ms) { JobSleeps().push_back(ms); });
        wmiproxy::methods::SetAsyncOperationPollSleep([](DWORD ms) {
            StatusSleeps().push_back(ms);
            if (OnStatusSleep()) OnStatusSleep()();
        });
        wmi_ = impl::wmi::CWmiInvoker::Connect(kV2, wmiproxy::hwp_section());
    }
    void TearDown() override {
        wmi_.reset();
        wmiproxy::methods::SetAsyncOperationPollSleep(nullptr);
        wmiproxy::SetJobWaitSleep(nullptr);
        impl::wmi::SetJobPollSleep(nullptr);
        CoUninitialize();
        HostSimTest::TearDown();
    }

    const impl::wmi::wmi_invoker_ptr& Invoker() const { return wmi_; }

    // Classes and instances for a namespace of the host.
    void Load(const std::string& xml, const char16_t* ns = kV2) {
        std::string error;
        ASSERT_EQ(Wmi().LoadCimXml(ns, xml, &error), hostsim::wbem::kOk) << error << "\n" << xml;
    }
    void Set(const std::u16string& path, const std::u16string& name, const hostsim::cim::Value& value) {
        ASSERT_EQ(Wmi().SetProperty(kV2, path, name, value), hostsim::wbem::kOk);
    }
    static hostsim::cim::Value UInt16s(const std::vector<std::uint16_t>& values) {
        std::vector<hostsim::cim::Scalar> elements;
        for (std::uint16_t v : values) elements.emplace_back(std::uint64_t{v});
        return hostsim::cim::Value::Array(hostsim::cim::CimType::UInt16, elements);
    }

    static std::vector<DWORD>& JobSleeps() {
        static std::vector<DWORD> sleeps;
        return sleeps;
    }
    static std::vector<DWORD>& StatusSleeps() {
        static std::vector<DWORD> sleeps;
        return sleeps;
    }
    // Run at each status poll's pause (the test changes the host there).
    static std::function<void()>& OnStatusSleep() {
        static std::function<void()> f;
        return f;
    }

private:
    impl::wmi::wmi_invoker_ptr wmi_;
};

}  // namespace impl_test
