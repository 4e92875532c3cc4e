#include "Pal/vss/vss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostSim/vss/state.h"
#include "Pal/com/apartment.h"
#include "Pal/com/atlcomcli.h"
#include "Pal/textcodec/textcodec.h"
#include "tests/support/test_support.h"

namespace {

namespace sim = hostsim::vss;
using ATL::CComBSTR;
using ATL::CComPtr;

// {66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}
constexpr GUID kHyperV = {0x66841cd4, 0x6ded, 0x4f4b, {0x8f, 0x17, 0xfd, 0x23, 0xf8, 0xdd, 0xc3, 0xde}};
constexpr char kHyperVText[] = "{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}";
// {1d6c6c3c-4e4b-4e2e-9a49-53a1d1f0a001}
constexpr GUID kHyperVInstance = {0x1d6c6c3c, 0x4e4b, 0x4e2e, {0x9a, 0x49, 0x53, 0xa1, 0xd1, 0xf0, 0xa0, 0x01}};
// {e8132975-6f93-4464-a53e-1050253ae220}
constexpr GUID kSystem = {0xe8132975, 0x6f93, 0x4464, {0xa5, 0x3e, 0x10, 0x50, 0x25, 0x3a, 0xe2, 0x20}};
// {a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}, written upper case in the host's state
constexpr GUID kQuiet = {0xa65faa63, 0x5ea8, 0x4ebc, {0x9d, 0xbd, 0xa0, 0xc4, 0xdb, 0x26, 0x91, 0x2a}};
// {b5946137-7b9f-4925-af80-51abd60b20d5}
constexpr GUID kProvider = {0xb5946137, 0x7b9f, 0x4925, {0xaf, 0x80, 0x51, 0xab, 0xd6, 0x0b, 0x20, 0xd5}};
constexpr char kProviderText[] = "{b5946137-7b9f-4925-af80-51abd60b20d5}";

std::string Utf8(const char16_t* text) {
    return text ? pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Replace).text : "<null>";
}

// A host with three writers: the Hyper-V writer with two components, a
// system writer without a name that reports no status, and a writer that
// reports no metadata and has failed.
sim::State ThreeWriters() {
    sim::State s;
    sim::Writer hyperV;
    hyperV.classId = kHyperVText;
    hyperV.instanceId = "{1d6c6c3c-4e4b-4e2e-9a49-53a1d1f0a001}";
    hyperV.name = "Hyper-V writer";
    hyperV.usage = VSS_UT_USERDATA;
    hyperV.source = VSS_ST_OTHER;
    hyperV.state = VSS_WS_WAITING_FOR_BACKUP_COMPLETE;
    hyperV.components = {{VSS_CT_FILEGROUP, "", "vm1", "Alpha"}, {VSS_CT_DATABASE, "a\\b", "vm2", ""}};
    sim::Writer system;
    system.classId = "{e8132975-6f93-4464-a53e-1050253ae220}";
    system.reportsStatus = false;
    system.identityResult = VSS_E_WRITER_NOT_RESPONDING;
    system.saveResult = E_OUTOFMEMORY;
    sim::Writer quiet;
    quiet.classId = "{A65FAA63-5EA8-4EBC-9DBD-A0C4DB26912A}";
    quiet.name = "Quiet";
    quiet.reportsMetadata = false;
    quiet.state = VSS_WS_FAILED_AT_PREPARE_BACKUP;
    quiet.failure = VSS_E_UNEXPECTED_WRITER_ERROR;
    s.writers = {hyperV, system, quiet};
    return s;
}

class VssTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }

    CComPtr<IVssBackupComponents> Components() {
        CComPtr<IVssBackupComponents> c;
        EXPECT_EQ(CreateVssBackupComponents(&c), S_OK);
        return c;
    }
    // Backup components initialised for a backup (or a restore).
    CComPtr<IVssBackupComponents> Initialised(bool restore = false) {
        auto c = Components();
        if (!c) return c;
        CComBSTR doc(u"<BackupComponents/>");
        EXPECT_EQ(restore ? c->InitializeForRestore(doc) : c->InitializeForBackup(nullptr), S_OK);
        return c;
    }
    // Runs an operation to its end; its final status.
    static HRESULT Finish(IVssAsync* async) {
        HRESULT status = E_FAIL;
        EXPECT_EQ(async->Wait(INFINITE), S_OK);
        EXPECT_EQ(async->QueryStatus(&status, nullptr), S_OK);
        return status;
    }

    korvo::test::ScopedHostRoot root_;
};

