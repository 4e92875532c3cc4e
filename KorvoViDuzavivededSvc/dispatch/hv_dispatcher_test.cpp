#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/proxycontract/forwarded_commands.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/wmiproxy/request_ids.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;

std::u16string W(const std::string& utf8) { return util::Utf8ToWide(utf8); }
std::string U(const std::u16string& wide) { return util::WideToUtf8(wide); }

// Answers what it saw: "Seen" holds the identifier it was given, "Hvi_RequestId" the same.
void Echo(const wrap::CInvokeInputArgs& in, wrap::CInvokeOutputArgsBuilder& out) {
    if (in.FindArgument("Hvi_RequestId").node) {
        out.AddWString("Seen", in.GetWString("Hvi_RequestId"));
        out.AddWString("Hvi_RequestId", in.GetWString("Hvi_RequestId"));
    }
    if (in.FindArgument("Text").node) out.AddWString("Text", in.GetWString("Text"));
}

void Fail(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& out) {
    out.AddString("Partial", "1");
    throw exc::runtime_exc_t("Handler failed.");
}

void WriterDocument(const wrap::byte_array_ptr& input, const wrap::byte_array_ptr& output) {
    for (const char c : std::string("<doc/>")) output->push_back(static_cast<BYTE>(c));
    output->push_back(static_cast<BYTE>(input->size()));
}

