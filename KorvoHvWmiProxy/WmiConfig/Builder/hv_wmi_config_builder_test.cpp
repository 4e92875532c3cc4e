// The snapshot builders against a private HostSim: the live walk, the cached
// build from a builder's cache, their agreement, the cache's state after a
// build that failed, and two builders that share nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "HostSim/protocol/script.h"
#include "KorvoHvWmiProxy/WmiConfig/Builder/hv_wmi_config_builder.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/hyperv/hyperv_test_util.h"
#include "tests/support/test_support.h"

namespace {

using impl_test::kAlphaId;
using impl_test::kGammaId;
using impl_test::kV2;
using wmiproxy::SHvWmiConfigBuilder;

constexpr char16_t kGamma[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"";
constexpr char16_t kCheckpoint[] = u"0f1e2d3c-4b5a-4697-8877-665544332211";

// Reads a snapshot as a graph: every object once, each link to an object of
// the snapshot, the links of an object numbered 0, 1, ... and each to a path
// of its own. Prints the objects' classes with their counts, and the number
// of links.
constexpr char kGraphReader[] = R"(
import sys, collections, xml.etree.ElementTree as ET
cache = ET.parse(sys.argv[1]).getroot()[0]
paths = [o.get('path') for o in cache]
if len(set(paths)) != len(paths): sys.exit('an object twice')
links = 0
for o in cache:
    targets = [l.text for l in o[1]]
    if [int(l.get('idx')) for l in o[1]] != list(range(len(targets))): sys.exit('indexes of ' + o.get('path'))
    if len(set(targets)) != len(targets): sys.exit('two links to one path from ' + o.get('path'))
    if any(t not in paths for t in targets): sys.exit('a link out of the snapshot from ' + o.get('path'))
    links += len(targets)
for name, count in sorted(collections.Counter(o.tag for o in cache).items()):
    print(name, count)
print('links', links)
)";

class ConfigBuilderTest : public impl_test::ProxyWmiTest {
protected:
    void SetUp() override {
        ProxyWmiTest::SetUp();
        cached_ = std::make_shared<wmiproxy::CCachedConfigBuilder>();
    }

    const boost::shared_ptr<wmiproxy::CHvWmiObjectCache>& Cache() const { return cached_->Cache(); }

    static impl::wmi::wmi_invoker_ptr Connect(std::int32_t timeoutMs = 0) {
        auto wmi = impl::wmi::CWmiInvoker::Connect(kV2, wmiproxy::hwp_section());
        wmi->SetTimeOut(timeoutMs);
        return wmi;
    }
    std::string Live(const std::u16string& vmId, const std::set<std::u16string>& exclusions = {}) {
        return wmiproxy::BuildLiveConfig(Invoker(), vmId, exclusions);
    }
    std::string Cached(const std::u16string& vmId, const std::set<std::u16string>& exclusions = {}) {
        return cached_->Build(Invoker(), vmId, exclusions);
    }
    std::uint32_t Queries(const char16_t* className) { return Sim().Engine().QueryCount(kV2, className); }
    // What the snapshot reader prints of the text.
    std::string Read(const std::string& text) {
        const std::string file = RootPath() + "/config.xml";
        const std::string reader = RootPath() + "/read.py";
        std::ofstream(file, std::ios::binary) << text;
        std::ofstream(reader) << kGraphReader;
        std::string out;
        EXPECT_EQ(korvo::test::RunCommand("xmllint --noout '" + file + "' 2>&1", out), 0) << out;
        EXPECT_EQ(korvo::test::RunCommand("python3 '" + reader + "' '" + file + "' 2>&1", out), 0) << out;
        return out;
    }
    // The keys of the builder's cache that name the id (in lower case).
    std::vector<std::u16string> CachedKeysOf(std::u16string id) {
        for (char16_t& c : id) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
        std::vector<std::u16string> keys;
        for (const auto& [key, object] : Cache()->GetCacheMap())
            if (key.find(id) != std::u16string::npos) keys.push_back(key);
        return keys;
    }

    std::shared_ptr<wmiproxy::CCachedConfigBuilder> cached_;
};

// Gamma's snapshot by class: the checkpoint's settings and everything of
// other classes left out; its settings link to their 13 parts and back, the
// allocations of two ports to five features and back, and the machine to its
// settings.
constexpr char kGammaGraph[] = R"(msvm_computersystem 1
msvm_emulatedethernetportsettingdata 1
msvm_ethernetportallocationsettingdata 3
msvm_ethernetswitchportaclsettingdata 1
msvm_ethernetswitchportbandwidthsettingdata 1
msvm_ethernetswitchportoffloadsettingdata 1
msvm_ethernetswitchportsecuritysettingdata 1
msvm_ethernetswitchportvlansettingdata 1
msvm_memorysettingdata 1
msvm_processorsettingdata 1
msvm_resourceallocationsettingdata 2
msvm_storageallocationsettingdata 1
msvm_storagesettingdata 1
msvm_syntheticethernetportsettingdata 3
msvm_virtualsystemsettingdata 1
links 37
)";

