/*
 * Exercises the simulated shadow copy service in three layers: the XML texts of a state and of a
 * writer, the state file on disk, and the calls that use up what the state holds. The text tests
 * hand strings straight to the parse and format functions. The tests that touch the disk make a
 * host root of their own, store a state with SetState, make some calls and then read what was
 * written back with Load, CallLog or the raw file. The child process body passes no root, so the
 * default one has to lead it to the same state as its parent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostSim/vss/state.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/xmlscan/xmlscan.h"
#include "tests/support/test_support.h"

namespace {

namespace sim = hostsim::vss;

// A document of the root element given, with elements nested inside it down
// to `depth` levels in all.
std::string Nested(const std::string& root, int depth) {
    // The id is there for the writer documents, which are checked for it after reading; on a
    // state's root it is an attribute the reader has to put up with.
    std::string text = "<" + root + " writerId='{1}'>";
    // The root is level one, so depth - 1 elements go inside it: a depth of 3 gives the root with
    // two e elements, one within the other.
    for (int i = 1; i < depth; ++i) text += "<e>";
    for (int i = 1; i < depth; ++i) text += "</e>";
    return text + "</" + root + ">";
}

// The bound itself is still read and one level more is not, for both kinds of document. At 100000
// levels a parser that recurses once per level could run out of stack, which is why the depth has
// to be judged from the text first.
TEST(VssDocuments, NestingDeeperThanTheCommonBoundIsRefusedBeforeParsing) {
    constexpr int kBound = pal::xmlscan::kMaxNesting;
    const struct {
        int depth;
        bool read;
    } cases[] = {{kBound, true}, {kBound + 1, false}, {100000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        sim::Writer writer;
        EXPECT_EQ(sim::ParseWriterDocument(Nested("WriterMetadata", c.depth), writer), c.read);
        if (c.read) {
            // Shows that the document at the bound was really read and not just accepted with an
            // empty result.
            EXPECT_EQ(writer.classId, "{1}");
        }
        sim::State state;
        EXPECT_EQ(sim::ParseState(Nested("VssState", c.depth), state), c.read);
    }
}

// The same value goes through both readers, as each takes texts from outside and has to hold to
// the same rule. The references matter as much as the raw bytes: they are plain ASCII in the
// document and turn into a character only when parsed.
TEST(VssDocuments, OnlyUtf8WithoutNulIsRead) {
    const struct {
        const char* what;
        // A std::string and not a char pointer, since the row with the NUL gives its length of 3.
        // Made from the bare literal it would end after the "a", and the row would test nothing.
        std::string inside;  // of an attribute value
        bool read;
    } cases[] = {
        {"UTF-8", "caf\xC3\xA9 &#x0E;", true},
        // The parser read the broken sequence together with the "&" after it,
        // so each save and load of the state changed the text again.
        {"a broken sequence before a reference", "a\xCF&#x0E;b", false},
        {"a lone continuation byte", "a\x80", false},
        {"a NUL", std::string("a\0b", 3), false},
        // References the parser writes as bytes no reader takes again.
        {"a reference past the last character", "&#x19a20a;", false},
        {"a reference to a surrogate", "&#xD800;", false},
        {"a reference to the last character", "&#x10FFFF;", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::State state;
        EXPECT_EQ(sim::ParseState("<VssState><Server name=\"" + c.inside + "\" fullName=\"f\"/></VssState>", state),
                  c.read);
        sim::Writer writer;
        EXPECT_EQ(sim::ParseWriterDocument("<WriterMetadata writerId=\"" + c.inside + "\"/>", writer), c.read);
    }
}

// The instance id is made from the class id by turning the first four digits of its last group
// into "aaaa", so 1050253ae220 becomes aaaa253ae220. The second row has twelve bytes in that group
// too, 38 in all like a GUID in braces, so its length does not give it away. The fourth byte there
// is the first half of a two-byte character, and the id has to stay as it is.
TEST(VssDocuments, AWritersDocumentReadsBackAsTheWriter) {
    const struct {
        const char* what;
        std::string classId;
        std::string instanceId;  // as made from the class id
    } cases[] = {
        {"a GUID text", "{e8132975-6f93-4464-a53e-1050253ae220}", "{e8132975-6f93-4464-a53e-aaaa253ae220}"},
        // Turning bytes of a character that takes several cut it in two: the
        // document written was no UTF-8 and could not be read back.
        {"no GUID text, a character of two bytes across the end of the digits turned",
         "{e8132975-6f93-4464-a53e-105\xC3\xA9"
         "7253ae2}",
         "{e8132975-6f93-4464-a53e-105\xC3\xA9"
         "7253ae2}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Writer writer;
        writer.classId = c.classId;
        writer.name = "W";
        writer.components.push_back({2, "a\\b", "n", "caption & more"});
        EXPECT_EQ(sim::InstanceIdOf(writer), c.instanceId);
        // The writer was given no instance id, yet the one read back has it: the document carries
        // the id made from the class id, so this field is compared with the row and not with the
        // writer.
        sim::Writer read;
        ASSERT_TRUE(sim::ParseWriterDocument(sim::WriterDocument(writer), read));
        EXPECT_EQ(read.classId, c.classId);
        EXPECT_EQ(read.instanceId, c.instanceId);
        EXPECT_EQ(read.name, writer.name);
        ASSERT_EQ(read.components.size(), 1u);
        EXPECT_EQ(read.components[0].caption, "caption & more");
    }
}

// ---- the state file and the calls ----

constexpr char kProvider[] = "{b5946137-7b9f-4925-af80-51abd60b20d5}";

// Where the stored state lies, for the tests that read, damage or replace the file without going
// through the functions under test. It has to name the same file that SetState writes.
std::string StateFile(const std::string& root) { return pal::hostroot::Vss(root) + "/state.xml"; }

// A state with every field away from its default.
sim::State FullState() {
    // Kept as a function so that each test gets a fresh copy. A field added to the state needs a
    // value here and a check in EveryFieldReadsBackAsItWasSet, or its loss on the way through the
    // file goes unseen.
    sim::State s;
    s.extendedInterface = false;
    sim::Writer w;
    w.classId = "{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}";
    w.instanceId = "{1d6c6c3c-4e4b-4e2e-9a49-53a1d1f0a001}";
    w.name = "Writer <one> & \"two\"";
    w.usage = 3;
    w.source = 2;
    w.state = 9;
    // Codes with the top bit set are unsigned literals that do not fit the signed HRESULT. In the
    // brace lists further down they would be refused as narrowing without the cast.
    w.failure = static_cast<sim::HRESULT>(0x800423f4);
    w.reportsMetadata = false;
    w.reportsStatus = false;
    w.identityResult = static_cast<sim::HRESULT>(0x80070005);
    w.saveResult = static_cast<sim::HRESULT>(0x8007000e);
    w.document = "<WriterMetadata writerId=\"{1}\"/>";
    w.components = {{2, "a\\b", "caf\xC3\xA9", "vm"}, {1, "", "n2", ""}};
    s.writers.push_back(w);
    // Sets nothing but its id, so that a name that is absent can be told from one that is empty
    // after reading back.
    sim::Writer unnamed;
    unnamed.classId = "{e8132975-6f93-4464-a53e-1050253ae220}";
    s.writers.push_back(unnamed);
    // The values follow the order in which the fields are declared: 5 is queryResult, 7 delayMs, 8
    // cancelResult and the last 0 times. Several neighbours have the same type, so moving a field
    // in the struct would still compile and quietly change what is set here and in the other brace
    // lists.
    s.scripts.push_back({"PreRestore", 0xFFFFFFFF, static_cast<sim::HRESULT>(0x80042319), 5, 7, 8, 0});
    s.providers.push_back({kProvider,
                           "\\\\?\\Volume{1}\\",
                           {1, 0, -1},
                           static_cast<sim::HRESULT>(0x8004230c),
                           4,
                           "Shadow \"copy\" & provider",
                           3,
                           "1.0.0.7",
                           "{00000000-0000-4000-8000-0000000000a1}"});
    s.faults.push_back({"IsVolumeSupported", static_cast<sim::HRESULT>(0x80004005), 2, 0});
    // The two keys differ in case on purpose: server names are compared without case, but the
    // state has to keep them as they were written.
    s.serverNames = {{"hv01", "hv01.corp.example"}, {"HV02", "hv02.corp.example"}};
    return s;
}

TEST(VssStateFile, EveryFieldReadsBackAsItWasSet) {
    korvo::test::ScopedHostRoot root;
    EXPECT_TRUE(sim::Load(root.Path()).writers.empty()) << "no state set: an empty one";
    sim::SetState(FullState(), root.Path());
    const sim::State s = sim::Load(root.Path());
    EXPECT_FALSE(s.extendedInterface);
    ASSERT_EQ(s.writers.size(), 2u);
    const sim::Writer& w = s.writers[0];
    // Held in a variable because the reference below points into it. A reference into the result
    // of FullState() itself would dangle at the end of that statement.
    const sim::State full = FullState();
    const sim::Writer& f = full.writers[0];
    EXPECT_EQ(w.classId, f.classId);
    EXPECT_EQ(w.instanceId, f.instanceId);
    EXPECT_EQ(w.name, f.name);
    EXPECT_EQ(std::vector<std::uint32_t>({w.usage, w.source, w.state}), std::vector<std::uint32_t>({3, 2, 9}));
    EXPECT_EQ(std::vector<sim::HRESULT>({w.failure, w.identityResult, w.saveResult}),
              std::vector<sim::HRESULT>({f.failure, f.identityResult, f.saveResult}));
    EXPECT_FALSE(w.reportsMetadata);
    EXPECT_FALSE(w.reportsStatus);
    EXPECT_EQ(w.document, f.document);
    ASSERT_EQ(w.components.size(), 2u);
    EXPECT_EQ(w.components[0].type, 2u);
    EXPECT_EQ(w.components[0].logicalPath, "a\\b");
    EXPECT_EQ(w.components[0].name, "caf\xC3\xA9");
    EXPECT_EQ(w.components[0].caption, "vm");
    EXPECT_FALSE(s.writers[1].name) << "a writer without a name keeps none";
    ASSERT_EQ(s.scripts.size(), 1u);
    const sim::AsyncScript& a = s.scripts[0];
    EXPECT_EQ(a.operation, "PreRestore");
    // 0xFFFFFFFF is the largest value of the field and stands for pending for ever, so a reader
    // that went through a signed or clamped number would break it.
    EXPECT_EQ(std::vector<std::uint32_t>({a.pendingPolls, a.delayMs, a.times}),
              std::vector<std::uint32_t>({0xFFFFFFFF, 7, 0}));
    EXPECT_EQ(std::vector<sim::HRESULT>({a.outcome, a.queryResult, a.cancelResult}),
              std::vector<sim::HRESULT>({static_cast<sim::HRESULT>(0x80042319), 5, 8}));
    ASSERT_EQ(s.providers.size(), 1u);
    EXPECT_EQ(s.providers[0].volume, "\\\\?\\Volume{1}\\");
    EXPECT_EQ(s.providers[0].answers, std::vector<std::int32_t>({1, 0, -1}));
    EXPECT_EQ(s.providers[0].result, static_cast<sim::HRESULT>(0x8004230c));
    EXPECT_EQ(s.providers[0].asked, 4u);
    EXPECT_EQ(s.providers[0].name, "Shadow \"copy\" & provider");
    EXPECT_EQ(s.providers[0].type, 3u);
    EXPECT_EQ(s.providers[0].version, "1.0.0.7");
    EXPECT_EQ(s.providers[0].versionId, "{00000000-0000-4000-8000-0000000000a1}");
    ASSERT_EQ(s.faults.size(), 1u);
    EXPECT_EQ(s.faults[0].call, "IsVolumeSupported");
    EXPECT_EQ(s.faults[0].skip, 2u);
    EXPECT_EQ(s.faults[0].times, 0u);
    EXPECT_EQ(s.serverNames, full.serverNames);
}

// A reader and a writer of the state file that know only its element and
// attribute names.
constexpr char kPythonState[] = R"PY(
import sys, xml.etree.ElementTree as E
if sys.argv[1] == 'read':
    root = E.parse(sys.argv[2]).getroot()
    w = root.find('Writer')
    out = [root.tag, root.get('extendedInterface'), w.get('name'), w.get('document'),
           w.find('Component').get('caption'), root.find('Provider').get('answers'),
           root.find('Fault').get('result'), root.find('Server').get('fullName'),
           root.find('Provider').get('name'), root.find('Provider').get('type'), root.find('Provider').get('versionId')]
    sys.stdout.write('|'.join(out))
else:
    root = E.Element('VssState')
    E.SubElement(root, 'Writer', classId='{1}')
    E.SubElement(root, 'Script', operation='PostRestore')
    E.SubElement(root, 'Provider', provider='{2}', answers='0x1, 0x0')
    E.SubElement(root, 'Fault', call='AbortBackup')
    E.SubElement(root, 'Unknown', ignored='yes')
    E.ElementTree(root).write(sys.argv[2], encoding='utf-8', xml_declaration=True)
)PY";

// Reading back through the same code cannot show a renamed element or attribute, since both sides
// would change together. The Python script fixes the names and the number format of the file from
// outside.
TEST(VssStateFile, AnOutsideXmlReaderAndWriterAgreeWithIt) {
    korvo::test::ScopedHostRoot root;
    const std::string script = root.Path() + "/state.py";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before python3 is started.
    std::ofstream(script) << kPythonState;
    sim::SetState(FullState(), root.Path());
    // The answers are written as eight-digit hexadecimal numbers joined by commas, and -1 appears
    // as 0xffffffff. The script's join fails on a missing attribute, so each one it asks for has
    // to be in the file.
    EXPECT_EQ(korvo::test::RunTool("python3 '" + script + "' read '" + StateFile(root.Path()) + "'"),
              "VssState|false|Writer <one> & \"two\"|<WriterMetadata writerId=\"{1}\"/>|vm|0x00000001,0x00000000,"
              "0xffffffff|0x80004005|hv02.corp.example|Shadow \"copy\" & provider|3|"
              "{00000000-0000-4000-8000-0000000000a1}");

    // What it leaves out takes the defaults the state's fields name.
    korvo::test::RunTool("python3 '" + script + "' write '" + StateFile(root.Path()) + "'");
    // The script has replaced the whole file by now. Its Unknown element must be skipped without
    // spoiling the elements around it.
    const sim::State s = sim::Load(root.Path());
    // The file before this one said false, so true shows both the default and that the new file
    // was read.
    EXPECT_TRUE(s.extendedInterface);
    ASSERT_EQ(s.writers.size(), 1u);
    const sim::Writer& w = s.writers[0];
    EXPECT_FALSE(w.name);
    EXPECT_EQ(std::vector<std::uint32_t>({w.usage, w.source, w.state}), std::vector<std::uint32_t>({2, 1, 1}));
    EXPECT_TRUE(w.reportsMetadata && w.reportsStatus);
    EXPECT_EQ(w.failure | w.identityResult | w.saveResult, 0);
    ASSERT_EQ(s.scripts.size(), 1u);
    EXPECT_EQ(s.scripts[0].outcome, sim::kAsyncFinished);
    EXPECT_EQ(s.scripts[0].pendingPolls, 0u);
    EXPECT_EQ(s.scripts[0].times, 1u);
    ASSERT_EQ(s.providers.size(), 1u);
    // The script wrote "0x1, 0x0", short and with a space after the comma, so reading must not
    // depend on the form the state's own writer uses.
    EXPECT_EQ(s.providers[0].answers, std::vector<std::int32_t>({1, 0}));
    EXPECT_EQ(s.providers[0].type, 2u) << "a software provider";
    EXPECT_EQ(s.providers[0].name, "");
    ASSERT_EQ(s.faults.size(), 1u);
    EXPECT_EQ(s.faults[0].times, 1u);
    EXPECT_EQ(s.faults[0].skip, 0u);
}

// An XML reader turns a bare tab or line break in an attribute into a space and a carriage return
// with line feed into one line feed, so these must be written as references to survive. A text
// that itself looks like a reference must come back as its six characters and not as "A".
TEST(VssStateFile, TextsReadBackExactlyAndEverySaveWritesTheSameFile) {
    for (const std::string& text :
         {std::string(" lead"), std::string("trail "), std::string(" "), std::string("a  b\n\tc"),
          std::string("&#x41;"), std::string("&#x26;&amp;&"), std::string("<WriterMetadata writerId=\"{1}\"/>\r\n")}) {
        SCOPED_TRACE(text);
        sim::State s;
        sim::Writer& w = s.writers.emplace_back();
        w.classId = text;
        w.name = text;
        w.document = text;
        w.components.emplace_back().caption = text;
        // Used as key and as value, so both attributes of a server entry go through the same
        // check.
        s.serverNames[text] = text;
        const std::string written = sim::FormatState(s);
        sim::State back;
        ASSERT_TRUE(sim::ParseState(written, back));
        ASSERT_EQ(back.writers.size(), 1u);
        EXPECT_EQ(back.writers[0].classId, text);
        // The name is optional: a text equals it only when it is present, so a name lost on the
        // way fails here too.
        EXPECT_EQ(back.writers[0].name, text);
        EXPECT_EQ(back.writers[0].document, text);
        EXPECT_EQ(back.writers[0].components.at(0).caption, text);
        EXPECT_EQ(back.serverNames, s.serverNames);
        // Writing what was read must give the same bytes. If a text were escaped or resolved once
        // too often, it would drift a little further with each load and save.
        EXPECT_EQ(sim::FormatState(back), written);
    }
    // A file of the older form, the document as a child's text, still reads.
    sim::State old;
    ASSERT_TRUE(
        sim::ParseState("<VssState><Writer classId='{1}'><Document>&lt;W/&gt;</Document></Writer></VssState>", old));
    ASSERT_EQ(old.writers.size(), 1u);
    EXPECT_EQ(old.writers[0].document, "<W/>");
}

// A state that cannot be parsed counts as empty, so the Update starts from nothing: the file then
// holds the one writer it added and none of those stored before the damage.
TEST(VssStateFile, ADamagedStateIsTakenAsNoneAndTheNextChangeWritesAWholeOne) {
    for (const auto damage :
         {korvo::test::Damage::CutInHeader, korvo::test::Damage::CutInHalf, korvo::test::Damage::Garbled}) {
        SCOPED_TRACE(korvo::test::NameOf(damage));
        korvo::test::ScopedHostRoot root;
        sim::SetState(FullState(), root.Path());
        korvo::test::DamageFile(StateFile(root.Path()), damage);
        const sim::State s = sim::Load(root.Path());
        EXPECT_TRUE(s.writers.empty() && s.faults.empty() && s.providers.empty());
        sim::Update([](sim::State& state) { state.writers.emplace_back().classId = "{9}"; }, root.Path());
        sim::State again;
        // Parses the file's text itself, since Load gives an empty state for a damaged file and
        // for a missing one alike and would hide which it was.
        ASSERT_TRUE(sim::ParseState(korvo::test::ReadText(StateFile(root.Path())), again));
        ASSERT_EQ(again.writers.size(), 1u);
        EXPECT_EQ(again.writers[0].classId, "{9}");
    }
}

// A disk that fills up, or a state folder that cannot be written in: every
// change reports that it was not saved, a call that used up a failure, a
// script or an answer fails instead of running on, and the stored state stays
// whole and is read as it was.
TEST(VssStateFile, AChangeThatCannotBeWrittenKeepsTheStoredStateAndSaysSo) {
    enum class Disk { Full, ReadOnly };
    // 0x80070070 is HRESULT_FROM_WIN32(ERROR_DISK_FULL), error 112 being 0x70, and 0x80070005 is
    // E_ACCESSDENIED.
    const struct {
        Disk disk;
        sim::HRESULT callResult;
    } cases[] = {
        {Disk::Full, static_cast<sim::HRESULT>(0x80070070)},
        {Disk::ReadOnly, static_cast<sim::HRESULT>(0x80070005)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disk == Disk::Full ? "full" : "read-only");
        korvo::test::ScopedHostRoot root;
        sim::State before;
        // With 600 writers the file runs to several kilobytes, so a write that stopped part way
        // would show, and the count tells this state from the one-writer state offered below.
        for (int i = 0; i < 600; ++i) before.writers.emplace_back().classId = "{" + std::to_string(i) + "}";
        // This failure and the script below are each good for one use, so taking either one
        // changes the state and needs a write.
        before.faults = {{"GatherWriterMetadata", 77, 0, 1}};
        before.scripts = {{"PreRestore", 3, sim::kAsyncFinished, 0, 0, 0, 1}};
        before.providers.emplace_back().provider = "{p}";
        before.providers[0].answers = {1};
        ASSERT_EQ(sim::SetState(before, root.Path()), "");
        const std::string stored = korvo::test::ReadText(StateFile(root.Path()));
        {
            // One of the two guards is put in place for the case. Both end with this block, so the
            // checks after it run on a disk that takes writes again.
            std::optional<korvo::test::ScopedFileSizeLimit> full;
            std::optional<korvo::test::ScopedReadOnlyFolder> readOnly;
            if (c.disk == Disk::Full)
                full.emplace(64);
            else
                readOnly.emplace(pal::hostroot::Vss(root.Path()));
            sim::State other;
            other.writers.emplace_back().classId = "{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}";
            EXPECT_NE(sim::SetState(other, root.Path()), "");
            EXPECT_NE(sim::Update([](sim::State& s) { s.writers.pop_back(); }, root.Path()), "");
            sim::State seen;
            // The failed write takes the place of the failure's own 77: handing out 77 while the
            // stored failure stays would let it strike more often than it was set to. The state is
            // still filled in for the caller.
            EXPECT_EQ(sim::Enter("GatherWriterMetadata", {}, seen, root.Path()), c.callResult);
            EXPECT_EQ(seen.writers.size(), 600u);
            EXPECT_EQ(sim::TakeScript("PreRestore", root.Path()).queryResult, c.callResult);
            sim::HRESULT result = 0;
            std::int32_t answer = 0;
            // True says only that the provider is known; that the count could not be stored
            // arrives in the result.
            ASSERT_TRUE(sim::AskProvider("{p}", "\\\\?\\Volume{1}\\", result, answer, root.Path()));
            EXPECT_EQ(result, c.callResult);
        }
        EXPECT_EQ(korvo::test::ReadText(StateFile(root.Path())), stored);
        const sim::State after = sim::Load(root.Path());
        EXPECT_EQ(after.writers.size(), 600u);
        // The question asked under the guard was not counted, so the provider's turn has not moved
        // on.
        EXPECT_EQ(after.providers.at(0).asked, 0u);
        for (const auto& e : std::filesystem::directory_iterator(pal::hostroot::Vss(root.Path())))
            EXPECT_EQ(e.path().filename().string().find(".new"), std::string::npos) << e.path();
        // Once the disk takes writes again, what was not used up is used now.
        sim::State seen;
        EXPECT_EQ(sim::Enter("GatherWriterMetadata", {}, seen, root.Path()), 77);
        // The failure was for one call, so 0 here shows that its use has now reached the file.
        EXPECT_EQ(sim::Enter("GatherWriterMetadata", {}, seen, root.Path()), 0);
    }
}

// A call is handled by the first remaining failure of its name and by no other. The first "A" is
// let through by the skip of 1 and does not fall on to the 33 behind it, which has no skip and
// would have failed it. The 33 gets its turn only after the 11 has struck twice and is gone.
TEST(VssCalls, FaultsFailTheirCallsInTurnAndWhatIsUsedUpIsWrittenBack) {
    korvo::test::ScopedHostRoot root;
    sim::State s;
    s.faults = {{"A", 11, 1, 2}, {"B", 22, 0, 0}, {"A", 33, 0, 1}};
    sim::SetState(s, root.Path());
    const struct {
        const char* call;
        sim::HRESULT result;
    } calls[] = {
        {"A", 0},   // let through: the first fault of A skips one
        {"A", 11},  // then fails twice
        {"B", 22},  // a fault for all calls
        {"A", 11},  // used up and gone
        {"A", 33},  // the next fault of A
        {"A", 0},  {"C", 0}, {"B", 22},
    };
    std::vector<std::string> log;
    for (const auto& c : calls) {
        SCOPED_TRACE(log.size());
        sim::State seen;
        EXPECT_EQ(sim::Enter(c.call, {"x", "line\nbreak"}, seen, root.Path()), c.result);
        // The log keeps one line per call, so the line break inside the argument has to come out
        // as a space.
        log.push_back(std::string(c.call) + "|x|line break");
    }
    const sim::State left = sim::Load(root.Path());
    // Both failures of "A" are used up and removed from the file; the one of "B" has times 0 and
    // stays however often it strikes.
    ASSERT_EQ(left.faults.size(), 1u);
    EXPECT_EQ(left.faults[0].call, "B");
    EXPECT_EQ(sim::CallLog(root.Path()), log);
    EXPECT_EQ(sim::CallsOf("B", root.Path()), std::vector<std::string>(2, "B|x|line break"));
    EXPECT_TRUE(sim::CallsOf("x", root.Path()).empty()) << "an argument is no call";

    sim::ClearCallLog(root.Path());
    EXPECT_TRUE(sim::CallLog(root.Path()).empty());
    EXPECT_EQ(sim::Load(root.Path()).faults.size(), 1u) << "only the log is cleared";
    // Puts a line back into the log that was just cleared, so that Reset has both a log and a
    // failure to remove.
    sim::LogCall("Z", {}, root.Path());
    sim::Reset(root.Path());
    EXPECT_TRUE(sim::CallLog(root.Path()).empty());
    EXPECT_TRUE(sim::Load(root.Path()).faults.empty());
}

TEST(VssCalls, ScriptsAreTakenInOrderAsTheirTimesSay) {
    korvo::test::ScopedHostRoot root;
    sim::State s;
    s.scripts = {{"PreRestore", 3, sim::kAsyncFinished, 0, 0, 0, 2},
                 {"PreRestore", 5, sim::kAsyncFinished, 0, 0, 0, 1},
                 {"GatherWriterStatus", 0, sim::kAsyncCancelled, 0, 0, 0, 0}};
    sim::SetState(s, root.Path());
    std::vector<std::uint32_t> polls;
    for (int i = 0; i < 4; ++i) polls.push_back(sim::TakeScript("PreRestore", root.Path()).pendingPolls);
    // The first script serves two operations and the second one, giving 3, 3 and 5. The fourth
    // finds none left and gets the plain finish, which has no pending polls.
    EXPECT_EQ(polls, std::vector<std::uint32_t>({3, 3, 5, 0}));
    const sim::AsyncScript plain = sim::TakeScript("PostRestore", root.Path());
    EXPECT_EQ(plain.operation, "PostRestore");
    EXPECT_EQ(plain.outcome, sim::kAsyncFinished);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sim::TakeScript("GatherWriterStatus", root.Path()).outcome, sim::kAsyncCancelled);
    const sim::State left = sim::Load(root.Path());
    // Three operations took this script, but times 0 never runs out, so it alone is still stored.
    ASSERT_EQ(left.scripts.size(), 1u);
    EXPECT_EQ(left.scripts[0].operation, "GatherWriterStatus");
}

TEST(VssCalls, ProvidersAnswerInTurnRepeatTheirLastAnswerAndCountTheirCalls) {
    korvo::test::ScopedHostRoot root;
    sim::State s;
    // Two entries share one provider id: the first is for a single volume and the second, with no
    // volume, for any other. Each keeps its own count, so a question about one volume does not
    // move the other entry's answers on.
    s.providers = {
        {kProvider, "\\\\?\\Volume{A}\\", {0}, 0, 0, "", 2, "", ""},
        {kProvider, "", {1, 0}, 0, 0, "", 2, "", ""},
        {"{00000000-0000-0000-0000-00000000000f}", "", {}, static_cast<sim::HRESULT>(0x80042306), 0, "", 2, "", ""}};
    sim::SetState(s, root.Path());
    const struct {
        std::string provider;
        std::string volume;
        bool known;
        sim::HRESULT result;
        std::int32_t answer;
    } cases[] = {
        {"{B5946137-7B9F-4925-AF80-51ABD60B20D5}", "\\\\?\\volume{a}\\", true, 0, 0},  // the volume's own, without case
        {kProvider, "\\\\?\\Volume{B}\\", true, 0, 1},                                 // any other volume: in turn
        {kProvider, "\\\\?\\Volume{B}\\", true, 0, 0},
        {kProvider, "\\\\?\\Volume{C}\\", true, 0, 0},  // the last answer again
        {"{00000000-0000-0000-0000-00000000000f}", "x", true, static_cast<sim::HRESULT>(0x80042306), 0},
        {"{00000000-0000-0000-0000-000000000001}", "x", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + " " + c.volume);
        // Starting from -1 shows a call that leaves its outputs alone, because 0 is a value the
        // rows expect.
        sim::HRESULT result = -1;
        std::int32_t answer = -1;
        ASSERT_EQ(sim::AskProvider(c.provider, c.volume, result, answer, root.Path()), c.known);
        if (c.known) {
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(answer, c.answer);
        }
    }
    // The second entry was asked three times with two answers, 1 and 0, so its third answer
    // repeated the 0. The last entry's question counts as well, though it failed.
    const sim::State left = sim::Load(root.Path());
    EXPECT_EQ(left.providers[0].asked, 1u);
    EXPECT_EQ(left.providers[1].asked, 3u);
    EXPECT_EQ(left.providers[2].asked, 1u);
}

// Also the highest count a caller can return. It has to stay below 200, which marks a missing
// provider, and a POSIX exit code keeps no more than eight bits.
constexpr int kRounds = 40;

// One process of the host: calls that each read, change and write back the state.
KORVO_TEST_CHILD(vss_state_caller) {
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) {
        sim::State seen;
        if (sim::Enter("Probe", {args.at(0)}, seen) != 0) ++failed;
        sim::HRESULT result = 0;
        std::int32_t answer = 0;
        if (!sim::AskProvider(kProvider, "v", result, answer)) return 200;
        // The new text depends on the old one, so if two processes read the same state before
        // either wrote, one "x" would be missing at the end.
        sim::Update([](sim::State& s) { s.serverNames["count"] += "x"; });
    }
    // The exit code carries the number of failed calls to the parent, which adds them up over all
    // callers.
    return failed;
}

TEST(VssCalls, ProcessesThatChangeTheStateAtOnceLoseNoChange) {
    korvo::test::ScopedHostRoot root;
    sim::State s;
    // 50 failures for 160 calls: more than the 40 calls of one process can use up, so at least two
    // of them have to share the failure's count.
    s.faults = {{"Probe", 5, 0, 50}};
    s.providers = {{kProvider, "", {1}, 0, 0, "", 2, "", ""}};
    sim::SetState(s, root.Path());
    constexpr int kProcesses = 4;
    std::vector<std::unique_ptr<korvo::test::ChildProcess>> children;
    // All callers are started before the first is waited for, so that they work on the state at
    // the same time.
    for (int i = 0; i < kProcesses; ++i)
        children.push_back(std::make_unique<korvo::test::ChildProcess>("vss_state_caller",
                                                                       std::vector<std::string>{std::to_string(i)}));
    int failed = 0;
    for (auto& child : children) {
        int code = -1;
        ASSERT_TRUE(child->WaitFor(120000, code)) << "a caller hung";
        ASSERT_LE(code, kRounds) << "200: a caller found the state without its provider";
        failed += code;
    }
    EXPECT_EQ(failed, 50) << "each failure taken once";
    const sim::State left = sim::Load(root.Path());
    EXPECT_TRUE(left.faults.empty());
    ASSERT_EQ(left.providers.size(), 1u);
    // Four processes with 40 rounds each make 160, and a single lost write would leave this count
    // or the text below short.
    EXPECT_EQ(left.providers[0].asked, static_cast<std::uint32_t>(kProcesses * kRounds));
    EXPECT_EQ(left.serverNames.at("count").size(), static_cast<std::size_t>(kProcesses * kRounds));
    // Of the three calls in a round only Enter adds a line to the log, hence 160 lines and not a
    // multiple of that.
    EXPECT_EQ(sim::CallLog(root.Path()).size(), static_cast<std::size_t>(kProcesses * kRounds));
}

}  // namespace
