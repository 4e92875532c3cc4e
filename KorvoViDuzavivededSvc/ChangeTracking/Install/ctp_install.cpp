#include "KorvoViDuzavivededSvc/ChangeTracking/Install/ctp_install.h"

#include <mutex>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/fs/fs_remove.h"
#include "Basekit/win/module/module.h"
#include "Basekit/win/registry/reg_key.h"

namespace impl::ctp::install {

namespace {

constexpr char16_t kServiceName[] = u"KorvoFCT";
constexpr char16_t kImageName[] = u"KorvoFCT.sys";
constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\KorvoFCT";

logging::log_section_t& Log() { return logging::hvl_section(); }

std::string Ansi(const std::u16string& text) { return util::WideToAnsiNoThrow(text); }

std::mutex& SeamLock() {
    static std::mutex m;
    return m;
}
std::u16string& PackageFolder() {
    static std::u16string folder;
    return folder;
}

std::u16string FolderOf(const std::u16string& path) {
    const auto slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// The file the service's "ImagePath" names.
std::u16string ImagePathFile() {
    auto key = win::win_reg_key_t::open_hklm(kServiceKey, KEY_READ);
    std::u16string path = key->get_wstring(u"ImagePath");
    if (path.rfind(u"\\??\\", 0) == 0) path.erase(0, 4);
    return path;
}

}  // namespace

void SetPackageFolderForTest(const std::u16string& folder) {
    std::lock_guard<std::mutex> lock(SeamLock());
    PackageFolder() = folder;
}

void EnsureDriverFunctional(bool start) {
    logging::trace_t tr(Log(), "Making sure that the CTP driver is functional.");
    try {
        auto manager = boost::make_shared<win::win_scm_t>();
        auto service = OpenDriverService(manager);
        if (service) {
            Log().info("CTP driver is already registered as file system driver.");
        } else {
            const std::u16string package = GetDriverPackagePath();
            const std::u16string installed = GetDriverImagePath();
            Log().info(util::Format("CTP driver is not registered. Path to the driver image: '%1', install path: '%2'.",
                                    Ansi(package), Ansi(installed)));
            if (!CopyFileW(package.c_str(), installed.c_str(), FALSE))
                throw exc::win_sys_exc_t("Failed to copy CTP driver file from [%1] to [%2]", Ansi(package),
                                         Ansi(installed), GetLastError());
            service = CreateDriverService(manager, installed, start ? SERVICE_SYSTEM_START : SERVICE_DEMAND_START);
        }
        if (start) {
            StartDriver(*service);
            tr.ok("CTP driver is started.");
        } else {
            tr.ok("CTP driver is installed.");
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to sure whether CTP driver is functional.", e);
    }
}

void UninstallDriver(bool onlyIfOutdated) {
    logging::trace_t tr(Log(), "Un-installing CTP driver.");
    const std::u16string installed = GetDriverImagePath();
    const std::u16string package = GetDriverPackagePath();
    if (onlyIfOutdated) {
        const file_version_t have = GetModuleVersion(installed);
        const file_version_t fresh = GetModuleVersion(package);
        Log().info("Installed driver version: " + VersionToString(have));
        Log().info("New driver version: " + VersionToString(fresh));
        if (have == fresh && have != 0) {
            Log().info("Source and destination driver version is equal: Update isn't required");
            return;  // the scope ends with its failure line, as no removal happened
        }
        Log().info("Source and destination driver version is different: Update is required");
    }
    auto manager = boost::make_shared<win::win_scm_t>();
    if (auto service = OpenDriverService(manager)) {
        StopDriver(*service);
        DeleteDriverService(*service);
    } else {
        Log().info("There is no installed CTP driver.");
    }
    Log().info(util::Format("Deleting CTP driver file '%1'.", Ansi(installed)));
    win::fs::RemoveFile(util::WideToUtf8(installed));
    tr.ok("CTP driver was successfully un-installed.");
}

file_version_t GetModuleVersion(const std::u16string& path) {
    Log().info("Getting module version for '" + util::WideToUtf8NoThrow(path) + "'");
    try {
        if (!win::fs::FileExistsChecked(path)) {
            Log().warning("Module '" + util::WideToUtf8NoThrow(path) + "' doesn't exists, forcing 0.0.0.0");
            return 0;
        }
        const VS_FIXEDFILEINFO info = win::GetModuleVersion(path);
        return (static_cast<file_version_t>(info.dwFileVersionMS) << 32) | info.dwFileVersionLS;
    } catch (const std::exception& e) {
        Log().warning("Failed to get version for module'" + util::WideToUtf8NoThrow(path) +
                      "', forcing 0.0.0.0: " + e.what());
        return 0;
    }
}

std::string VersionToString(file_version_t version) {
    return std::to_string((version >> 48) & 0xFFFF) + "." + std::to_string((version >> 32) & 0xFFFF) + "." +
           std::to_string((version >> 16) & 0xFFFF) + "." + std::to_string(version & 0xFFFF);
}

boost::shared_ptr<win::win_svc_t> OpenDriverService(const boost::shared_ptr<win::win_scm_t>& manager) {
    logging::trace_t tr(Log(), "Trying to open CTP driver");
    try {
        SC_HANDLE handle = OpenServiceW(manager->handle(), kServiceName, GENERIC_ALL);
        if (!handle)
            throw exc::win_sys_exc_t("Failed to open service '%1'. %2", Ansi(kServiceName), Ansi(manager->host_text()),
                                     GetLastError());
        auto service = boost::make_shared<win::win_svc_t>(manager);
        service->attach(handle, kServiceName);
        tr.close();
        return service;
    } catch (const exc::win_sys_exc_t& e) {
        if (e.code() == ERROR_SERVICE_DOES_NOT_EXIST) {
            tr.ok("CTP driver is not installed");
            return {};
        }
        exc::rethrow_with_message("Failed to open CTP driver", e);
    }
}

boost::shared_ptr<win::win_svc_t> CreateDriverService(const boost::shared_ptr<win::win_scm_t>& manager,
                                                      const std::u16string& imagePath, DWORD startType) {
    logging::trace_t tr(Log(), util::Format("Installing CTP driver. Sys path: [%1]", Ansi(imagePath)));
    auto service = boost::make_shared<win::win_svc_t>(manager);
    service->create_tracking_driver(imagePath.c_str(), startType);
    WriteDriverRegistrySettings();
    tr.ok("Driver was successfully installed.");
    return service;
}

void DeleteDriverService(win::win_svc_t& service) {
    logging::trace_t tr(Log(), "Removing CTP service.");
    if (!service.handle()) throw exc::runtime_exc_t("Bad state: service not opened or created");
    if (!DeleteService(service.handle()))
        throw exc::win_sys_exc_t("Failed to delete service '%1'. %2", Ansi(service.name()),
                                 Ansi(service.manager()->host_text()), GetLastError());
    Log().info("Service instance was deleted successfully.");
    tr.close();
}

void WriteDriverRegistrySettings() {
    logging::trace_t tr(Log(), "Updating CTP registry settings.");
    try {
        auto key = win::win_reg_key_t::open_hklm(kServiceKey, KEY_ALL_ACCESS);
        auto instances = key->create_subkey("Instances");
        instances->set_wstring(u"DefaultInstance", u"TopInstance");
        auto top = instances->create_subkey("TopInstance");
        top->set_wstring(u"Altitude", u"404920");
        top->set_dword("Flags", 0);
        auto low = instances->create_subkey("LowInstance");
        low->set_wstring(u"Altitude", u"201900");
        low->set_dword("Flags", 1);
        key->set_dword("SupportedFeatures", 15);
        tr.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to update CTP registry settings.", e);
    }
}

void StartDriver(win::win_svc_t& service) {
    auto attempt = [&] {
        logging::trace_t tr(Log(), "Trying to start CTP driver.");
        try {
            service.set_start_type(SERVICE_SYSTEM_START);
            service.start();
            tr.close();
        } catch (const exc::win_sys_exc_t& e) {
            if (e.code() != ERROR_SERVICE_ALREADY_RUNNING) throw;
            tr.ok("Driver is already started");
        }
    };
    try {
        attempt();
        return;
    } catch (const exc::win_sys_exc_t& e) {
        bool repairable = false;
        if (e.code() == ERROR_FILE_NOT_FOUND) {
            try {
                repairable = win::fs::FileExists(ImagePathFile());
            } catch (const std::exception&) {
                repairable = false;
            }
        }
        if (!repairable) exc::rethrow_with_message("Failed to start CTP driver", e);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to start CTP driver", e);
    }
    RepairUnloadedDriver();
    attempt();
}

void StopDriver(win::win_svc_t& service) {
    logging::trace_t tr(Log(), "Trying to stop CTP driver");
    try {
        service.stop();
        tr.close();
    } catch (const exc::win_sys_exc_t& e) {
        if (e.code() == ERROR_SERVICE_NOT_ACTIVE) {
            tr.ok("Driver already stopped.");
            return;
        }
        exc::rethrow_with_message("Failed to stop CTP driver", e);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to stop CTP driver", e);
    }
}

void RepairUnloadedDriver() {
    logging::trace_t tr(Log(), "Repairing unloaded CTP driver.");
    try {
        const std::u16string package = GetDriverPackagePath();
        const std::u16string fresh = GetFreshDriverImagePath();
        win::fs::CopyFile(package, fresh);
        SetDriverImagePath(fresh);
        tr.close();
    } catch (const std::exception& e) {
        Log().error("Failed to repair unloaded driver.", e);
    }
}

std::u16string GetFreshDriverImagePath() {
    logging::trace_t tr(Log(), "Getting path to the KorvoFCT image (system32 directory).");
    try {
        const std::u16string folder = FolderOf(GetDriverImagePath());
        for (int i = 0; i < 1000; ++i) {
            const std::u16string path = folder + u"\\" +
                                        util::Utf8ToWide(util::Format("%1_%2.sys", "KorvoFCT", std::to_string(i)));
            if (win::fs::FileExistsChecked(path)) continue;
            tr.ok(util::Format("KorvoFCT image path: [%1]", Ansi(path)));
            return path;
        }
        throw exc::runtime_exc_t("Failed to generate path for non existent file.");
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to get path to the KorvoFCT image.", e);
    }
}

void SetDriverImagePath(const std::u16string& imagePath) {
    logging::trace_t tr(Log(), util::Format("Updating registry for new FCT driver path '%1'.", Ansi(imagePath)));
    try {
        auto key = win::win_reg_key_t::open_hklm(kServiceKey, KEY_ALL_ACCESS);
        key->set_wstring(u"ImagePath", u"\\??\\" + imagePath);
        tr.ok("Registry reference was updated.");
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to update registry.", e);
    }
}

std::u16string GetDriverPackagePath() {
    logging::trace_t tr(Log(), "Getting path to the KorvoFCT driver package.");
    try {
        std::u16string folder;
        {
            std::lock_guard<std::mutex> lock(SeamLock());
            folder = PackageFolder();
        }
        if (folder.empty()) folder = FolderOf(win::GetExecutablePath());
        tr.close();
        return folder + u"\\" + kImageName;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to get path to the KorvoFCT driver package.", e);
    }
}

std::u16string GetDriverImagePath() {
    logging::trace_t tr(Log(), "Getting path to the KorvoFCT image (system32 directory).");
    try {
        char16_t system[MAX_PATH] = {};
        const UINT n = GetSystemDirectoryW(system, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) throw exc::win_sys_exc_t("Failed to get system directory.", GetLastError());
        const std::u16string path = std::u16string(system, n) + u"\\drivers\\" + kImageName;
        tr.ok(util::Format("KorvoFCT image path: [%1]", Ansi(path)));
        return path;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to get path to the KorvoFCT image.", e);
    }
}

std::int32_t GetDriverState() {
    logging::trace_t tr(Log(), "Getting state of the CTP driver.");
    try {
        auto manager = boost::make_shared<win::win_scm_t>();
        auto service = OpenDriverService(manager);
        if (!service) {
            tr.ok("CTP driver is not installed");
            return 0;
        }
        if (service->query_config().start_type == SERVICE_DISABLED) {
            tr.ok("CTP driver is disabled");
            return 2;
        }
        tr.ok("CTP driver is enabled");
        return 1;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to obtain state of the CTP driver.", e);
    }
}

void EnableDriver() {
    logging::trace_t tr(Log(), "Trying to enable CTP driver.");
    try {
        auto manager = boost::make_shared<win::win_scm_t>();
        auto service = OpenDriverService(manager);
        // Enabling a driver that is not there is a failure, not an enabled driver.
        if (!service) throw exc::win_sys_exc_t("CTP driver is not installed", ERROR_SERVICE_DOES_NOT_EXIST);
        service->set_start_type(SERVICE_SYSTEM_START);
        StartDriver(*service);
        tr.ok("CTP driver was enabled");
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to enable CTP driver.", e);
    }
}

void DisableDriver() {
    logging::trace_t tr(Log(), "Disabling CTP driver.");
    try {
        auto manager = boost::make_shared<win::win_scm_t>();
        auto service = OpenDriverService(manager);
        if (!service) {
            tr.ok("CTP driver is not installed.");
            return;
        }
        service->stop();
        service->set_start_type(SERVICE_DISABLED);
        tr.ok("CTP driver was disabled.");
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to disable change tracking driver.", e);
    }
}

}  // namespace impl::ctp::install