TEST_F(VssTest, BackupComponentsAreMadeAsTheHostOffersThem) {
    EXPECT_EQ(CreateVssBackupComponents(nullptr), E_POINTER);
    EXPECT_TRUE(sim::CallLog().empty()) << "a call refused at once does not reach the host";

    auto* stale = reinterpret_cast<IVssBackupComponents*>(&root_);
    sim::Update([](sim::State& s) { s.faults.push_back({"CreateVssBackupComponents", E_ACCESSDENIED, 0, 1}); });
    IVssBackupComponents* refused = stale;
    EXPECT_EQ(CreateVssBackupComponents(&refused), E_ACCESSDENIED);
    EXPECT_EQ(refused, nullptr);

    CoUninitialize();
    IVssBackupComponents* outside = stale;
    EXPECT_EQ(CreateVssBackupComponents(&outside), CO_E_NOTINITIALIZED);
    EXPECT_EQ(outside, nullptr);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);

    for (const bool extended : {true, false}) {
        SCOPED_TRACE(extended);
        sim::Update([&](sim::State& s) { s.extendedInterface = extended; });
        auto c = Components();
        ASSERT_TRUE(c);
        CComPtr<IVssBackupComponentsEx4> ex4;
        EXPECT_EQ(c->QueryInterface(IID_IVssBackupComponentsEx4, reinterpret_cast<void**>(&ex4)),
                  extended ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(ex4 != nullptr, extended);
        CComPtr<IVssAsync> notThis;
        EXPECT_EQ(c->QueryInterface(IID_IVssAsync, reinterpret_cast<void**>(&notThis)), E_NOINTERFACE);
        EXPECT_EQ(notThis, nullptr);
    }
    EXPECT_EQ(sim::CallsOf("CreateVssBackupComponents").size(), 4u);
}

