#include "KorvoViDuzavivededSvc/hostprocs/hostprocs.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/log_start.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/logging/receivers/receivers.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/registry/reg_key.h"
#include "Basekit/xml/xml_text.h"
#include "Pal/eventlog/store.h"
#include "Pal/registry/registry_store.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test::WhatOf;

const fs::path kSampleHost = fs::path(__FILE__).parent_path() / "../../HostSim/fixtures/sample-host";
constexpr char16_t kMountMgr[] = u"SYSTEM\\CurrentControlSet\\Services\\MountMgr";
constexpr char16_t kStorVsp[] = u"SYSTEM\\CurrentControlSet\\Services\\StorVsp";

std::string U(const std::u16string& wide) { return util::WideToUtf8(wide); }
std::u16string W(const std::string& utf8) { return util::Utf8ToWide(utf8); }

// An input document of scalar arguments, the values escaped for an attribute.
wrap::CInvokeInputArgs Input(const std::vector<std::pair<std::string, std::string>>& args) {
    wrap::CInvokeInputArgs in;
    for (const auto& [name, value] : args) in.AddWString(name, W(value));
    return in;
}

using Handler = void (*)(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder&);

std::string Call(Handler handler, const wrap::CInvokeInputArgs& in = wrap::CInvokeInputArgs()) {
    wrap::CInvokeOutputArgsBuilder out;
    handler(in, out);
    return xml::PrintDocument(out.document.get());
}

// The lines of one section in a capture, without their prefix.
std::vector<std::string> SectionLines(logging::scoped_log_capture_t& capture, const std::string& section) {
    const std::string prefix = section + std::string(9 - section.size(), ' ') + "| ";
    std::vector<std::string> lines;
    for (const std::string& line : capture.receiver().lines())
        if (const auto at = line.find(prefix); at != std::string::npos)
            lines.push_back(line.substr(at + prefix.size()));
    return lines;
}

// Leading blanks of the scope traces' indentation removed.
std::vector<std::string> Trimmed(std::vector<std::string> lines) {
    for (std::string& line : lines) line.erase(0, line.find_first_not_of(' '));
    return lines;
}

class HostProcedures : public ::testing::Test {
protected:
    // Lines written outside a case's own capture, and those still pending from
    // before the test, land in this one.
    HostProcedures() { logging::default_section().info("Test start."); }

    korvo::test::ScopedHostRoot root_;
    logging::scoped_log_capture_t elsewhere_;
};

// ---- event log ----

std::u16string SystemQuery(const char16_t* select) {
    return std::u16string(u"<QueryList><Query Id='0' Path='System'><Select>") + select +
           u"</Select></Query></QueryList>";
}

const char16_t kScm[] = u"*[System[Provider[@Name='Service Control Manager']]]";

class EventQueryProcedure : public HostProcedures {
protected:
    void SetUp() override { pal::eventlog::ImportEventLogFixture((kSampleHost / "eventlog").string()); }
    void TearDown() override { pal::eventlog::ClearEvtFaults(); }

    static wrap::CInvokeOutputArgsBuilder Run(const std::u16string& query, const std::string& provider,
                                              const std::string& maxSize) {
        wrap::CInvokeOutputArgsBuilder out;
        hvprocs::HvEvtSyncQuery(Input({{"Query", U(query)}, {"Provider", provider}, {"MaxSize", maxSize}}), out);
        return out;
    }

    // Runs xmllint on the reply and returns the XPath's value.
    std::string XPath(const wrap::CInvokeOutputArgsBuilder& out, const std::string& path) {
        const std::string file = root_.Path() + "/reply.xml";
        std::ofstream(file) << xml::PrintDocument(out.document.get());
        std::string value = korvo::test::RunTool("xmllint --xpath '" + path + "' " + file);
        if (!value.empty() && value.back() == '\n') value.pop_back();  // xmllint ends its answer with a line break
        return value;
    }
};

