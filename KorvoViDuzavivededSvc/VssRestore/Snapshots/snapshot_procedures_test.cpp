// The snapshot procedures against the stand-in helper (tools/snapcreator), run
// as real child processes: begin, status, forwarded requests, close, terminate
// and the lock owners, with the registry of live operations between them.
#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_procedures.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/process/win_process_info.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/hostprocs/hostprocs.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace snap = impl::snapshots;
using korvo::test::WhatOf;

std::string U(const std::u16string& wide) { return util::WideToUtf8(wide); }
std::u16string W(const std::string& utf8) { return util::Utf8ToWide(utf8); }

std::string Printed(const wrap::CInvokeArgsTree& args) { return xml::PrintDocument(args.document.get()); }

class SnapshotOps : public ::testing::Test {
protected:
    SnapshotOps() {
        snap::SnapshotCreatorFolder() = W(std::string(KORVO_BUILD_DIR) + "/tools/snapcreator");
        snap::HelperExitWaitMs() = 10000;  // helpers that end on the close do so at once
        snap::HelperReplyTimeoutMs() = 300000;
        logFolder_ = fs::path(root_.Path()) / "C/ProgramData/Korvo/Backup";
        fs::create_directories(logFolder_);
    }
    ~SnapshotOps() override {
        std::vector<GUID> keys;
        snap::SnapshotOperationRegistry::Instance().ListKeys(keys);
        for (const GUID& key : keys) snap::SnapshotOperationRegistry::Instance().Remove(key);
    }

    // The stand-in's script for the operation logged under `logName`.
    void Script(const std::string& logName, const std::string& text) {
        std::ofstream(logFolder_ / (logName + ".script")) << text;
    }
    std::string HelperLog(const std::string& logName) {
        std::ifstream in(logFolder_ / logName);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static wrap::CInvokeInputArgs BeginInput(const std::string& logName, const std::string& lifeTime = "24") {
        wrap::CInvokeInputArgs in;
        in.AddWString("LogName", W(logName));
        in.AddWString("LifeTimeHour", W(lifeTime));
        in.AddWString("VmList", u"web-01;db-01");
        return in;
    }
    wrap::CInvokeOutputArgsBuilder Begin(const std::string& logName) {
        wrap::CInvokeOutputArgsBuilder out;
        snap::BeginSnapshotCreationEx(BeginInput(logName), out);
        return out;
    }
    static GUID SnapshotOf(const wrap::CInvokeOutputArgsBuilder& begun) {
        return xml::GetGuidAttribute(
            xml::GetChildElement(xml::GetChildElement(begun.GetArgument("Response"), "OutputArguments"), "SnapshotId"),
            "value");
    }
    static wrap::CInvokeInputArgs ById(const char* name, const GUID& id) {
        wrap::CInvokeInputArgs in;
        in.AddWString(name, util::GuidToWideString(id));
        return in;
    }
    static std::size_t Registered() {
        std::vector<GUID> keys;
        snap::SnapshotOperationRegistry::Instance().ListKeys(keys);
        return keys.size();
    }
    static boost::shared_ptr<snap::CSnapshotCreator> ClientOf(const GUID& snapshotId) {
        return snap::SnapshotOperationRegistry::Instance().Find(snap::FindOperationIdBySnapshotId(snapshotId));
    }

    korvo::test::ScopedHostRoot root_;
    fs::path logFolder_;
};

std::vector<std::string> CommandLineOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

// ---- begin ----

TEST_F(SnapshotOps, BeginAnswersTheHelpersOutputsAndTheOperationIdAndRegistersTheHelper) {
    const wrap::CInvokeOutputArgsBuilder out = Begin("snap-a.log");
    GUID operationId{};
    util::StringToGuid(out.GetWString("OperationId"), operationId);
    const std::string opText = util::GuidToString(operationId);
    const std::string pid = xml::GetAttribute(
        xml::GetChildElement(xml::GetChildElement(out.GetArgument("Response"), "OutputArguments"), "HelperPid"),
        "value");
    EXPECT_EQ(Printed(out), "<OutputArguments><Response><OutputArguments><SnapshotId value=\"" +
                                util::GuidToString(SnapshotOf(out)) + "\" /><HelperPid value=\"" + pid +
                                "\" /></OutputArguments></Response><OperationId value=\"" + opText +
                                "\" /></OutputArguments>");
    const std::vector<std::string> args = CommandLineOf(pid);
    const std::vector<std::string> expected{"--pipemode",
                                            "--pipename",
                                            "korvo_KorvoHvSnapshotCreator_" + opText,
                                            "--logname",
                                            "C:\\ProgramData\\Korvo\\Backup\\snap-a.log",
                                            "-log",
                                            "C:\\ProgramData\\Korvo\\Backup\\snap-a.log"};
    ASSERT_EQ(args.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), expected);
    EXPECT_NE(HelperLog("snap-a.log").find("request BeginSnapshotCreation"), std::string::npos);
    EXPECT_EQ(Registered(), 1u);
    EXPECT_EQ(snap::FindOperationIdBySnapshotId(SnapshotOf(out)), operationId);
    // The operation leaves the registry, and its helper ends with its pipe.
    snap::SnapshotOperationRegistry::Instance().Remove(operationId);
    EXPECT_NE(HelperLog("snap-a.log").find("pipe closed"), std::string::npos);
}

