// Cached mode against a busy host: a generated host of 64 machines that is
// changed as a host is changed (machines made, renamed, started and stopped,
// resized and deleted through the management methods), in seeded bursts. Half
// of the jobs outlast two event polls, so the machine shows as busy in
// between; the others end within their call, as a short job ends within one
// event interval, and the machine's "Status" never leaves "OK". After every burst the cached proxy's list
// and every machine's cached configuration must come to equal what a
// full-mode proxy (the oracle) builds from the host, and the cached list may
// hold no machine the host no longer has. Halfway through, the cache's
// clean-ups fail, the WMI event service restarts, and machines are deleted
// while nobody listens: only a clean-up that outlived its failures can drop
// them. Nothing is timed: each comparison is asked again until it matches or
// a generous deadline passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/testing/vm_host_generator.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

using hostsim::cim::CimType;
using hostsim::cim::ObjectPtr;
using hostsim::cim::Value;
using pairs_t = std::vector<std::pair<std::string, std::string>>;

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char16_t kHostName[] = u"HV-HOST01";
constexpr std::size_t kMachines = 64;
constexpr int kSteps = 500;
constexpr std::uint32_t kSeed = 20261219;

std::u16string VmPath(const std::u16string& id) {
    return u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"" + id + u"\"";
}

// The host of this test, written once for the whole suite.
std::string& HostFolder() {
    static std::string folder;
    return folder;
}

