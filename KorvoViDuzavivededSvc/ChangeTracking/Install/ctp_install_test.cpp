#include "KorvoViDuzavivededSvc/ChangeTracking/Install/ctp_install.h"

#include <gtest/gtest.h>
#include <winsvc.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/win_sys_exc.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Install/ctp_install_test_util.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/modules/version_image.h"
#include "Pal/registry/registry_store.h"
#include "Pal/services/service_control.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ins = impl::ctp::install;

KORVO_TEST_CHILD(driver_state) { return ins::GetDriverState(); }

class CtpInstall : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        ctp::testing::SetUpInstall();
    }
    void TearDown() override {
        FctDisconnect();
        ctp::testing::TearDownInstall();
        HostSimTest::TearDown();
    }

    static std::string Linux(const std::string& underC) { return ctp::testing::UnderC(underC); }
    static std::string Installed(const std::string& name = "KorvoFCT.sys") {
        return Linux("Windows/System32/drivers/" + name);
    }
    static void PutImage(const std::string& underC, WORD a, WORD b, WORD c, WORD d) {
        ctp::testing::PutImage(underC, a, b, c, d);
    }
    static std::optional<DWORD> State() { return pal::services::PeekRunState(u"KorvoFCT"); }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string Exported() {
        return korvo::test::RunTool(std::string(KORVO_BUILD_DIR) +
                                    "/tools/regtool/korvo_regtool export "
                                    "'HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KorvoFCT'");
    }
    static bool Logged(logging::scoped_log_capture_t& capture, const std::string& text) {
        return capture.text().find(text) != std::string::npos;
    }
    static std::int32_t CodeOf(const std::function<void()>& f, std::string* text = nullptr) {
        try {
            f();
        } catch (const exc::win_sys_exc_t& e) {
            if (text) *text = e.what();
            return e.code();
        } catch (const std::exception& e) {
            if (text) *text = e.what();
            return -1;
        }
        return 0;
    }
};

TEST_F(CtpInstall, AFreshInstallCopiesRegistersAndDoesNotStart) {
    logging::scoped_log_capture_t capture;
    ins::UninstallDriver(true);
    EXPECT_TRUE(Logged(capture, "Installed driver version: 0.0.0.0"));
    EXPECT_TRUE(Logged(capture, "New driver version: 9.2.3.4"));
    EXPECT_TRUE(Logged(capture, "There is no installed CTP driver."));

    ins::EnsureDriverFunctional(false);
    EXPECT_EQ(Read(Installed()), Read(Linux("Package/KorvoFCT.sys")));
    EXPECT_EQ(State(), SERVICE_STOPPED);
    const std::string reg = Exported();
    for (const char* line :
         {"\"Start\"=dword:00000003", "\"SupportedFeatures\"=dword:0000000f", "\"DefaultInstance\"=\"TopInstance\"",
          "\"Altitude\"=\"404920\"", "\"Altitude\"=\"201900\"", "\"Flags\"=dword:00000000", "\"Flags\"=dword:00000001",
          "\\Instances\\TopInstance]", "\\Instances\\LowInstance]"})
        EXPECT_NE(reg.find(line), std::string::npos) << line << "\n" << reg;
    EXPECT_EQ(ins::GetDriverState(), 1);
}

TEST_F(CtpInstall, AnUpdateWithEqualVersionsTouchesNothing) {
    ins::EnsureDriverFunctional(true);
    ASSERT_EQ(State(), SERVICE_RUNNING);
    const auto stamp = fs::last_write_time(Installed());
    logging::scoped_log_capture_t capture;
    ins::UninstallDriver(true);
    ins::EnsureDriverFunctional(false);
    EXPECT_TRUE(Logged(capture, "Installed driver version: 9.2.3.4"));
    EXPECT_TRUE(Logged(capture, "New driver version: 9.2.3.4"));
    EXPECT_TRUE(Logged(capture, "Source and destination driver version is equal: Update isn't required"));
    EXPECT_TRUE(Logged(capture, "CTP driver is already registered as file system driver."));
    EXPECT_EQ(State(), SERVICE_RUNNING) << "not stopped";
    EXPECT_EQ(fs::last_write_time(Installed()), stamp) << "not copied";
}

TEST_F(CtpInstall, AnOutdatedDriverIsReplacedAndUninstallRemovesEverything) {
    ins::EnsureDriverFunctional(true);
    PutImage("Package/KorvoFCT.sys", 9, 2, 3, 5);
    logging::scoped_log_capture_t capture;
    ins::UninstallDriver(true);
    EXPECT_TRUE(Logged(capture, "Source and destination driver version is different: Update is required"));
    EXPECT_EQ(State(), std::nullopt);
    EXPECT_FALSE(fs::exists(Installed()));
    ins::EnsureDriverFunctional(false);
    EXPECT_EQ(ins::GetModuleVersion(u"C:\\Windows\\System32\\drivers\\KorvoFCT.sys"), 0x0009000200030005ull);

    ins::UninstallDriver(false);
    EXPECT_EQ(ins::GetDriverState(), 0);
    EXPECT_FALSE(fs::exists(Installed()));
    ins::UninstallDriver(false);  // nothing left to remove
}

