#pragma once
// Test helper: the real proxy program in a private host root, where the
// service's proxy client starts it from.
//
//   hostsim::testing::HostSimTest::SetUp();
//   program_ = std::make_unique<wmiproxy::test::ScopedProxyProgram>(RootPath());
//   ... calls of forwarded procedures ...
//   program_.reset();   // every proxy instance stopped, the settings as they were
#include <filesystem>
#include <stdexcept>
#include <string>

#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_settings.h"
#include "Pal/registry/registry_store.h"

namespace wmiproxy::test {

// The program as "C:\Svc\KorvoHvWmiProxy.exe", the logs in "C:\Logs", and
// the client's waits short.
class ScopedProxyProgram {
public:
    explicit ScopedProxyProgram(const std::string& root) : saved_(ClientSettings()) {
        ClientSettings().waitSliceMs = 100;
        ClientSettings().threadWaitMs = 50;
        ClientSettings().programFolder = u"C:\\Svc";
        std::filesystem::create_directories(root + "/C/Svc");
        std::filesystem::create_directories(root + "/C/Logs");
        std::filesystem::create_symlink(std::string(KORVO_BUILD_DIR) + "/KorvoHvWmiProxy/program/KorvoHvWmiProxy",
                                        root + "/C/Svc/KorvoHvWmiProxy.exe");
        std::string error;
        if (pal::registry::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n"
                                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Lumeris]\r\n"
                                         "\"LogDirectory\"=\"C:\\\\Logs\"\r\n",
                                         &error) != 0)
            throw std::runtime_error("The log folder was not set: " + error);
    }
    ~ScopedProxyProgram() {
        StopAllProxyInstances();
        ClientSettings() = saved_;
    }
    ScopedProxyProgram(const ScopedProxyProgram&) = delete;
    ScopedProxyProgram& operator=(const ScopedProxyProgram&) = delete;

private:
    SWmiProxyClientSettings saved_;
};

}  // namespace wmiproxy::test