class CachedModeConsistency : public proxy_e2e::ProxyEndToEnd {
protected:
    static void SetUpTestSuite() {
        HostFolder() =
            (std::filesystem::temp_directory_path() / ("korvo-cached-consistency-" + std::to_string(getpid()))).string();
        hostsim::testing::WriteGeneratedHost(HostFolder(), kMachines);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(HostFolder(), ec);
    }

    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        options.fixtures = {HostFolder()};
        options.eventPollMs = 20;
        return options;
    }
    void SetUp() override {
        ProxyEndToEnd::SetUp();
        ASSERT_EQ(proxy_e2e::UseQuickCacheTimings(), "");
        // A slow job runs 30 ms after its call, past the next event poll, and applies its change when it ends.
        slowJob_.script.steps = {{4, 50, 0, 30}};
        slowJob_.times = 1;
        std::shared_ptr<hostsim::client::Enumerator> services;
        ASSERT_EQ(Wmi().ExecQuery(kV2, u"SELECT * FROM Msvm_VirtualSystemManagementService", services),
                  hostsim::wbem::kOk);
        std::vector<ObjectPtr> found;
        ASSERT_EQ(services->Next(1, 10000, found), hostsim::wbem::kOk);
        service_ = found.at(0)->RelPath();
        cached_ = std::make_unique<proxy_e2e::StdioProxy>(std::vector<std::string>{"--cachedmode"});
    }
    void TearDown() override {
        cached_.reset();
        ProxyEndToEnd::TearDown();
    }

    // --- the host's side -------------------------------------------------

    std::vector<ObjectPtr> Query(const std::u16string& wql) {
        std::shared_ptr<hostsim::client::Enumerator> e;
        std::vector<ObjectPtr> all;
        if (Wmi().ExecQuery(kV2, wql, e) != hostsim::wbem::kOk) return all;
        for (;;) {
            std::vector<ObjectPtr> some;
            const HRESULT hr = e->Next(64, 10000, some);
            all.insert(all.end(), some.begin(), some.end());
            if (hr != hostsim::wbem::kOk) return all;
        }
    }
    // The machines the host has now, by id: every computer system but the host itself.
    std::set<std::u16string> HostMachines() {
        std::set<std::u16string> ids;
        for (const auto& vm : Query(u"SELECT * FROM Msvm_ComputerSystem"))
            if (vm->Find(u"Name")->AsText() != kHostName) ids.insert(vm->Find(u"Name")->AsText());
        return ids;
    }
    ObjectPtr Settings(const std::u16string& id) {
        const auto found = Query(u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE VirtualSystemIdentifier = '" + id +
                                 u"' AND VirtualSystemType = 'Microsoft:Hyper-V:System:Realized'");
        return found.empty() ? nullptr : found[0];
    }
    // Calls a method with its in-parameters; the job it started, or empty.
    std::u16string Call(const std::u16string& path, const std::u16string& className, const char16_t* method,
                        const std::vector<std::pair<const char16_t*, Value>>& in) {
        ObjectPtr cls;
        EXPECT_EQ(Wmi().GetObject(kV2, className, cls), hostsim::wbem::kOk);
        if (!cls) return {};
        auto args = std::make_shared<hostsim::cim::Object>(cls->Def()->FindMethod(method)->in,
                                                           hostsim::cim::Genus::Instance);
        for (const auto& [name, value] : in) EXPECT_EQ(args->Put(name, value), hostsim::wbem::kOk) << Narrow(name);
        ObjectPtr out;
        if (Wmi().ExecMethod(kV2, path, method, args, out) != hostsim::wbem::kOk || !out) return {};
        if (out->Find(u"ReturnValue")->AsUnsigned() != 4096) return {};
        return out->Find(u"Job")->AsText();
    }
    // Waits until every job has ended.
    void AwaitJobs(std::vector<std::u16string>& jobs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (const auto& job : jobs) {
            for (;;) {
                ObjectPtr j;
                ASSERT_EQ(Wmi().GetObject(kV2, job, j), hostsim::wbem::kOk) << Narrow(job);
                const auto state = j->Find(u"JobState")->AsUnsigned();
                if (state != 3 && state != 4) break;
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a job that does not end";
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        jobs.clear();
    }
    static std::string Narrow(std::u16string_view text) { return util::WideToUtf8(std::u16string(text)); }

    // One change of the host, chosen by the generator; a machine is touched at most once per burst.
    void Step(std::mt19937& random, const std::set<std::u16string>& alive, std::set<std::u16string>& touched,
              std::vector<std::u16string>& jobs, std::vector<std::u16string>& deleted) {
        std::vector<std::u16string> free;
        for (const auto& id : alive)
            if (!touched.count(id)) free.push_back(id);
        const int kind = free.empty() ? 0 : static_cast<int>(random() % 6);
        // The next job is a slow one (a call refused without a job leaves the script to the next job).
        if (random() % 2 == 0) {
            ASSERT_EQ(Wmi().SetJobScript(slowJob_), hostsim::wbem::kOk);
        }
        if (kind == 0 || free.size() < 8) {  // made; the host never runs short of machines
            ObjectPtr cls;
            ASSERT_EQ(Wmi().GetObject(kV2, u"Msvm_VirtualSystemSettingData", cls), hostsim::wbem::kOk);
            hostsim::cim::Object settings(cls->Def(), hostsim::cim::Genus::Instance);
            ASSERT_EQ(settings.Put(u"ElementName", Value::Text(u"Made " + util::Utf8ToWide(std::to_string(++made_)))),
                      hostsim::wbem::kOk);
            jobs.push_back(Call(service_, u"Msvm_VirtualSystemManagementService", u"DefineSystem",
                                {{u"SystemSettings", Value::Text(hostsim::cim::ToCimXml(settings, {}))}}));
            return;
        }
        const std::u16string id = free[random() % free.size()];
        touched.insert(id);
        switch (kind) {
            case 1:
            case 2: {  // renamed
                ObjectPtr settings = Settings(id);
                ASSERT_TRUE(settings) << Narrow(id);
                auto changed = settings->Clone();
                const std::u16string name = u"Renamed " + util::Utf8ToWide(std::to_string(random() % 100000));
                ASSERT_EQ(changed->Put(u"ElementName", Value::Text(name)), hostsim::wbem::kOk);
                jobs.push_back(Call(service_, u"Msvm_VirtualSystemManagementService", u"ModifySystemSettings",
                                    {{u"SystemSettings", Value::Text(hostsim::cim::ToCimXml(*changed, {}))}}));
                break;
            }
            case 3: {  // started or stopped
                ObjectPtr vm;
                ASSERT_EQ(Wmi().GetObject(kV2, VmPath(id), vm), hostsim::wbem::kOk);
                const auto state = vm->Find(u"EnabledState")->AsUnsigned();
                jobs.push_back(Call(VmPath(id), u"Msvm_ComputerSystem", u"RequestStateChange",
                                    {{u"RequestedState", Value::Unsigned(CimType::UInt16, state == 2 ? 3 : 2)}}));
                break;
            }
            case 4: {  // memory resized
                ObjectPtr settings = Settings(id);
                ASSERT_TRUE(settings) << Narrow(id);
                const auto memory = Query(u"ASSOCIATORS OF {" + settings->RelPath() +
                                          u"} WHERE ResultClass = Msvm_MemorySettingData");
                ASSERT_FALSE(memory.empty()) << Narrow(id);
                auto changed = memory[0]->Clone();
                ASSERT_EQ(changed->Put(u"VirtualQuantity", Value::Unsigned(CimType::UInt64, 512 * (1 + random() % 16))),
                          hostsim::wbem::kOk);
                jobs.push_back(Call(
                    service_, u"Msvm_VirtualSystemManagementService", u"ModifyResourceSettings",
                    {{u"ResourceSettings", Value::Array(CimType::String, {hostsim::cim::ToCimXml(*changed, {})})}}));
                break;
            }
            default:  // deleted
                jobs.push_back(Call(service_, u"Msvm_VirtualSystemManagementService", u"DestroySystem",
                                    {{u"AffectedSystem", Value::Text(VmPath(id), CimType::Reference)}}));
                deleted.push_back(id);
                break;
        }
        if (jobs.back().empty()) jobs.pop_back();  // refused (a state the machine cannot take): nothing changes
    }

    // --- the proxies' side -----------------------------------------------

    struct Answer {
        std::string state;
        pairs_t outputs;
        bool operator==(const Answer&) const = default;
    };
    // The oracle's answer, or with `cached` the cached proxy's.
    Answer Ask(bool cached, const std::string& name, const std::string& inputs) {
        if (cached) std::swap(proxy_, cached_);
        const std::string document = Command(name, inputs);
        if (cached) std::swap(proxy_, cached_);
        return {State(document), Outputs(document)};
    }
    // The list's machines as (id, name, state, BIOS GUID), in id order.
    static std::vector<std::tuple<std::string, std::string, std::string, std::string>> Machines(const Answer& list) {
        std::map<std::string, std::map<std::string, std::string>> byIndex;
        for (const auto& [name, value] : list.outputs) {
            const auto dash = name.rfind('-');
            if (dash != std::string::npos) byIndex[name.substr(dash + 1)][name.substr(0, dash)] = value;
        }
        std::vector<std::tuple<std::string, std::string, std::string, std::string>> machines;
        for (auto& [index, fields] : byIndex)
            machines.emplace_back(fields["VmId"], fields["VmName"], fields["VmState"], fields["VmBiosUuid"]);
        std::sort(machines.begin(), machines.end());
        return machines;
    }
    static std::string Config(const std::u16string& id) {
        return "<VmId value=\"" + util::WideToUtf8(id) + "\"/><ExcludeWmiClass/>";
    }

    // The first difference between the cached list and the oracle's, or empty when there is none.
    std::string ListDifference() {
        const Answer live = Ask(false, "HviListVms", "");
        const Answer cached = Ask(true, "HviListVms", "");
        if (Machines(live) != Machines(cached) || live.state != cached.state)
            return "HviListVms: cached " + ::testing::PrintToString(cached.outputs) + " live " +
                   ::testing::PrintToString(live.outputs);
        const auto host = HostMachines();
        for (const auto& machine : Machines(cached))
            if (!host.count(util::Utf8ToWide(std::get<0>(machine))))
                return "the cached list keeps " + std::get<0>(machine) + ", which the host no longer has";
        return {};
    }
    std::string ConfigDifference(const std::u16string& id) {
        const Answer want = Ask(false, "HviWmiConfigBuildConfig", Config(id));
        const Answer got = Ask(true, "HviWmiConfigBuildConfig", Config(id));
        if (want == got) return {};
        return "HviWmiConfigBuildConfig " + Narrow(id) + ": cached " + got.state + " " +
               ::testing::PrintToString(got.outputs) + " live " + want.state + " " +
               ::testing::PrintToString(want.outputs);
    }
    // Asks until the cached list and the configurations of the given machines
    // equal the oracle's; false (with the last difference) after the deadline.
    // The host stands still meanwhile, so a configuration that matched once is
    // not asked for again.
    bool Converges(const std::set<std::u16string>& machines, const std::string& when) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::set<std::u16string> pending = machines;
        std::string difference;
        do {
            difference = ListDifference();
            for (auto it = pending.begin(); difference.empty() && it != pending.end();) {
                difference = ConfigDifference(*it);
                if (difference.empty()) it = pending.erase(it);
            }
            if (difference.empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << when << ": " << difference;
        return false;
    }

    std::unique_ptr<proxy_e2e::StdioProxy> cached_;
    std::u16string service_;
    hostsim::JobScriptRule slowJob_;
    int made_ = 0;
};

// After each burst the whole list is compared, and the configurations of a
// few machines the burst made, changed or deleted, chosen by the seed (after
// the disturbance, every machine deleted while nobody listened); at the end,
// every machine's configuration. (A configuration is built in tens of WMI
// calls on each side; comparing every machine after every burst would take
// most of an hour under the sanitizers.)
TEST_F(CachedModeConsistency, EveryCachedAnswerFollowsAHostChangedInBursts) {
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    std::mt19937 random(kSeed);
    std::set<std::u16string> alive = HostMachines();
    {
        std::vector<std::u16string> some(alive.begin(), alive.end());
        std::shuffle(some.begin(), some.end(), random);
        some.resize(std::min<std::size_t>(some.size(), 8));
        ASSERT_TRUE(Converges({some.begin(), some.end()}, "at start"));
    }
    std::vector<std::u16string> jobs;
    int step = 0, burst = 0;
    bool disturbed = false;
    while (step < kSteps) {
        ++burst;
        std::set<std::u16string> touched;
        std::vector<std::u16string> deleted;
        bool full = false;
        const int size = 20 + static_cast<int>(random() % 41);
        for (int i = 0; i < size && step < kSteps; ++i, ++step) {
            Step(random, alive, touched, jobs, deleted);
            if (HasFatalFailure()) return;
        }
        if (!disturbed && step >= kSteps / 2) {
            disturbed = full = true;
            // The next clean-ups fail; WMI's event service restarts; machines go while no subscription listens.
            hostsim::FaultRule fault;
            fault.operation = hostsim::Operation::ExecQuery;
            fault.textContains = u"SELECT Name FROM Msvm_ComputerSystem";
            fault.result = hostsim::wbem::kFailed;
            fault.times = 3;
            ASSERT_EQ(Wmi().AddFault(fault), hostsim::wbem::kOk);
            AwaitJobs(jobs);
            ASSERT_EQ(Wmi().RestartEventService(), hostsim::wbem::kOk);
            int gone = 0;
            for (const auto& id : HostMachines()) {
                if (touched.count(id) || gone == 3) continue;
                ++gone;
                ASSERT_EQ(Wmi().RemoveInstance(kV2, VmPath(id)), hostsim::wbem::kOk);
                deleted.push_back(id);
            }
        }
        AwaitJobs(jobs);
        if (HasFatalFailure()) return;
        const std::set<std::u16string> after = HostMachines();
        std::vector<std::u16string> changed(deleted.begin(), deleted.end());
        for (const auto& id : after)
            if (touched.count(id) || !alive.count(id)) changed.push_back(id);
        std::shuffle(changed.begin(), changed.end(), random);
        std::set<std::u16string> compared;
        if (step == kSteps) {
            compared = after;
            compared.insert(deleted.begin(), deleted.end());
        } else {
            compared.insert(changed.begin(), changed.begin() + std::min<std::size_t>(changed.size(), 6));
            if (full) compared.insert(deleted.begin(), deleted.end());
        }
        alive = after;
        if (!Converges(compared, "after burst " + std::to_string(burst) + ", step " + std::to_string(step))) return;
    }
    EXPECT_TRUE(disturbed);
    // The clean-up's query is the proxy's alone: that it answers again means
    // the proxy's clean-ups took the three failures.
    std::shared_ptr<hostsim::client::Enumerator> names;
    EXPECT_EQ(Wmi().ExecQuery(kV2, u"SELECT Name FROM Msvm_ComputerSystem", names), hostsim::wbem::kOk);
    EXPECT_EQ(cached_->Finish(), 0);
}

}  // namespace