TEST_F(VssTest, CallsOutOfTheirTurnFail) {
    enum Setup { Fresh, Backup, Restore };
    // Starts an operation and lets go of it; what starting it returned.
    auto async = [](auto start) {
        IVssAsync* a = nullptr;
        const HRESULT hr = start(&a);
        if (a) a->Release();
        return hr;
    };
    const auto select = [](IVssBackupComponents& c) {
        return c.SetSelectedForRestore(kHyperV, VSS_CT_FILEGROUP, nullptr, u"vm1", true);
    };
    const struct {
        const char* what;
        Setup setup;
        std::function<HRESULT(IVssBackupComponents&)> call;
        HRESULT expected;
    } cases[] = {
        {"gathering metadata before the initialisation", Fresh,
         [&](IVssBackupComponents& c) { return async([&](IVssAsync** a) { return c.GatherWriterMetadata(a); }); },
         VSS_E_BAD_STATE},
        {"gathering status before the initialisation", Fresh,
         [&](IVssBackupComponents& c) { return async([&](IVssAsync** a) { return c.GatherWriterStatus(a); }); },
         VSS_E_BAD_STATE},
        {"gathering without a place for the operation", Backup,
         [](IVssBackupComponents& c) { return c.GatherWriterMetadata(nullptr); }, E_POINTER},
        {"enabling writers before the initialisation", Fresh,
         [](IVssBackupComponents& c) { return c.EnableWriterClasses(&kHyperV, 1); }, VSS_E_BAD_STATE},
        {"enabling no writer", Backup, [](IVssBackupComponents& c) { return c.EnableWriterClasses(nullptr, 0); },
         E_INVALIDARG},
        {"aborting before the initialisation", Fresh, [](IVssBackupComponents& c) { return c.AbortBackup(); },
         VSS_E_BAD_STATE},
        {"a restore without its document", Fresh,
         [](IVssBackupComponents& c) { return c.InitializeForRestore(nullptr); }, E_INVALIDARG},
        {"a second initialisation", Backup, [](IVssBackupComponents& c) { return c.InitializeForBackup(nullptr); },
         VSS_E_BAD_STATE},
        {"a restore after a backup's initialisation", Backup,
         [](IVssBackupComponents& c) { return c.InitializeForRestore(CComBSTR(u"<x/>")); }, VSS_E_BAD_STATE},
        {"aborting a backup", Backup, [](IVssBackupComponents& c) { return c.AbortBackup(); }, S_OK},
        {"aborting a restore", Restore, [](IVssBackupComponents& c) { return c.AbortBackup(); }, VSS_E_BAD_STATE},
        {"a pre-restore of a backup", Backup,
         [&](IVssBackupComponents& c) { return async([&](IVssAsync** a) { return c.PreRestore(a); }); },
         VSS_E_BAD_STATE},
        {"a post-restore of a restore", Restore,
         [&](IVssBackupComponents& c) { return async([&](IVssAsync** a) { return c.PostRestore(a); }); }, S_OK},
        {"selecting for a restore in a backup", Backup, select, VSS_E_BAD_STATE},
        {"selecting for a restore", Restore, select, S_OK},
        {"a restore status in a backup", Backup,
         [](IVssBackupComponents& c) {
             return c.SetFileRestoreStatus(kHyperV, VSS_CT_FILEGROUP, nullptr, u"vm1", VSS_RS_ALL);
         },
         VSS_E_BAD_STATE},
        {"a new target without its path", Restore,
         [](IVssBackupComponents& c) {
             return c.AddNewTarget(kHyperV, VSS_CT_FILEGROUP, nullptr, u"vm1", nullptr, u"*", false, u"D:\\");
         },
         E_INVALIDARG},
        {"a new target", Restore,
         [](IVssBackupComponents& c) {
             return c.AddNewTarget(kHyperV, VSS_CT_FILEGROUP, nullptr, u"vm1", u"C:\\VMs", u"*", false, u"D:\\");
         },
         S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto components = c.setup == Fresh ? Components() : Initialised(c.setup == Restore);
        ASSERT_TRUE(components);
        EXPECT_EQ(c.call(*components), c.expected);
    }
}

// What GetIdentity tells of a writer's metadata.
struct Identity {
    HRESULT hr = E_FAIL;
    VSS_ID instance{};
    VSS_ID writer{};
    std::string name;  // "<null>" for none
    VSS_USAGE_TYPE usage{};
    VSS_SOURCE_TYPE source{};
};

Identity IdentityOf(IVssExamineWriterMetadata& metadata) {
    Identity id;
    CComBSTR name;
    id.hr = metadata.GetIdentity(&id.instance, &id.writer, &name, &id.usage, &id.source);
    id.name = Utf8(name);
    return id;
}

// Checks the metadata of a Hyper-V writer: its identity and its count of components.
void ExpectHyperV(IVssExamineWriterMetadata& metadata, const std::string& name, VSS_USAGE_TYPE usage,
                  VSS_SOURCE_TYPE source, UINT components) {
    const Identity id = IdentityOf(metadata);
    ASSERT_EQ(id.hr, S_OK);
    EXPECT_TRUE(id.instance == kHyperVInstance);
    EXPECT_TRUE(id.writer == kHyperV);
    EXPECT_EQ(id.name, name);
    EXPECT_EQ(id.usage, usage);
    EXPECT_EQ(id.source, source);
    UINT include = 9, exclude = 9, count = 0;
    ASSERT_EQ(metadata.GetFileCounts(&include, &exclude, &count), S_OK);
    EXPECT_EQ(std::vector<UINT>({include, exclude, count}), std::vector<UINT>({0, 0, components}));
}

TEST_F(VssTest, GatheredWritersAreTheHostsAtTheGatherAsEnabled) {
    sim::SetState(ThreeWriters());
    auto c = Initialised();
    ASSERT_TRUE(c);
    auto gather = [&](bool status) {
        CComPtr<IVssAsync> a;
        EXPECT_EQ(status ? c->GatherWriterStatus(&a) : c->GatherWriterMetadata(&a), S_OK);
        if (a) {
            EXPECT_EQ(Finish(a), VSS_S_ASYNC_FINISHED);
        }
        UINT n = 0;
        EXPECT_EQ(status ? c->GetWriterStatusCount(&n) : c->GetWriterMetadataCount(&n), S_OK);
        return n;
    };
    auto metadataAt = [&](UINT index) {
        VSS_ID instance{};
        CComPtr<IVssExamineWriterMetadata> metadata;
        EXPECT_EQ(c->GetWriterMetadata(index, &instance, &metadata), S_OK);
        if (metadata && IdentityOf(*metadata).hr == S_OK) {
            EXPECT_TRUE(instance == IdentityOf(*metadata).instance);
        }
        return metadata;
    };
    EXPECT_EQ(gather(false), 2u) << "the quiet writer reports no metadata";
    VSS_ID instance{};
    CComPtr<IVssExamineWriterMetadata> none;
    EXPECT_EQ(c->GetWriterMetadata(2, &instance, &none), VSS_E_OBJECT_NOT_FOUND);

    auto hyperV = metadataAt(0);
    ASSERT_TRUE(hyperV);
    ExpectHyperV(*hyperV, "Hyper-V writer", VSS_UT_USERDATA, VSS_ST_OTHER, 2);
    CComPtr<IVssWMComponent> beyond;
    EXPECT_EQ(hyperV->GetComponent(2, &beyond), E_INVALIDARG);
    const struct {
        VSS_COMPONENT_TYPE type;
        const char* logicalPath;
        const char* name;
        const char* caption;
    } components[] = {{VSS_CT_FILEGROUP, "<null>", "vm1", "Alpha"}, {VSS_CT_DATABASE, "a\\b", "vm2", "<null>"}};
    for (UINT i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        CComPtr<IVssWMComponent> component;
        ASSERT_EQ(hyperV->GetComponent(i, &component), S_OK);
        PVSSCOMPONENTINFO info = nullptr;
        ASSERT_EQ(component->GetComponentInfo(&info), S_OK);
        EXPECT_EQ(info->type, components[i].type);
        EXPECT_EQ(Utf8(info->bstrLogicalPath), components[i].logicalPath);
        EXPECT_EQ(Utf8(info->bstrComponentName), components[i].name);
        EXPECT_EQ(Utf8(info->bstrCaption), components[i].caption);
        EXPECT_EQ(component->FreeComponentInfo(info), S_OK);
    }

    // The system writer's identity and document fail as the host says, as it
    // said at the gather.
    auto system = metadataAt(1);
    ASSERT_TRUE(system);
    EXPECT_EQ(IdentityOf(*system).hr, VSS_E_WRITER_NOT_RESPONDING);
    CComBSTR xml;
    EXPECT_EQ(system->SaveAsXML(&xml), E_OUTOFMEMORY);
    sim::Update([](sim::State& s) { s.writers[1].identityResult = 0; });
    EXPECT_EQ(IdentityOf(*metadataAt(1)).hr, VSS_E_WRITER_NOT_RESPONDING);
    EXPECT_EQ(gather(false), 2u);
    const Identity unnamed = IdentityOf(*metadataAt(1));
    EXPECT_EQ(unnamed.hr, S_OK);
    EXPECT_TRUE(unnamed.writer == kSystem);
    EXPECT_EQ(unnamed.name, "<null>");

    // Status: the Hyper-V writer and the failed one.
    ASSERT_EQ(gather(true), 2u);
    VSS_ID writerId{};
    VSS_WRITER_STATE state{};
    HRESULT failure = 0;
    CComBSTR statusName;
    ASSERT_EQ(c->GetWriterStatus(1, &instance, &writerId, &statusName, &state, &failure), S_OK);
    EXPECT_TRUE(writerId == kQuiet);
    EXPECT_EQ(Utf8(statusName), "Quiet");
    EXPECT_EQ(state, VSS_WS_FAILED_AT_PREPARE_BACKUP);
    EXPECT_EQ(failure, VSS_E_UNEXPECTED_WRITER_ERROR);
    CComBSTR beyondName;
    EXPECT_EQ(c->GetWriterStatus(2, &instance, &writerId, &beyondName, &state, &failure), VSS_E_OBJECT_NOT_FOUND);

    // A writer the host gains shows at the next gather; enabled classes narrow it, without case.
    sim::Update([](sim::State& s) {
        sim::Writer more = s.writers[0];
        more.classId = "{1}";
        s.writers.push_back(more);
    });
    EXPECT_EQ(gather(false), 3u);
    ASSERT_EQ(c->EnableWriterClasses(&kQuiet, 1), S_OK);
    EXPECT_EQ(gather(false), 0u);
    EXPECT_EQ(gather(true), 1u);
    ASSERT_EQ(c->EnableWriterClasses(&kSystem, 1), S_OK);
    EXPECT_EQ(gather(false), 1u);
    EXPECT_EQ(c->FreeWriterMetadata(), S_OK);
    UINT left = 9;
    EXPECT_EQ(c->GetWriterMetadataCount(&left), S_OK);
    EXPECT_EQ(left, 0u);
}

TEST_F(VssTest, AnOperationsStatusFollowsTheHostsScriptWhichItUsesUp) {
    const struct {
        const char* what;
        sim::AsyncScript script;
        bool cancel;
        std::vector<HRESULT> statuses;  // of QueryStatus in turn
        HRESULT query;                  // what QueryStatus returns
    } cases[] = {
        {"pending twice, then finished",
         {"GatherWriterMetadata", 2, VSS_S_ASYNC_FINISHED, 0, 0, 0, 1},
         false,
         {VSS_S_ASYNC_PENDING, VSS_S_ASYNC_PENDING, VSS_S_ASYNC_FINISHED, VSS_S_ASYNC_FINISHED},
         S_OK},
        {"cancelled by the host",
         {"GatherWriterMetadata", 0, VSS_S_ASYNC_CANCELLED, 0, 0, 0, 1},
         false,
         {VSS_S_ASYNC_CANCELLED},
         S_OK},
        {"ended in an error",
         {"GatherWriterMetadata", 1, VSS_E_WRITER_NOT_RESPONDING, 0, 0, 0, 1},
         false,
         {VSS_S_ASYNC_PENDING, VSS_E_WRITER_NOT_RESPONDING},
         S_OK},
        {"pending for ever, then cancelled by the caller",
         {"GatherWriterMetadata", 0xFFFFFFFF, VSS_S_ASYNC_FINISHED, 0, 0, S_FALSE, 1},
         true,
         {VSS_S_ASYNC_CANCELLED},
         S_OK},
        {"no status to be had",
         {"GatherWriterMetadata", 0, VSS_S_ASYNC_FINISHED, E_UNEXPECTED, 0, 0, 1},
         false,
         {},
         E_UNEXPECTED},
    };
    auto c = Initialised();
    ASSERT_TRUE(c);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        sim::Update([&](sim::State& s) { s.scripts = {k.script}; });
        CComPtr<IVssAsync> a;
        ASSERT_EQ(c->GatherWriterMetadata(&a), S_OK);
        EXPECT_TRUE(sim::Load().scripts.empty()) << "the script is the operation's";
        if (k.cancel) {
            HRESULT status = 0;
            ASSERT_EQ(a->QueryStatus(&status, nullptr), S_OK);
            EXPECT_EQ(status, VSS_S_ASYNC_PENDING);
            EXPECT_EQ(a->Cancel(), S_FALSE) << "what the host's script says";
        }
        std::vector<HRESULT> statuses;
        for (std::size_t i = 0; i < std::max<std::size_t>(k.statuses.size(), 1); ++i) {
            HRESULT status = 0;
            const HRESULT hr = a->QueryStatus(&status, nullptr);
            EXPECT_EQ(hr, k.query);
            if (hr == S_OK) statuses.push_back(status);
        }
        EXPECT_EQ(statuses, k.statuses);
        if (k.query != S_OK) {
            EXPECT_EQ(a->Wait(INFINITE), k.query);
        }
    }
    // Without a script, an operation finishes at once.
    CComPtr<IVssAsync> plain;
    ASSERT_EQ(c->GatherWriterMetadata(&plain), S_OK);
    EXPECT_EQ(Finish(plain), VSS_S_ASYNC_FINISHED);
}

