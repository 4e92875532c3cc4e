#pragma once
// GoogleTest fixture: each test gets a private host root (KORVO_HOST_ROOT points at
// it, for this process and its children) served by its own HostSim with the
// sample host, and a client connection to it.
#include <gtest/gtest.h>

#include <memory>

#include "HostSim/testing/private_host.h"
#include "tests/support/test_support.h"

namespace hostsim::testing {

class HostSimTest : public ::testing::Test {
protected:
    // Fixtures to load instead of the sample host; override to change.
    virtual PrivateHost::Options HostOptions() { return {}; }

    void SetUp() override {
        root_ = std::make_unique<korvo::test::ScopedHostRoot>();
        host_ = std::make_unique<PrivateHost>(root_->Path(), HostOptions());
        wmi_ = host_->Connect();
    }

    void TearDown() override {
        wmi_.reset();
        host_.reset();
        root_.reset();
    }

    // The host's process going away and coming back, as WMI restarts: the
    // server stops (clients see the server gone) and a new one is made on the
    // same root from the fixtures, with the test's connection new too.
    void StopHost() {
        wmi_.reset();
        host_.reset();
    }
    void StartHost() {
        host_ = std::make_unique<PrivateHost>(root_->Path(), HostOptions());
        wmi_ = host_->Connect();
    }

    const std::string& RootPath() const { return root_->Path(); }
    PrivateHost& Sim() { return *host_; }
    client::Connection& Wmi() { return *wmi_; }
    std::shared_ptr<client::Connection> WmiShared() { return wmi_; }

private:
    std::unique_ptr<korvo::test::ScopedHostRoot> root_;
    std::unique_ptr<PrivateHost> host_;
    std::shared_ptr<client::Connection> wmi_;
};

}  // namespace hostsim::testing