// The dispatcher's local procedures, built into the program or not yet, in
// registration order with their groups.
using G = EProcedureGroup;
const std::pair<const char16_t*, EProcedureGroup> kLocalNames[] = {
    {u"EnumLocks", G::Common},
    {u"GetLogFolder", G::Common},
    {u"TestCompatible", G::Common},
    {u"HvEvtSyncQuery", G::Common},
    {u"HvGetCurrentTimeUtc", G::Common},
    {u"HvGetVolumesByPaths", G::Common},
    {u"HvIsAutoMountEnabled", G::Common},
    {u"HvEnableAutoMount", G::Common},
    {u"HvCheckPolicySrvLogon", G::Common},
    {u"HvGetClusterCommonResources", G::Common},
    {u"DiskLatency.GetVolumeList", G::LatencyCollector},
    {u"DiskLatency.GetVolumeLatency", G::LatencyCollector},
    {u"DiskLatency.GetDiskList", G::LatencyCollector},
    {u"DiskLatency.GetDiskLatency", G::LatencyCollector},
    {u"LocalVolumeManager.Enumerate", G::LocalVolumeManager},
    {u"LocalVolumeManager.FindByDevicePath", G::LocalVolumeManager},
    {u"LocalVolumeManager.GetLogicalDrives", G::LocalVolumeManager},
    {u"ClusterVolumeManager.IsClusterRolePresent", G::ClusterVolumeManager},
    {u"ClusterVolumeManager.Enumerate", G::ClusterVolumeManager},
    {u"ClusterVolumeManager.FindByDevicePath", G::ClusterVolumeManager},
    {u"BeginSnapshotCreationEx", G::SnapshotCreator},
    {u"HvGetAsyncOpStatus", G::SnapshotCreator},
    {u"BeginSnapshotImportEx", G::SnapshotCreator},
    {u"HvSnapshotImported", G::SnapshotCreator},
    {u"HvBeginCloseSnapshot", G::SnapshotCreator},
    {u"HvIsSnapshotClosed", G::SnapshotCreator},
    {u"HvTerminateSnapshot", G::SnapshotCreator},
    {u"HvGetSnapshotIDByOperationID", G::SnapshotCreator},
    {u"HvGetSnapshotInfo", G::SnapshotCreator},
    {u"HvGetVMFilesList", G::SnapshotCreator},
    {u"HvSetVmBackupStatus", G::SnapshotCreator},
    {u"HvConvertOffhostPaths", G::SnapshotCreator},
    {u"HvEnumSupportedVolumeProviders", G::SnapshotCreator},
    {u"HvVssGetNormalizedRootPath", G::SnapshotCreator},
    {u"HvIsSmbV3CompatibleShare", G::SnapshotCreator},
    {u"HvCtpGetDriverVersion", G::ChangeTracking},
    {u"HvCtpGetCTStorePath", G::ChangeTracking},
    {u"HvCtpSetCTStorePath", G::ChangeTracking},
    {u"HvCtpAddFile", G::ChangeTracking},
    {u"HvCtpGetFileID", G::ChangeTracking},
    {u"HvCtpRemoveFile", G::ChangeTracking},
    {u"HvCtpGetFileName", G::ChangeTracking},
    {u"HvCtpGetFileIndex", G::ChangeTracking},
    {u"HvCtpFindFileTrackingInfo", G::ChangeTracking},
    {u"HvCtpSetFileIndex", G::ChangeTracking},
    {u"HvCtpSetVmNotes", G::ChangeTracking},
    {u"HvCtpClearVmNotes", G::ChangeTracking},
    {u"HvCtpRemoveVmFolder", G::ChangeTracking},
    {u"HvCtpGetFileStandardInfo", G::ChangeTracking},
    {u"HvCtpFlushChanges", G::ChangeTracking},
    {u"HvCtpGetFileCache", G::ChangeTracking},
    {u"HvCtpSetFileCache", G::ChangeTracking},
    {u"HvCtpEnumTrackedVms", G::ChangeTracking},
    {u"HvCtpDriverEnable", G::ChangeTracking},
    {u"HvCtpDriverDisable", G::ChangeTracking},
    {u"HvCtpPrepareForJob", G::ChangeTracking},
    {u"HvCtpGetCtpDriverState", G::ChangeTracking},
    {u"HvCtpStartCleanup", G::ChangeTracking},
    {u"HvCtpGetCleanupState", G::ChangeTracking},
    {u"HvCtpUpdateFileOffset", G::ChangeTracking},
    {u"HvCtpRemoveFileEx", G::ChangeTracking},
    {u"UpdateVhdCtkMatrixLoadBegin", G::ChangeTracking},
    {u"UpdateVhdCtkMatrixLoadPage", G::ChangeTracking},
    {u"UpdateVhdCtkMatrixLoadEnd", G::ChangeTracking},
    {u"HvRestoreCreateSession", G::RestoreSession},
    {u"HvRestoreImportConfig", G::RestoreSession},
    {u"HvRestorePreRestoreEx", G::RestoreSession},
    {u"HvRestoreSetRestoreStatus", G::RestoreSession},
    {u"HvRestorePostRestore", G::RestoreSession},
    {u"HvRestoreCloseSession", G::RestoreSession},
    {u"HvIsVSPBalanceIOEnabled", G::RestoreSession},
    {u"HvWmiCreateDynamicDisk", G::WmiProxy},
    {u"HvWmiCreateFixedDisk", G::WmiProxy},
    {u"HvWmiGetVirtualHardDiskInfo", G::WmiProxy},
    {u"HvWmiV2GetVirtualHardSettingData", G::WmiProxy},
    {u"HvWmiV2GetVirtualHardDiskState", G::WmiProxy},
};

// Every local procedure, each with the given handler.
std::vector<SLocalProcedure> AllWith(wrap::InvokeHandler handler) {
    std::vector<SLocalProcedure> all;
    for (const auto& [name, group] : kLocalNames) all.push_back({name, group, handler});
    return all;
}

bool IsBuiltIn(const char16_t* name) {
    for (const SLocalProcedure& p : LocalProcedures())
        if (std::u16string(p.name) == name) return true;
    return false;
}

SServiceRoleFlags FileSystemVssFlags() {
    SServiceRoleFlags flags;
    flags.wmiProxy = flags.latencyCollector = flags.changeTracking = flags.restoreSession = false;
    return flags;
}

