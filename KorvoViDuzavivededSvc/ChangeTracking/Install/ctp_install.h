#pragma once
// Installing, updating, repairing and controlling the change-tracking
// mini-filter driver "KorvoFCT": its service, its Filter Manager settings and
// its image files.
//
//   package image    the folder of the running executable + "KorvoFCT.sys"
//   installed image  the system folder + "\drivers\KorvoFCT.sys"
//   repair images    KorvoFCT_0.sys ... KorvoFCT_999.sys beside the installed image
//
// Every function is called with the change-tracking lock held; none keeps state.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/win/services/scm.h"

namespace impl::ctp::install {

// A file version: major, minor, build and revision as 16-bit parts from the top; 0 for none.
using file_version_t = std::uint64_t;

// Registers (and with `start`, starts) the driver when its service does not exist.
void EnsureDriverFunctional(bool start);
// Removes service and installed image; with `onlyIfOutdated`, only when the
// installed image's version differs from the package's or is unknown.
void UninstallDriver(bool onlyIfOutdated);
// 0 not installed, 1 installed and not disabled, 2 installed and disabled.
std::int32_t GetDriverState();
// Fails with ERROR_SERVICE_DOES_NOT_EXIST when the driver is not installed.
void EnableDriver();
void DisableDriver();

// The driver's service, or an empty pointer when it is not installed.
boost::shared_ptr<win::win_svc_t> OpenDriverService(const boost::shared_ptr<win::win_scm_t>& manager);
boost::shared_ptr<win::win_svc_t> CreateDriverService(const boost::shared_ptr<win::win_scm_t>& manager,
                                                      const std::u16string& imagePath, DWORD startType);
void DeleteDriverService(win::win_svc_t& service);
// Starts the driver; a start that cannot find the image while "ImagePath" names
// an existing file copies the package to a fresh name and starts once more.
void StartDriver(win::win_svc_t& service);
void StopDriver(win::win_svc_t& service);
void WriteDriverRegistrySettings();
void SetDriverImagePath(const std::u16string& imagePath);
void RepairUnloadedDriver();

// Never throws: a missing or unreadable image is 0.
file_version_t GetModuleVersion(const std::u16string& path);
std::string VersionToString(file_version_t version);

std::u16string GetDriverPackagePath();
std::u16string GetDriverImagePath();
std::u16string GetFreshDriverImagePath();

// Test seam: the folder that holds the package instead of the executable's; empty restores it.
void SetPackageFolderForTest(const std::u16string& folder);

}  // namespace impl::ctp::install
