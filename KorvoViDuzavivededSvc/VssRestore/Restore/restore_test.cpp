/*
 * Runs virtual machine restores against a simulated VSS host and checks them by what they leave
 * behind: the simulator's call log, the DACLs of paths on the test's own drives, the captured log
 * text and the failure texts. The early tests call the specification parser, the restore handler
 * and the rights code directly; the later ones go through the session procedures, where a thread
 * per session runs the steps. The fixture builds host, simulator state and log capture anew for a
 * test, and its destructor puts the global hooks back. Tests of timing hold a VSS wait through a
 * replaced pause function, so the order of events rests on a condition variable and not on
 * sleeping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "HostSim/vss/state.h"
#include "KorvoViDuzavivededSvc/VssRestore/Restore/restore_handler.h"
#include "KorvoViDuzavivededSvc/VssRestore/Restore/restore_procs.h"
#include "Pal/hostroot/hostroot.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace sim = hostsim::vss;
using korvo::test::WhatOf;

// Built from the path the compiler was given for this source, so the fixture tree has to be
// reachable at run time from where that path points.
const fs::path kSampleHost = fs::path(__FILE__).parent_path() / "../../../HostSim/fixtures/sample-host";
// Bare and in upper case, the form in which the call log shows the component. Tests add the braces
// themselves where they want the other form.
constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char kHyperV[] = "{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}";

// ---- pauses of VSS waits that a test holds ----

std::mutex g_pauseLock;
// Serves both directions: a pause tells the test that it arrived, and the test tells held pauses
// to go on. Both kinds of waiter can sleep on it at once, hence notify_all throughout.
std::condition_variable g_pauseChanged;
// While false, HeldPause returns at once, so tests that don't hold spend no real time in VSS
// waits. Guarded by g_pauseLock, as is the counter.
bool g_holdPauses = false;
// Counts pauses entered, held or not, and goes back to 0 on release. A test therefore sets the
// hold before it starts the command whose wait it wants to catch.
int g_heldPauses = 0;

// Stands in for the sleep between VSS polls and ignores the length asked for. It runs on the
// thread that does the VSS wait, in session tests the session's own, and so stops that session's
// queue while it is held.
void HeldPause(std::uint32_t) {
    std::unique_lock<std::mutex> lock(g_pauseLock);
    ++g_heldPauses;
    g_pauseChanged.notify_all();
    // The condition is checked before sleeping, so a release that came first isn't missed, and a
    // spurious wake-up doesn't let the pause through.
    g_pauseChanged.wait(lock, [] { return !g_holdPauses; });
}

// Turning the hold on leaves the counter alone; turning it off wakes the held threads and clears
// the counter, so a later WaitForHeldPause waits for a new pause.
void HoldPauses(bool hold) {
    std::lock_guard<std::mutex> lock(g_pauseLock);
    g_holdPauses = hold;
    if (!hold) g_heldPauses = 0;
    g_pauseChanged.notify_all();
}

// Waits until a VSS wait is held.
void WaitForHeldPause() {
    // Returns at once when the pause was entered before this call, so it doesn't matter whether
    // the session's thread or the test gets here first. There is no time limit.
    std::unique_lock<std::mutex> lock(g_pauseLock);
    g_pauseChanged.wait(lock, [] { return g_heldPauses > 0; });
}

// Gives two lower-case digits per byte without separators, the form in which the import procedure
// takes its documents: "<?x" becomes "3c3f78".
std::string Hex(const std::string& text) {
    std::ostringstream out;
    // The unsigned type matters for bytes from 0x80 up: a negative char would be widened to an int
    // and print as "ffffffe4" instead of "e4", which the four-byte buffer would cut to "fff".
    for (unsigned char c : text) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", c);
        out << pair;
    }
    return out.str();
}

// The failure's text, or the empty text when f succeeds.
std::string Failure(const std::function<void()>& f) {
    // Because success gives the empty text, one call serves table rows that expect a failure and
    // rows that expect none. Exceptions not derived from std::exception pass through to the test
    // framework.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

// A file that can't be opened gives an empty text, not a failure; it is the callers' check of
// ParseState that has to notice.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The writer document of the sample host's Hyper-V writer.
std::string WriterDocument() {
    // Parses the fixture again instead of asking the simulator for its current state, so faults
    // and scripts that a test added don't show up in the document.
    sim::State state;
    EXPECT_TRUE(sim::ParseState(ReadFile(kSampleHost / "vss" / "state.xml"), state));
    // at() throws when the fixture lists no writer, where indexing would read past the end.
    return sim::WriterDocument(state.writers.at(0));
}

// The texts go into the XML unescaped, so they must not hold an apostrophe, an ampersand or an
// opening angle bracket. The machine's id is used as given, with or without braces.
std::string Spec(const std::string& vmid, const std::string& items) {
    return "<RestoreSpec vmid='" + vmid + "'>" + items + "</RestoreSpec>";
}

// isRecursive is passed as text and not as a bool, so that a test can try other spellings such as
// "yes" and "0".
std::string Item(const std::string& source, const std::string& file, const std::string& target,
                 const std::string& recursive = "true") {
    return "<item sourceFolder='" + source + "' fileSpec='" + file + "' targetFolder='" + target + "' isRecursive='" +
           recursive + "'/>";
}

// Takes lines that are the bare name or the name followed by "|". A plain prefix test would let
// "PreRestore" also count a line such as "PreRestoreOther|x". The order of the log is kept.
std::vector<std::string> Calls(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& line : sim::CallLog())
        if (line == name || line.rfind(name + "|", 0) == 0) out.push_back(line);
    return out;
}

// Compares whole lines, arguments included. A call that isn't in the log gives the log's size,
// which is above every real index, so an order check fails when its earlier call is absent.
std::size_t IndexOf(const std::string& call) {
    const auto log = sim::CallLog();
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), call) - log.begin());
}

// The DACL of a path as "A|flags|mask|sid" / "D|..." entries; "<none>" or "<null>".
std::vector<std::string> Dacl(const std::u16string& path) {
    // The DACL pointer points into this descriptor, so the descriptor has to live until the loop
    // below is done.
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
              0u);
    // GetNamedSecurityInfoW leaves a null pointer both for an absent DACL and for a present null
    // one. Asking the descriptor itself tells them apart, which the account test relies on.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    std::vector<std::string> out;
    if (!present) out.push_back("<none>");
    if (present && !dacl) out.push_back("<null>");
    // A DACL that is present but has no entries gives an empty vector, distinct from both markers
    // above.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        LPVOID ace = nullptr;
        EXPECT_TRUE(GetAce(dacl, i, &ace));
        // Allow and deny entries share one layout of header, mask and SID, so this cast reads
        // both. Object entries are laid out differently and would be misread.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        LPWSTR sid = nullptr;
        EXPECT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, &sid));
        char head[64];
        // Type 0 is ACCESS_ALLOWED_ACE_TYPE; any other type is written as "D". An inheritable
        // full-access entry of the machines' group comes out as "A|3|10000000|S-1-5-83-0".
        std::snprintf(head, sizeof head, "%s|%u|%08x|", allowed->Header.AceType == 0 ? "A" : "D",
                      allowed->Header.AceFlags, allowed->Mask);
        out.push_back(head + util::WideToUtf8(sid));
        LocalFree(sid);
    }
    // Frees the DACL and its entries along with the descriptor; they must not be freed on their
    // own.
    LocalFree(sd);
    return out;
}

// The SID is copied into the caller's storage so that the system's allocation can be freed here.
// The returned pointer is good only while that vector lives and isn't resized.
PSID Sid(const char16_t* text, std::vector<BYTE>& storage) {
    PSID sid = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidW(text, &sid));
    storage.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    LocalFree(sid);
    return storage.data();
}

// A DACL of the given entries stored on the path.
void SetDacl(const std::u16string& path, const std::vector<std::pair<bool, const char16_t*>>& entries) {
    // Room to spare: the header takes 8 bytes and an entry with a SID of two subauthorities 24, so
    // the three entries used below need 8 + 3 * 24 = 80 bytes. The function returns void because
    // ASSERT macros need that.
    std::vector<BYTE> acl(1024);
    auto* p = reinterpret_cast<PACL>(acl.data());
    ASSERT_TRUE(InitializeAcl(p, static_cast<DWORD>(acl.size()), ACL_REVISION));
    // Entries are appended in the order given and not sorted, so the caller decides where deny
    // entries stand. The inheritance flags are 0, which reads back as "A|0|...".
    for (const auto& [allow, sid] : entries) {
        // Storage for a single round is enough, since adding an entry copies the SID into the
        // list.
        std::vector<BYTE> storage;
        if (allow)
            ASSERT_TRUE(AddAccessAllowedAceEx(p, ACL_REVISION, 0, GENERIC_READ, Sid(sid, storage)));
        else
            ASSERT_TRUE(AddAccessDeniedAceEx(p, ACL_REVISION, 0, GENERIC_WRITE, Sid(sid, storage)));
    }
    // The API takes the name as a pointer to non-const characters, hence the copy.
    std::u16string writable = path;
    ASSERT_EQ(
        SetNamedSecurityInfoW(writable.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, p, nullptr),
        0u);
}

// Flags 3 are object inherit (1) plus container inherit (2), and the mask is GENERIC_ALL. The SID
// is that of "NT VIRTUAL MACHINE\Virtual Machines", the account the rights test names.
constexpr char kGroupEntry[] = "A|3|10000000|S-1-5-83-0";

// The test framework makes a new object per test. Members are built before the constructor's body,
// so the files created there already land in the scoped host root.
class Restore : public ::testing::Test {
protected:
    Restore() {
        logging::default_section().info("Test start.");
        // S_OK and not merely success: S_FALSE would mean that COM was already initialized on this
        // thread, for instance by an earlier test that didn't balance its call.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        sim::State state;
        EXPECT_TRUE(sim::ParseState(ReadFile(kSampleHost / "vss" / "state.xml"), state));
        sim::SetState(state);
        VSSUtils::SetPause(&HeldPause);
        // Makes a session's destructor reach its forcing message after 1 ms instead of 3 seconds;
        // the closing test waits for that message.
        CRestoreSession::StopWaitMs() = 1;
        fs::create_directories(pal::hostroot::Drive('D') + "/VMs/vm1");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a test looks at it.
        std::ofstream(pal::hostroot::Drive('D') + "/a.vhdx") << "disk";
        std::ofstream(pal::hostroot::Drive('D') + "/VMs/vm1/b.vhdx") << "disk";
        alphaAccount_ = VmAccountSid(kAlpha);
    }
    ~Restore() override {
        // Comes before the hook is taken out: a session thread still held, say after a failed
        // check, has to be let go, or whoever waits for it would hang.
        HoldPauses(false);
        VSSUtils::SetPause(nullptr);
        CRestoreSession::StopWaitMs() = 3000;
        CoUninitialize();
    }

    // The SID text of a VM's own account.
    static std::string VmAccountSid(const std::string& vm) {
        // The largest size a SID can have, so the lookup needs no first call to ask for the
        // length. Both sizes are in-out parameters and must hold the capacity beforehand.
        std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
        DWORD sidSize = static_cast<DWORD>(sid.size());
        WCHAR domain[64];
        DWORD domainSize = 64;
        SID_NAME_USE use{};
        const std::u16string name = u"NT VIRTUAL MACHINE\\" + util::Utf8ToWide(vm);
        EXPECT_TRUE(LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain, &domainSize, &use));
        LPWSTR text = nullptr;
        EXPECT_TRUE(ConvertSidToStringSidW(sid.data(), &text));
        std::string out = util::WideToUtf8(text);
        LocalFree(text);
        return out;
    }

    // Has the same flags and mask as kGroupEntry: a grant goes both to the machine's own account
    // and to the group of machines.
    std::string AlphaEntry() const { return "A|3|10000000|" + alphaAccount_; }

    // Declared first and therefore destroyed last, after the log capture and the account text.
    korvo::test::ScopedHostRoot root_;
    logging::scoped_log_capture_t capture_;
    std::string alphaAccount_;
};

// ---- the specification ----

TEST_F(Restore, SpecificationReadsItsItemsAndRefusesIncompleteOnes) {
    const std::string alpha = kAlpha;
    // An empty failure means that the text must parse. The rows fix that braces around the id are
    // optional, that a comment between items isn't counted as one, that "yes" reads as true, and
    // that a missing attribute is refused and not defaulted.
    const struct {
        const char* what;
        std::string xml;
        std::size_t items;
        bool recursive;  // of the first item
        std::string failure;
    } cases[] = {
        {"no items", Spec("{" + alpha + "}", ""), 0, false, ""},
        {"vmid without braces, a comment among the items",
         Spec(alpha, Item("C:\\VMs", "a.vhdx", "D:\\", "yes") + "<!-- note -->" + Item("C:\\x", "*", "D:\\y", "0")), 2,
         true, ""},
        {"isRecursive missing", Spec(alpha, "<item sourceFolder='a' fileSpec='b' targetFolder='c'/>"), 0, false,
         "Value of the XML attribute 'isRecursive' is not defined.\n--tr:Failed to de-serialize restore target "
         "object."},
        {"no RestoreSpec", "<Other/>", 0, false, "There is no node with the specified name: [RestoreSpec]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused text yields no specification to inspect, so these rows end here. The failure
        // is compared in full, including the line added by the outer step.
        if (!c.failure.empty()) {
            EXPECT_EQ(WhatOf([&] { CRestoreSpec::Parse(util::Utf8ToWide(c.xml)); }), c.failure);
            continue;
        }
        const auto spec = CRestoreSpec::Parse(util::Utf8ToWide(c.xml));
        // The expected value comes from the bare id in both successful rows, so the form with
        // braces must give the same GUID.
        GUID expected{};
        util::StringToGuid(util::Utf8ToWide(alpha), expected);
        EXPECT_EQ(spec->vmid, expected);
        // ASSERT and not EXPECT, because the first target is indexed next.
        ASSERT_EQ(spec->targets.size(), c.items);
        if (c.items) {
            EXPECT_EQ(spec->targets[0]->isRecursive, c.recursive);
        }
    }
}

// ---- the handler ----

TEST_F(Restore, HandlerTellsTheWriterEveryStep) {
    for (const bool succeeded : {true, false}) {
        SCOPED_TRACE(succeeded);
        // The log is global, and the exact counts below are meant for one pass of the loop.
        sim::ClearCallLog();
        CRestoreHandler handler;
        handler.Import(u"<BackupComponents/>", util::Utf8ToWide(WriterDocument()));
        // Needs the import first, since the machine's component is looked up in the imported
        // writer document. One item is recursive and one isn't, so both values are seen on their
        // way to the writer.
        handler.PreRestore(
            util::Utf8ToWide(Spec(std::string("{") + kAlpha + "}", Item("C:\\VMs\\Alpha", "a.vhdx", "D:\\", "false") +
                                                                       Item("C:\\VMs\\Alpha", "*", "D:\\VMs\\vm1"))));
        handler.SetFileRestoreStatus(succeeded);
        // The part of a log line that names the component; selection, targets and status must
        // agree on it.
        const std::string component = std::string("|1|<null>|") + kAlpha;
        EXPECT_EQ(Calls("InitializeForRestore"), std::vector<std::string>{"InitializeForRestore|<BackupComponents/>"});
        EXPECT_EQ(Calls("SetSelectedForRestore"),
                  std::vector<std::string>{"SetSelectedForRestore|" + std::string(kHyperV) + component + "|true"});
        EXPECT_EQ(Calls("AddNewTarget"),
                  (std::vector<std::string>{
                      "AddNewTarget|" + std::string(kHyperV) + component + "|C:\\VMs\\Alpha|a.vhdx|false|D:\\",
                      "AddNewTarget|" + std::string(kHyperV) + component + "|C:\\VMs\\Alpha|*|true|D:\\VMs\\vm1"}));
        // Metadata has to be gathered before a component is selected, so the order is checked as
        // well as the presence of the calls.
        EXPECT_LT(IndexOf("GatherWriterMetadata"),
                  IndexOf("SetSelectedForRestore|" + std::string(kHyperV) + component + "|true"));
        EXPECT_EQ(Calls("PreRestore").size(), 1u);
        EXPECT_EQ(Calls("GatherWriterStatus").size(), 1u);
        // 2 is VSS_RS_ALL and 3 is VSS_RS_FAILED: the bool of the restore's outcome is turned into
        // one of these two.
        EXPECT_EQ(Calls("SetFileRestoreStatus"),
                  std::vector<std::string>{"SetFileRestoreStatus|" + std::string(kHyperV) + component + "|" +
                                           (succeeded ? "2" : "3")});
    }
}

TEST_F(Restore, PreRestoreNeedsTheMachinesComponent) {
    CRestoreHandler handler;
    handler.Import(u"<BackupComponents/>", util::Utf8ToWide(WriterDocument()));
    const std::string other = "{0badf00d-0000-4000-8000-000000000001}";
    const std::string what = WhatOf([&] { handler.PreRestore(util::Utf8ToWide(Spec(other, ""))); });
    // rfind with start 0 is a test for the beginning of the text; what follows the first sentence
    // is left open.
    EXPECT_EQ(what.rfind("There is references to VM '" + other + "' in backup document.", 0), 0u) << what;

    // Has had neither import nor pre-restore, so no machine is selected; both later steps must
    // refuse instead of doing nothing.
    CRestoreHandler fresh;
    EXPECT_NE(WhatOf([&] { fresh.SetFileRestoreStatus(true); }), "") << "no machine selected yet";
    EXPECT_NE(WhatOf([&] { fresh.PostRestore(); }), "");
}

// ---- rights ----

TEST_F(Restore, RightsGoToTheItemsAndTheirFolders) {
    // The service's current folder is the system folder, as on Windows; the host has its config folder.
    ASSERT_NE(GetFileAttributesW(u"C:\\Windows\\System32\\config"), INVALID_FILE_ATTRIBUTES);
    // Not part of the prepared host. Several rows use it as an ordinary folder beside the Windows
    // folder on the same drive.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\VMs", nullptr));
    std::ofstream(pal::hostroot::Drive('D') + "/c.vhdx") << "disk";
    // Links in a VM's folder to system folders and to a drive root.
    fs::create_directory_symlink(pal::hostroot::Drive('C') + "/Windows", pal::hostroot::Drive('D') + "/VMs/win");
    fs::create_directory_symlink(pal::hostroot::Drive('C') + "/Windows/System32/config",
                                 pal::hostroot::Drive('D') + "/VMs/vm1/cfg");
    fs::create_directory_symlink(pal::hostroot::Drive('C'), pal::hostroot::Drive('D') + "/VMs/c");
    // Hard links: the rights of a file go to every name of it.
    const std::string sam = pal::hostroot::Drive('C') + "/Windows/System32/config/SAM";
    // A file has one security descriptor however many names it has, so granting rights on a
    // harmless-looking name would change this file too. The links below give it names in C:\VMs,
    // in the machine's folder and on the root of D:.
    std::ofstream(sam) << "accounts";
    fs::create_hard_link(sam, pal::hostroot::Drive('C') + "/VMs/sam.vhdx");
    // This works across the two drives because the host keeps them as folders of one file system.
    // Seen from D:, the names on C: can't be listed, which is the case the rows about another
    // drive need.
    fs::create_hard_link(sam, pal::hostroot::Drive('D') + "/VMs/vm1/sam.vhdx");
    fs::create_hard_link(sam, pal::hostroot::Drive('D') + "/sam.vhdx");
    fs::create_symlink(pal::hostroot::Drive('C') + "/VMs/sam.vhdx", pal::hostroot::Drive('D') + "/VMs/vm1/to-sam.vhdx");
    // The counterpart: both names lie on D: outside the system folders, so the grant must go ahead
    // and be visible through either name.
    std::ofstream(pal::hostroot::Drive('D') + "/VMs/twin.vhdx") << "disk";
    fs::create_hard_link(pal::hostroot::Drive('D') + "/VMs/twin.vhdx",
                         pal::hostroot::Drive('D') + "/VMs/vm1/twin.vhdx");
    const std::u16string samPath = u"C:\\Windows\\System32\\config\\SAM";
    const std::u16string d = u"D:\\";
    const std::vector<std::string> before = Dacl(d);
    const std::string refusedFileSpec = "': the file spec is not a file name or pattern.";
    const struct {
        const char* what;
        std::string target;
        std::string file;
        std::vector<std::u16string> granted;
        std::vector<std::u16string> untouched;  // their DACLs read back unchanged
        std::string failure;
        std::string line;
        // Used by the last row: an acceptable item stands before a refused one, and its file must
        // stay unchanged. So the items are checked as a whole before rights are given to any of
        // them.
        std::string first = "";  // an item ahead of the one of target and file
    } cases[] = {
        {"file on a drive root", "D:\\", "a.vhdx", {u"D:\\a.vhdx"}, {u"D:\\"}, "", ""},
        {"file in a folder", "D:\\VMs\\vm1", "b.vhdx", {u"D:\\VMs\\vm1\\b.vhdx", u"D:\\VMs\\vm1"}, {u"D:\\VMs"}, "", ""},
        {"pattern on a drive root", "D:\\", "*.vhdx", {}, {u"D:\\"}, "", "File is located on root folder."},
        {"extended-length path",
         "\\\\?\\D:\\VMs\\vm1",
         "b.vhdx",
         {},
         {u"D:\\VMs\\vm1"},
         "",
         "Skipping file. File '\\\\?\\D:\\VMs\\vm1' is located on SMB share."},
        {"share",
         "\\\\fs1\\vms",
         "a.vhdx",
         {},
         {},
         "",
         "Skipping file. File '\\\\fs1\\vms\\a.vhdx' is located on SMB share."},
        {"missing file on a drive root", "D:\\", "missing.vhdx", {}, {}, "File 'D:\\missing.vhdx' was not found.", ""},
        {"missing file in a folder",
         "D:\\VMs\\vm1",
         "a.vhdx",
         {u"D:\\VMs\\vm1"},
         {},
         "",
         "Failed to add account rights on file."},
        {"the Windows folder",
         "C:\\Windows\\System32",
         "a.vhdx",
         {},
         {u"C:\\Windows\\System32"},
         "Refusing to grant rights on system folder 'C:\\Windows\\System32'.",
         ""},
        // Roads to a system folder through the file spec, the target's own form or the current folder.
        {"the Windows folder as the file of a drive root",
         "C:\\",
         "Windows",
         {},
         {u"C:\\Windows", u"C:\\"},
         "Refusing to grant rights on system folder 'C:\\Windows'.",
         ""},
        {"a program folder as the file of a drive root",
         "C:\\",
         "Program Files",
         {},
         {u"C:\\Program Files"},
         "Refusing to grant rights on system folder 'C:\\Program Files'.",
         ""},
        {"the Windows folder with a trailing dot as the file of a drive root",
         "C:\\",
         "Windows.",
         {},
         {u"C:\\Windows"},
         "Refusing to grant rights on system folder 'C:\\Windows'.",
         ""},
        {"a file spec naming a stream of the Windows folder",
         "C:\\",
         "Windows::$INDEX_ALLOCATION",
         {},
         {u"C:\\Windows"},
         "Refusing to grant rights on 'Windows::$INDEX_ALLOCATION" + refusedFileSpec,
         ""},
        {"a file spec climbing out of its folder",
         "C:\\VMs",
         "..\\Windows",
         {},
         {u"C:\\Windows", u"C:\\VMs"},
         "Refusing to grant rights on '..\\Windows" + refusedFileSpec,
         ""},
        {"a file spec naming the folder's parent",
         "D:\\VMs",
         "..",
         {},
         {u"D:\\", u"D:\\VMs"},
         "Refusing to grant rights on '.." + refusedFileSpec,
         ""},
        {"an empty file spec on the system drive's root: the current folder of the drive",
         "C:\\",
         "",
         {},
         {u"C:\\Windows\\System32", u"C:\\"},
         "Refusing to grant rights on '" + refusedFileSpec,
         ""},
        {"a target climbing into the Windows folder",
         "C:\\VMs\\..\\Windows",
         "config",
         {},
         {u"C:\\Windows", u"C:\\VMs"},
         "Refusing to grant rights on system folder 'C:\\Windows'.",
         ""},
        {"an empty target: the current folder",
         "",
         "config",
         {},
         {u"C:\\Windows\\System32\\config", u"C:\\Windows\\System32"},
         "Refusing to grant rights on '': the target folder is not a full path.",
         ""},
        {"a relative target",
         "config",
         "*",
         {},
         {u"C:\\Windows\\System32\\config"},
         "Refusing to grant rights on 'config': the target folder is not a full path.",
         ""},
        {"a target that resolves to a drive root",
         "D:\\VMs\\..",
         "*",
         {},
         {u"D:\\", u"D:\\VMs"},
         "",
         "File is located on root folder."},
        {"a device path to the Windows folder",
         "\\\\.\\C:\\Windows",
         "*",
         {},
         {u"C:\\Windows"},
         "Refusing to grant rights on system folder 'C:\\Windows'.",
         ""},
        {"an extended-length path written with slashes: a device path",
         "//?/C:/Windows",
         "*",
         {},
         {u"C:\\Windows"},
         "Refusing to grant rights on system folder 'C:\\Windows'.",
         ""},
        {"an extended-length path to the Windows folder: never granted",
         "\\\\?\\C:\\Windows",
         "*",
         {},
         {u"C:\\Windows"},
         "",
         "Skipping file. File '\\\\?\\C:\\Windows' is located on SMB share."},
        {"a link in the target folder to the Windows folder",
         "D:\\VMs\\win",
         "*",
         {},
         {u"C:\\Windows"},
         "Refusing to grant rights on system folder 'D:\\VMs\\win'.",
         ""},
        {"a file that is a link into the Windows folder",
         "D:\\VMs\\vm1",
         "cfg",
         {},
         {u"C:\\Windows\\System32\\config", u"D:\\VMs\\vm1"},
         "Refusing to grant rights on system folder 'D:\\VMs\\vm1\\cfg'.",
         ""},
        {"a link in the target folder to a drive root",
         "D:\\VMs\\c",
         "*",
         {},
         {u"C:\\"},
         "Refusing to grant rights on system folder 'D:\\VMs\\c'.",
         ""},
        {"a drive root written with a slash", "D:/", "*", {}, {u"D:\\"}, "", "File is located on root folder."},
        {"a file that is also a system file of its drive",
         "C:\\VMs",
         "sam.vhdx",
         {},
         {samPath, u"C:\\VMs"},
         "Refusing to grant rights on 'C:\\VMs\\sam.vhdx': the file is also "
         "'C:\\Windows\\System32\\config\\SAM' in a system folder.",
         ""},
        {"a file whose other names lie on another drive",
         "D:\\VMs\\vm1",
         "sam.vhdx",
         {},
         {samPath, u"D:\\VMs\\vm1"},
         "Refusing to grant rights on 'D:\\VMs\\vm1\\sam.vhdx': not every name of the file can be found.",
         ""},
        {"a file on a drive root whose other names lie on another drive",
         "D:\\",
         "sam.vhdx",
         {},
         {samPath},
         "Refusing to grant rights on 'D:\\sam.vhdx': not every name of the file can be found.",
         ""},
        {"a link to a file that is also a system file",
         "D:\\VMs\\vm1",
         "to-sam.vhdx",
         {},
         {samPath, u"D:\\VMs\\vm1"},
         "Refusing to grant rights on 'D:\\VMs\\vm1\\to-sam.vhdx': the file is also "
         "'C:\\Windows\\System32\\config\\SAM' in a system folder.",
         ""},
        {"a file whose every name lies outside the system folders",
         "D:\\VMs\\vm1",
         "twin.vhdx",
         {u"D:\\VMs\\vm1\\twin.vhdx", u"D:\\VMs\\twin.vhdx", u"D:\\VMs\\vm1"},
         {},
         "",
         ""},
        {"a trusted item ahead of a refused one",
         "",
         "config",
         {},
         {u"D:\\c.vhdx", u"C:\\Windows\\System32\\config"},
         "Refusing to grant rights on '': the target folder is not a full path.",
         "",
         Item("C:\\VMs\\Alpha", "c.vhdx", "D:\\")},
    };
    // The rows share one host and grants add up: the second row grants D:\VMs\vm1, which later
    // rows list as untouched. That is why DACLs are compared with those at the start of the row
    // and not with a fixed value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Otherwise a line logged by an earlier row could satisfy this one.
        capture_.receiver().clear();
        std::vector<std::vector<std::string>> untouched;
        for (const auto& path : c.untouched) untouched.push_back(Dacl(path));
        CRestoreHandler handler;
        handler.Import(u"<BackupComponents/>", util::Utf8ToWide(WriterDocument()));
        // Stands outside the Failure call: pre-restore accepts these targets, and a refusal is
        // expected from post-restore alone.
        handler.PreRestore(util::Utf8ToWide(Spec(kAlpha, c.first + Item("C:\\VMs\\Alpha", c.file, c.target))));
        const std::string what = Failure([&] { handler.PostRestore(); });
        if (c.failure.empty()) {
            EXPECT_EQ(what, "");
        } else {
            // A search and not a comparison, since outer steps may add text of their own.
            EXPECT_NE(what.find(c.failure), std::string::npos) << what;
            EXPECT_TRUE(Calls("PostRestore").empty()) << "the rights before the writer's post-restore failed";
        }
        for (const auto& path : c.granted) {
            // Looks for the two entries among whatever else the DACL holds, such as entries it had
            // before.
            const auto dacl = Dacl(path);
            EXPECT_NE(std::find(dacl.begin(), dacl.end(), kGroupEntry), dacl.end()) << util::WideToUtf8(path);
            EXPECT_NE(std::find(dacl.begin(), dacl.end(), AlphaEntry()), dacl.end()) << util::WideToUtf8(path);
        }
        for (std::size_t i = 0; i < c.untouched.size(); ++i)
            EXPECT_EQ(Dacl(c.untouched[i]), untouched[i]) << util::WideToUtf8(c.untouched[i]);
        if (!c.line.empty()) {
            EXPECT_NE(capture_.text().find(c.line), std::string::npos) << capture_.text();
        }
        // Keeps a successful row's post-restore call out of the next row, which may check that
        // there was none.
        sim::ClearCallLog();
    }
    EXPECT_EQ(Dacl(d), before);
}

TEST_F(Restore, TheAccountEndsWithOneFullAccessEntry) {
    const std::u16string file = u"D:\\a.vhdx";
    const std::u16string account = u"NT VIRTUAL MACHINE\\Virtual Machines";
    // Allow and deny entries of the account and another one's.
    SetDacl(file, {{false, u"S-1-5-83-0"}, {true, u"S-1-5-32-545"}, {true, u"S-1-5-83-0"}});
    // Drops the account's deny entry as well as its allow entry and appends a single new one. Of
    // the three entries, the other account's stays as it was, so two remain.
    impl::restore::AddAccountRights(account, file);
    EXPECT_EQ(Dacl(file), (std::vector<std::string>{"A|0|80000000|S-1-5-32-545", kGroupEntry}));

    // Without a DACL, and likewise with a null one, Windows lets everybody in. Adding the account
    // produces a real list with one entry, so from then on access is limited to that account.
    ASSERT_EQ(pal::security::RemoveFileDacl(file), 0u);
    EXPECT_EQ(Dacl(file), std::vector<std::string>{"<none>"});
    impl::restore::AddAccountRights(account, file);
    EXPECT_EQ(Dacl(file), std::vector<std::string>{kGroupEntry});

    // A null pointer together with DACL_SECURITY_INFORMATION stores a null DACL, which differs
    // from an empty list: the latter would admit nobody.
    std::u16string writable = file;
    ASSERT_EQ(SetNamedSecurityInfoW(writable.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    nullptr, nullptr),
              0u);
    EXPECT_EQ(Dacl(file), std::vector<std::string>{"<null>"});
    impl::restore::AddAccountRights(account, file);
    EXPECT_EQ(Dacl(file), std::vector<std::string>{kGroupEntry});
}

// ---- sessions through the procedures ----

wrap::CInvokeInputArgs Args(const std::vector<std::pair<std::string, std::string>>& args) {
    wrap::CInvokeInputArgs in;
    for (const auto& [name, value] : args) in.AddWString(name, util::Utf8ToWide(value));
    return in;
}

// The id is what the helpers below pass to reach the session; a test ends the session with Close.
std::string CreateSession() {
    wrap::CInvokeOutputArgsBuilder out;
    hvprocs::HvRestoreCreateSession(wrap::CInvokeInputArgs(), out);
    return util::WideToUtf8(out.GetWString("SessionId"));
}

// The time limit is text: "-1" waits without limit and "0" doesn't wait. The default documents are
// built anew at each call, and a test replaces one to feed a bad or odd document.
void Import(const std::string& id, const std::string& timeout, const std::string& backup = Hex("<BackupComponents/>"),
            const std::string& writer = Hex(WriterDocument())) {
    wrap::CInvokeOutputArgsBuilder out;
    hvprocs::HvRestoreImportConfig(
        Args({{"SessionId", id}, {"TimeoutMs", timeout}, {"BackupDoc", backup}, {"WriterDoc", writer}}), out);
}

// The specification is XML itself, so it is nested as an element in a hand-written argument text
// instead of going through Args as a value. Its target is the file the fixture put on the root of
// D:.
void PreRestore(const std::string& id, const std::string& timeout) {
    const wrap::CInvokeInputArgs in(util::Utf8ToWide(
        "<InputArguments><SessionId value='" + id + "'/><TimeoutMs value='" + timeout + "'/><XmlSpec><XmlSpecValue>" +
        Spec(kAlpha, Item("C:\\VMs", "a.vhdx", "D:\\")) + "</XmlSpecValue></XmlSpec></InputArguments>"));
    wrap::CInvokeOutputArgsBuilder out;
    hvprocs::HvRestorePreRestoreEx(in, out);
}

void Close(const std::string& id) {
    wrap::CInvokeOutputArgsBuilder out;
    hvprocs::HvRestoreCloseSession(Args({{"SessionId", id}}), out);
}

TEST_F(Restore, SessionIdsAndDocumentsInTheirForms) {
    const std::string id = CreateSession();
    // 36 characters of the GUID plus two braces.
    ASSERT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), '{');
    std::string lower = id;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(id, lower);
    // Skips the opening brace and takes the 36 characters up to the closing one. The upper-case
    // bare form must find the same session.
    std::string upperBare = id.substr(1, 36);
    std::transform(upperBare.begin(), upperBare.end(), upperBare.begin(), ::toupper);
    // Blanks between the hex digits are ignored: "3c 3f78" is read as the three bytes of "<?x".
    Import(upperBare, "-1", "3c 3f78");
    EXPECT_EQ(Calls("InitializeForRestore"), std::vector<std::string>{"InitializeForRestore|<?x"});
    EXPECT_EQ(DecodeHexDocument(""), u"");
    Close(id);
    Close(id);  // an unknown id closes silently
    const std::string what = WhatOf([&] { Import(id, "-1"); });
    EXPECT_NE(what.find("Object with specified key was not found. [" + id + "]"), std::string::npos) << what;
    EXPECT_NE(what.find("Failed to import restore session config."), std::string::npos);
}

TEST_F(Restore, AWholeRestoreRunsStepByStep) {
    const std::string id = CreateSession();
    Import(id, "-1");
    PreRestore(id, "-1");
    wrap::CInvokeOutputArgsBuilder out;
    // The upper-case "TRUE" is accepted as a bool.
    hvprocs::HvRestoreSetRestoreStatus(Args({{"SessionId", id}, {"TimeoutMs", "-1"}, {"Succeeded", "TRUE"}}), out);
    hvprocs::HvRestorePostRestore(Args({{"SessionId", id}, {"TimeoutMs", "-1"}}), out);
    Close(id);
    EXPECT_EQ(Calls("PostRestore").size(), 1u);
    const auto dacl = Dacl(u"D:\\a.vhdx");
    EXPECT_NE(std::find(dacl.begin(), dacl.end(), AlphaEntry()), dacl.end());
    EXPECT_NE(std::find(dacl.begin(), dacl.end(), kGroupEntry), dacl.end());

    // A failing VSS step reaches the caller with its entries; the session stays usable.
    const std::string other = CreateSession();
    // Makes the simulated call return this error, so the failure arises on the session's thread
    // and has to be carried over to the waiting caller.
    sim::Update([](sim::State& s) {
        s.faults.push_back({"InitializeForRestore", static_cast<HRESULT>(VSS_E_BAD_STATE)});
    });
    const std::string what = WhatOf([&] { Import(other, "-1"); });
    EXPECT_NE(
        what.find(
            "Failed to initialize VSS restore.\nA function call was made when the object was in an incorrect state"),
        std::string::npos)
        << what;
    EXPECT_NE(what.find("Failed to import restore session config."), std::string::npos);
    Close(other);
}

TEST_F(Restore, AWriterDocumentNestedTooDeeplyIsRefusedAndTheProcessGoesOn) {
    // 100,000 nested elements: a stack overflow had the parser seen them.
    std::string deep = "<WriterMetadata>";
    // Together with the root tag this makes 16 + 300,000 bytes, passed as 600,032 hex digits.
    for (int i = 0; i < 100000; ++i) deep += "<e>";
    const std::string id = CreateSession();
    const std::string what = WhatOf([&] { Import(id, "-1", Hex("<BackupComponents/>"), Hex(deep)); });
    // The three texts come from different layers: the VSS call that failed, its reason, and the
    // step that made it. The caller must see them together.
    EXPECT_NE(what.find("CreateVssExamineWriterMetadata() function call failed"), std::string::npos) << what;
    EXPECT_NE(what.find("The given XML document is not valid."), std::string::npos) << what;
    EXPECT_NE(what.find("Failed to initialize Hyper-V writer metadata."), std::string::npos) << what;
    Close(id);
    const std::string next = CreateSession();
    Import(next, "-1");
    Close(next);
}

TEST_F(Restore, CallersWaitUpToTheirLimitAndCommandsRunInPushOrder) {
    // Set before the import is pushed; otherwise its wait could pass before the test gets to hold
    // it.
    HoldPauses(true);
    // One pending poll sends the metadata wait into the pause once; without it the import would
    // finish with nothing to hold.
    sim::Update([](sim::State& s) { s.scripts.push_back({.operation = "GatherWriterMetadata", .pendingPolls = 1}); });
    const std::string id = CreateSession();
    // With a limit of 0 the call returns at once, but its command stays in the queue and still
    // runs.
    EXPECT_EQ(WhatOf([&] { Import(id, "0"); }).rfind("Timed out to wait for finish of 'ImportConfig' command.", 0), 0u);
    WaitForHeldPause();  // the import runs and waits in VSS

    std::atomic<bool> preRestored{false};
    // Needs a thread of its own, because a call without a limit blocks until the held import has
    // finished.
    std::thread second([&] {
        PreRestore(id, "-1");
        preRestored = true;
    });
    // Holds however far the second thread has come: the session runs one command at a time, and
    // the import is still held.
    EXPECT_FALSE(preRestored.load());
    HoldPauses(false);
    second.join();
    EXPECT_TRUE(preRestored.load());
    // The metadata call belongs to the import, so this shows that the command pushed first also
    // ran first.
    EXPECT_LT(IndexOf("GatherWriterMetadata"), IndexOf("PreRestore"));
    Close(id);
}

TEST_F(Restore, ClosingWaitsForTheRunningCommandAndDropsTheQueuedOnes) {
    HoldPauses(true);
    sim::Update([](sim::State& s) { s.scripts.push_back({.operation = "GatherWriterMetadata", .pendingPolls = 1}); });
    const std::string id = CreateSession();
    EXPECT_NE(WhatOf([&] { Import(id, "0"); }), "");
    EXPECT_NE(WhatOf([&] { PreRestore(id, "0"); }), "");  // queued behind the import
    // Makes sure that the import is the running command and not a queued one when the close
    // begins; a queued import would simply be dropped.
    WaitForHeldPause();

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        Close(id);
        closed = true;
    });
    // The close gives up waiting politely and waits on for the running command.
    const std::string forcing = "Forcing restore session to stop. Session ID: '" + id + "'.";
    // Polls for up to 2000 * 5 ms = 10 seconds, and goes on as soon as the destructor has logged
    // that it forces the stop.
    for (int i = 0; i < 2000 && capture_.text().find(forcing) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(capture_.text().find(forcing), std::string::npos);
    // Another session is created and closed meanwhile: the stuck one holds nothing up.
    const std::string other = CreateSession();
    Close(other);
    // The forcing message doesn't end the wait: the close is still blocked behind the held import.
    EXPECT_FALSE(closed.load());
    // Must come before the join, since the closing thread can't return while the import is held.
    HoldPauses(false);
    closer.join();
    EXPECT_TRUE(Calls("PreRestore").empty()) << "the queued command never ran";
}

TEST_F(Restore, RefusedBackupComponentsFailTheSessionsCallers) {
    // The later session of this test works although the fault isn't taken out, so it strikes the
    // first session alone.
    sim::Update([](sim::State& s) { s.faults.push_back({"CreateVssBackupComponents", E_ACCESSDENIED, 0, 1}); });
    const std::string id = CreateSession();
    const std::string what = WhatOf([&] { Import(id, "-1"); });
    EXPECT_NE(what.find("Failed to initialize restore handler."), std::string::npos) << what;
    // A second call gets the same text: the session's thread has ended, and the queue keeps its
    // failure for commands pushed afterwards.
    EXPECT_NE(WhatOf([&] { PreRestore(id, "-1"); }).find("Failed to initialize restore handler."), std::string::npos);
    Close(id);
    // The process goes on: a new session works.
    const std::string next = CreateSession();
    Import(next, "-1");
    Close(next);
}

}  // namespace