TEST_F(EventQueryProcedure, ReplyHoldsTheEventsOfTheQueryUpToMaxSize) {
    const struct {
        const char* what;
        std::u16string query;
        std::string maxSize;
        std::string noMoreItems;
        std::string items;
    } cases[] = {
        {"wrapper in upper case, fewer than the maximum", u"<![CDATA[" + SystemQuery(kScm) + u"]]>", "10", "true", "3"},
        {"wrapper in lower case, as many as the maximum", u"<![cdata[" + SystemQuery(kScm) + u"]]>", "2", "true", "2"},
        {"no match", u"<![CDATA[" + SystemQuery(u"*[System[EventID=1]]") + u"]]>", "10", "false", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = Run(c.query, "Service Control Manager", c.maxSize);
        EXPECT_EQ(out.document->RootElement()->FirstChildElement()->ValueStr(), "NoMoreItems");
        EXPECT_EQ(XPath(out, "string(/OutputArguments/NoMoreItems/@value)"), c.noMoreItems);
        EXPECT_EQ(XPath(out, "count(/OutputArguments/Events)"), "1");
        EXPECT_EQ(XPath(out, "count(/OutputArguments/Events/item)"), c.items);
    }

    // Each item: the event XML wrapped again, and the provider's message.
    const auto out = Run(u"<![CDATA[" + SystemQuery(kScm) + u"]]>", "Service Control Manager", "1");
    const std::string eventXml = XPath(out, "string(/OutputArguments/Events/item[1]/@EventXml)");
    EXPECT_EQ(eventXml.rfind("<![CDATA[<Event", 0), 0u) << eventXml;
    EXPECT_EQ(eventXml.substr(eventXml.size() - 11), "</Event>]]>");
    EXPECT_NE(XPath(out, "string(/OutputArguments/Events/item[1]/@EventMessage)").find("service entered the"),
              std::string::npos);
}

TEST_F(EventQueryProcedure, AnEmptyProviderGivesEmptyMessagesAndOpensNoPublisher) {
    pal::eventlog::InjectEvtFault(pal::eventlog::EvtCall::OpenPublisherMetadata, ERROR_ACCESS_DENIED);
    const auto out = Run(u"<![CDATA[" + SystemQuery(kScm) + u"]]>", "", "10");
    EXPECT_EQ(XPath(out, "count(/OutputArguments/Events/item)"), "3");
    EXPECT_EQ(XPath(out, "count(/OutputArguments/Events/item[@EventMessage=\"\"])"), "3");
    // The same fault fails the call once a provider is named.
    EXPECT_NE(WhatOf([&] {
                  Run(u"<![CDATA[" + SystemQuery(kScm) + u"]]>", "Service Control Manager", "10");
              }).find("Failed to query events from events log."),
              std::string::npos);
}

TEST_F(EventQueryProcedure, FailuresNameTheirCauseAndTheProcedure) {
    const std::string query = U(SystemQuery(kScm));
    const struct {
        const char* what;
        std::u16string query;
        std::string maxSize;
        std::string text;
    } cases[] = {
        {"no wrapper", W(query), "10", "Failed to unpack CDATA xml. [" + query + "]"},
        {"no closing", W("<![CDATA[" + query), "10", "Failed to unpack CDATA xml. [<![CDATA[" + query + "]"},
        {"wrapper halves overlap", u"<![CDATA[]>", "10", "Failed to unpack CDATA xml. [<![CDATA[]>]"},
        {"max size of letters", W("<![CDATA[" + query + "]]>"), "ten",
         "Cannot convert string value to signed integer. Given string: [ten]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = WhatOf([&] { Run(c.query, "", c.maxSize); });
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - 40), "\nFailed to query events from events log.");
    }
    EXPECT_EQ(hvprocs::UnpackCData(u"<![CDATA[]]>"), u"");
}

TEST_F(EventQueryProcedure, LargeMaximumsAreFetchedInSlicesWithTheSameResult) {
    // 1500 events on a channel of their own.
    std::string log = "<Channel Name='Bulk'>";
    for (int i = 1; i <= 1500; ++i)
        log +=
            "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
            "<Provider Name='Bulk'/><EventID>1</EventID><EventRecordID>" +
            std::to_string(i) + "</EventRecordID><Channel>Bulk</Channel></System></Event>";
    pal::eventlog::WriteEventLogFile("50-bulk.xml", log + "</Channel>");
    const std::u16string query =
        u"<![CDATA[<QueryList><Query Id='0' Path='Bulk'><Select>*</Select></Query></QueryList>]]>";
    const struct {
        std::string maxSize;
        std::string items;
    } cases[] = {{"1024", "1024"}, {"1025", "1025"}, {"2048", "1500"}, {"-1", "1500"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxSize);
        const auto out = Run(query, "", c.maxSize);
        EXPECT_EQ(XPath(out, "string(/OutputArguments/NoMoreItems/@value)"), "true");
        EXPECT_EQ(XPath(out, "count(/OutputArguments/Events/item)"), c.items);
    }
    const auto out = Run(query, "", "1025");
    EXPECT_NE(XPath(out, "string(/OutputArguments/Events/item[1025]/@EventXml)").find("<EventRecordID>1025<"),
              std::string::npos);
}