TEST_F(VssTest, IsVolumeSupportedAsksTheHostsProviderAndCountsTheAsking) {
    sim::State s;
    s.providers = {{kProviderText, "", {1, 0}, 0, 0, "", 2, "", ""},
                   {"{00000000-0000-0000-0000-00000000000f}", "", {}, VSS_E_VOLUME_NOT_SUPPORTED, 0, "", 2, "", ""}};
    sim::SetState(s);
    auto c = Components();
    ASSERT_TRUE(c);
    std::u16string volume = u"\\\\?\\Volume{5e5e8e6a-1111-4d4d-9e9e-000000000001}\\";
    const GUID failing = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x0f}};
    const GUID unknown = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x01}};
    const struct {
        const char* what;
        GUID provider;
        bool withVolume;
        HRESULT hr;
        BOOL supported;
    } cases[] = {
        {"the first answer", kProvider, true, S_OK, TRUE},
        {"the second", kProvider, true, S_OK, FALSE},
        {"the last again", kProvider, true, S_OK, FALSE},
        {"a provider that fails", failing, true, VSS_E_VOLUME_NOT_SUPPORTED, -1},
        {"an unknown provider", unknown, true, VSS_E_PROVIDER_NOT_REGISTERED, -1},
        {"no volume", kProvider, false, E_INVALIDARG, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        BOOL supported = -1;
        EXPECT_EQ(c->IsVolumeSupported(k.provider, k.withVolume ? volume.data() : nullptr, &supported), k.hr);
        EXPECT_EQ(supported, k.supported);
    }
    const sim::State left = sim::Load();
    EXPECT_EQ(left.providers[0].asked, 3u);
    EXPECT_EQ(left.providers[1].asked, 1u);
    const auto calls = sim::CallsOf("IsVolumeSupported");
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], std::string("IsVolumeSupported|") + kProviderText + "|" + Utf8(volume.c_str()));
    EXPECT_EQ(calls[5], std::string("IsVolumeSupported|") + kProviderText + "|<null>");
}