std::vector<std::string> SectionLines(logging::scoped_log_capture_t& capture, const std::string& section) {
    const std::string prefix = section + std::string(9 - section.size(), ' ') + "| ";
    std::vector<std::string> lines;
    for (const std::string& line : capture.receiver().lines())
        if (const auto at = line.find(prefix); at != std::string::npos)
            lines.push_back(line.substr(at + prefix.size()));
    return lines;
}

class HvDispatcher : public ::testing::Test {
protected:
    // Lines written outside a case's own capture, and those still pending from
    // before the test, land in this one.
    void SetUp() override { logging::default_section().info("Test start."); }
    void TearDown() override { ServiceRoleFlags() = SServiceRoleFlags(); }

    logging::scoped_log_capture_t elsewhere_;
};

TEST_F(HvDispatcher, TheBuiltInProceduresAreThoseOfTheirGroups) {
    std::map<std::u16string, EProcedureGroup> groups;
    for (const auto& [name, group] : kLocalNames) groups[name] = group;
    for (const wmiproxy::SForwardedCommand& row : wmiproxy::ForwardedCommands())
        if (row.procedure) groups[row.procedure] = EProcedureGroup::WmiProxy;
    ASSERT_EQ(groups.size(), 331u);

    // In registration order, each in its group; no two names are one when
    // letter case is ignored, nor is the binary procedure among them.
    struct NoCaseLess {
        bool operator()(const std::u16string& a, const std::u16string& b) const {
            return _wcsicmp(a.c_str(), b.c_str()) < 0;
        }
    };
    std::set<std::u16string, NoCaseLess> names;
    EProcedureGroup previous = EProcedureGroup::Common;
    for (const SLocalProcedure& p : LocalProcedures()) {
        const auto it = groups.find(p.name);
        ASSERT_NE(it, groups.end()) << U(p.name) << " is no procedure of the dispatcher";
        EXPECT_EQ(p.group, it->second) << U(p.name);
        EXPECT_GE(p.group, previous) << U(p.name) << " is out of its group's place";
        previous = p.group;
        EXPECT_NE(p.handler, nullptr) << U(p.name);
        EXPECT_TRUE(names.insert(p.name).second) << U(p.name);
        EXPECT_NE(_wcsicmp(p.name, kWriterDocumentProcedure), 0);
    }
    EXPECT_TRUE(IsBuiltIn(u"HviCreateVm"));
}

TEST_F(HvDispatcher, TheRoleFlagsChooseTheGroupsAndTheirLines) {
    const struct {
        const char* what;
        SServiceRoleFlags flags;
        std::vector<std::string> lines;
        std::size_t entries;
    } cases[] = {
        {"all flags",
         SServiceRoleFlags(),
         {"[Dispatcher] Adding common methods", "[Dispatcher] Adding latency collector methods",
          "[Dispatcher] Adding local volume manager methods", "[Dispatcher] Adding cluster volume manager methods",
          "[Dispatcher] Adding snapshot creator methods", "[Dispatcher] Adding change tracking methods",
          "[Dispatcher] Adding Hyper-V restore session methods", "[Dispatcher] Adding Hyper-V WMI proxy methods"},
         76},
        {"file-system VSS",
         FileSystemVssFlags(),
         {"[Dispatcher] Adding common methods", "[Dispatcher] Adding local volume manager methods",
          "[Dispatcher] Adding cluster volume manager methods", "[Dispatcher] Adding snapshot creator methods"},
         31},
        {"none",
         [] {
             SServiceRoleFlags f = FileSystemVssFlags();
             f.snapshotCreator = f.localVolumeManager = f.clusterVolumeManager = false;
             return f;
         }(),
         {"[Dispatcher] Adding common methods"},
         10},
    };
    const std::vector<SLocalProcedure> all = AllWith(&Echo);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The built-in table reads the process's flags and writes the same lines.
        for (const bool builtIn : {true, false}) {
            logging::scoped_log_capture_t capture;
            ServiceRoleFlags() = c.flags;
            const auto dispatcher = builtIn ? boost::make_shared<CHvInvokeDispatcher>()
                                            : boost::make_shared<CHvInvokeDispatcher>(all, c.flags, nullptr);
            EXPECT_EQ(SectionLines(capture, "hvl"), c.lines);
            if (builtIn) continue;

            std::size_t entered = 0;
            for (const SLocalProcedure& p : all) {
                wrap::CInvokeOutputArgsBuilder out;
                const std::string text = WhatOf([&] {
                    dispatcher->Invoke(
                        p.name, wrap::CInvokeInputArgs(u"<InputArguments><NoLog value='true'/></InputArguments>"), out);
                    throw exc::runtime_exc_t("entered");
                });
                if (text == "entered")
                    ++entered;
                else
                    EXPECT_EQ(text, "(CHvInvokeDispatcher::Invoke) Unknown command: '" + U(p.name) + "'.");
            }
            EXPECT_EQ(entered, c.entries);
        }
    }
}