TEST_F(CtpInstall, VersionsOfImagesWithoutOneAreZero) {
    std::ofstream(Linux("Package/plain.sys")) << "no image";
    EXPECT_EQ(ins::GetModuleVersion(u"C:\\Package\\plain.sys"), 0u);
    EXPECT_EQ(ins::GetModuleVersion(u"C:\\Package\\none.sys"), 0u);
    EXPECT_EQ(ins::VersionToString(0x0009000200030004ull), "9.2.3.4");
    EXPECT_EQ(ins::VersionToString(0xFFFF000000000001ull), "65535.0.0.1");
}

TEST_F(CtpInstall, ADriverThatCannotLoadIsRepairedOnce) {
    ins::EnsureDriverFunctional(false);
    PutImage("Windows/System32/drivers/KorvoFCT_0.sys", 1, 0, 0, 0);
    ASSERT_TRUE(pal::services::SetStartFailure(u"KorvoFCT", ERROR_FILE_NOT_FOUND, 1));
    ins::EnableDriver();
    EXPECT_EQ(State(), SERVICE_RUNNING);
    EXPECT_EQ(Read(Installed("KorvoFCT_1.sys")), Read(Linux("Package/KorvoFCT.sys")));
    const std::string reg = Exported();
    EXPECT_NE(reg.find("\"ImagePath\"=\"\\\\??\\\\C:\\\\Windows\\\\System32\\\\drivers\\\\KorvoFCT_1.sys\""),
              std::string::npos)
        << reg;
    // Starting a running driver and stopping a stopped one are no failures.
    EXPECT_NO_THROW(ins::EnableDriver());
    ins::DisableDriver();
    ins::DisableDriver();
}

TEST_F(CtpInstall, AStartWithoutTheImageFileIsAFailure) {
    ins::EnsureDriverFunctional(false);
    fs::remove(Installed());
    std::string text;
    EXPECT_EQ(CodeOf([] { ins::EnableDriver(); }, &text), static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(text.find("Failed to start CTP driver"), std::string::npos) << text;
    EXPECT_NE(text.find("--tr:Failed to enable CTP driver."), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(Installed("KorvoFCT_0.sys")));
}

TEST_F(CtpInstall, ARepairWithoutAFreeNameLeavesTheStartFailing) {
    ins::EnsureDriverFunctional(false);
    for (int i = 0; i < 1000; ++i) std::ofstream(Installed("KorvoFCT_" + std::to_string(i) + ".sys")) << "x";
    ASSERT_TRUE(pal::services::SetStartFailure(u"KorvoFCT", ERROR_FILE_NOT_FOUND, 2));
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(CodeOf([] { ins::EnableDriver(); }), static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Logged(capture, "Failed to repair unloaded driver."));
    EXPECT_TRUE(Logged(capture, "Failed to generate path for non existent file."));
}

TEST_F(CtpInstall, StatesAreReadAlikeByEveryProcess) {
    EXPECT_EQ(ins::GetDriverState(), 0);
    ins::DisableDriver();  // not installed: nothing to do
    std::string text;
    EXPECT_EQ(CodeOf([] { ins::EnableDriver(); }, &text), static_cast<std::int32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_NE(text.find("CTP driver is not installed"), std::string::npos) << text;

    ins::EnsureDriverFunctional(false);
    ins::DisableDriver();
    EXPECT_EQ(ins::GetDriverState(), 2);
    EXPECT_EQ(korvo::test::ChildProcess("driver_state").Wait(), 2);
    ins::EnableDriver();
    EXPECT_EQ(ins::GetDriverState(), 1);
    EXPECT_EQ(korvo::test::ChildProcess("driver_state").Wait(), 1);
}

TEST_F(CtpInstall, ThePortAnswersWhileTheDriverRuns) {
    ins::EnsureDriverFunctional(true);
    EXPECT_EQ(FctConnect(), S_OK);
    FctDisconnect();
    ins::DisableDriver();
    EXPECT_EQ(FctConnect(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(CtpInstall, StartAndStopPollWithoutWaitingForReal) {
    ins::EnsureDriverFunctional(false);
    ASSERT_TRUE(pal::services::SetPendingQueries(u"KorvoFCT", -1, 0));
    std::string text;
    EXPECT_EQ(CodeOf([] { ins::EnableDriver(); }, &text), -1);
    EXPECT_NE(text.find("Timed out to start service"), std::string::npos) << text;
    EXPECT_EQ(ctp::testing::g_sleeps.load(), 30);
}

}  // namespace