// ---- locks and log folder ----

TEST_F(HostProcedures, EnumLocksWithoutSnapshotOperationsAnswersAnEmptyList) {
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Call(&hvprocs::EnumLocks), "<OutputArguments><locks /></OutputArguments>");
    EXPECT_EQ(Trimmed(SectionLines(capture, "hvl")),
              (std::vector<std::string>{"Enumerating  locks.", "",
                                        "Enumerating backup/restore job-owners of the active snapshots...",
                                        "There is no locks.", "Locks were enumerated"}));
}

TEST_F(HostProcedures, GetLogFolderIsTheFolderOfTheOpenLog) {
    const std::shared_ptr<logging::log_t>& log = logging::hvl_section().log();
    log->set_receiver(nullptr);
    const std::string noLog = WhatOf([] { Call(&hvprocs::GetLogFolder); });
    EXPECT_EQ(noLog,
              "Value of the log path is unavailable: log is not initialized yet.\n"
              "--tr:Failed to obtain path to log folder.");

    logging::receiver::install_receivers();
    logging::init_log("C:\\ProgramData\\Korvo\\Logs\\KorvoSvc.log", false);
    const std::string out = Call(&hvprocs::GetLogFolder);
    log->set_receiver(nullptr);
    EXPECT_EQ(out, "<OutputArguments><LogFolder value=\"C:\\ProgramData\\Korvo\\Logs\" /></OutputArguments>");
    EXPECT_TRUE(fs::is_regular_file(root_.Path() + "/C/ProgramData/Korvo/Logs/KorvoSvc.log"));
}

// ---- clock and version ----