TEST_F(SnapshotOps, TwoBeginsMakeTwoOperationsWithTwoHelpers) {
    const wrap::CInvokeOutputArgsBuilder a = Begin("two-a.log"), b = Begin("two-b.log");
    EXPECT_NE(a.GetWString("OperationId"), b.GetWString("OperationId"));
    EXPECT_NE(SnapshotOf(a), SnapshotOf(b));
    EXPECT_NE(ClientOf(SnapshotOf(a))->Tool()->ProcessId(), ClientOf(SnapshotOf(b))->Tool()->ProcessId());
    EXPECT_EQ(Registered(), 2u);
}

TEST_F(SnapshotOps, AFailedBeginRegistersNothingAndEndsItsHelper) {
    struct Case {
        const char* name;
        const char* script;
        const char* text;
    } cases[] = {
        {"no-id.log", "reply BeginSnapshotCreation xml:<OutputArguments><Other value=\"1\" /></OutputArguments>\n",
         "Value of the argument 'SnapshotId' is not defined."},
        {"refused.log", "reply BeginSnapshotCreation err:No writer answered.\n", "No writer answered."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script(c.name, c.script);
        wrap::CInvokeOutputArgsBuilder out;
        const std::string what = WhatOf([&] { snap::BeginSnapshotCreationEx(BeginInput(c.name), out); });
        EXPECT_NE(what.find(c.text), std::string::npos) << what;
        EXPECT_NE(what.find("--tr:Failed to create snapshot task."), std::string::npos) << what;
        EXPECT_EQ(Printed(out), "<OutputArguments />");
        EXPECT_EQ(Registered(), 0u);
        // The helper saw its pipe close and ended before the begin returned.
        EXPECT_NE(HelperLog(c.name).find("pipe closed"), std::string::npos);
    }
}

TEST_F(SnapshotOps, ALogNameThatIsNoBareFileNameIsRefusedBeforeAnyHelperStarts) {
    for (const char* name : {"..\\x.log", "a\"b.log", "sub/x.log", "C:x.log", "", "line\nbreak.log", ".."}) {
        SCOPED_TRACE(name);
        wrap::CInvokeOutputArgsBuilder out;
        const std::string what = WhatOf([&] { snap::BeginSnapshotCreationEx(BeginInput(name), out); });
        EXPECT_EQ(what.rfind("Invalid log file name '" + std::string(name) + "'.", 0), 0u) << what;
        EXPECT_NE(what.find("Failed to create snapshot task."), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(logFolder_));
    EXPECT_EQ(Registered(), 0u);
}

TEST_F(SnapshotOps, TheImportBeginHasItsOwnRequestAndContext) {
    wrap::CInvokeOutputArgsBuilder out;
    snap::BeginSnapshotImportEx(BeginInput("import.log"), out);
    EXPECT_NE(HelperLog("import.log").find("request BeginSnapshotImport"), std::string::npos);
    Script("import-bad.log", "reply BeginSnapshotImport xml:<OutputArguments />\n");
    wrap::CInvokeOutputArgsBuilder bad;
    EXPECT_NE(WhatOf([&] {
                  snap::BeginSnapshotImportEx(BeginInput("import-bad.log"), bad);
              }).find("--tr:Failed to import off-host snapshot."),
              std::string::npos);
    EXPECT_EQ(Registered(), 1u);
}

// ---- the status and lock-owner readers ----

TEST_F(SnapshotOps, TheStatusReplyIsReadAsTheHelperWroteIt) {
    const auto status = [](const std::string& completed, const std::string& created) {
        return "reply GetAsyncOpStatus xml:<OutputArguments><SnapshotId value=\"{id}\" /><IsSucceeded value=\"false\" "
               "/><IsCompleted value=\"" +
               completed + "\" /><ErrDescription value=\"no space\" /><CreationTime value=\"" + created +
               "\" /><CompletedTime value=\"7\" /></OutputArguments>\n";
    };
    struct Case {
        const char* completed;
        const char* created;
        bool isCompleted;
        const char* failure;  // null: read
    } cases[] = {
        {"TRUE", "133000000000000000", true, nullptr},
        {"0", "1", false, nullptr},
        {"yes", "2", true, nullptr},
        {"false", "abc", false, "Cannot convert string value to unsigned integer. Given string: [abc]."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.completed);
        const std::string log = "status-" + std::to_string(n++) + ".log";
        Script(log, status(c.completed, c.created));
        const GUID snapshotId = SnapshotOf(Begin(log));
        const auto client = ClientOf(snapshotId);
        if (c.failure) {
            EXPECT_NE(WhatOf([&] { client->GetAsyncOpStatus(); }).find(c.failure), std::string::npos);
            continue;
        }
        const auto info = client->GetAsyncOpStatus();
        EXPECT_EQ(info->IsCompleted, c.isCompleted);
        EXPECT_FALSE(info->IsSucceeded);
        EXPECT_EQ(info->SnapshotId, snapshotId);
        EXPECT_EQ(U(info->ErrDescription), "no space");
        EXPECT_EQ(info->CreationTime, std::stoull(c.created));
        EXPECT_EQ(info->CompletedTime, 7u);
    }
}

// ---- procedures after the begin ----

TEST_F(SnapshotOps, TheForwardedRequestsReturnTheHelpersOutputsWhole) {
    const wrap::CInvokeOutputArgsBuilder begun = Begin("fwd.log");
    const GUID snapshotId = SnapshotOf(begun);
    using Handler = void (*)(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder&);
    struct Case {
        Handler handler;
        const char* idName;
        const char* request;
    } cases[] = {
        {&snap::HvSnapshotImported, "SnapshotId", "HvSnapshotImported"},
        {&snap::HvGetSnapshotInfo, "SnapshotId", "GetSnapshotInfo"},
        {&snap::HvGetVMFilesList, "SnapshotId", "GetVMFilesList"},
        {&snap::HvSetVmBackupStatus, "SnapshotId", "SetVmBackupStatus"},
        {&snap::HvConvertOffhostPaths, "SnapshotId", "ConvertOffhostPaths"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        wrap::CInvokeInputArgs in = ById(c.idName, snapshotId);
        in.AddWString("Path", u"C:\\VMs\\web-01");
        wrap::CInvokeOutputArgsBuilder out;
        c.handler(in, out);
        EXPECT_EQ(Printed(out), "<OutputArguments><Response><OutputArguments><Request value=\"" +
                                    std::string(c.request) + "\" />" + Printed(in) +
                                    "</OutputArguments></Response></OutputArguments>");
    }
    wrap::CInvokeOutputArgsBuilder status;
    const wrap::CInvokeInputArgs byOperation(u"<InputArguments><OperationId value=\"" +
                                             begun.GetWString("OperationId") + u"\" /></InputArguments>");
    snap::HvGetAsyncOpStatus(byOperation, status);
    EXPECT_NE(Printed(status).find("<Response><OutputArguments><SnapshotId value=\"" + util::GuidToString(snapshotId) +
                                   "\" /><IsSucceeded"),
              std::string::npos);
    EXPECT_EQ(Registered(), 1u);
}

TEST_F(SnapshotOps, AnErrorReplyFailsTheProcedureWithItsText) {
    Script("err.log", "reply GetSnapshotInfo err:The shadow copy is gone.\n");
    const GUID snapshotId = SnapshotOf(Begin("err.log"));
    wrap::CInvokeOutputArgsBuilder out;
    const std::string what = WhatOf([&] { snap::HvGetSnapshotInfo(ById("SnapshotId", snapshotId), out); });
    EXPECT_EQ(what.rfind("The shadow copy is gone.", 0), 0u) << what;
    EXPECT_NE(what.find("--tr:Failed to retrieve VSS snapshot properties. Snapshot ID: '" +
                        util::GuidToString(snapshotId) + "'."),
              std::string::npos);
    EXPECT_EQ(Printed(out), "<OutputArguments />");
}

TEST_F(SnapshotOps, UnknownIdsFailOrAnswerAsEachProcedureSays) {
    GUID unknown{};
    util::StringToGuid(u"{00000000-0000-0000-0000-00000000abcd}", unknown);
    const std::string id = util::GuidToString(unknown);
    wrap::CInvokeOutputArgsBuilder out;
    EXPECT_EQ(WhatOf([&] { snap::HvGetSnapshotInfo(ById("SnapshotId", unknown), out); }),
              "Snapshot with id '" + id +
                  "' was not found.\n--tr:Failed to retrieve VSS snapshot properties. "
                  "Snapshot ID: '" +
                  id + "'.");
    EXPECT_EQ(WhatOf([&] { snap::HvGetAsyncOpStatus(ById("OperationId", unknown), out); }),
              "Object with specified key was not found. [" + id + "]\n--tr:Failed to retrieve status of the task '" +
                  id + "'.");
    wrap::CInvokeOutputArgsBuilder closed;
    snap::HvIsSnapshotClosed(ById("SnapshotId", unknown), closed);
    EXPECT_EQ(Printed(closed), "<OutputArguments><IsClosed value=\"true\" /><CloseErr value=\"\" /></OutputArguments>");
    snap::HvTerminateSnapshot(ById("SnapshotId", unknown), out);
    EXPECT_EQ(Printed(out), "<OutputArguments />");
}

TEST_F(SnapshotOps, CloseKeepsTheEntryAndAnEndedHelperCountsAsClosed) {
    Script("close.log", "exit-after StartCloseSnapshot\n");
    const wrap::CInvokeOutputArgsBuilder begun = Begin("close.log");
    const GUID snapshotId = SnapshotOf(begun);
    const auto process = ClientOf(snapshotId)->Tool()->Process();
    wrap::CInvokeOutputArgsBuilder out;
    snap::HvBeginCloseSnapshot(ById("SnapshotId", snapshotId), out);
    EXPECT_EQ(Registered(), 1u);
    ASSERT_TRUE(process->WaitForExit(10000));
    wrap::CInvokeOutputArgsBuilder first, second;
    snap::HvIsSnapshotClosed(ById("SnapshotId", snapshotId), first);
    EXPECT_EQ(
        Printed(first),
        "<OutputArguments><IsClosed value=\"true\" /><CloseErr value=\"Process was finished\" /></OutputArguments>");
    EXPECT_EQ(Registered(), 0u);
    snap::HvIsSnapshotClosed(ById("SnapshotId", snapshotId), second);
    EXPECT_EQ(Printed(second), "<OutputArguments><IsClosed value=\"true\" /><CloseErr value=\"\" /></OutputArguments>");
    // The removed operation is gone for the look-up by its operation id too.
    GUID operationId{};
    util::StringToGuid(begun.GetWString("OperationId"), operationId);
    const std::string op = util::GuidToString(operationId);
    EXPECT_EQ(WhatOf([&] { snap::HvGetSnapshotIDByOperationID(ById("OperationId", operationId), out); }),
              "Operation id '" + op + "' was not found.\n--tr:Failed to retrieve snapshot ID by snapshot task ID ('" +
                  op + "').");
}

TEST_F(SnapshotOps, ARunningHelperAnswersWhetherItsSnapshotIsClosed) {
    Script("open.log",
           "reply HvIsSnapshotClosed xml:<OutputArguments><IsClosed value=\"0\" /><CloseErr value=\"busy\" "
           "/></OutputArguments>\n");
    const wrap::CInvokeOutputArgsBuilder begun = Begin("open.log");
    wrap::CInvokeOutputArgsBuilder out, byOperation;
    snap::HvIsSnapshotClosed(ById("SnapshotId", SnapshotOf(begun)), out);
    EXPECT_EQ(Printed(out),
              "<OutputArguments><IsClosed value=\"false\" /><CloseErr value=\"busy\" /></OutputArguments>");
    EXPECT_EQ(Registered(), 1u);
    snap::HvGetSnapshotIDByOperationID(
        wrap::CInvokeInputArgs(u"<InputArguments><OperationId value=\"" + begun.GetWString("OperationId") +
                               u"\" /></InputArguments>"),
        byOperation);
    EXPECT_EQ(byOperation.GetWString("SnapshotId"), util::GuidToWideString(SnapshotOf(begun)));
}

TEST_F(SnapshotOps, TerminateKillsTheHelperOnceAndDropsTheEntry) {
    const GUID snapshotId = SnapshotOf(Begin("term.log"));
    const auto process = ClientOf(snapshotId)->Tool()->Process();
    wrap::CInvokeOutputArgsBuilder out;
    snap::HvTerminateSnapshot(ById("SnapshotId", snapshotId), out);
    snap::HvTerminateSnapshot(ById("SnapshotId", snapshotId), out);
    EXPECT_EQ(Registered(), 0u);
    ASSERT_TRUE(process->WaitForExit(10000));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process->hProcess, &code));
    EXPECT_EQ(code, 0xFFFFFFFEu);
}

TEST_F(SnapshotOps, TheEndOfAClientKillsOnlyAHelperThatStays) {
    Script("stays.log", "ignore-close\n");
    struct Case {
        const char* log;
        std::uint32_t waitMs;
        DWORD exitCode;
    } cases[] = {{"stays.log", 200, 0xFFFFFFFEu}, {"leaves.log", 10000, 0u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        snap::HelperExitWaitMs() = c.waitMs;
        logging::scoped_log_capture_t capture;
        const GUID snapshotId = SnapshotOf(Begin(c.log));
        const auto process = ClientOf(snapshotId)->Tool()->Process();
        snap::SnapshotOperationRegistry::Instance().Remove(snap::FindOperationIdBySnapshotId(snapshotId));
        ASSERT_TRUE(process->WaitForExit(10000));
        DWORD code = 1;
        ASSERT_TRUE(GetExitCodeProcess(process->hProcess, &code));
        EXPECT_EQ(code, c.exitCode);
        EXPECT_EQ(capture.text().find("Snapshot creator process will be terminated.") != std::string::npos,
                  c.exitCode != 0);
    }
}

// ---- lock owners ----

TEST_F(SnapshotOps, EnumLocksListsTheDistinctJobsOfRunningOperations) {
    const auto job = [](const std::string& console, const std::string& name) {
        return "reply GetLockerJobInfo xml:<OutputArguments><Locks BackupConsole=\"" + console + "\" JobName=\"" +
               name + "\" /></OutputArguments>\n";
    };
    const std::string completed =
        "reply GetAsyncOpStatus xml:<OutputArguments><SnapshotId value=\"{id}\" /><IsSucceeded value=\"true\" />"
        "<IsCompleted value=\"true\" /><ErrDescription value=\"\" /><CreationTime value=\"1\" />"
        "<CompletedTime value=\"2\" /></OutputArguments>\n";
    Script("lock-1.log", job("Console-A", "Nightly"));
    Script("lock-2.log", job("console-a", "NIGHTLY"));
    Script("lock-3.log", job("Console-B", "Weekly"));
    Script("lock-4.log", completed + job("Console-C", "Done"));
    Script("lock-5.log", "exit-after BeginSnapshotCreation\n" + job("Console-D", "Gone"));
    for (const char* log : {"lock-1.log", "lock-2.log", "lock-3.log", "lock-4.log"}) Begin(log);
    // The ended helper holds nothing: its operation is skipped, the list is still made.
    ASSERT_TRUE(ClientOf(SnapshotOf(Begin("lock-5.log")))->Tool()->Process()->WaitForExit(10000));
    wrap::CInvokeOutputArgsBuilder out;
    hvprocs::EnumLocks(wrap::CInvokeInputArgs(), out);
    const std::string printed = Printed(out);
    const bool aFirst = printed.find("Console-A") != std::string::npos;
    EXPECT_EQ(printed, std::string("<OutputArguments><locks><item BackupConsole=\"") +
                           (aFirst ? "Console-A\" JobName=\"Nightly" : "console-a\" JobName=\"NIGHTLY") +
                           "\" /><item BackupConsole=\"Console-B\" JobName=\"Weekly\" /></locks></OutputArguments>");
}

TEST_F(SnapshotOps, EnumLocksListsTheOthersJobsAndTheErrorsOfHelpersThatFailOrNeverAnswer) {
    snap::HelperReplyTimeoutMs() = 300;
    Script("ok.log",
           "reply GetLockerJobInfo xml:<OutputArguments><Locks BackupConsole=\"Console-A\" "
           "JobName=\"Nightly\" /></OutputArguments>\n");
    Script("busy.log", "reply GetLockerJobInfo err:The writer is busy.\n");
    Script("hung.log", "hang GetAsyncOpStatus\n");
    Begin("ok.log");
    const GUID busy = SnapshotOf(Begin("busy.log"));
    const GUID hung = SnapshotOf(Begin("hung.log"));
    const auto hungHelper = ClientOf(hung)->Tool()->Process();
    logging::scoped_log_capture_t capture;
    auto enumerated = std::async(std::launch::async, [] {
        wrap::CInvokeOutputArgsBuilder out;
        hvprocs::EnumLocks(wrap::CInvokeInputArgs(), out);
        return out;
    });
    if (enumerated.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ::kill(static_cast<pid_t>(hungHelper->dwProcessId), SIGKILL);  // lets the call end
        FAIL() << "EnumLocks waits for a helper that never answers";
    }
    const wrap::CInvokeOutputArgsBuilder out = enumerated.get();
    EXPECT_EQ(xml::PrintDocument(out.GetArgument("locks").node),
              "<locks><item BackupConsole=\"Console-A\" JobName=\"Nightly\" /></locks>");
    std::vector<xml::xml_holder_t> items;
    xml::GetChildrenByName(out.GetArgument("errors"), "item", items);
    std::map<std::string, std::string> errors;  // snapshot id -> error
    for (const auto& item : items) errors[xml::GetAttribute(item, "SnapshotId")] = xml::GetAttribute(item, "Error");
    ASSERT_EQ(errors.size(), 2u) << Printed(out);
    EXPECT_NE(errors[util::GuidToString(busy)].find("The writer is busy."), std::string::npos);
    EXPECT_NE(
        errors[util::GuidToString(hung)].find("The external tool did not answer before the deadline of the call."),
        std::string::npos)
        << errors[util::GuidToString(hung)];
    EXPECT_NE(capture.text().find("Failed to get the job-owner of the snapshot operation"), std::string::npos);

    // The helper that never answered was ended, and its operation counts as closed.
    ASSERT_TRUE(hungHelper->WaitForExit(0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(hungHelper->hProcess, &code));
    EXPECT_EQ(code, 0xFFFFFFFEu);
    wrap::CInvokeOutputArgsBuilder closed;
    snap::HvIsSnapshotClosed(ById("SnapshotId", hung), closed);
    EXPECT_EQ(closed.GetWString("CloseErr"), u"Process was finished");
    EXPECT_EQ(Registered(), 2u);
}

}  // namespace