TEST_F(ConfigBuilderTest, ALiveBuildHoldsEachObjectOnceWithALinkPerPathAndNoCheckpoint) {
    logging::scoped_log_capture_t log;
    const std::string text = Live(kGammaId);
    EXPECT_EQ(Read(text), kGammaGraph);
    EXPECT_EQ(util::Utf8ToWide(text).find(kCheckpoint), std::u16string::npos) << "no object of the checkpoint";

    // One count line per object walked, the machine's last: of its associators
    // only its settings pass.
    std::vector<std::string> counts;
    for (const std::string& line : log.receiver().lines())
        if (line.find("[HvWmiConfigBuilder] Objects processed: ") != std::string::npos)
            counts.push_back(line.substr(line.find("Objects processed")));
    EXPECT_EQ(counts.size(), 20u) << "one per object";
    std::size_t associators = 0;
    for (auto all = Invoker()->ExecQuery(std::u16string(u"associators of {") + kGamma + u"}"); all->Next();)
        ++associators;
    ASSERT_GT(associators, 1u);
    EXPECT_EQ(counts.back(), "Objects processed: " + std::to_string(associators) +
                                 " (Cached: 0, Filtered: " + std::to_string(associators - 1) + ")");
    EXPECT_NE(log.text().find("[HvWmiConfigBuilder] Building WmiConfig for VM id = 'C3D4E5F6-A7B8-4C9D-8E0F-"
                              "2A3B4C5D6E7F'"),
              std::string::npos);
}

TEST_F(ConfigBuilderTest, OnlyLowerCaseExclusionsLeaveAClassOut) {
    struct Case {
        std::set<std::u16string> exclusions;
        bool memory;
    };
    const Case cases[] = {
        {{}, true},
        {{u"msvm_memorysettingdata"}, false},
        {{u"Msvm_MemorySettingData"}, true},
        {{u"MSVM_MEMORYSETTINGDATA", u"msvm_keyboarddevice"}, true},
    };
    for (const Case& c : cases) {
        const std::string text = Live(kGammaId, c.exclusions);
        EXPECT_EQ(text.find("<msvm_memorysettingdata ") != std::string::npos, c.memory) << c.exclusions.size();
        EXPECT_EQ(text.find("<link idx=\"0\">msvm_memorysettingdata") != std::string::npos ||
                      text.find(">msvm_memorysettingdata.instanceid") != std::string::npos,
                  c.memory)
            << "no link either";
    }
}

// An exclusion shapes the answer of the call that asked for it only: the
// shared cache keeps every class, whichever call collected the machine first.
TEST_F(ConfigBuilderTest, ACachedBuildWithExclusionsEqualsTheLiveOneAndLeavesTheCacheWhole) {
    const std::set<std::u16string> cases[] = {
        {u"msvm_memorysettingdata"},
        // The allocations are the only way to their switch-port features: those go with them.
        {u"msvm_ethernetportallocationsettingdata", u"msvm_storagesettingdata"},
        // The machine's only link: the machine alone.
        {u"msvm_virtualsystemsettingdata"},
        {u"Msvm_MemorySettingData"},
    };
    const std::string whole = Live(kGammaId);
    for (const auto& exclusions : cases) {
        SCOPED_TRACE(util::WideToUtf8(*exclusions.begin()));
        for (const auto& vm : Cache()->SelectObjectByClass(u"Msvm_ComputerSystem")) Cache()->RemoveAllRelated(vm);
        const std::string live = Live(kGammaId, exclusions);
        EXPECT_EQ(Cached(kGammaId, exclusions), live) << "collected by the call with exclusions";
        EXPECT_EQ(Cached(kGammaId), whole) << "the next call without them";
        EXPECT_EQ(Cached(kGammaId, exclusions), live) << "taken from the whole cache";
    }
}