TEST_F(HostProcedures, CurrentTimeUtcIsTheDateAndTheTwelveHourTime) {
    const struct {
        SYSTEMTIME utc;
        const char* text;
    } cases[] = {
        {{2026, 12, 3, 16, 9, 5, 7, 0}, "2026.12.16T09:05:07"},
        {{2026, 12, 3, 16, 13, 5, 9, 0}, "2026.12.16T01:05:09"},
        {{2027, 1, 5, 1, 0, 0, 0, 999}, "2027.01.01T12:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &ft));
        pal::time::PinSystemClock((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
        const std::string out = Call(&hvprocs::HvGetCurrentTimeUtc);
        pal::time::PinSystemClock(std::nullopt);
        EXPECT_EQ(out, std::string("<OutputArguments><TimeUtc value=\"") + c.text + "\" /></OutputArguments>");
    }
}

TEST_F(HostProcedures, VersionStringsArePackedOrRefused) {
    const struct {
        const char* text;
        std::uint32_t high, low;
        const char* failure;  // the start of the failure's text, or null
    } cases[] = {
        {"13.0.1.180", 0x000D0000, 0x000100B4, nullptr},
        {"13.0.1.180b", 0x000D0000, 0x000100B4, nullptr},
        {" 1.2.3.4", 0x00010002, 0x00030004, nullptr},
        {"65535.65535.65535.65535", 0xFFFFFFFF, 0xFFFFFFFF, nullptr},
        {"13.0.1", 0, 0, "Failed to parse version string '13.0.1'."},
        {"13.0.1.180.5", 0, 0, "Failed to parse version string '13.0.1.180.5'."},
        {"", 0, 0, "Failed to parse version string ''."},
        {"13..1.180", 0, 0, "Cannot convert string value to signed integer. Given string: []."},
        {"12.65549.0.0", 0, 0, "Failed to parse version string '12.65549.0.0'."},
        {"0.-1.0.0", 0, 0, "Failed to parse version string '0.-1.0.0'."},
        {"13.0.99999999999.0", 0, 0, "Failed to parse version string '13.0.99999999999.0'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.failure) {
            EXPECT_EQ(ParseVersionString(c.text), std::make_pair(c.high, c.low));
            continue;
        }
        const std::string text = WhatOf([&] { ParseVersionString(c.text); });
        EXPECT_EQ(text.rfind(c.failure, 0), 0u) << text;
    }
}

TEST_F(HostProcedures, TestCompatibleComparesWithTheMinimumConsole) {
    const std::string moduleVersion = KORVO_TEST_PROJECT_VERSION;
    const struct {
        const char* version;
        bool compatible;
    } cases[] = {
        {"13.0.1.180", true},  {"13.0.2.0", true},     {"14.0.0.0", true},      {"13.0.1.180b", true},
        {"13.0.1.179", false}, {"12.99.99.99", false}, {"13.0.0.65535", false}, {"0.0.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const std::string result = c.compatible ? "compatible" : "incompatible";
        for (const bool quiet : {false, true}) {
            logging::scoped_log_capture_t capture;
            auto in = Input({{"backupConsoleVersion", c.version}});
            if (quiet) in.AddWString("NoLog", u"false");  // only its presence counts
            EXPECT_EQ(Call(&hvprocs::TestCompatible, in),
                      std::string("<OutputArguments><isCompatible value=\"") + (c.compatible ? "true" : "false") +
                          "\" /><moduleVersion value=\"" + moduleVersion + "\" /></OutputArguments>");
            std::vector<std::string> expected;
            if (!quiet) expected.push_back("hvl      | Test compatible.");
            if (!quiet || !c.compatible)
                expected.push_back("         | Backup console is '" + result + "' with module version: '" +
                                   moduleVersion + "'.");
            std::vector<std::string> lines;
            for (const std::string& line : capture.receiver().lines())
                if (const auto at = line.find("| "); at != std::string::npos && at >= 9)
                    lines.push_back(line.substr(at - 9));
            EXPECT_EQ(lines, expected) << (quiet ? "quiet" : "logged");
        }
    }

    const std::string missing = WhatOf([] { Call(&hvprocs::TestCompatible); });
    EXPECT_EQ(missing.rfind("Value of the argument 'backupConsoleVersion' is not defined.", 0), 0u) << missing;
    EXPECT_EQ(WhatOf([] {
                  Call(&hvprocs::TestCompatible, Input({{"backupConsoleVersion", "13.0.1"}}));
              }),
              "Failed to parse version string '13.0.1'.");
}

// ---- storage settings ----

class StorageSettings : public HostProcedures {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_EQ(pal::registry::ImportRegFile((kSampleHost / "registry-services.reg").string(), &error), 0) << error;
    }
    void TearDown() override { ResetMountVol(); }

    // mountvol as the host has it, waited for as long as the service waits.
    static void ResetMountVol() {
        ::unsetenv("KORVO_MOUNTVOL_EXIT");
        ::unsetenv("KORVO_MOUNTVOL_HANG");
        hvprocs::MountVolTimeoutMs() = 60000;
    }

    static win::win_reg_key_ptr Key(const char16_t* path) {
        return win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS);
    }
    static std::string AutoMount() { return Call(&hvprocs::HvIsAutoMountEnabled); }
    static void EnableAutoMount(const std::string& value) {
        Call(&hvprocs::HvEnableAutoMount, Input({{"AutoMount", value}}));
    }
};

const char kAutoMountOn[] = "<OutputArguments><AutoMount value=\"true\" /></OutputArguments>";
const char kAutoMountOff[] = "<OutputArguments><AutoMount value=\"false\" /></OutputArguments>";

TEST_F(StorageSettings, AutoMountIsOnUnlessNoAutoMountIsSet) {
    const struct {
        const char* what;
        std::function<void()> set;
        const char* answer;
        const char* closing;
    } cases[] = {
        {"sample host", [] {}, kAutoMountOn, "enabled"},
        {"absent", [] { Key(kMountMgr)->delete_value("NoAutoMount"); }, kAutoMountOn, "enabled"},
        {"1", [] { Key(kMountMgr)->set_dword("NoAutoMount", 1); }, kAutoMountOff, "disabled"},
        {"2", [] { Key(kMountMgr)->set_dword("NoAutoMount", 2); }, kAutoMountOff, "disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        logging::scoped_log_capture_t capture;
        EXPECT_EQ(AutoMount(), c.answer);
        EXPECT_EQ(Trimmed(SectionLines(capture, "hvl")),
                  (std::vector<std::string>{"Getting AutoMount state.",
                                            std::string("Automatic mounting of new volumes [") + c.closing + "]."}));
    }

    Key(kMountMgr)->set_string("NoAutoMount", "1");
    EXPECT_EQ(WhatOf([] { AutoMount(); }).rfind("Unexpected registry type: [1].", 0), 0u);
    win::DeleteRegKeyTree(U(kMountMgr));
    logging::scoped_log_capture_t capture;
    EXPECT_NE(WhatOf([] { AutoMount(); }).find("Failed to open registry key [" + U(kMountMgr) + "]."),
              std::string::npos);
    EXPECT_EQ(Trimmed(SectionLines(capture, "hvl")).back(), "Getting AutoMount state. Failed.");
}

TEST_F(StorageSettings, EnableAutoMountRunsTheSystemMountvol) {
    const struct {
        const char* value;
        const char* answer;
        const char* closing;
    } cases[] = {
        {"0", kAutoMountOff, "disabled"},
        {"yes", kAutoMountOn, "enabled"},
        {"false", kAutoMountOff, "disabled"},
        {"TRUE", kAutoMountOn, "enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        logging::scoped_log_capture_t capture;
        EnableAutoMount(c.value);
        EXPECT_EQ(AutoMount(), c.answer);
        const auto lines = Trimmed(SectionLines(capture, "hvl"));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Updating AutoMount feature.");
        EXPECT_EQ(lines[1], std::string("AutoMount feature is '") + c.closing + "'.");
    }
}

TEST_F(StorageSettings, AMountvolThatFailsHangsOrIsAbsentFailsTheCall) {
    Key(kMountMgr)->set_dword("NoAutoMount", 1);
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string text;
    } cases[] = {
        {"exit code 3", [] { ::setenv("KORVO_MOUNTVOL_EXIT", "3", 1); },
         "Failed to execute command 'mountvol.exe /E'.\n--tr:Exit code: 3."},
        {"hangs",
         [] {
             ::setenv("KORVO_MOUNTVOL_HANG", "1", 1);
             hvprocs::MountVolTimeoutMs() = 100;
         },
         "The wait operation timed out.\nFailed to execute command 'mountvol.exe /E'."},
        {"absent", [this] { fs::remove(root_.Path() + "/C/Windows/System32/mountvol.exe"); },
         "The system cannot find the file specified.\nFailed to execute command 'mountvol.exe /E'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetMountVol();
        c.arrange();
        logging::scoped_log_capture_t capture;
        const std::string text = WhatOf([] { EnableAutoMount("true"); });
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        EXPECT_EQ(Trimmed(SectionLines(capture, "hvl")),
                  (std::vector<std::string>{"Updating AutoMount feature.", "Updating AutoMount feature. Failed."}));
    }
    ResetMountVol();
    EXPECT_EQ(AutoMount(), kAutoMountOff);  // nothing ran
}

// The mountvol programs this process started that still run (an ended one may stay a zombie until reaped).
std::vector<int> RunningMountvols() {
    std::vector<int> running;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid ...": the command ends at the last parenthesis.
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        const char state = stat[close + 2];
        const int parent = std::atoi(stat.c_str() + close + 4);
        if (parent == ::getpid() && comm.rfind("mountvol", 0) == 0 && state != 'Z') running.push_back(std::stoi(name));
    }
    return running;
}

TEST_F(StorageSettings, AMountvolPastItsTimeOutIsEnded) {
    Key(kMountMgr)->set_dword("NoAutoMount", 1);
    ::setenv("KORVO_MOUNTVOL_HANG", "1", 1);
    hvprocs::MountVolTimeoutMs() = 100;
    const std::string text = WhatOf([] { EnableAutoMount("true"); });
    EXPECT_EQ(text.rfind("The wait operation timed out.\nFailed to execute command 'mountvol.exe /E'.", 0), 0u) << text;
    EXPECT_EQ(RunningMountvols(), std::vector<int>{});
}

TEST_F(StorageSettings, BalanceIoFollowsStorVspAndNeverFails) {
    const struct {
        const char* what;
        std::function<void()> set;
        const char* result;
        const char* closing;
    } cases[] = {
        {"sample host", [] {}, "true", " ok."},
        {"0", [] { Key(kStorVsp)->set_dword("IOBalance_Enabled", 0); }, "false", " ok."},
        {"absent", [] { Key(kStorVsp)->delete_value("IOBalance_Enabled"); }, "true", " ok."},
        {"text", [] { Key(kStorVsp)->set_string("IOBalance_Enabled", "0"); }, "true", " ok."},
        {"no key", [] { win::DeleteRegKeyTree(U(kStorVsp)); }, "false", " Failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        logging::scoped_log_capture_t capture;
        EXPECT_EQ(Call(&hvprocs::HvIsVSPBalanceIOEnabled),
                  std::string("<OutputArguments><Result value=\"") + c.result + "\" /></OutputArguments>");
        const std::string trace = "Checking weather of StorVSP balancing is enabled";
        EXPECT_EQ(Trimmed(SectionLines(capture, "hvl")), (std::vector<std::string>{trace, trace + c.closing}));
    }
}

}  // namespace