TEST_F(VssTest, RootAndLogicalPrefixPathsOfSharesAndDrives) {
    sim::Update([](sim::State& s) { s.serverNames = {{"hv01", "hv01.corp.example"}}; });
    auto c = Components();
    ASSERT_TRUE(c);
    CComPtr<IVssBackupComponentsEx4> ex4;
    ASSERT_EQ(c->QueryInterface(IID_IVssBackupComponentsEx4, reinterpret_cast<void**>(&ex4)), S_OK);
    const struct {
        const char16_t* path;
        BOOL normalize;
        HRESULT hr;
        const char* root;
        const char* prefix;
    } cases[] = {
        {u"C:\\VMs\\a.vhdx", FALSE, S_OK, "C:\\", "C:\\"},
        {u"d:/x", TRUE, S_OK, "d:\\", "d:\\"},
        {u"\\\\hv01\\vms\\a\\b.vhdx", FALSE, S_OK, "\\\\hv01.corp.example\\vms\\", "\\\\hv01\\vms\\"},
        {u"\\\\HV01\\vms\\b.vhdx", TRUE, S_OK, "\\\\hv01.corp.example\\vms\\", "\\\\hv01.corp.example\\vms\\"},
        {u"\\\\other//share/x", FALSE, S_OK, "\\\\other\\share\\", "\\\\other\\share\\"},
        {u"\\\\?\\C:\\x", FALSE, E_INVALIDARG, "<null>", "<null>"},
        {u"\\\\.\\pipe\\x", FALSE, E_INVALIDARG, "<null>", "<null>"},
        {u"\\\\hv01", FALSE, E_INVALIDARG, "<null>", "<null>"},
        {u"VMs\\a.vhdx", FALSE, E_INVALIDARG, "<null>", "<null>"},
        {nullptr, FALSE, E_INVALIDARG, "<null>", "<null>"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(Utf8(k.path));
        std::u16string path = k.path ? k.path : u"";
        VSS_PWSZ root = nullptr, prefix = nullptr;
        EXPECT_EQ(ex4->GetRootAndLogicalPrefixPaths(k.path ? path.data() : nullptr, &root, &prefix, k.normalize), k.hr);
        EXPECT_EQ(Utf8(root), k.root);
        EXPECT_EQ(Utf8(prefix), k.prefix);
        CoTaskMemFree(root);
        CoTaskMemFree(prefix);
    }
}

TEST_F(VssTest, AWritersDocumentIsReadAndSavedAsGiven) {
    EXPECT_EQ(CreateVssExamineWriterMetadata(CComBSTR(u"<WriterMetadata/>"), nullptr), E_POINTER);
    const std::u16string lone = u"<WriterMetadata name=\"\xD800\"/>";
    std::u16string deep = u"<WriterMetadata>";
    for (int i = 0; i < 100000; ++i) deep += u"<e>";
    const struct {
        const char* what;
        BSTR xml;
        HRESULT hr;
    } refused[] = {
        {"no document", nullptr, E_INVALIDARG},
        {"another document", SysAllocString(u"<WriterStatus/>"), VSS_E_INVALID_XML_DOCUMENT},
        {"no XML", SysAllocString(u"WriterMetadata"), VSS_E_INVALID_XML_DOCUMENT},
        {"a lone surrogate", SysAllocStringLen(lone.data(), static_cast<UINT>(lone.size())),
         VSS_E_INVALID_XML_DOCUMENT},
        {"nested too deep", SysAllocStringLen(deep.data(), static_cast<UINT>(deep.size())), VSS_E_INVALID_XML_DOCUMENT},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.what);
        auto* stale = reinterpret_cast<IVssExamineWriterMetadata*>(&root_);
        IVssExamineWriterMetadata* metadata = stale;
        EXPECT_EQ(CreateVssExamineWriterMetadata(k.xml, &metadata), k.hr);
        EXPECT_EQ(metadata, nullptr);
        SysFreeString(k.xml);
    }

    const char16_t* text =
        u"<WriterMetadata writerId=\"{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}\" "
        u"instanceId=\"{1d6c6c3c-4e4b-4e2e-9a49-53a1d1f0a001}\" name=\"Caf\u00e9 writer\" usage=\"3\" source=\"2\">"
        u"  <Component type=\"2\" logicalPath=\"\" name=\"vm1\" caption=\"Alpha\"/>\n</WriterMetadata>";
    CComPtr<IVssExamineWriterMetadata> metadata;
    ASSERT_EQ(CreateVssExamineWriterMetadata(CComBSTR(text), &metadata), S_OK);
    ExpectHyperV(*metadata, "Caf\xC3\xA9 writer", VSS_UT_USERDATA, VSS_ST_NONTRANSACTEDDB, 1);
    CComBSTR saved;
    ASSERT_EQ(metadata->SaveAsXML(&saved), S_OK);
    EXPECT_EQ(std::u16string(saved.m_str, saved.Length()), text) << "the document as given, not written anew";
}