TEST_F(ConfigBuilderTest, ACachedBuildEqualsTheLiveOneAndWalksOnlyOnce) {
    const std::string live = Live(kGammaId);
    const std::uint32_t machines = Queries(u"Msvm_ComputerSystem");
    const std::uint32_t settings = Queries(u"Msvm_VirtualSystemSettingData");
    logging::scoped_log_capture_t log;
    EXPECT_EQ(Cached(kGammaId), live);
    EXPECT_EQ(Queries(u"Msvm_VirtualSystemSettingData"), settings + 1) << "the first one walks";
    EXPECT_EQ(Cached(kGammaId), live);
    EXPECT_EQ(Queries(u"Msvm_VirtualSystemSettingData"), settings + 1) << "the second one does not";
    // Each build looks the machine up; the walk asked the machine's associators once.
    EXPECT_EQ(Queries(u"Msvm_ComputerSystem"), machines + 3);
    for (const char* line :
         {"[HvWmiConfigBuilder] Building WmiConfig cached for VM id = 'C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F'",
          "Trying to get cache for object: begin", "Trying to get cache for object: end"})
        EXPECT_NE(log.text().find(line), std::string::npos) << line;

    // Alpha's build adds Alpha and leaves Gamma's objects as they were.
    const auto gamma = Cache()->GetCacheMap();
    EXPECT_EQ(Cached(kAlphaId), Live(kAlphaId));
    for (const auto& [key, object] : gamma) EXPECT_EQ(Cache()->GetObject(key), object);
    EXPECT_EQ(impl_test::Catch([&] {
                  Cached(u"00000000-0000-0000-0000-00000000dead");
              }).message.rfind("[WMI] Empty result.", 0),
              0u);
    EXPECT_EQ(Cache()->GetCacheMap().size(), gamma.size() + CachedKeysOf(kAlphaId).size());
}

TEST_F(ConfigBuilderTest, AFailedCachedBuildLeavesTheCacheAsItWasAndTheNextOneSucceeds) {
    EXPECT_EQ(Cached(kAlphaId), Live(kAlphaId));
    const auto before = Cache()->GetCacheMap();
    // The walk stops inside Gamma's settings, after two of their associators.
    hostsim::StallRule stall;
    stall.className = u"Msvm_VirtualSystemSettingData";
    stall.afterObjects = 2;
    Sim().Engine().StallEnumerations(stall);
    const impl_test::Outcome failed = impl_test::Catch([&] { cached_->Build(Connect(50), kGammaId, {}); });
    EXPECT_TRUE(failed.thrown);
    EXPECT_NE(failed.message.find("Timeout expired"), std::string::npos) << failed.message;
    EXPECT_EQ(Cache()->GetCacheMap(), before) << "nothing of Gamma, Alpha untouched";
    EXPECT_TRUE(CachedKeysOf(kGammaId).empty());

    // Neither a half-collected Gamma nor its known keys stand in the way.
    EXPECT_EQ(Cached(kGammaId), Live(kGammaId));
    Cache()->UpdateVmObject(Invoker()->ExecQuery(SHvWmiConfigBuilder::VmQuery(kGammaId))->NextOrThrow(), Invoker(), {});
    EXPECT_EQ(Cached(kGammaId), Live(kGammaId));
    Cache()->RemoveAllRelated(std::u16string(kGamma));
    EXPECT_TRUE(CachedKeysOf(kGammaId).empty());
    EXPECT_EQ(Cache()->GetCacheMap(), before);
}

TEST_F(ConfigBuilderTest, AStalledCachedBuildBlocksNoOtherMachinesBuild) {
    hostsim::StallRule stall;
    stall.className = u"Msvm_VirtualSystemSettingData";
    Sim().Engine().StallEnumerations(stall);
    const std::uint32_t settings = Queries(u"Msvm_VirtualSystemSettingData");
    std::string gamma;
    std::thread stalled([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        gamma = cached_->Build(Connect(), kGammaId, {});
        CoUninitialize();
    });
    // Gamma's walk waits in its settings' associators.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Queries(u"Msvm_VirtualSystemSettingData") == settings && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    auto alpha = std::async(std::launch::async, [&] {
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return std::string("no COM");
        std::string text = cached_->Build(Connect(), kAlphaId, {});
        CoUninitialize();
        return text;
    });
    const bool done = alpha.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    Sim().Engine().ReleaseStalls();
    stalled.join();
    ASSERT_TRUE(done) << "Alpha's build waited for Gamma's walk";
    EXPECT_EQ(alpha.get(), Live(kAlphaId));
    EXPECT_EQ(gamma, Live(kGammaId));
}

