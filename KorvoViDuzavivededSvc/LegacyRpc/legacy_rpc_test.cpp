#include "KorvoViDuzavivededSvc/LegacyRpc/legacy_rpc.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "HostSim/cluster/cluster.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "HostSim/vss/state.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "Pal/registry/winreg.h"
#include "Pal/security/authz.h"
#include "Pal/security/secdb.h"
#include "tests/support/test_support.h"

namespace {

using korvorpc::Result;

pal::rpc::Caller CallerIn(const char16_t* group, DWORD attributes) {
    pal::rpc::Caller caller;
    caller.user = pal::security::SidFromText(u"S-1-5-21-1-2-3-1001").value();
    caller.groups.push_back({pal::security::SidFromText(group).value(), attributes});
    return caller;
}
const pal::rpc::Caller kAdministrator = CallerIn(u"S-1-5-32-544", SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT);
const pal::rpc::Caller kUser = CallerIn(u"S-1-5-32-545", SE_GROUP_ENABLED);

constexpr char kNotAdmin[] = "RPC client is not a member of built-in Administrators group.";
constexpr char16_t kVm[] = u"Virtual Machine Alpha";
constexpr char16_t kVmId[] = u"{7b0c1d2e-3f40-4152-8364-a5b6c7d8e9f0}";
constexpr char kProviderA[] = "{b5946137-7b9f-4925-af80-51abd60b20d5}";
constexpr char kProviderB[] = "{00000000-0000-0000-0000-00000000000f}";

// The outcome of one call, its blocks freed.
struct SOutcome {
    bool succeeded = false;
    std::string error;
};
SOutcome Take(const Result& r) {
    SOutcome o{r.succeeded != 0, r.errorText ? util::WideToUtf8(r.errorText) : std::string()};
    std::free(r.errorText);
    return o;
}

std::string Utf16Le(const std::u16string& text) {
    std::string bytes;
    for (const char16_t c : text + u'\0') {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

std::vector<std::string> SectionLines(logging::scoped_log_capture_t& capture, const std::string& section) {
    const std::string prefix = section + std::string(9 - section.size(), ' ') + "| ";
    std::vector<std::string> lines;
    for (const std::string& line : capture.receiver().lines())
        if (const auto at = line.find(prefix); at != std::string::npos)
            lines.push_back(line.substr(at + prefix.size()));
    return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// A cluster node with a virtual machine resource, and two VSS providers.
class LegacyRpc : public hostsim::testing::HostSimTest {
protected:
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        options.cluster = hostsim::cluster::ClusterFixtureDir();
        return options;
    }
    void SetUp() override {
        HostSimTest::SetUp();
        Sim().Engine().Cluster().With([](hostsim::cluster::State* state) {
            state->resources.push_back({kVm, kVmId, u"Cluster Group", u"HV-HOST01", 2, 0});
            state->database.Ensure(std::u16string(u"Resources\\") + kVmId)
                .SetValue({u"Type", REG_SZ, Utf16Le(u"Virtual Machine")});
        });
        hostsim::vss::SetState({.providers = {{.provider = kProviderA,
                                               .name = "Software Shadow Copy provider 1.0",
                                               .type = 1,
                                               .version = "1.0.0.7",
                                               .versionId = "{00000000-0000-4000-8000-0000000000a1}"},
                                              {.provider = kProviderB, .name = "caf\xC3\xA9", .type = 3}}});
    }
    std::uint32_t Refreshes() {
        return Sim().Engine().Cluster().With(
            [](hostsim::cluster::State* state) { return state->FindResource(kVm)->refreshes; });
    }
};

// How a procedure answers a caller.
enum class EFamily {
    Access,       // 0: the caller check alone
    AnyMethod,    // the caller check, then "<procedure>::Any method"
    Restore,      // no check, "RPC ViDuzaviveded::<procedure>"
    RealWork,     // the caller check, then work that succeeds here
    AlwaysFails,  // the caller check, then the clustered volumes' failure
    NoOp,         // neither check nor work
};

struct SProcedure {
    int number;        // in its interface
    const char* name;  // as its not-implemented error names it
    EFamily family;
    std::function<Result()> call;
};

std::vector<SProcedure> AllProcedures() {
    using namespace korvorpc;
    using F = EFamily;
    static GUID guid{};
    static WCHAR* text = nullptr;
    static LONG number = 0;
    static SRpcDriverVersion version{};
    static SRpcFileId fileId{};
    static SRpcFileIndex fileIndex{};
    static SRpcTrackedFileRequest request{};
    static SRpcAsyncStatus* status = nullptr;
    static SRpcSnapshotInfo* snapshot = nullptr;
    static SRpcFileStandardInfo* standard = nullptr;
    static SRpcFileCache* cache = nullptr;
    static SRpcFileCache cacheIn{};
    static SRpcVolumeProviderRequest volumeRequest{};
    static SRpcClusteredVolumeList* volumes = nullptr;
    const SRpcPathPair paths{nullptr, nullptr};
    const WCHAR* s = u"x";
    return {
        {0, "HvCheckRpcAccess", F::Access, [] { return HvCheckRpcAccess(nullptr); }},
        {1, "HvGetAsyncOpStatus", F::AnyMethod, [] { return HvGetAsyncOpStatus(nullptr, guid, &status); }},
        {2, "HvGetSnapshotInfo", F::AnyMethod, [] { return HvGetSnapshotInfo(nullptr, guid, &snapshot); }},
        {3, "HvGetVMFilesList", F::AnyMethod, [s] { return HvGetVMFilesList(nullptr, guid, s, &text); }},
        {4, "HvSetVmBackupStatus", F::AnyMethod, [s] { return HvSetVmBackupStatus(nullptr, guid, s, 1); }},
        {5, "HvBeginSnapshotCreation", F::AnyMethod, [s] { return HvBeginSnapshotCreation(nullptr, s, &guid); }},
        {6, "HvGetSnapshotIDByOperationID", F::AnyMethod,
         [] { return HvGetSnapshotIDByOperationID(nullptr, guid, &guid); }},
        {7, "HvCloseSnapshot", F::AnyMethod, [] { return HvCloseSnapshot(nullptr, guid); }},
        {8, "HvBeginSnapshortImport", F::AnyMethod, [paths] { return HvBeginSnapshortImport(nullptr, paths, &guid); }},
        {9, "HvConvertOffhostPaths", F::AnyMethod, [s] { return HvConvertOffhostPaths(nullptr, guid, s, &text); }},
        {10, "HvReleaseOperationID", F::AnyMethod, [] { return HvReleaseOperationID(nullptr, guid); }},
        {11, "HvCreateRestoreSession", F::Restore, [] { return HvCreateRestoreSession(nullptr, &guid); }},
        {12, "HvImportConfig", F::Restore, [s] { return HvImportConfig(nullptr, guid, s, s); }},
        {13, "HvPreRestore", F::Restore, [s] { return HvPreRestore(nullptr, guid, s, s, s); }},
        {14, "HvPreRestoreEx", F::Restore, [s] { return HvPreRestoreEx(nullptr, guid, s); }},
        {15, "HvGetRestorePathsXml", F::Restore, [] { return HvGetRestorePathsXml(nullptr, guid, &text); }},
        {16, "HvSetRestoreStatus", F::Restore, [] { return HvSetRestoreStatus(nullptr, guid, 3); }},
        {17, "HvSetRestoreStatus", F::Restore, [] { return HvResetRestoreStatus(nullptr, guid); }},
        {18, "HvCloseRestoreSession", F::Restore, [] { return HvCloseRestoreSession(nullptr, guid); }},
        {19, "HvCtpInit", F::AnyMethod, [] { return HvCtpInit(nullptr); }},
        {20, "HvCtpDone", F::AnyMethod, [] { return HvCtpDone(nullptr); }},
        {21, "HvCtpGetDriverVersion", F::AnyMethod, [] { return HvCtpGetDriverVersion(nullptr, &version); }},
        {22, "HvCtpGetCTStorePath", F::AnyMethod, [] { return HvCtpGetCTStorePath(nullptr, &text); }},
        {23, "HvCtpSetCTStorePath", F::AnyMethod, [s] { return HvCtpSetCTStorePath(nullptr, s); }},
        {24, "HvCtpAddFile", F::AnyMethod, [] { return HvCtpAddFile(nullptr, &request, &fileId); }},
        {25, "HvCtpGetFileID", F::AnyMethod, [s] { return HvCtpGetFileID(nullptr, s, &number); }},
        {26, "HvCtpRemoveFile", F::AnyMethod, [] { return HvCtpRemoveFile(nullptr, 1, 0); }},
        {27, "HvCtpGetFileName", F::AnyMethod, [] { return HvCtpGetFileName(nullptr, 1, &text); }},
        {28, "HvCtpGetFileIndex", F::AnyMethod, [] { return HvCtpGetFileIndex(nullptr, 1, &fileIndex); }},
        {29, "HvCtpSetFileIndex", F::AnyMethod, [] { return HvCtpSetFileIndex(nullptr, 1, &fileIndex); }},
        {30, "HvCtpGetFileStandardInfoOrFlushChanges", F::AnyMethod,
         [] { return HvCtpGetFileStandardInfoOrFlushChanges(nullptr, 1, &standard); }},
        {31, "HvCtpGetFileStandardInfoOrFlushChanges", F::AnyMethod,
         [] { return HvCtpFlushFileChanges(nullptr, 1, &standard); }},
        {32, "HvCtpGetFileCache", F::AnyMethod, [] { return HvCtpGetFileCache(nullptr, 1, &cache); }},
        {33, "HvCtpSetFileCache", F::AnyMethod, [] { return HvCtpSetFileCache(nullptr, 1, &cacheIn); }},
        {34, "HvEnumClusteredVolumes", F::AlwaysFails, [] { return HvEnumClusteredVolumes(nullptr, &volumes); }},
        {35, "HvGetClusterResourceId", F::RealWork,
         [] {
             WCHAR* id = nullptr;
             const Result r = HvGetClusterResourceId(nullptr, kVm, &id);
             if (r.succeeded) {
                 EXPECT_EQ(std::u16string(id), kVmId);
             }
             std::free(id);
             return r;
         }},
        {36, "HvRefreshVmClusterConfiguration", F::RealWork,
         [] { return HvRefreshVmClusterConfiguration(nullptr, kVm); }},
        {37, "HvEnumVssProviders", F::RealWork,
         [] {
             SRpcProviderList* list = nullptr;
             const Result r = HvEnumVssProviders(nullptr, &list);
             if (r.succeeded) {
                 EXPECT_EQ(list->count, 2);
             }
             FreeProviderList(list);
             return r;
         }},
        {38, "HvVssIsVolumesSupported", F::AnyMethod,
         [] { return HvVssIsVolumesSupported(nullptr, 1, &volumeRequest, &text); }},
        {39, "HvVssCollectWriterDoc", F::AnyMethod, [] { return HvVssCollectWriterDoc(nullptr, &text); }},
        {40, "HvBeginSnapshotCreationEx", F::AnyMethod,
         [s] { return HvBeginSnapshotCreationEx(nullptr, s, s, s, &guid); }},
        {41, "HvBeginSnapshortImportEx", F::AnyMethod,
         [paths, s] { return HvBeginSnapshortImportEx(nullptr, paths, s, s, &guid); }},
        // The generic interface.
        {0, "DoRpc", F::RealWork,
         [] {
             WCHAR* output = nullptr;
             const Result r = DoRpc(nullptr, u"TestCompatible",
                                    u"<InputArguments><backupConsoleVersion value='13.0.1.180'/></InputArguments>",
                                    &output);
             if (r.succeeded) {
                 EXPECT_NE(std::u16string(output).find(u"isCompatible"), std::u16string::npos);
             }
             std::free(output);
             return r;
         }},
        {1, "DoRpcWithBinary", F::RealWork,
         [] {
             WCHAR* output = nullptr;
             LONG size = -1;
             BYTE* data = nullptr;
             const BYTE in[2] = {1, 2};
             const Result r = DoRpcWithBinary(nullptr, u"HvCollectHvWriterDoc", u"<InputArguments/>", 2, in, &output,
                                              &size, &data);
             std::free(output);
             std::free(data);
             return r;
         }},
        {2, "DoRpcNoOp", F::NoOp, [] { return DoRpcNoOp(nullptr, nullptr); }},
    };
}

TEST_F(LegacyRpc, EveryProcedureAnswersAsItsFamilyForAdministratorsAndOtherCallers) {
    const std::vector<SProcedure> all = AllProcedures();
    ASSERT_EQ(all.size(), 42u + 3u);
    hostsim::vss::Update([](hostsim::vss::State& s) {
        s.writers.push_back(
            {.classId = "{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}", .name = "Microsoft Hyper-V VSS Writer"});
    });
    for (const bool administrator : {true, false}) {
        const pal::rpc::ScopedRpcCaller caller(administrator ? kAdministrator : kUser);
        for (const SProcedure& p : all) {
            SCOPED_TRACE(std::string(p.name) + " #" + std::to_string(p.number) +
                         (administrator ? " by an administrator" : " by a user"));
            logging::scoped_log_capture_t capture;
            const SOutcome o = Take(p.call());
            const auto hvl = SectionLines(capture, "hvl");
            const std::string notImplemented = "Method " + std::string(p.name) + "::Any method is not implemented.";
            switch (p.family) {
                case EFamily::Access:
                case EFamily::AnyMethod:
                case EFamily::RealWork:
                case EFamily::AlwaysFails:
                    if (!administrator) {
                        EXPECT_FALSE(o.succeeded);
                        EXPECT_NE(o.error.find(kNotAdmin), std::string::npos) << o.error;
                    } else if (p.family == EFamily::Access || p.family == EFamily::RealWork) {
                        EXPECT_TRUE(o.succeeded) << o.error;
                    } else if (p.family == EFamily::AnyMethod) {
                        EXPECT_EQ(o.error, notImplemented);
                        EXPECT_TRUE(Has(hvl, notImplemented)) << "logged as an error on hvl";
                    } else {
                        EXPECT_EQ(o.error,
                                  "Method CKorvoClusterVolumesInfo::CKorvoClusterVolumesInfo() is not implemented.\n"
                                  "--tr:Failed to enumerate cluster shared volumes.");
                        EXPECT_TRUE(Has(hvl, "Enumerating clustered volumes on local host"));
                    }
                    break;
                case EFamily::Restore:
                    EXPECT_FALSE(o.succeeded);
                    EXPECT_EQ(o.error, "Method RPC ViDuzaviveded::" + std::string(p.name) + " is not implemented.");
                    break;
                case EFamily::NoOp:
                    EXPECT_TRUE(o.succeeded);
                    EXPECT_TRUE(o.error.empty());
                    EXPECT_TRUE(capture.receiver().lines().empty()) << capture.text();
                    break;
            }
        }
    }
    EXPECT_EQ(Refreshes(), 1u) << "only the administrator's refresh reached the resource";
}

TEST_F(LegacyRpc, NullOutPointersAreRefusedAfterTheCallerCheck) {
    const pal::rpc::ScopedRpcCaller caller(kAdministrator);
    EXPECT_EQ(Take(korvorpc::HvEnumClusteredVolumes(nullptr, nullptr)).error, "Bad ppRetVal argument");
    EXPECT_EQ(Take(korvorpc::HvEnumVssProviders(nullptr, nullptr)).error, "Bad ppRetVal argument");
    EXPECT_EQ(Take(korvorpc::HvGetClusterResourceId(nullptr, kVm, nullptr)).error, "Bad ppClusterResId argument");
    // A client may pass no resource name: refused, never read.
    WCHAR* id = nullptr;
    EXPECT_EQ(Take(korvorpc::HvGetClusterResourceId(nullptr, nullptr, &id)).error, "Resource name is not specified.");
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(Take(korvorpc::HvRefreshVmClusterConfiguration(nullptr, nullptr)).error,
              "Resource name is not specified.");
    // A cluster failure is the cluster layer's text.
    const SOutcome unknown = Take(korvorpc::HvGetClusterResourceId(nullptr, u"No Such Resource", &id));
    EXPECT_NE(unknown.error.find("Failed to open cluster resource [No Such Resource]"), std::string::npos);
    EXPECT_EQ(id, nullptr);
    const pal::rpc::ScopedRpcCaller user(kUser);
    EXPECT_EQ(Take(korvorpc::HvEnumVssProviders(nullptr, nullptr)).error.find("Bad"), std::string::npos)
        << "the caller check comes first";
}

TEST_F(LegacyRpc, TheVssProvidersComeInMallocdRecordsOfAllContexts) {
    const pal::rpc::ScopedRpcCaller caller(kAdministrator);
    logging::scoped_log_capture_t capture;
    korvorpc::SRpcProviderList* list = nullptr;
    ASSERT_TRUE(Take(korvorpc::HvEnumVssProviders(nullptr, &list)).succeeded);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    const korvorpc::SRpcProvider& a = list->providers[0];
    const GUID idA = {0xb5946137, 0x7b9f, 0x4925, {0xaf, 0x80, 0x51, 0xab, 0xd6, 0x0b, 0x20, 0xd5}};
    EXPECT_EQ(a.providerId, idA);
    EXPECT_EQ(std::u16string(a.name), u"Software Shadow Copy provider 1.0");
    EXPECT_EQ(a.providerType, 1);
    EXPECT_EQ(std::u16string(a.version), u"1.0.0.7");
    const GUID versionA = {0, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xa1}};
    EXPECT_EQ(a.versionId, versionA);
    const korvorpc::SRpcProvider& b = list->providers[1];
    EXPECT_EQ(std::u16string(b.name), u"caf\u00e9");
    EXPECT_EQ(b.providerType, 3);
    EXPECT_EQ(std::u16string(b.version), u"");
    korvorpc::FreeProviderList(list);

    EXPECT_EQ(hostsim::vss::CallsOf("SetContext"), std::vector<std::string>{"SetContext|-1"});
    EXPECT_EQ(hostsim::vss::CallsOf("Query"),
              std::vector<std::string>{"Query|{00000000-0000-0000-0000-000000000000}|1|4"});
    const auto hvl = SectionLines(capture, "hvl");
    EXPECT_TRUE(Has(hvl, "[RPC] Enumerating VSS providers on local host"));
    EXPECT_TRUE(Has(hvl, "[RPC] Providers were enumerated."));

    // None installed: an empty list, still malloc'd.
    hostsim::vss::Update([](hostsim::vss::State& s) { s.providers.clear(); });
    ASSERT_TRUE(Take(korvorpc::HvEnumVssProviders(nullptr, &list)).succeeded);
    EXPECT_EQ(list->count, 0);
    korvorpc::FreeProviderList(list);
}

TEST_F(LegacyRpc, TheProviderEnumerationNamesTheStepThatFailed) {
    const pal::rpc::ScopedRpcCaller caller(kAdministrator);
    const struct {
        const char* call;
        std::string text;
    } cases[] = {
        {"SetContext", "Failed to set VSS context to [-1]"},
        {"Query", "Failed to query list of VSS providers."},
        {"Next", "Failed to enumerate VSS providers."},
        {"CreateVssBackupComponents", "Failed to create VSS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        hostsim::vss::Update(
            [&](hostsim::vss::State& s) { s.faults.push_back({.call = c.call, .result = E_ACCESSDENIED}); });
        korvorpc::SRpcProviderList* list = nullptr;
        const SOutcome o = Take(korvorpc::HvEnumVssProviders(nullptr, &list));
        EXPECT_FALSE(o.succeeded);
        EXPECT_EQ(list, nullptr);
        EXPECT_NE(o.error.find(c.text), std::string::npos) << o.error;
        const std::string entry = "--tr:Failed to enumerate installed VSS providers.";
        EXPECT_EQ(o.error.substr(o.error.size() - entry.size()), entry) << o.error;
    }
}

TEST_F(LegacyRpc, DoRpcRunsOnOneLegacyDispatcherBuiltOnceForManyThreads) {
    logging::scoped_log_capture_t capture;
    std::vector<std::thread> threads;
    std::vector<CHvInvokeDispatcher*> seen(8, nullptr);
    std::vector<int> succeeded(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const pal::rpc::ScopedRpcCaller caller(kAdministrator);
            seen[i] = &korvorpc::GetLegacyRpcDispatcher();
            WCHAR* output = nullptr;
            const SOutcome o = Take(korvorpc::DoRpc(
                nullptr, u"testcompatible",
                u"<InputArguments><backupConsoleVersion value='13.0.1.180'/></InputArguments>", &output));
            succeeded[i] = o.succeeded && output &&
                           std::u16string(output).find(u"isCompatible") != std::u16string::npos;
            std::free(output);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<CHvInvokeDispatcher*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(succeeded, std::vector<int>(8, 1));
    std::size_t built = 0;
    for (const std::string& line : SectionLines(capture, "hvl"))
        if (line.find("[Dispatcher] Adding common methods") != std::string::npos) ++built;
    EXPECT_EQ(built, 1u);
}

TEST_F(LegacyRpc, AFailingGenericCallIsLoggedOnRpcAndTheNoOpNeitherChecksNorLogs) {
    {
        const pal::rpc::ScopedRpcCaller caller(kAdministrator);
        logging::scoped_log_capture_t capture;
        WCHAR* output = nullptr;
        const SOutcome unknown = Take(korvorpc::DoRpc(nullptr, u"NoSuchProcedure", u"<InputArguments/>", &output));
        EXPECT_EQ(unknown.error, "(CHvInvokeDispatcher::Invoke) Unknown command: 'NoSuchProcedure'.");
        EXPECT_EQ(output, nullptr);
        EXPECT_TRUE(Has(SectionLines(capture, "rpc"), "RPC: DoRpc function call failed."));

        LONG size = -1;
        BYTE* data = nullptr;
        const SOutcome binary = Take(
            korvorpc::DoRpcWithBinary(nullptr, u"EnumLocks", u"<InputArguments/>", 0, nullptr, &output, &size, &data));
        EXPECT_EQ(binary.error, "(CHvInvokeDispatcher::InvokeEx) Unknown command: 'EnumLocks'.");
        EXPECT_TRUE(Has(SectionLines(capture, "rpc"), "RPC: DoRpcWithBinary function call failed."));
        const SOutcome negative = Take(korvorpc::DoRpcWithBinary(nullptr, u"HvCollectHvWriterDoc", u"<InputArguments/>",
                                                                 -1, nullptr, &output, &size, &data));
        EXPECT_EQ(negative.error, "Bad input data size: [-1].");
        EXPECT_EQ(size, -1);
    }
    // No caller at all: the generic calls are checked, the no-op is not.
    logging::scoped_log_capture_t capture;
    WCHAR* output = nullptr;
    EXPECT_FALSE(Take(korvorpc::DoRpc(nullptr, u"EnumLocks", u"<InputArguments/>", &output)).succeeded);
    logging::scoped_log_capture_t quiet;
    const SOutcome noOp = Take(korvorpc::DoRpcNoOp(nullptr, u"anything"));
    EXPECT_TRUE(noOp.succeeded);
    EXPECT_TRUE(quiet.receiver().lines().empty()) << quiet.text();
}

}  // namespace