TEST_F(VssTest, EachFaultFailsItsCallOnceAndTheCallsAreLoggedWithTheirArguments) {
    sim::State s = ThreeWriters();
    s.faults = {{"InitializeForRestore", VSS_E_BAD_STATE, 0, 1},
                {"GatherWriterMetadata", E_OUTOFMEMORY, 0, 1},
                {"QueryStatus", E_UNEXPECTED, 0, 1},
                {"SetSelectedForRestore", E_ACCESSDENIED, 0, 1},
                {"GetComponentInfo", E_FAIL, 0, 1}};
    sim::SetState(s);
    auto c = Components();
    ASSERT_TRUE(c);
    CComBSTR doc(u"<BackupComponents a=\"1\"/>");
    EXPECT_EQ(c->InitializeForRestore(doc), VSS_E_BAD_STATE);
    EXPECT_EQ(c->InitializeForRestore(doc), S_OK) << "the fault was used up; nothing was initialised before";
    CComPtr<IVssAsync> a;
    EXPECT_EQ(c->GatherWriterMetadata(&a), E_OUTOFMEMORY);
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(c->GatherWriterMetadata(&a), S_OK);
    HRESULT status = 0;
    EXPECT_EQ(a->QueryStatus(&status, nullptr), E_UNEXPECTED);
    EXPECT_EQ(a->QueryStatus(&status, nullptr), S_OK);
    EXPECT_EQ(status, VSS_S_ASYNC_FINISHED);
    for (const HRESULT expected : {E_ACCESSDENIED, S_OK})
        EXPECT_EQ(c->SetSelectedForRestore(kHyperV, VSS_CT_FILEGROUP, nullptr, u"vm1", true), expected);
    VSS_ID instance{};
    CComPtr<IVssExamineWriterMetadata> metadata;
    ASSERT_EQ(c->GetWriterMetadata(0, &instance, &metadata), S_OK);
    CComPtr<IVssWMComponent> component;
    ASSERT_EQ(metadata->GetComponent(0, &component), S_OK);
    PVSSCOMPONENTINFO info = nullptr;
    EXPECT_EQ(component->GetComponentInfo(&info), E_FAIL);
    EXPECT_EQ(info, nullptr);
    ASSERT_EQ(component->GetComponentInfo(&info), S_OK);
    component->FreeComponentInfo(info);
    EXPECT_TRUE(sim::Load().faults.empty());

    EXPECT_EQ(sim::CallsOf("InitializeForRestore"),
              std::vector<std::string>(2, "InitializeForRestore|<BackupComponents a=\"1\"/>"));
    EXPECT_EQ(sim::CallsOf("QueryStatus"), std::vector<std::string>(2, "QueryStatus|GatherWriterMetadata"));
    EXPECT_EQ(sim::CallsOf("SetSelectedForRestore"),
              std::vector<std::string>(2, std::string("SetSelectedForRestore|") + kHyperVText + "|2|<null>|vm1|true"));
    EXPECT_EQ(sim::CallsOf("GetComponent"),
              std::vector<std::string>({std::string("GetComponent|") + kHyperVText + "|0"}));
}

