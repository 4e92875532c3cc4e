#pragma once
// A simulated change-tracking driver on a private host root for the length of
// one benchmark: the root becomes this process's host root, the driver service
// "KorvoFCT" is registered and running, and its port is served by a thread of
// this process.
#include <stdlib.h>

#include <winsvc.h>

#include <filesystem>
#include <memory>
#include <string>

#include "HostSim/fctdriver/port_server.h"
#include "Pal/services/service_control.h"

namespace bench {

class FctDriverHost {
public:
    FctDriverHost() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        root_ = tmpl;
        if (const char* previous = std::getenv("KORVO_HOST_ROOT")) previous_ = previous, hadPrevious_ = true;
        setenv("KORVO_HOST_ROOT", root_.c_str(), 1);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = manager ? CreateServiceW(manager, u"KorvoFCT", nullptr, SERVICE_ALL_ACCESS,
                                                     SERVICE_FILE_SYSTEM_DRIVER, SERVICE_DEMAND_START,
                                                     SERVICE_ERROR_NORMAL, u"\\SystemRoot\\KorvoFCT.sys", nullptr,
                                                     nullptr, nullptr, nullptr, nullptr)
                                    : nullptr;
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
        if (!service || !pal::services::SetRunState(u"KorvoFCT", SERVICE_RUNNING, 0)) return;
        driver_ = std::make_unique<hostsim::fct::Driver>();
        driver_->SetMessageLog(false);
        server_ = std::make_unique<hostsim::fct::PortServer>(*driver_, root_);
        std::string error;
        ok_ = server_->Start(error);
    }

    ~FctDriverHost() {
        server_.reset();
        driver_.reset();
        if (hadPrevious_)
            setenv("KORVO_HOST_ROOT", previous_.c_str(), 1);
        else
            unsetenv("KORVO_HOST_ROOT");
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

    FctDriverHost(const FctDriverHost&) = delete;
    FctDriverHost& operator=(const FctDriverHost&) = delete;

    bool Ok() const { return ok_; }
    hostsim::fct::Driver& Driver() { return *driver_; }

private:
    std::string root_;
    std::string previous_;
    bool hadPrevious_ = false;
    bool ok_ = false;
    std::unique_ptr<hostsim::fct::Driver> driver_;
    std::unique_ptr<hostsim::fct::PortServer> server_;
};

}  // namespace bench
