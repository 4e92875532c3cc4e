#include "Pal/hostroot/hostroot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace hr = pal::hostroot;

// Other processes, tools and fixtures find the host's state by these places.
TEST(HostRootLayout, EveryPlaceLiesWhereTheOtherProcessesLookForIt) {
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> place;
        const char* relative;
    } cases[] = {
        {"drive C", [](const std::string& r) { return hr::Drive('C', r); }, "/C"},
        {"drive Q", [](const std::string& r) { return hr::Drive('Q', r); }, "/Q"},
        {"shares", [](const std::string& r) { return hr::Shares(r); }, "/unc"},
        {"runtime", [](const std::string& r) { return hr::Runtime(r); }, "/run"},
        {"named objects", [](const std::string& r) { return hr::NamedObjects(r); }, "/run/objects"},
        {"pipes", [](const std::string& r) { return hr::Pipes(r); }, "/run/pipe"},
        {"registry", [](const std::string& r) { return hr::RegistryStore(r); }, "/registry/hklm.db"},
        {"services", [](const std::string& r) { return hr::ServicesStore(r); }, "/services/scm.db"},
        {"event logs", [](const std::string& r) { return hr::EventLogs(r); }, "/eventlog"},
        {"security", [](const std::string& r) { return hr::Security(r); }, "/security"},
        {"accounts", [](const std::string& r) { return hr::Accounts(r); }, "/security/accounts.txt"},
        {"accounts lock", [](const std::string& r) { return hr::AccountsLock(r); }, "/security/accounts.lock"},
        {"share credentials", [](const std::string& r) { return hr::ShareCredentials(r); }, "/security/shares.txt"},
        {"simulated host", [](const std::string& r) { return hr::HostSimSocket(r); }, "/hostsim/hostsim.sock"},
        {"debugger output", [](const std::string& r) { return hr::DebugOutput(r); }, "/debugger-output.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.place("/some/root"), std::string("/some/root") + c.relative) << c.name;
}

TEST(HostRootLayout, TheRootIsTheEnvironmentsOrTheBuildTreesDefault) {
    {
        korvo::test::ScopedHostRoot root;
        EXPECT_EQ(pal::HostRoot(), root.Path());
        EXPECT_EQ(hr::Pipes(), root.Path() + "/run/pipe");
    }
    const char* saved = getenv("KORVO_HOST_ROOT");
    const std::string previous = saved ? saved : "";
    setenv("KORVO_HOST_ROOT", "", 1);  // empty counts as unset
    EXPECT_EQ(pal::HostRoot(), KORVO_DEFAULT_HOST_ROOT);
    if (saved)
        setenv("KORVO_HOST_ROOT", previous.c_str(), 1);
    else
        unsetenv("KORVO_HOST_ROOT");
}

}  // namespace