constexpr int kAsks = 30;

// One caller process of the host: asks the provider kAsks times; the number
// of calls that failed, or 200 and more for anything else.
KORVO_TEST_CHILD(vss_volume_asker) {
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return 200;
    int failed = 0;
    {
        CComPtr<IVssBackupComponents> c;
        if (CreateVssBackupComponents(&c) != S_OK) return 201;
        std::u16string volume = u"\\\\?\\Volume{1}\\";
        for (int i = 0; i < kAsks; ++i) {
            BOOL supported = FALSE;
            const HRESULT hr = c->IsVolumeSupported(kProvider, volume.data(), &supported);
            if (hr == E_FAIL) {
                ++failed;
            } else if (hr != S_OK || supported != TRUE) {
                return 202;
            }
        }
    }
    CoUninitialize();
    return failed;
}

TEST_F(VssTest, CallersInManyProcessesShareTheHostsFaultsAndCounts) {
    sim::State s;
    s.faults = {{"IsVolumeSupported", E_FAIL, 0, 20}};
    s.providers = {{kProviderText, "", {1}, 0, 0, "", 2, "", ""}};
    sim::SetState(s);
    constexpr int kProcesses = 4;
    std::vector<std::unique_ptr<korvo::test::ChildProcess>> children;
    for (int i = 0; i < kProcesses; ++i)
        children.push_back(std::make_unique<korvo::test::ChildProcess>("vss_volume_asker"));
    int failed = 0;
    for (auto& child : children) {
        int code = -1;
        ASSERT_TRUE(child->WaitFor(120000, code)) << "a caller hung";
        ASSERT_LE(code, kAsks);
        failed += code;
    }
    EXPECT_EQ(failed, 20) << "each failure taken by one call only";
    const sim::State left = sim::Load();
    EXPECT_TRUE(left.faults.empty());
    EXPECT_EQ(left.providers[0].asked, static_cast<std::uint32_t>(kProcesses * kAsks - 20));
    EXPECT_EQ(sim::CallsOf("IsVolumeSupported").size(), static_cast<std::size_t>(kProcesses * kAsks));
}

}  // namespace

