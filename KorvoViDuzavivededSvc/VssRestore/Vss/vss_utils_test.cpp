/*
 * Drives the VSS layer, the collection of the Hyper-V writer's document and the volume
 * compatibility matrix against a simulated VSS. A test first describes writers, providers,
 * scripted operations and faults through sim::SetState, then creates components and calls the
 * layer. It judges the outcome by return values, exception texts, the simulator's call log, the
 * captured "hvl" lines and the pauses gathered in g_pauses. The fixture enters COM and swaps the
 * pause function, so polls and retries cost no real time. Most message texts are compared word for
 * word, innermost line first, so a changed wording in the layer shows up here.
 */
#include "KorvoViDuzavivededSvc/VssRestore/Vss/vss_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "HostSim/vss/state.h"
#include "KorvoViDuzavivededSvc/VssRestore/Vss/writer_doc.h"
#include "Pal/hostroot/hostroot.h"
#include "tests/support/test_support.h"

namespace {

namespace sim = hostsim::vss;
using korvo::test::WhatOf;

// Braces and lower case matter: both identifiers are matched as text against exception messages
// and call-log lines.
constexpr char kHyperV[] = "{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}";
constexpr char kProvider[] = "{b5946137-7b9f-4925-af80-51abd60b20d5}";

// Global because VSSUtils::SetPause takes a plain function pointer, which cannot carry a captured
// object. It outlives a single test, hence the clearing in the fixture and inside the loops.
std::vector<std::uint32_t> g_pauses;
void RecordPause(std::uint32_t ms) { g_pauses.push_back(ms); }

GUID Guid(const std::string& text) {
    GUID g{};
    util::StringToGuid(util::Utf8ToWide(text), g);
    return g;
}

// The lines of "hvl" in a capture, without prefix, kind marker ("ERR |",
// "WRN |", ">>  |") and indentation.
std::vector<std::string> HvlLines(logging::scoped_log_capture_t& capture) {
    // The padding belongs to the section's column. Lines without this prefix are dropped, and
    // whatever stands before it is cut off with it.
    const std::string prefix = "hvl      | ";
    std::vector<std::string> lines;
    for (const std::string& line : capture.receiver().lines())
        if (const auto at = line.find(prefix); at != std::string::npos) {
            std::string text = line.substr(at + prefix.size());
            // A kind marker fills four characters and a bar: "ERR |  Failed" becomes "  Failed",
            // and the next step strips the indentation. A line that starts with a blank has no
            // marker, so a bar in its fifth place is left alone.
            if (text.size() >= 5 && text[4] == '|' && text[0] != ' ') text.erase(0, 5);
            // For a line of blanks the search gives npos, which erases everything, so an empty
            // string is kept instead of the line being lost.
            text.erase(0, text.find_first_not_of(' '));
            lines.push_back(text);
        }
    return lines;
}

// Matches the whole line, so text that ends in a variable description needs CountLines instead.
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Matches a part of a line and counts lines, not occurrences: two hits in one line count once.
std::size_t CountLines(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// A log entry is the bare call name or the name, a bar and the arguments. Requiring the bar keeps
// "GetWriterMetadata" from also collecting "GetWriterMetadataCount".
std::vector<std::string> CallsNamed(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& line : sim::CallLog())
        if (line == name || line.rfind(name + "|", 0) == 0) out.push_back(line);
    return out;
}

// A writer with no fault set and two components; tests copy it and change single fields, and the
// document test counts both components when reading back.
sim::Writer HyperVWriter() {
    sim::Writer w;
    w.classId = kHyperV;
    w.name = "Microsoft Hyper-V VSS Writer";
    w.components = {{1, "", "{5e5e8e6a-1111-4d4d-9e9e-000000000001}", "vm1"},
                    {1, "", "{5e5e8e6a-2222-4d4d-9e9e-000000000002}", "vm2"}};
    return w;
}

// The members are built before the constructor body runs and destroyed after the destructor body,
// so the log capture and the host root cover the entry into COM and the exit from it.
class VssLayer : public ::testing::Test {
protected:
    VssLayer() {
        logging::default_section().info("Test start.");
        // S_OK, not S_FALSE, shows that the thread was outside COM until now. EXPECT is used
        // because the ASSERT macros return from the function, which a constructor does not allow.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        g_pauses.clear();
        VSSUtils::SetPause(&RecordPause);
    }
    ~VssLayer() override {
        // Undoes the process-wide pause hook and balances the constructor's CoInitializeEx, so the
        // next test finds the thread outside COM again.
        VSSUtils::SetPause(nullptr);
        CoUninitialize();
    }

