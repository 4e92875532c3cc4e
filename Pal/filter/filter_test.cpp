#include "Pal/filter/fltuser.h"

#include <gtest/gtest.h>
#include <winsvc.h>

#include <string>

#include "HostSim/testing/hostsim_fixture.h"
#include "Pal/base/winerror.h"
#include "Pal/services/service_control.h"
#include "Pal/sync/synchapi.h"

namespace {

class FilterPorts : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        SC_HANDLE service = CreateServiceW(manager, u"KorvoFCT", nullptr, SERVICE_ALL_ACCESS,
                                           SERVICE_FILE_SYSTEM_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           u"\\SystemRoot\\System32\\drivers\\KorvoFCT.sys", nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    static void SetRunning(bool running) {
        ASSERT_TRUE(pal::services::SetRunState(u"KorvoFCT", running ? SERVICE_RUNNING : SERVICE_STOPPED, 0));
    }
    static HRESULT Connect(HANDLE& port, const char16_t* name = u"\\KorvoFctPort") {
        return FilterConnectCommunicationPort(name, 0, nullptr, 0, nullptr, &port);
    }
};

TEST_F(FilterPorts, APortAnswersOnlyWhileItsDriverServiceRuns) {
    HANDLE port = reinterpret_cast<HANDLE>(0x1234);
    EXPECT_EQ(Connect(port), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(port, nullptr);
    SetRunning(true);
    EXPECT_EQ(Connect(port, u"\\OtherPort"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(Connect(port, u"\\korvofctport"), S_OK);
    ASSERT_NE(port, nullptr);
    SetRunning(false);
    HANDLE again = nullptr;
    EXPECT_EQ(Connect(again), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(FilterPorts, SendMessageExchangesWithTheDriverWithinTheReplyBuffer) {
    SetRunning(true);
    HANDLE port = nullptr;
    ASSERT_EQ(Connect(port), S_OK);
    Sim().Driver().SetVersion(0x11, 0x22, 6, 9);
    unsigned char request[8] = {0x00, 0x20, 0x22, 0x00, 0, 0, 0, 0};
    unsigned char reply[16] = {};
    DWORD returned = 99;
    ASSERT_EQ(FilterSendMessage(port, request, sizeof request, reply, sizeof reply, &returned), S_OK);
    ASSERT_EQ(returned, 8u);
    EXPECT_EQ(reply[0], 0x11);
    EXPECT_EQ(reply[4], 6);
    EXPECT_EQ(reply[6], 9);
    ASSERT_EQ(FilterSendMessage(port, request, sizeof request, reply, 3, &returned), S_OK);
    EXPECT_EQ(returned, 3u) << "never more than the buffer holds";
    // A message the driver refuses: its HRESULT, nothing returned.
    unsigned char unknown[4] = {0x99, 0, 0, 0};
    EXPECT_EQ(FilterSendMessage(port, unknown, sizeof unknown, reply, sizeof reply, &returned),
              static_cast<HRESULT>(0x80070001));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(FilterSendMessage(port, nullptr, 4, reply, sizeof reply, &returned), E_INVALIDARG);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(FilterSendMessage(event, request, sizeof request, reply, sizeof reply, &returned), E_HANDLE);
    CloseHandle(event);
    ASSERT_TRUE(CloseHandle(port));
    EXPECT_EQ(FilterSendMessage(port, request, sizeof request, reply, sizeof reply, &returned), E_HANDLE);
}

TEST_F(FilterPorts, DosNamesOfVolumes) {
    Sim().Driver().SetVolume(u"\\Device\\HarddiskVolume5", u"E:");
    char16_t buffer[8];
    EXPECT_EQ(FilterGetDosName(u"\\Device\\HarddiskVolume5\\", buffer, 8), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"E:");
    EXPECT_EQ(FilterGetDosName(u"\\device\\harddiskvolume5", buffer, 3), S_OK);
    EXPECT_EQ(FilterGetDosName(u"\\Device\\HarddiskVolume5", buffer, 2), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(FilterGetDosName(u"\\Device\\HarddiskVolume6", buffer, 8), static_cast<HRESULT>(0x80070002));
    EXPECT_EQ(FilterGetDosName(nullptr, buffer, 8), E_INVALIDARG);
}

}  // namespace