TEST_F(HvDispatcher, AProcedureNotBuiltInIsUnknown) {
    CHvInvokeDispatcher dispatcher;
    for (const auto& [name, group] : kLocalNames) {
        if (IsBuiltIn(name)) continue;
        wrap::CInvokeOutputArgsBuilder out;
        EXPECT_EQ(WhatOf([&] { dispatcher.Invoke(name, wrap::CInvokeInputArgs(), out); }),
                  "(CHvInvokeDispatcher::Invoke) Unknown command: '" + U(name) + "'.");
    }
}

TEST_F(HvDispatcher, TheBuiltInTableRunsTheHostProcedures) {
    // The common group of every role, and the balancing setting only with restoreSession.
    korvo::test::ScopedHostRoot root;
    SServiceRoleFlags flags = FileSystemVssFlags();
    for (const bool restoreSession : {false, true}) {
        flags.restoreSession = restoreSession;
        ServiceRoleFlags() = flags;
        CHvInvokeDispatcher dispatcher;
        wrap::CInvokeOutputArgsBuilder out;
        dispatcher.Invoke(u"testcompatible",
                          wrap::CInvokeInputArgs(u"<InputArguments><NoLog value='true'/>"
                                                 u"<backupConsoleVersion value='13.0.1.180'/></InputArguments>"),
                          out);
        EXPECT_EQ(U(out.GetWString("isCompatible")), "true");
        dispatcher.Invoke(u"EnumLocks", wrap::CInvokeInputArgs(), out);
        EXPECT_EQ(xml::PrintDocument(out.document.get()), "<OutputArguments><locks /></OutputArguments>");
        dispatcher.Invoke(u"HvGetCurrentTimeUtc", wrap::CInvokeInputArgs(), out);
        EXPECT_EQ(U(out.GetWString("TimeUtc")).size(), std::string("yyyy.MM.ddThh:mm:ss").size());

        const std::string balance = WhatOf([&] {
            dispatcher.Invoke(u"HvIsVSPBalanceIOEnabled", wrap::CInvokeInputArgs(), out);
            throw exc::runtime_exc_t("answered");
        });
        EXPECT_EQ(balance, restoreSession
                               ? "answered"
                               : "(CHvInvokeDispatcher::Invoke) Unknown command: 'HvIsVSPBalanceIOEnabled'.");
    }
}

