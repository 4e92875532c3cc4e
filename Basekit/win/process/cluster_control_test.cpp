#include "Basekit/win/process/cluster_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/process/clusapi_loader.h"
#include "HostSim/cluster/cluster.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "Pal/registry/winreg.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;

constexpr char16_t kVm[] = u"Virtual Machine Alpha";
constexpr char16_t kVmId[] = u"{7b0c1d2e-3f40-4152-8364-a5b6c7d8e9f0}";
constexpr char16_t kLongNamed[] = u"Long Identifier";

// An identifier of 300 characters, 602 bytes with its NUL.
std::u16string LongId() { return u"{" + std::u16string(298, u'a') + u"}"; }

std::string Utf16Le(const std::u16string& text) {
    std::string bytes;
    for (const char16_t c : text + u'\0') {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// How many handles of the cluster module the process holds open.
DWORD OpenHandles() {
    win::cluster::LoadClusApi();
    using Count = DWORD (*)();
    const auto count = reinterpret_cast<Count>(
        reinterpret_cast<void*>(GetProcAddress(win::cluster::ClusApi().module, "KorvoClusApiOpenHandles")));
    return count ? count() : 0xFFFFFFFF;
}

std::vector<std::string> HvlLines(logging::scoped_log_capture_t& capture) {
    std::vector<std::string> lines;
    for (const std::string& line : capture.receiver().lines())
        if (const auto at = line.find("hvl      | "); at != std::string::npos) lines.push_back(line.substr(at + 11));
    return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// The cluster variant of the sample host with a virtual machine resource and
// a resource whose identifier is longer than the first output buffer.
class ClusterControl : public hostsim::testing::HostSimTest {
protected:
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        options.cluster = hostsim::cluster::ClusterFixtureDir();
        return options;
    }
    void SetUp() override {
        HostSimTest::SetUp();
        Sim().Engine().Cluster().With([](hostsim::cluster::State* state) {
            ASSERT_NE(state, nullptr);
            state->resources.push_back({kVm, kVmId, u"Cluster Group", u"HV-HOST01", 2, 0});
            state->database.Ensure(std::u16string(u"Resources\\") + kVmId)
                .SetValue({u"Type", REG_SZ, Utf16Le(u"Virtual Machine")});
            state->resources.push_back({kLongNamed, LongId(), u"Cluster Group", u"HV-HOST01", 2, 0});
        });
        ASSERT_EQ(OpenHandles(), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(OpenHandles(), 0u) << "a handle was left open";
        HostSimTest::TearDown();
    }

    std::uint32_t Refreshes(const char16_t* name) {
        return Sim().Engine().Cluster().With([&](hostsim::cluster::State* state) {
            const auto* resource = state->FindResource(name);
            return resource ? resource->refreshes : 0xFFFFFFFFu;
        });
    }
    void FailControls(const char16_t* name, std::uint32_t code, std::uint32_t times = 1) {
        hostsim::wire::ClusterRequest q;
        q.op = hostsim::wire::ClusterOp::FailControl;
        q.name = name;
        q.count = times;
        q.number = code;
        hostsim::wire::ClusterReply r;
        Sim().Engine().Cluster().Answer(q, r);
    }
};

TEST_F(ClusterControl, TheIdentifierIsReadWhateverItsLength) {
    EXPECT_EQ(win::cluster::GetResourceId(u"cluster disk 1"), u"{5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f11}");
    EXPECT_EQ(OpenHandles(), 0u);
    // 602 bytes: the first call reports the size, the second one reads it.
    EXPECT_EQ(win::cluster::GetResourceId(kLongNamed), LongId());
    EXPECT_EQ(OpenHandles(), 0u);

    logging::scoped_log_capture_t capture;
    EXPECT_EQ(win::cluster::GetResourceId(kVm), kVmId);
    const auto lines = HvlLines(capture);
    EXPECT_TRUE(Has(lines, "Getting cluster resource id by resource name ('Virtual Machine Alpha')"));
    EXPECT_FALSE(Has(lines, "Failed.")) << capture.text();
    EXPECT_FALSE(Has(lines, " ok.")) << "the trace closes without a line";
}

TEST_F(ClusterControl, ARefreshReachesTheVirtualMachineResourceAndTakesPropertiesStoredAsSuccess) {
    for (const std::uint32_t scripted : {0u, 5024u}) {
        SCOPED_TRACE(scripted);
        if (scripted) FailControls(kVm, scripted);
        logging::scoped_log_capture_t capture;
        const std::uint32_t before = Refreshes(kVm);
        win::cluster::RefreshVmConfiguration(kVm);
        EXPECT_EQ(Refreshes(kVm), before + 1);
        const auto lines = HvlLines(capture);
        EXPECT_TRUE(Has(lines, "Refreshing VM configuration. ResName: [Virtual Machine Alpha]"));
        EXPECT_TRUE(Has(lines, "VM cluster configuration was successfully refreshed."));
        EXPECT_FALSE(Has(lines, " Failed.")) << capture.text();
        EXPECT_EQ(OpenHandles(), 0u);
    }
}

TEST_F(ClusterControl, FailuresNameTheirStepAndAddTheOperationsEntry) {
    const struct {
        const char* what;
        bool refresh;
        const char16_t* name;
        std::uint32_t scripted;  // the control's answer
        std::uint32_t times;
        std::string error;
        std::string entry;
    } cases[] = {
        {"unknown resource, identifier", false, u"No Such Resource", 0, 0,
         "Failed to open cluster resource [No Such Resource]",
         "--tr:Failed to obtain cluster resource ID by name (No Such Resource)."},
        {"unknown resource, refresh", true, u"No Such Resource", 0, 0,
         "Failed to open cluster resource [No Such Resource]",
         "--tr:Failed to reload configuration of the VM cluster resource (No Such Resource)."},
        {"a disk is no virtual machine", true, u"Cluster Disk 1", 0, 0, "Failed to control cluster resource",
         "--tr:Failed to reload configuration of the VM cluster resource (Cluster Disk 1)."},
        {"the control fails", false, kVm, 5023, 1, "Failed to control cluster resource",
         "--tr:Failed to obtain cluster resource ID by name (Virtual Machine Alpha)."},
        // ERROR_MORE_DATA without a larger size would be asked again for ever.
        {"more data, no larger size", false, kVm, 234, 100, "Failed to control cluster resource",
         "--tr:Failed to obtain cluster resource ID by name (Virtual Machine Alpha)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.scripted) FailControls(c.name, c.scripted, c.times);
        logging::scoped_log_capture_t capture;
        const std::string text = WhatOf([&] {
            if (c.refresh)
                win::cluster::RefreshVmConfiguration(c.name);
            else
                win::cluster::GetResourceId(c.name);
        });
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - c.entry.size()), c.entry) << text;
        if (c.refresh) {
            EXPECT_TRUE(Has(HvlLines(capture),
                            "Refreshing VM configuration. ResName: [" + util::WideToUtf8(c.name) + "] Failed."));
            EXPECT_FALSE(Has(HvlLines(capture), "successfully refreshed"));
        }
        EXPECT_EQ(OpenHandles(), 0u);
    }
    EXPECT_EQ(Refreshes(u"Cluster Disk 1"), 0u);
}

// A host that is no cluster node.
class ClusterControlOffCluster : public hostsim::testing::HostSimTest {};

TEST_F(ClusterControlOffCluster, BothOperationsFailToOpenTheLocalCluster) {
    const std::string id = WhatOf([] { win::cluster::GetResourceId(kVm); });
    EXPECT_NE(id.find("Failed to open cluster []"), std::string::npos) << id;
    EXPECT_NE(id.find("--tr:Failed to obtain cluster resource ID by name (Virtual Machine Alpha)."), std::string::npos)
        << id;
    const std::string refresh = WhatOf([] { win::cluster::RefreshVmConfiguration(kVm); });
    EXPECT_NE(refresh.find("Failed to open cluster []"), std::string::npos) << refresh;
    EXPECT_NE(refresh.find("--tr:Failed to reload configuration of the VM cluster resource (Virtual Machine Alpha)."),
              std::string::npos)
        << refresh;
    EXPECT_EQ(OpenHandles(), 0u);
}

KORVO_TEST_CHILD(control_without_cluster_library) {
    const std::string text = WhatOf([] { win::cluster::RefreshVmConfiguration(kVm); });
    std::fprintf(stderr, "%s\n", text.c_str());
    return text.find("Failed to load module clusapi.dll") != std::string::npos &&
                   text.find("--tr:Failed to reload configuration of the VM cluster resource") != std::string::npos
               ? 0
               : 1;
}

TEST(ClusterControlLoading, AHostWithoutTheClusterLibraryFailsTheCallWithTheLoadersText) {
    korvo::test::ScopedHostRoot emptyFolder;
    ::setenv("KORVO_MODULE_PATH", emptyFolder.Path().c_str(), 1);
    korvo::test::ChildProcess child("control_without_cluster_library");
    ::unsetenv("KORVO_MODULE_PATH");
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
