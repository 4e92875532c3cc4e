#pragma once
// Tests of the change-tracking driver's clients: a private host whose
// simulated driver serves its port, with the driver service registered and
// running, and the port client disconnected after each test.
#include <gtest/gtest.h>

#include <winsvc.h>

#include <string>
#include <vector>

#include "HostSim/testing/hostsim_fixture.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"
#include "Pal/services/service_control.h"

namespace fct::testing {

// Registers the driver service "KorvoFCT" (without starting anything).
inline void RegisterDriverService() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = CreateServiceW(manager, u"KorvoFCT", nullptr, SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       u"\\SystemRoot\\System32\\drivers\\KorvoFCT.sys", nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

inline void SetDriverRunning(bool running) {
    ASSERT_TRUE(pal::services::SetRunState(u"KorvoFCT", running ? SERVICE_RUNNING : SERVICE_STOPPED, 0));
}

class FctDriverTest : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        RegisterDriverService();
        SetDriverRunning(true);
    }
    void TearDown() override {
        FctCloseSessionPort();
        FctDisconnect();
        HostSimTest::TearDown();
    }

    hostsim::fct::Driver& Driver() { return Sim().Driver(); }

    // The codes of the messages the driver received, in order.
    std::vector<std::uint32_t> ReceivedCodes() {
        std::vector<std::uint32_t> codes;
        for (const auto& m : Driver().Log()) codes.push_back(m.code);
        return codes;
    }
};

}  // namespace fct::testing