TEST_F(HvDispatcher, NamesAreFoundInAnyCaseAndUnknownOnesAreStillLoggedAndTranslated) {
    CHvInvokeDispatcher dispatcher(AllWith(&Echo), SServiceRoleFlags(), nullptr);
    for (const char16_t* name :
         {u"EnumLocks", u"enumlocks", u"ENUMLOCKS", u"disklatency.getvolumelist", u"HVWMIV2GETVIRTUALHARDDISKSTATE"}) {
        SCOPED_TRACE(U(name));
        wrap::CInvokeOutputArgsBuilder out;
        dispatcher.Invoke(name, wrap::CInvokeInputArgs(u"<InputArguments><Text value='t'/></InputArguments>"), out);
        EXPECT_EQ(xml::PrintDocument(out.document.get()), "<OutputArguments><Text value=\"t\" /></OutputArguments>");
    }

    logging::scoped_log_capture_t capture;
    wrap::CInvokeOutputArgsBuilder out;
    out.AddString("Before", "1");
    const std::string before = xml::PrintDocument(out.document.get());
    EXPECT_EQ(WhatOf([&] {
                  dispatcher.Invoke(u"EnumLocksX",
                                    wrap::CInvokeInputArgs(u"<InputArguments><A value='1'/></InputArguments>"), out);
              }),
              "(CHvInvokeDispatcher::Invoke) Unknown command: 'EnumLocksX'.");
    EXPECT_EQ(xml::PrintDocument(out.document.get()), before);
    EXPECT_EQ(
        SectionLines(capture, "rpc"),
        (std::vector<std::string>{"", "[SoapEnter] EnumLocksX:<InputArguments><A value=\"1\" /></InputArguments>"}));
    // The translation comes before the lookup: a caller who is not named fails there.
    EXPECT_EQ(WhatOf([&] {
                  dispatcher.Invoke(
                      u"EnumLocksX",
                      wrap::CInvokeInputArgs(u"<InputArguments><Hvi_RequestId value='1'/></InputArguments>"), out);
              }),
              "Value of the argument 'Hvi_Host' is not defined.\n"
              "--tr:Failed to retrieve value of the unicode attribute 'Hvi_Host'.");
    // And the binary procedure is not reached by name.
    EXPECT_EQ(WhatOf([&] { dispatcher.Invoke(u"HvCollectHvWriterDoc", wrap::CInvokeInputArgs(), out); }),
              "(CHvInvokeDispatcher::Invoke) Unknown command: 'HvCollectHvWriterDoc'.");
}

TEST_F(HvDispatcher, AFailingHandlerLeavesTheOutputAsItWas) {
    CHvInvokeDispatcher dispatcher(AllWith(&Fail), SServiceRoleFlags(), nullptr);
    wrap::CInvokeOutputArgsBuilder out;
    EXPECT_EQ(WhatOf([&] { dispatcher.Invoke(u"EnumLocks", wrap::CInvokeInputArgs(), out); }), "Handler failed.");
    EXPECT_EQ(xml::PrintDocument(out.document.get()), "<OutputArguments />");
}

