#pragma once
// Tests that install the change-tracking driver: the host's service keys (the
// Filter Manager the driver depends on), a driver package of a chosen version
// in C:\Package, and service polls that do not sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "Basekit/win/services/scm.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Install/ctp_install.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/modules/version_image.h"
#include "Pal/registry/registry_store.h"

namespace ctp::testing {

inline std::atomic<int> g_sleeps{0};
inline void CountSleep(DWORD) { ++g_sleeps; }

// The Linux path of a path below C:\ of the current host root ("Package/KorvoFCT.sys").
inline std::string UnderC(const std::string& rel) { return pal::hostroot::Drive('C') + "/" + rel; }

inline void PutImage(const std::string& underC, WORD a, WORD b, WORD c, WORD d) {
    std::filesystem::create_directories(std::filesystem::path(UnderC(underC)).parent_path());
    auto resource = pal::modules::MakeVersionResource(a, b, c, d);
    ASSERT_TRUE(pal::modules::WriteImage(UnderC(underC), &resource));
}

// Call in SetUp after the host root exists; undo with TearDownInstall.
inline void SetUpInstall() {
    const std::string services = (std::filesystem::path(__FILE__).parent_path() /
                                  "../../../HostSim/fixtures/sample-host/registry-services.reg")
                                     .string();
    std::string err;
    ASSERT_EQ(pal::registry::ImportRegFile(services, &err), 0) << err;
    win::win_svc_t::SetSleepForTest(&CountSleep);
    g_sleeps = 0;
    impl::ctp::install::SetPackageFolderForTest(u"C:\\Package");
    PutImage("Package/KorvoFCT.sys", 9, 2, 3, 4);
}

inline void TearDownInstall() {
    impl::ctp::install::SetPackageFolderForTest(u"");
    win::win_svc_t::SetSleepForTest(nullptr);
}

}  // namespace ctp::testing