    // Static, so that lambdas without a capture can call it inside WhatOf. Each call makes new
    // components, and a fault meant for their creation has to be set beforehand.
    static VSSUtils::BackupComponents Components() { return VSSUtils::InitializeSnapshotSet(); }

    korvo::test::ScopedHostRoot root_;
    logging::scoped_log_capture_t capture_;
};

// ---- error texts ----

TEST_F(VssLayer, ErrorTextsComeFromTheTraceModuleOrFallBackToTheCode) {
    EXPECT_EQ(impl::vss::GetVssErrorText(VSS_E_PROVIDER_NOT_REGISTERED),
              "The volume shadow copy provider is not registered in the system.");

    // A code outside the module's table: the fallback and why.
    EXPECT_EQ(impl::vss::GetVssErrorText(E_FAIL), "Vss error: '0x80004005'");
    // One line in total: the look-up that succeeded logs nothing. The text stops at the opening
    // quote because the system's reason follows.
    EXPECT_EQ(CountLines(HvlLines(capture_), "Failed to get Vss error description. '"), 1u);

    // Without the module every description falls back, and each look-up says why.
    pal::ScopedModuleRemoval removed("vsstrace.dll");
    // The code that had a description a moment ago now falls back, which shows that no module
    // handle or text is kept from the earlier look-up.
    EXPECT_EQ(impl::vss::GetVssErrorText(VSS_E_PROVIDER_NOT_REGISTERED), "Vss error: '0x80042304'");
    // The caller's message forms the first line and the description the second; building the
    // exception already does the look-up.
    EXPECT_EQ(impl::vss::vss_exc_t(VSS_E_BAD_STATE, "Step failed").what(),
              std::string("Step failed\nVss error: '0x80042301'"));
    // One line for the direct call and one for the exception's constructor.
    EXPECT_EQ(CountLines(HvlLines(capture_), "Failed to load library 'vsstrace.dll'. '"), 2u);
}

TEST_F(VssLayer, ExceptionKeepsMessageBeforeDescriptionAndItsClassWhenStored) {
    // %1 takes "x" and %2 takes "y"; message and description stay separate entries until what()
    // joins them with a line break.
    const impl::vss::vss_exc_t e(VSS_E_BAD_STATE, "Failed to '%1' at [%2]", "x", "y");
    ASSERT_EQ(e.entries().size(), 2u);
    EXPECT_EQ(e.entries()[0].text, "Failed to 'x' at [y]");
    EXPECT_EQ(e.entries()[1].text,
              "A function call was made when the object was in an incorrect state for that function.");
    // clone() hands back a pointer to the base class, so the virtual rethrow() has to throw the
    // derived type. Without that override a stored failure would no longer reach handlers for
    // vss_exc_t.
    auto stored = e.clone();
    EXPECT_THROW(stored->rethrow(), impl::vss::vss_exc_t);
}

// ---- components ----

TEST_F(VssLayer, FailuresOfCreationCarryTheirContext) {
    // Pairs each creation step with the message of that step; the two outer lines are the same for
    // both because both steps run inside the same callers.
    const struct {
        const char* call;
        std::string inner;
    } cases[] = {
        {"CreateVssBackupComponents", "Failed to create VSS component."},
        {"InitializeForBackup", "Failed to initialize VSS component"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        sim::SetState({.faults = {{c.call, E_ACCESSDENIED}}});
        const std::string what = WhatOf([] { VSSUtils::InitializeSnapshotSet(); });
        // The text grows outwards: the failed step, the description of its code, then one line
        // from each enclosing level. E_ACCESSDENIED has no entry in the message table, hence the
        // numeric form.
        EXPECT_EQ(what, c.inner +
                            "\nVss error: '0x80070005'\nFailed to create VSS backup object.\nFailed to "
                            "initialize snapshot set.");
    }
}

TEST_F(VssLayer, AbortFailureIsOnlyLoggedAndReleasesTheComponents) {
    sim::SetState({.faults = {{"AbortBackup", VSS_E_BAD_STATE}}});
    VSSUtils::BackupComponents components = Components();
    VSSUtils::AbortBackupAndRelease(components);
    // The pointer is null although the abort failed, so a caller may drop the components without
    // looking at the outcome.
    EXPECT_FALSE(components);
    EXPECT_EQ(CountLines(HvlLines(capture_), "Failed to abort backup"), 1u);
}

// ---- waiting ----

class CancelAfter : public VSSUtils::ITestCancelCallback {
public:
    // The argument is the number of refusals: CancelAfter(3) answers false three times and true
    // from the fourth question on, because the counter only goes down.
    explicit CancelAfter(int asks) : left_(asks) {}
    bool IsCancelled() override { return left_-- <= 0; }

private:
    int left_;
};

TEST_F(VssLayer, WaitFollowsTheOperationsStatus) {
    // Covers the ways a wait can end without a callback. S_FALSE counts as success for the
    // SUCCEEDED macro, yet the wait treats it as a failed query, so a status query has to return
    // exactly S_OK. An outcome that is neither finished nor cancelled throws with that code's
    // description.
    const struct {
        const char* what;
        sim::AsyncScript script;
        bool result;
        std::string failure;  // empty: no exception
        std::size_t pauses;
    } cases[] = {
        {"finishes after two pending polls", {.pendingPolls = 2}, true, "", 2},
        {"cancelled by another party", {.outcome = sim::kAsyncCancelled}, false, "", 0},
        {"ends in an error code",
         {.outcome = static_cast<HRESULT>(VSS_E_WRITER_NOT_RESPONDING)},
         false,
         "Unknown status of async operation\nA writer did not respond to a GatherWriterStatus call.",
         0},
        {"status query answers S_FALSE",
         {.queryResult = S_FALSE},
         false,
         "Failed to query status of async operation\nVss error: '0x00000001'",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_pauses.clear();
        sim::AsyncScript script = c.script;
        // Ties the script to the GatherWriterStatus call below. It is filled in here, on a copy,
        // because it is the same for all cases and the table is const.
        script.operation = "GatherWriterStatus";
        sim::SetState({.scripts = {script}});
        VSSUtils::BackupComponents components = Components();
        ATL::CComPtr<IVssAsync> async;
        ASSERT_EQ(components->GatherWriterStatus(&async), S_OK);
        if (c.failure.empty()) {
            EXPECT_EQ(VSSUtils::WaitForAsyncOperation(async, nullptr), c.result);
        } else {
            // The null callback is allowed: the wait then has nobody to ask and ends by the
            // operation's status alone.
            EXPECT_EQ(WhatOf([&] { VSSUtils::WaitForAsyncOperation(async, nullptr); }), c.failure);
        }
        // Checks number and length together: two pending polls must give {250, 250}, and an
        // operation that is settled at the first query must give no pause at all.
        EXPECT_EQ(g_pauses, std::vector<std::uint32_t>(c.pauses, 250));
    }
    // The capture is not cleared between the cases, so the line from the second case is still
    // there after the loop.
    EXPECT_TRUE(HasLine(HvlLines(capture_), "Operation cancelled by 3-rd party"));
}

TEST_F(VssLayer, CancelRequestCancelsTheOperationAndReportsItsStatus) {
    sim::SetState(
        {.scripts = {{.operation = "GatherWriterStatus", .pendingPolls = 0xFFFFFFFF, .cancelResult = 0x1234}}});
    VSSUtils::BackupComponents components = Components();
    ATL::CComPtr<IVssAsync> async;
    ASSERT_EQ(components->GatherWriterStatus(&async), S_OK);
    // The script stays pending for 0xFFFFFFFF polls, so the callback is what ends this wait.
    CancelAfter cancel(3);
    EXPECT_FALSE(VSSUtils::WaitForAsyncOperation(async, &cancel, "Waiting."));
    // The callback is asked before each query: three refusals let three queries through, and the
    // fourth question cancels without another one.
    EXPECT_EQ(CallsNamed("QueryStatus").size(), 3u);
    EXPECT_EQ(CallsNamed("Cancel").size(), 1u);
    // The status returned by Cancel goes to the log as eight hex digits; the caller just gets
    // false.
    EXPECT_TRUE(HasLine(HvlLines(capture_), "Operation cancelled. VSS cancel status: [0x00001234]"));
}

// ---- providers ----

TEST_F(VssLayer, ProviderAnswersBecomeSupportWithRetriesForUnexpectedValues) {
    // Ends at "0x" so that it matches both warnings, the one that announces a retry and the final
    // one that accepts the value.
    const std::string retry = std::string("Unexpected TRUE value received from provider '") + kProvider + "': 0x";
    // 0, 1 and 0x01000000 are taken at once. Any other value seen here leads to a new attempt: {2,
    // 1} warns once and then takes the 1, while a constant 2 is retried four times and accepted as
    // true at the fifth attempt.
    const struct {
        const char* what;
        std::vector<std::int32_t> answers;
        bool supported;
        std::size_t retries;  // warnings "Retrying in 1 second..." and pauses of 1000 ms
        bool usedAsTrue;
    } cases[] = {
        {"0", {0}, false, 0, false},
        {"1", {1}, true, 0, false},
        {"0x01000000", {0x01000000}, true, 0, false},
        {"2 then 1", {2, 1}, true, 1, false},
        {"2 every time", {2}, true, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_pauses.clear();
        // The counts below are per case, so lines and pauses of the previous case must go first.
        capture_.receiver().clear();
        sim::SetState({.providers = {{.provider = kProvider, .answers = c.answers}}});
        // The provider entry names no volume, so its answers serve this made-up name too.
        EXPECT_EQ(VSSUtils::IsVolumeSupported(Components(), u"\\\\?\\Volume{x}\\", Guid(kProvider)), c.supported);
        const auto lines = HvlLines(capture_);
        // For the constant 2 this is 4 + 1 = 5 warnings; for {2, 1} it is 1 + 0.
        EXPECT_EQ(CountLines(lines, retry), c.retries + (c.usedAsTrue ? 1 : 0));
        EXPECT_EQ(CountLines(lines, "00000002. Retrying in 1 second..."), c.retries);
        EXPECT_EQ(CountLines(lines, "00000002. Using this value as TRUE."), c.usedAsTrue ? 1u : 0u);
        EXPECT_EQ(g_pauses, std::vector<std::uint32_t>(c.retries, 1000));
    }

    // "Not supported" as an error code is different from the answer 0: it throws instead of
    // returning false, and with no message of the caller in front of the description.
    sim::SetState({.providers = {{.provider = kProvider, .result = static_cast<HRESULT>(VSS_E_VOLUME_NOT_SUPPORTED)}}});
    EXPECT_EQ(WhatOf([] { VSSUtils::IsVolumeSupported(Components(), u"\\\\?\\Volume{x}\\", Guid(kProvider)); }),
              "Shadow copying the specified volume is not supported.");
}

TEST_F(VssLayer, PathsResolveToTheUniqueNameOfTheirDrive) {
    // Makes drive D exist under the host root. Q is never created, which is what the failing
    // look-up below depends on.
    std::filesystem::create_directories(pal::hostroot::Drive('D') + "/VMs");
    const std::u16string unique = VSSUtils::GetUniqueVolumeName(u"D:\\VMs\\a.vhdx");
    // rfind with position 0 is a "starts with" test: a match can only be found at the very
    // beginning.
    EXPECT_EQ(unique.rfind(u"\\\\?\\Volume{", 0), 0u);
    // The file was never created and the second path differs in case and depth; the result depends
    // on the drive alone.
    EXPECT_EQ(unique, VSSUtils::GetUniqueVolumeName(u"d:\\"));
    EXPECT_NE(unique, VSSUtils::GetUniqueVolumeName(u"C:\\Windows"));

    EXPECT_EQ(
        WhatOf([] { VSSUtils::GetUniqueVolumeName(u"Q:\\x"); })
            .rfind("The system cannot find the file specified.\nFailed to get volume device name. File name: [Q:\\x], "
                   "volume mount point: [Q:\\]",
                   0),
        0u);

    // The provider is asked for the unique name.
    sim::SetState({.providers = {{.provider = kProvider, .answers = {1}}}});
    EXPECT_TRUE(VSSUtils::IsVolumeSupportedByProvider(Components(), u"D:\\VMs", Guid(kProvider)));
    EXPECT_EQ(CallsNamed("IsVolumeSupported"),
              std::vector<std::string>{"IsVolumeSupported|" + std::string(kProvider) + "|" + util::WideToUtf8(unique)});
}

// ---- writers ----

TEST_F(VssLayer, WriterStatusNamesTheFirstFailedWriter) {
    sim::Writer ok = HyperVWriter();
    sim::Writer frozen;
    frozen.classId = "{a6ad56c2-b509-4e6c-bb19-49d8f43532f0}";
    frozen.name = "System Writer";
    // State 9 is reported as VSS_WS_FAILED_AT_FREEZE, and 13 below as
    // VSS_WS_FAILED_AT_PRE_RESTORE.
    frozen.state = 9;
    sim::Writer nameless;
    nameless.classId = "{e8132975-6f93-4464-a53e-1050253ae220}";
    nameless.state = 13;
    nameless.failure = static_cast<HRESULT>(VSS_E_WRITER_NOT_RESPONDING);

    // The healthy writer comes first, so its "is ok" line must already be logged when the second
    // one throws.
    sim::SetState({.writers = {ok, frozen}});
    std::string what = WhatOf([] { VSSUtils::CheckWritersStatus(Components(), nullptr); });
    EXPECT_EQ(what.substr(0, what.find('\n')), "Writer 'System Writer' is failed at 'VSS_WS_FAILED_AT_FREEZE'.");
    // No failure code was set for this writer, and the exception carries the fallback text of
    // 0x80004005, which is E_FAIL.
    EXPECT_NE(what.find("Vss error: '0x80004005'"), std::string::npos) << what;
    auto lines = HvlLines(capture_);
    EXPECT_TRUE(HasLine(lines, "Writer 'Microsoft Hyper-V VSS Writer' is ok."));
    EXPECT_TRUE(HasLine(lines,
                        "Writer 'System Writer' is failed at 'VSS_WS_FAILED_AT_FREEZE'. [9], "
                        "[{a6ad56c2-b509-4e6c-bb19-49d8f43532f0}]. "));

    sim::SetState({.writers = {nameless}});
    what = WhatOf([] { VSSUtils::CheckWritersStatus(Components(), nullptr); });
    // A writer without a name is shown as 'n/a', and its own failure code supplies the second
    // line.
    EXPECT_EQ(what,
              "Writer 'n/a' is failed at 'VSS_WS_FAILED_AT_PRE_RESTORE'.\nA writer did not respond to a "
              "GatherWriterStatus call.");

    sim::SetState({.writers = {ok}});
    EXPECT_TRUE(VSSUtils::CheckWritersStatus(Components(), nullptr));
    EXPECT_TRUE(HasLine(HvlLines(capture_), "Writers state check is succeeded."));
}

TEST_F(VssLayer, MetadataWalkKeepsWantedWritersAndPassesOverUnreadableOnes) {
    sim::Writer other;
    other.classId = "{a6ad56c2-b509-4e6c-bb19-49d8f43532f0}";
    other.name = "System Writer";
    sim::Writer blind = other;
    blind.classId = "{e8132975-6f93-4464-a53e-1050253ae220}";
    blind.identityResult = E_ACCESSDENIED;
    // The fault strikes the first GetWriterMetadata call, index 0, and is then spent: the walk
    // goes on to the later writers, and the second walk further down can read index 0.
    sim::SetState({.writers = {other, blind, HyperVWriter()}, .faults = {{"GetWriterMetadata", E_FAIL}}});

    VSSUtils::CVssMetaCache cache(true, {Guid(kHyperV)});
    VSSUtils::IterateWritersMetadata(Components(), cache, nullptr);
    ASSERT_EQ(cache.found().size(), 1u);
    EXPECT_EQ(cache.found()[0]->writerId, Guid(kHyperV));
    EXPECT_EQ(cache.seen(), std::vector<GUID>{Guid(kHyperV)});  // the first is unreadable, the second has no identity
    // A writer that the walk passed over looks the same as one that does not exist: asking for its
    // record throws.
    EXPECT_EQ(WhatOf([&] { cache.GetWriterMetaInfo(Guid(other.classId)); }),
              "There is no metadata for writer '{a6ad56c2-b509-4e6c-bb19-49d8f43532f0}'.");
    EXPECT_TRUE(HasLine(HvlLines(capture_), "Failed to get specific writer metadata. Index: '0'"));

    // Without the continue-all flag the walk stops once nothing more is wanted.
    sim::ClearCallLog();
    // The one wanted writer sits at index 0, so the walk stops after one of the three. The call
    // log was emptied before this, or the first walk's calls would be counted as well.
    VSSUtils::CVssMetaCache first(false, {Guid(other.classId)});
    VSSUtils::IterateWritersMetadata(Components(), first, nullptr);
    EXPECT_EQ(CallsNamed("GetWriterMetadata").size(), 1u);
    EXPECT_TRUE(HasLine(HvlLines(capture_), "Breaking via visitor request"));
}

TEST_F(VssLayer, CancelWhileMetadataIsGatheredStillAsksForTheCount) {
    sim::SetState(
        {.writers = {HyperVWriter()}, .scripts = {{.operation = "GatherWriterMetadata", .pendingPolls = 0xFFFFFFFF}}});
    // One refusal, then a cancel: the gathering is polled once before it is given up.
    CancelAfter cancel(1);
    VSSUtils::CVssMetaCache cache(true, {Guid(kHyperV)});
    // A cancelled gathering does not throw and does not end the walk; whatever metadata can be
    // read is still visited.
    VSSUtils::IterateWritersMetadata(Components(), cache, &cancel);
    const auto calls = sim::CallLog();
    const auto cancelAt = std::find(calls.begin(), calls.end(), "Cancel|GatherWriterMetadata");
    ASSERT_NE(cancelAt, calls.end());
    // Searching from the Cancel entry onwards proves the order, not just that the count was asked
    // for at some point.
    EXPECT_NE(std::find(cancelAt, calls.end(), "GetWriterMetadataCount"), calls.end());
    EXPECT_EQ(cache.found().size(), 1u);
}

// ---- share root paths ----

TEST_F(VssLayer, ShareRootPathsComeFromTheExtendedInterfaceOrAreMadeByHand) {
    // Without the extended interface the root is cut after the share: \\server\share\a\b.vhdx
    // gives \\server\share\, and \\host, which has no share, stays whole. Paths that do not begin
    // with two backslashes come back unchanged and without the log line. With the interface the
    // root carries the full server name, and the prefix keeps the name as the path had it.
    const struct {
        const char* path;
        bool extended;
        std::string root;
        std::string prefix;
        bool madeByHand;  // the "Manually generate rootPath" line
    } cases[] = {
        {"\\\\host", false, "\\\\host", "", true},
        {"\\\\server\\share\\a\\b.vhdx", false, "\\\\server\\share\\", "", true},
        {"//server/share/a", false, "//server/share/a", "", false},
        {"C:\\VMs\\a.vhdx", false, "C:\\VMs\\a.vhdx", "", false},
        {"\\\\fs1\\vms\\a\\b.vhdx", true, "\\\\fs1.corp.example\\vms\\", "\\\\fs1\\vms\\", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        capture_.receiver().clear();
        sim::State state;
        state.extendedInterface = c.extended;
        // The key is in upper case while the path says fs1, and the server is still resolved.
        state.serverNames["FS1"] = "fs1.corp.example";
        sim::SetState(state);
        // Old contents show that both outputs are overwritten in each case, and that the prefix is
        // emptied when there is none.
        std::u16string root = u"old";
        std::u16string prefix = u"old";
        VSSUtils::GetSmbShareRootPath(Components(), util::Utf8ToWide(c.path), root, prefix);
        EXPECT_EQ(util::WideToUtf8(root), c.root);
        EXPECT_EQ(util::WideToUtf8(prefix), c.prefix);
        const auto lines = HvlLines(capture_);
        // Comparing two bools checks both directions: the line must be present without the
        // interface and absent with it.
        EXPECT_EQ(HasLine(lines, "Failed to get IVssBackupComponentsEx4 interface."), !c.extended);
        EXPECT_EQ(HasLine(lines, "Manually generate rootPath: " + c.root), c.madeByHand);
    }

    // The interface is available here but its call fails. That throws; making the root by hand is
    // reserved for a missing interface.
    sim::SetState({.faults = {{"GetRootAndLogicalPrefixPaths", E_ACCESSDENIED}}});
    std::u16string root;
    std::u16string prefix;
    EXPECT_EQ(WhatOf([&] { VSSUtils::GetSmbShareRootPath(Components(), u"\\\\fs1\\vms\\a", root, prefix); }),
              "Failed to get SMB share root path. File name: '\\\\fs1\\vms\\a'.\nVss error: '0x80070005'");
}

// ---- the Hyper-V writer's document ----

class WriterDocument : public VssLayer {
protected:
    // Runs the collection on a thread of its own that starts outside COM.
    static std::string Collect(std::u16string& document, pal::Apartment& after) {
        std::string what;
        // The fixture's thread is already in COM, so a new thread is needed to see the function
        // enter and leave by itself. The captures by reference hold because join() comes before
        // the return.
        std::thread([&] {
            try {
                VSSUtils::CDefaultTestCancelCallback never;
                document = impl::vss::CollectHyperVWriterDocument(never);
            } catch (const std::exception& e) {
                // An exception that leaves a thread's function ends the process, so it is carried
                // out as text; an empty string means success.
                what = e.what();
            }
            // The apartment belongs to the thread and must be read on it. Standing after the
            // handler, this line covers success and failure alike.
            after = pal::CurrentApartment();
        }).join();
        return what;
    }
};

TEST_F(WriterDocument, ComesBackAsTheHostStoredIt) {
    sim::Writer writer = HyperVWriter();
    // The name "stored" differs from the writer's own name and the two bytes are a UTF-8 "é", so a
    // rebuilt document or a lossy conversion to UTF-16 would not compare equal.
    writer.document = "<WriterMetadata writerId=\"" + std::string(kHyperV) +
                      "\" name=\"stored\"><Extra a=\"\xc3\xa9\"/></WriterMetadata>";
    sim::SetState({.writers = {writer}});
    std::u16string document;
    // Starts with a value that the test does not expect, so None can only come from the thread.
    pal::Apartment after = pal::Apartment::MultiThreaded;
    EXPECT_EQ(Collect(document, after), "");
    EXPECT_EQ(util::WideToUtf8(document), writer.document);
    EXPECT_EQ(after, pal::Apartment::None);
    EXPECT_EQ(CallsNamed("EnableWriterClasses"),
              std::vector<std::string>{"EnableWriterClasses|" + std::string(kHyperV)});
    EXPECT_TRUE(HasLine(HvlLines(capture_), "Hyper-V writer document was collected."));

    // A document made from the writer's fields reads back as the same writer.
    writer.document.clear();
    sim::SetState({.writers = {writer}});
    EXPECT_EQ(Collect(document, after), "");
    // A fresh writer, so class and components can only come from the parsed document.
    sim::Writer read;
    ASSERT_TRUE(sim::ParseWriterDocument(util::WideToUtf8(document), read));
    EXPECT_EQ(read.classId, kHyperV);
    EXPECT_EQ(read.components.size(), 2u);
}

TEST_F(WriterDocument, FailuresNameTheStepAndLeaveComAsFound) {
    sim::Writer silent = HyperVWriter();
    silent.reportsMetadata = false;
    sim::Writer unsaved = HyperVWriter();
    unsaved.saveResult = VSS_E_BAD_STATE;
    // Each text ends with the line of the outermost level. The last case combines two faults, a
    // silent writer and a failing enable call; enabling comes first, so its error is reported and
    // the missing metadata is never reached.
    const struct {
        const char* what;
        sim::State state;
        std::string text;
    } cases[] = {
        {"writer does not report",
         {.writers = {silent}},
         "There is no metadata for writer '" + std::string(kHyperV) + "'.\nFailed to collect Hyper-V writer document."},
        {"document cannot be saved",
         {.writers = {unsaved}},
         "Failed to serialize writer document\nA function call was made when the object was in an incorrect state "
         "for that function.\nFailed to serialize writer metadata.\nFailed to collect Hyper-V writer document."},
        {"writer class cannot be enabled",
         {.writers = {silent}, .faults = {{"EnableWriterClasses", VSS_E_BAD_STATE}}},
         "Failed to enable VSS writer '" + std::string(kHyperV) +
             "'.\nA function call was made when the object was in an incorrect state for that function.\nFailed to "
             "enable VSS writer '" +
             kHyperV + "'.\nFailed to collect Hyper-V writer document."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SetState(c.state);
        std::u16string document;
        pal::Apartment after = pal::Apartment::MultiThreaded;
        EXPECT_EQ(Collect(document, after), c.text);
        EXPECT_EQ(after, pal::Apartment::None);
    }

    // A thread in a single-threaded apartment cannot take part.
    std::string what;
    // Needs a thread of its own because a thread already in one apartment type cannot switch to
    // the other; CoInitializeEx refuses the change. The exception is turned into text inside the
    // thread, and CoUninitialize balances the entry there.
    std::thread([&] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        what = WhatOf([] {
            VSSUtils::CDefaultTestCancelCallback never;
            impl::vss::CollectHyperVWriterDocument(never);
        });
        CoUninitialize();
    }).join();
    EXPECT_NE(what.find("Cannot initialize COM runtime"), std::string::npos) << what;
}

// ---- the compatibility matrix ----

class CompatibilityMatrix : public VssLayer {
protected:
    // The matrix of a "Requests" element, computed as the procedure does.
    std::string Run(const std::string& requests) {
        // Request items are parsed before any components are made, so a malformed item throws out
        // of this helper and nothing has to be aborted.
        auto input = xml::ParseDocument(requests);
        auto request = CKorvoVssIsVolumesSupportedRequest::Create(
            xml::GetChildElement(xml::DocumentToNode(input), "Requests"));
        CKorvoVssIsVolumesSupportedResponse response;
        // One set of components serves all the items.
        VSSUtils::BackupComponents components = VSSUtils::InitializeSnapshotSet();
        for (const auto& item : request->items) {
            // The try stands inside the loop: a volume that cannot be checked becomes an error
            // record, and the items after it are still asked.
            try {
                response.AddResult(item.providerId, item.mountPoint,
                                   VSSUtils::IsVolumeSupportedByProvider(components, item.mountPoint, item.providerId));
            } catch (const std::exception& e) {
                response.AddError(item.providerId, item.mountPoint, e);
            }
        }
        // The results already sit in the response as plain records, so the components can go
        // before it is serialised.
        VSSUtils::AbortBackupAndRelease(components);
        auto output = xml::ParseDocument("<OutputArguments/>");
        response.Serialize(xml::AddChildElement(xml::GetChildElement(xml::DocumentToNode(output), "OutputArguments"),
                                                "CompatibilityMatrix"));
        return xml::PrintDocument(output.get());
    }

    // xmllint's reading of an XPath in a reply.
    std::string XPath(const std::string& reply, const std::string& path) {
        const std::string file = root_.Path() + "/matrix.xml";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // xmllint opens it.
        std::ofstream(file) << reply;
        // The path is put in single quotes for the shell, so it must not contain any itself.
        std::string value = korvo::test::RunTool("xmllint --xpath '" + path + "' " + file);
        // Drops the one line break that the tool prints after a value, so that results compare
        // with plain strings.
        if (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }
};

TEST_F(CompatibilityMatrix, ListsOneRecordPerPairInRequestOrder) {
    std::filesystem::create_directories(pal::hostroot::Drive('D'));
    // The first entry is bound to the unique name of C and answers 1. The second names no volume
    // and answers 0, which is what D gets.
    sim::SetState({.providers = {{.provider = kProvider,
                                  .volume = util::WideToUtf8(VSSUtils::GetUniqueVolumeName(u"C:\\")),
                                  .answers = {1}},
                                 {.provider = kProvider, .answers = {0}}}});
    // Cuts the braces off the 38 characters and leaves 36. The request accepts both forms, and the
    // reply shows the braced one for every row.
    const std::string bare = std::string(kProvider).substr(1, 36);
    // The comment node must not become a record, and the element named Other must become one:
    // items are recognised by being elements, not by their name.
    const std::string reply = Run("<Requests><Item MountPoint='C:\\' ProviderId='" + std::string(kProvider) +
                                  "'/><!-- a note --><Other MountPoint='D:\\' ProviderId='" + bare +
                                  "'/><Item MountPoint='Q:\\' ProviderId='" + bare + "'/></Requests>");
    EXPECT_EQ(XPath(reply, "count(/OutputArguments/CompatibilityMatrix/Volume2ProviderRec)"), "3");
    // The XPath index starts at 1 and follows the request's order. Q does not exist, so its check
    // throws and the result is -1 with an error text.
    const struct {
        int index;
        const char* volume;
        const char* result;
    } rows[] = {{1, "C:\\", "1"}, {2, "D:\\", "0"}, {3, "Q:\\", "-1"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.volume);
        const std::string at = "/OutputArguments/CompatibilityMatrix/Volume2ProviderRec[" + std::to_string(r.index) +
                               "]";
        EXPECT_EQ(XPath(reply, "string(" + at + "/@Volume)"), r.volume);
        EXPECT_EQ(XPath(reply, "string(" + at + "/@ProviderID)"), kProvider);
        EXPECT_EQ(XPath(reply, "string(" + at + "/@CheckResult)"), r.result);
        // ErrorMsg is present for the failed row only; the other rows must not carry even an empty
        // one.
        EXPECT_EQ(XPath(reply, "count(" + at + "/@ErrorMsg)"), std::string(r.result) == "-1" ? "1" : "0");
    }
    EXPECT_NE(XPath(reply, "string(/OutputArguments/CompatibilityMatrix/Volume2ProviderRec[3]/@ErrorMsg)")
                  .find("Failed to get volume device name. File name: [Q:\\]"),
              std::string::npos);
    // The attributes in their order.
    EXPECT_NE(reply.find("<Volume2ProviderRec Volume=\"C:\\\" ProviderID=\"" + std::string(kProvider) +
                         "\" CheckResult=\"1\" />"),
              std::string::npos)
        << reply;

    // No items still give the CompatibilityMatrix element, just without children.
    EXPECT_EQ(Run("<Requests/>"), "<OutputArguments><CompatibilityMatrix /></OutputArguments>");
}

TEST_F(CompatibilityMatrix, BadItemsFailTheWholeRequest) {
    // A missing attribute or an unreadable identifier fails the parsing as a whole, unlike an
    // unknown volume, which only marks its own record.
    const struct {
        const char* requests;
        const char* text;
    } cases[] = {
        {"<Requests><I ProviderId='{b5946137-7b9f-4925-af80-51abd60b20d5}'/></Requests>",
         "Attribute value is not specified. Attribute: [MountPoint]."},
        {"<Requests><I MountPoint='C:\\'/></Requests>", "Attribute value is not specified. Attribute: [ProviderId]."},
        {"<Requests><I MountPoint='C:\\' ProviderId='{nope}'/></Requests>",
         "Failed to convert string [{nope}] to UUID."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requests);
        const std::string what = WhatOf([&] {
            auto doc = xml::ParseDocument(c.requests);
            CKorvoVssIsVolumesSupportedRequest::Create(xml::GetChildElement(xml::DocumentToNode(doc), "Requests"));
        });
        // The message may stand among other lines of context, so it is searched for and not
        // compared as a whole.
        EXPECT_NE(what.find(c.text), std::string::npos) << what;
    }
}

}  // namespace
