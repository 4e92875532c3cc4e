// The cached proxy, in its own process, while the simulated host's process
// goes away and comes back (as the WMI service restarts on a host) and when
// it starts before the host is up: its list is right again within a bound,
// and no answer it serves as "Succeeded" meanwhile shows what the host no
// longer has. Nothing is timed: each answer is asked again until it matches
// or a generous deadline passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kV2[] = u"root\\virtualization\\v2";

class CachedProxyRestart : public proxy_e2e::CachedProxyEndToEnd {
protected:
    // The cached list's names in order, or empty with `failed` when it did not succeed.
    std::vector<std::string> Names(bool& failed) {
        const std::string reply = CachedReply("HviListVms", "");
        failed = State(reply) != "Succeeded";
        std::vector<std::string> names;
        if (failed) return names;
        for (const auto& [name, value] : Outputs(reply))
            if (name.rfind("VmName-", 0) == 0) names.push_back(value);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Asks until the list succeeds; every success must equal `want`.
    void ListBecomes(const std::vector<std::string>& want, const char* when) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool failed = true;
        while (failed && std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> names = Names(failed);
            if (!failed) {
                ASSERT_EQ(names, want) << when << ": a stale list served as current";
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        EXPECT_FALSE(failed) << when << ": the list never came";
    }

    const std::vector<std::string> fixture_{"Alpha", "Beta", "Gamma"};
};

TEST_F(CachedProxyRestart, AfterTheHostRestartsTheListIsRightAgainAndNothingStaleIsServed) {
    StartCached();
    ListBecomes(fixture_, "at start");
    ASSERT_EQ(Wmi().SetProperty(kV2, kAlpha, u"ElementName", hostsim::cim::Value::Text(u"Alpha renamed")),
              hostsim::wbem::kOk);
    const std::vector<std::string> renamed{"Alpha renamed", "Beta", "Gamma"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool failed = false;
    while (Names(failed) != renamed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(Names(failed), renamed);

    // The new host starts from the fixtures: the rename is gone with the old one.
    StopHost();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        Names(closed);
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(closed) << "the list still served while the host is away";
    const std::string config = CachedReply("HviWmiConfigBuildConfig",
                                           proxy_e2e::Arg("VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"));
    EXPECT_EQ(State(config), "ProcessingFailed");
    StartHost();
    ListBecomes(fixture_, "after the restart");
}

TEST_F(CachedProxyRestart, StartedBeforeTheHostComesUpItServesTheListOnceTheHostIsUp) {
    StopHost();
    StartCached();
    bool failed = false;
    Names(failed);
    EXPECT_TRUE(failed) << "a list without a host";
    StartHost();
    ListBecomes(fixture_, "once the host is up");
    EXPECT_EQ(cached_->Finish(), 0);
}

}  // namespace