TEST_F(HvDispatcher, TheBinaryFormTakesOnlyTheWriterDocumentSpelledExactly) {
    CHvInvokeDispatcher dispatcher(AllWith(&Echo), SServiceRoleFlags(), &WriterDocument);
    CHvInvokeDispatcher withoutIt(AllWith(&Echo), SServiceRoleFlags(), nullptr);
    // An input without its root is never read.
    wrap::CInvokeInputArgs input(xml::ParseDocument("<Other/>"));
    const struct {
        const char* what;
        CHvInvokeDispatcher* dispatcher;
        const char16_t* name;
        std::string error;
    } cases[] = {
        {"exact", &dispatcher, u"HvCollectHvWriterDoc", ""},
        {"lower case", &dispatcher, u"hvcollecthvwriterdoc",
         "(CHvInvokeDispatcher::InvokeEx) Unknown command: 'hvcollecthvwriterdoc'."},
        {"a table name", &dispatcher, u"EnumLocks", "(CHvInvokeDispatcher::InvokeEx) Unknown command: 'EnumLocks'."},
        {"not built in", &withoutIt, u"HvCollectHvWriterDoc",
         "(CHvInvokeDispatcher::InvokeEx) Unknown command: 'HvCollectHvWriterDoc'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logging::scoped_log_capture_t capture;
        const auto in = boost::make_shared<cnt::array_t<BYTE>>(3);
        const auto out = boost::make_shared<cnt::array_t<BYTE>>();
        wrap::CInvokeOutputArgsBuilder output;
        if (c.error.empty()) {
            c.dispatcher->InvokeEx(c.name, input, in, output, out);
            EXPECT_EQ(std::string(out->begin(), out->end()), std::string("<doc/>\x03"));
        } else {
            EXPECT_EQ(WhatOf([&] { c.dispatcher->InvokeEx(c.name, input, in, output, out); }), c.error);
            EXPECT_TRUE(out->empty());
        }
        EXPECT_TRUE(SectionLines(capture, "rpc").empty()) << capture.text();
        EXPECT_EQ(xml::PrintDocument(output.document.get()), "<OutputArguments />");
    }
}

TEST_F(HvDispatcher, NoLogDecidesTheEntryAndExitLines) {
    const struct {
        const char* noLog;  // null: absent
        bool logged;
    } cases[] = {
        {nullptr, true}, {"false", true}, {"FALSE", true}, {"False", true}, {"0", true},
        {"true", false}, {"TRUE", false}, {"1", false},    {"yes", false},  {"", false},
    };
    CHvInvokeDispatcher dispatcher(AllWith(&Echo), SServiceRoleFlags(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noLog ? c.noLog : "absent");
        const std::string noLog = c.noLog ? std::string("<NoLog value='") + c.noLog + "'/>" : "";
        logging::scoped_log_capture_t capture;
        wrap::CInvokeOutputArgsBuilder out;
        dispatcher.Invoke(u"GetLogFolder", wrap::CInvokeInputArgs(W("<InputArguments>" + noLog + "</InputArguments>")),
                          out);
        dispatcher.Exit(u"GetLogFolder", u"<OutputArguments />\r\n");
        const std::vector<std::string> lines = SectionLines(capture, "rpc");
        if (c.logged) {
            ASSERT_EQ(lines.size(), 3u) << capture.text();
            EXPECT_EQ(lines[1].substr(0, 25), "[SoapEnter] GetLogFolder:");
            EXPECT_EQ(lines[2], "[SoapExit] GetLogFolder:<OutputArguments />");
        } else {
            EXPECT_TRUE(lines.empty()) << capture.text();
        }
    }

    logging::scoped_log_capture_t capture;
    wrap::CInvokeOutputArgsBuilder out;
    EXPECT_EQ(WhatOf([&] {
                  dispatcher.Invoke(u"GetLogFolder",
                                    wrap::CInvokeInputArgs(u"<InputArguments><NoLog/></InputArguments>"), out);
              }),
              "Attribute value is not specified. Attribute: [value].\n"
              "--tr:Failed to retrieve value of the boolean attribute 'NoLog'.");
    EXPECT_EQ(
        WhatOf([&] { dispatcher.Invoke(u"GetLogFolder", wrap::CInvokeInputArgs(xml::ParseDocument("<In/>")), out); }),
        "There is no node with the specified name: [InputArguments].\n"
        "--tr:Failed to find argument node 'NoLog'.");
    EXPECT_TRUE(SectionLines(capture, "rpc").empty()) << capture.text();
}

TEST_F(HvDispatcher, EntryLinesMaskCredentialsAndSomeNameOnlyTheProcedure) {
    const std::string input =
        "<InputArguments><Domain value=\"LAB\" /><User value=\"op\" />"
        "<Password value=\"s3cret\" /><Hvi_AuthPassword value=\"c2VjcmV0\" />"
        "<Hvi_AuthUser value=\"b3A=\" /><Hvi_AuthDomain value=\"TEFC\" /></InputArguments>";
    const std::string masked =
        "<InputArguments><Domain value=\"LAB\" /><User value=\"op\" />"
        "<Password value=\"****\" /><Hvi_AuthPassword value=\"****\" />"
        "<Hvi_AuthUser value=\"****\" /><Hvi_AuthDomain value=\"****\" /></InputArguments>";
    const struct {
        const char16_t* name;
        std::string line;
    } cases[] = {
        {u"HviImpersonate", "[SoapEnter] HviImpersonate:" + masked},
        {u"HvIsSmbV3CompatibleShare", "[SoapEnter] HvIsSmbV3CompatibleShare"},
        {u"HvVssGetNormalizedRootPath", "[SoapEnter] HvVssGetNormalizedRootPath"},
        {u"BeginSnapshotCreation", "[SoapEnter] BeginSnapshotCreation"},
        {u"BeginSnapshotCreationEx", "[SoapEnter] BeginSnapshotCreationEx"},
        {u"hvissmbv3compatibleshare", "[SoapEnter] hvissmbv3compatibleshare:" + masked},
    };
    CHvInvokeDispatcher dispatcher(AllWith(&Echo), SServiceRoleFlags(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(U(c.name));
        logging::scoped_log_capture_t capture;
        wrap::CInvokeOutputArgsBuilder out;
        try {
            dispatcher.Invoke(c.name, wrap::CInvokeInputArgs(W(input)), out);
        } catch (const std::exception&) {
            // Names without an entry are logged all the same.
        }
        EXPECT_EQ(SectionLines(capture, "rpc"), (std::vector<std::string>{"", c.line}));
        EXPECT_EQ(capture.text().find("s3cret"), std::string::npos);
    }
}

TEST_F(HvDispatcher, HandlersSeeForwardedIdentifiersAndCallersGetTheirOwnBack) {
    CHvInvokeDispatcher dispatcher(AllWith(&Echo), SServiceRoleFlags(), nullptr);
    std::vector<std::uint64_t> seen;
    for (const char* host : {"dispatch-test-a", "dispatch-test-b"}) {
        wrap::CInvokeOutputArgsBuilder out;
        dispatcher.Invoke(
            u"HvGetCurrentTimeUtc",
            wrap::CInvokeInputArgs(W(std::string("<InputArguments><NoLog value='true'/><Hvi_Host value='") + host +
                                     "'/><Hvi_Process value='7'/><Hvi_RequestId value='1'/>"
                                     "</InputArguments>")),
            out);
        EXPECT_EQ(U(out.GetWString("Hvi_RequestId")), "0000000000000001");
        seen.push_back(util::HexToUInt64(U(out.GetWString("Seen"))));
    }
    EXPECT_EQ(seen[0] & wmiproxy::kCallerIdMask, 1u);
    EXPECT_EQ(seen[1] & wmiproxy::kCallerIdMask, 1u);
    EXPECT_NE(seen[0], seen[1]);
}

TEST_F(HvDispatcher, ManyThreadsCallOneDispatcherAtOnce) {
    const std::vector<SLocalProcedure> all = AllWith(&Echo);
    CHvInvokeDispatcher dispatcher(all, SServiceRoleFlags(), nullptr);
    constexpr int kThreads = 8;
    constexpr int kCalls = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string id = util::UInt64ToHex(static_cast<std::uint64_t>(i + 1)).substr(6);
                const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
                const std::string xml = std::string("<InputArguments>") + (i % 3 ? "<NoLog value='true'/>" : "") +
                                        "<Hvi_Host value='parallel-" + std::to_string(t) +
                                        "'/><Hvi_Process value='1'/><Hvi_RequestId value='" + id + "'/><Text value='" +
                                        text + "'/></InputArguments>";
                wrap::CInvokeOutputArgsBuilder out;
                try {
                    if (i % 7 == 0) {
                        dispatcher.Invoke(u"NoSuchProcedure", wrap::CInvokeInputArgs(W(xml)), out);
                        ++wrong;  // an unknown name must fail
                        continue;
                    }
                    dispatcher.Invoke(all[static_cast<std::size_t>(i + t) % all.size()].name,
                                      wrap::CInvokeInputArgs(W(xml)), out);
                    dispatcher.Exit(u"P", u"<OutputArguments />");
                    if (U(out.GetWString("Text")) != text || U(out.GetWString("Hvi_RequestId")) != "000000" + id)
                        ++wrong;
                } catch (const std::exception&) {
                    if (i % 7 != 0) ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