TEST_F(VssTest, AQueryOfAllContextsListsTheProvidersWithTextsTheCallerFrees) {
    sim::State s;
    s.providers = {{kProviderText,
                    "",
                    {1},
                    0,
                    0,
                    "Software Shadow Copy provider 1.0",
                    1,
                    "1.0.0.7",
                    "{00000000-0000-4000-8000-0000000000a1}"},
                   {"{00000000-0000-0000-0000-00000000000f}", "", {}, 0, 0, "caf\xC3\xA9", 3, "", ""}};
    sim::SetState(s);
    CComPtr<IVssEnumObject> objects;
    auto fresh = Components();
    EXPECT_EQ(fresh->SetContext(VSS_CTX_ALL), VSS_E_BAD_STATE) << "before initialisation";
    EXPECT_EQ(fresh->Query(GUID{}, VSS_OBJECT_NONE, VSS_OBJECT_PROVIDER, &objects), VSS_E_BAD_STATE);
    auto c = Initialised();
    EXPECT_EQ(c->SetContext(VSS_CTX_ALL), S_OK);
    EXPECT_EQ(c->Query(GUID{}, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &objects), E_INVALIDARG);
    EXPECT_EQ(c->Query(kProvider, VSS_OBJECT_NONE, VSS_OBJECT_PROVIDER, &objects), E_INVALIDARG);
    ASSERT_EQ(c->Query(GUID{}, VSS_OBJECT_NONE, VSS_OBJECT_PROVIDER, &objects), S_OK);
    // A later change of the host is not in the listing already made.
    sim::Update([](sim::State& state) { state.providers.clear(); });

    VSS_OBJECT_PROP props[3]{};
    ULONG fetched = 99;
    EXPECT_EQ(objects->Next(1, props, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(objects->Next(2, props + 1, &fetched), S_FALSE) << "fewer than asked: the end";
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(objects->Next(1, props + 2, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(objects->Next(2, props, nullptr), E_POINTER);

    const VSS_PROVIDER_PROP& first = props[0].Obj.Prov;
    EXPECT_EQ(props[0].Type, VSS_OBJECT_PROVIDER);
    EXPECT_EQ(first.m_ProviderId, kProvider);
    EXPECT_EQ(std::u16string(first.m_pwszProviderName), u"Software Shadow Copy provider 1.0");
    EXPECT_EQ(first.m_eProviderType, VSS_PROV_SYSTEM);
    EXPECT_EQ(std::u16string(first.m_pwszProviderVersion), u"1.0.0.7");
    const GUID version = {0, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xa1}};
    EXPECT_EQ(first.m_ProviderVersionId, version);
    const VSS_PROVIDER_PROP& second = props[1].Obj.Prov;
    EXPECT_EQ(std::u16string(second.m_pwszProviderName), u"caf\u00e9");
    EXPECT_EQ(second.m_eProviderType, VSS_PROV_HARDWARE);
    EXPECT_EQ(std::u16string(second.m_pwszProviderVersion), u"");
    EXPECT_EQ(second.m_ProviderVersionId, GUID{});
    for (VSS_OBJECT_PROP& p : props) {
        CoTaskMemFree(p.Obj.Prov.m_pwszProviderName);
        CoTaskMemFree(p.Obj.Prov.m_pwszProviderVersion);
    }
    EXPECT_EQ(objects->Reset(), S_OK);
    EXPECT_EQ(sim::CallsOf("SetContext"), (std::vector<std::string>{"SetContext|-1", "SetContext|-1"}));
    EXPECT_EQ(sim::CallsOf("Query").back(), "Query|{00000000-0000-0000-0000-000000000000}|1|4");

    // Failures of the host reach the caller.
    sim::Update([](sim::State& state) {
        state.faults.push_back({"Query", E_ACCESSDENIED, 0, 1});
        state.faults.push_back({"Next", E_UNEXPECTED, 0, 1});
    });
    CComPtr<IVssEnumObject> refused;
    EXPECT_EQ(c->Query(GUID{}, VSS_OBJECT_NONE, VSS_OBJECT_PROVIDER, &refused), E_ACCESSDENIED);
    EXPECT_EQ(objects->Next(1, props, &fetched), E_UNEXPECTED);
}