// A collection of a machine that began with the older view ends last: after
// a newer collection landed, or after the cache was emptied. It lands nothing.
TEST_F(ConfigBuilderTest, AnOlderCollectionThatEndsLastReplacesNoNewerOne) {
    const bool emptied[] = {false, true};
    for (const bool empty : emptied) {
        SCOPED_TRACE(empty ? "the cache emptied meanwhile" : "a newer collection meanwhile");
        const auto older = Invoker()->ExecQuery(SHvWmiConfigBuilder::VmQuery(kGammaId))->NextOrThrow();
        hostsim::StallRule stall;
        stall.className = u"Msvm_VirtualSystemSettingData";
        Sim().Engine().StallEnumerations(stall);
        const std::uint32_t settings = Queries(u"Msvm_VirtualSystemSettingData");
        std::thread first([&] {
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            Cache()->UpdateVmObject(older, Connect(), {});
            CoUninitialize();
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Queries(u"Msvm_VirtualSystemSettingData") == settings && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        Set(kGamma, u"ElementName", hostsim::cim::Value::Text(empty ? u"Gamma emptied" : u"Gamma renamed"));
        if (empty)
            Cache()->Clear();
        else
            Cache()->UpdateVmObject(Invoker()->ExecQuery(SHvWmiConfigBuilder::VmQuery(kGammaId))->NextOrThrow(),
                                    Invoker(), {});
        Sim().Engine().ReleaseStalls();
        first.join();
        if (empty) {
            EXPECT_TRUE(CachedKeysOf(kGammaId).empty());
        }
        const std::string live = Live(kGammaId);
        ASSERT_NE(live.find(empty ? "Gamma emptied" : "Gamma renamed"), std::string::npos);
        EXPECT_EQ(Cached(kGammaId), live);
    }
}

TEST_F(ConfigBuilderTest, SixteenThreadsBuildCachedWhileTheMachinesAreUpdated) {
    const std::vector<std::u16string> ids{kAlphaId, impl_test::kBetaId, kGammaId};
    std::vector<std::string> expected;
    for (const auto& id : ids) expected.push_back(Live(id));
    std::vector<impl::wmi::managment_object_ptr> machines;
    for (const auto& id : ids)
        machines.push_back(Invoker()->ExecQuery(SHvWmiConfigBuilder::VmQuery(id))->NextOrThrow());

    std::atomic<bool> built{false};
    std::atomic<int> updates{0};
    std::thread churn([&] {
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
        const auto wmi = Connect();
        for (std::size_t i = 0; !built || updates < 6; ++i, ++updates)
            Cache()->UpdateVmObject(machines[i % machines.size()], wmi, {});
        CoUninitialize();
    });
    std::vector<std::vector<std::string>> failures(16);
    std::vector<std::thread> builders;
    for (std::size_t t = 0; t < failures.size(); ++t)
        builders.emplace_back([&, t] {
            if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return failures[t].push_back("no COM");
            const auto wmi = Connect();
            for (std::size_t k = 0; k < 6; ++k) {
                const std::size_t vm = (t + k) % ids.size();
                try {
                    if (cached_->Build(wmi, ids[vm], {}) != expected[vm]) failures[t].push_back("differs");
                } catch (const std::exception& e) {
                    failures[t].push_back(e.what());
                }
            }
            CoUninitialize();
        });
    for (auto& b : builders) b.join();
    built = true;
    churn.join();
    EXPECT_EQ(failures, std::vector<std::vector<std::string>>(16));
    EXPECT_GE(updates, 6);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Cached(ids[i]), expected[i]);
}

// Two builders in one process: each answers from its own cache, follows the
// host or not by itself, and a collection by one is no other's.
TEST_F(ConfigBuilderTest, TwoBuildersShareNeitherCacheNorState) {
    EXPECT_EQ(SHvWmiConfigBuilder::IncludedClasses().size(), 14u);
    EXPECT_EQ(SHvWmiConfigBuilder::IncludedClasses().count(u"msvm_ethernetswitchportbandwidthsettingdata"), 1u);
    EXPECT_EQ(Cache()->IncludedClasses(), SHvWmiConfigBuilder::IncludedClasses());
    wmiproxy::CCachedConfigBuilder other;
    ASSERT_NE(other.Cache(), Cache());

    const std::string alpha = Cached(kAlphaId);
    EXPECT_FALSE(CachedKeysOf(kAlphaId).empty());
    EXPECT_TRUE(other.Cache()->GetCacheMap().empty()) << "the first builder's collection reached the second";

    // Alpha renamed on the host: this builder answers what it cached, the
    // other one collects the host as it is now.
    Set(impl_test::kAlpha, u"ElementName", hostsim::cim::Value::Text(u"Alpha renamed"));
    EXPECT_EQ(Cached(kAlphaId), alpha);
    const std::string renamed = other.Build(Invoker(), kAlphaId, {});
    EXPECT_EQ(renamed, Live(kAlphaId));
    EXPECT_NE(renamed, alpha);

    other.SetFollowsHost(false);
    EXPECT_EQ(impl_test::Catch([&] { other.Build(Invoker(), kAlphaId, {}); }).message,
              "The cached configuration is not available.");
    EXPECT_TRUE(cached_->FollowsHost());
    EXPECT_EQ(Cached(kAlphaId), alpha);
}

}  // namespace
