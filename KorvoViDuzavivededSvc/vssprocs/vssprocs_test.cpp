#include "KorvoViDuzavivededSvc/vssprocs/vssprocs.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "HostSim/vss/state.h"
#include "KorvoViDuzavivededSvc/Cluster/common_resources.h"
#include "KorvoViDuzavivededSvc/VssRestore/Vss/vss_utils.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "KorvoViDuzavivededSvc/dispatch/role_flags.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/security/secdb.h"
#include "tests/support/test_support.h"

namespace {

namespace sim = hostsim::vss;
using hvprocs::SetWriterDocumentSource;
using korvo::test::WhatOf;
using Bytes = std::vector<std::uint8_t>;

constexpr char kHyperV[] = "{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}";
constexpr char kProviderA[] = "{b5946137-7b9f-4925-af80-51abd60b20d5}";
constexpr char kProviderB[] = "{24cf3a77-1c5e-4d1b-9a0c-3f0e2d1c0b0a}";

std::string U(const std::u16string& wide) { return util::WideToUtf8(wide); }
std::string Printed(const wrap::CInvokeArgsTree& args) { return xml::PrintDocument(args.document.get()); }

void NoPause(std::uint32_t) {}

// The lines of a section in a capture, from the section's prefix on.
std::vector<std::string> SectionLines(logging::scoped_log_capture_t& capture, const std::string& section) {
    std::vector<std::string> lines;
    for (const std::string& line : capture.receiver().lines())
        if (const auto at = line.find(section + " "); at != std::string::npos) lines.push_back(line.substr(at));
    return lines;
}

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

std::vector<std::string> CallsNamed(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& line : sim::CallLog())
        if (line == name || line.rfind(name + "|", 0) == 0) out.push_back(line);
    return out;
}

class HostProcedures : public ::testing::Test {
protected:
    HostProcedures() {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        VSSUtils::SetPause(&NoPause);
        std::filesystem::create_directories(pal::hostroot::Drive('D') + "/VMs");
        impl::cluster::ResetClusterCommonResourcesCache();
    }
    ~HostProcedures() override {
        VSSUtils::SetPause(nullptr);
        CoUninitialize();
    }

    korvo::test::ScopedHostRoot root_;
    logging::scoped_log_capture_t capture_;
};

// ---- the writer document ----

using WriterDocumentProcedure = HostProcedures;

TEST_F(WriterDocumentProcedure, BlockHoldsTheDocumentInUtf8AndTwoZeroBytes) {
    sim::Writer writer{.classId = kHyperV, .name = "Hyper-V writer"};
    writer.document = "<WriterMetadata writerId=\"" + std::string(kHyperV) + "\" name=\"caf\xc3\xa9\"/>";
    sim::SetState({.writers = {writer}});
    // Whatever the block held before is replaced.
    const auto output = boost::make_shared<cnt::array_t<BYTE>>(500);
    std::fill(output->begin(), output->end(), BYTE{0x55});
    hvprocs::HvCollectHvWriterDoc(boost::make_shared<cnt::array_t<BYTE>>(), output);

    const std::string expected = writer.document + std::string(2, '\0');
    EXPECT_EQ(std::string(output->begin(), output->end()), expected);
    const auto lines = SectionLines(capture_, "hvl");
    EXPECT_TRUE(AnyLineHas(lines, "Collecting Hv Writer Document.")) << capture_.text();
    EXPECT_TRUE(AnyLineHas(lines, "Collecting Hv Writer Document. ok.")) << capture_.text();
}

TEST_F(WriterDocumentProcedure, FailureLeavesTheBlockAsItWas) {
    // A host whose Hyper-V writer does not report its metadata.
    sim::Writer silent{.classId = kHyperV, .name = "Hyper-V writer"};
    silent.reportsMetadata = false;
    sim::SetState({.writers = {silent}});
    const auto output = boost::make_shared<cnt::array_t<BYTE>>(3);
    const std::string what = WhatOf(
        [&] { hvprocs::HvCollectHvWriterDoc(boost::make_shared<cnt::array_t<BYTE>>(), output); });
    EXPECT_NE(what.find("There is no metadata for writer"), std::string::npos) << what;
    EXPECT_EQ(what.substr(what.size() - std::string("--tr:Failed to collect Writer Document.").size()),
              "--tr:Failed to collect Writer Document.");
    EXPECT_EQ(std::string(output->begin(), output->end()), std::string(3, '\0'));
}

// The document the writer-document procedure is handed in place of the host's.
std::u16string g_document;
std::u16string HandedDocument(VSSUtils::ITestCancelCallback&) { return g_document; }

TEST_F(WriterDocumentProcedure, ADocumentThatIsNoValidUtf16IsRefusedNotAltered) {
    const std::u16string start = u"<WriterMetadata name=\"";
    const std::u16string end = u"\"/>";
    const struct {
        const char* what;
        std::u16string name;
        std::size_t bad;  // the unit of the unpaired surrogate; npos: none
    } cases[] = {
        {"a high surrogate before a letter",
         u"a\xD83D"
         u"b",
         start.size() + 1},
        {"a low surrogate alone", u"\xDE00", start.size()},
        {"a high surrogate at the end", u"ab\xD83D", start.size() + 2},
        {"two low surrogates after a pair", u"\xD83D\xDE00\xDE00", start.size() + 2},
        {"a pair is a character", u"\xD83D\xDE00", std::u16string::npos},
    };
    SetWriterDocumentSource(&HandedDocument);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_document = start + c.name + end;
        const auto output = boost::make_shared<cnt::array_t<BYTE>>(4);
        std::fill(output->begin(), output->end(), BYTE{0x55});
        const std::string what = korvo::test::ErrorOf(
            [&] { hvprocs::HvCollectHvWriterDoc(boost::make_shared<cnt::array_t<BYTE>>(), output); });
        if (c.bad == std::u16string::npos) {
            EXPECT_EQ(what, "");
            EXPECT_EQ(std::string(output->begin(), output->end()),
                      "<WriterMetadata name=\"\xF0\x9F\x98\x80\"/>" + std::string(2, '\0'));
            continue;
        }
        EXPECT_EQ(what, "The writer document is no valid UTF-16 text: it holds an unpaired surrogate at unit " +
                            std::to_string(c.bad) + " of " + std::to_string(g_document.size()) +
                            ".\n--tr:Failed to collect Writer Document.");
        EXPECT_EQ(std::string(output->begin(), output->end()), std::string(4, '\x55'));
    }
    SetWriterDocumentSource(nullptr);
}

// ---- the compatibility matrix ----

using VolumeProviders = HostProcedures;

wrap::CInvokeInputArgs Requests(const std::string& items) {
    return wrap::CInvokeInputArgs(
        util::Utf8ToWide("<InputArguments><Requests>" + items + "</Requests></InputArguments>"));
}

std::string Request(const std::string& mountPoint, const std::string& provider) {
    return "<Item MountPoint=\"" + mountPoint + "\" ProviderId=\"" + provider + "\"/>";
}

std::string Record(const std::string& volume, const std::string& provider, int result, const std::string& error = "") {
    std::string rec = "<Volume2ProviderRec Volume=\"" + volume + "\" ProviderID=\"" + provider + "\" CheckResult=\"" +
                      std::to_string(result) + "\"";
    if (result == -1) rec += " ErrorMsg=\"" + error + "\"";
    return rec + " />";
}

TEST_F(VolumeProviders, EveryPairGetsARecordInRequestOrder) {
    sim::SetState({.providers = {{.provider = kProviderA, .answers = {1}}, {.provider = kProviderB, .answers = {0}}}});
    const std::string q = "Q:\\nowhere";
    const std::string qError = "The system cannot find the file specified.";
    const struct {
        const char* what;
        std::string requests;
        std::vector<std::string> records;  // each a prefix of the record as printed
    } cases[] = {
        {"one volume, two providers",
         Request("D:\\VMs", kProviderA) + Request("D:\\VMs", kProviderB),
         {Record("D:\\VMs", kProviderA, 1), Record("D:\\VMs", kProviderB, 0)}},
        {"a failed check does not stop the next",
         Request(q, kProviderA) + Request("D:\\VMs", kProviderA),
         {"<Volume2ProviderRec Volume=\"Q:\\nowhere\" ProviderID=\"" + std::string(kProviderA) +
              "\" CheckResult=\"-1\" ErrorMsg=\"" + qError,
          Record("D:\\VMs", kProviderA, 1)}},
        {"upper-case ids are read",
         Request("D:\\", "{B5946137-7B9F-4925-AF80-51ABD60B20D5}"),
         {Record("D:\\", kProviderA, 1)}},
        {"no requests", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::ClearCallLog();
        wrap::CInvokeOutputArgsBuilder out;
        hvprocs::HvEnumSupportedVolumeProviders(Requests(c.requests), out);
        const xml::xml_holder_t matrix = out.GetArgument("CompatibilityMatrix");
        std::vector<xml::xml_holder_t> records;
        xml::GetChildNodes(matrix, records);
        ASSERT_EQ(records.size(), c.records.size()) << Printed(out);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const std::string printed = xml::PrintDocument(records[i].node);
            EXPECT_EQ(printed.substr(0, c.records[i].size()), c.records[i]) << printed;
        }
        if (c.records.empty()) {
            EXPECT_EQ(Printed(out), "<OutputArguments><CompatibilityMatrix /></OutputArguments>");
        }
        // One set of components per call, aborted at its end.
        EXPECT_EQ(CallsNamed("AbortBackup").size(), 1u);
    }
    EXPECT_TRUE(AnyLineHas(
        SectionLines(capture_, "hvl"),
        "Failed to check whether volume 'Q:\\nowhere' is supported by provider '" + std::string(kProviderA) + "'."))
        << capture_.text();
}

// The matrix as the backup server reads it, for xmllint: one record per
// request, the provider in braces in lower-case hexadecimal, a result of 1, 0
// or -1, and an error text for -1 only.
constexpr char kMatrixSchema[] = R"XSD(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:simpleType name="braced-guid">
    <xs:restriction base="xs:string">
      <xs:pattern value="\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="check-result">
    <xs:restriction base="xs:string">
      <xs:enumeration value="1"/>
      <xs:enumeration value="0"/>
      <xs:enumeration value="-1"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:element name="OutputArguments">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="CompatibilityMatrix">
          <xs:complexType>
            <xs:sequence>
              <xs:element name="Volume2ProviderRec" minOccurs="0" maxOccurs="unbounded">
                <xs:complexType>
                  <xs:attribute name="Volume" type="xs:string" use="required"/>
                  <xs:attribute name="ProviderID" type="braced-guid" use="required"/>
                  <xs:attribute name="CheckResult" type="check-result" use="required"/>
                  <xs:attribute name="ErrorMsg" type="xs:string"/>
                </xs:complexType>
              </xs:element>
            </xs:sequence>
          </xs:complexType>
        </xs:element>
      </xs:sequence>
    </xs:complexType>
  </xs:element>
</xs:schema>
)XSD";

TEST_F(VolumeProviders, TheMatrixIsADocumentThatXmllintValidatesAndReadsBack) {
    sim::SetState({.providers = {{.provider = kProviderA, .answers = {1}}, {.provider = kProviderB, .answers = {0}}}});
    // Mount points with the characters that markup must escape and one outside
    // ASCII; the one on a drive the host does not have fails its check.
    std::filesystem::create_directories(pal::hostroot::Drive('D') + "/VMs & Co/caf\xc3\xa9");
    const struct {
        std::string attribute;   // as the request writes it
        std::string mountPoint;  // as it reads
        std::string provider, result;
    } requests[] = {
        {"D:\\VMs &amp; Co\\caf\xc3\xa9", "D:\\VMs & Co\\caf\xc3\xa9", "{B5946137-7B9F-4925-AF80-51ABD60B20D5}", "1"},
        {"Q:\\VMs &amp; &lt;Co&gt; 'x' &quot;y&quot; caf\xc3\xa9", "Q:\\VMs & <Co> 'x' \"y\" caf\xc3\xa9", kProviderB,
         "-1"},
        {"D:\\", "D:\\", kProviderB, "0"},
    };
    std::string items;
    for (const auto& r : requests) items += Request(r.attribute, r.provider);
    wrap::CInvokeOutputArgsBuilder out;
    hvprocs::HvEnumSupportedVolumeProviders(Requests(items), out);

    const std::string document = root_.Path() + "/matrix.xml";
    const std::string schema = root_.Path() + "/matrix.xsd";
    std::ofstream(document) << Printed(out);
    std::ofstream(schema) << kMatrixSchema;
    std::string said;
    EXPECT_EQ(korvo::test::RunCommand("xmllint --noout --schema '" + schema + "' '" + document + "' 2>&1", said), 0)
        << said << "\n"
        << Printed(out);
    // What xmllint reads at a path, without the line end it prints.
    auto read = [&](const std::string& xpath) {
        std::string value = korvo::test::RunTool("xmllint --xpath '" + xpath + "' '" + document + "'");
        if (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    };
    EXPECT_EQ(read("count(//Volume2ProviderRec)"), "3");
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        SCOPED_TRACE(requests[i].mountPoint);
        const std::string record = "//Volume2ProviderRec[" + std::to_string(i + 1) + "]";
        EXPECT_EQ(read("string(" + record + "/@Volume)"), requests[i].mountPoint);
        EXPECT_EQ(read("string(" + record + "/@CheckResult)"), requests[i].result);
        EXPECT_EQ(read("count(" + record + "/@ErrorMsg)"), requests[i].result == "-1" ? "1" : "0");
    }
    EXPECT_EQ(read("string(//Volume2ProviderRec[1]/@ProviderID)"), kProviderA);
    EXPECT_NE(read("string(//Volume2ProviderRec[2]/@ErrorMsg)"), "");
}

TEST_F(VolumeProviders, FailuresOutsideOnePairFailTheCall) {
    const std::string trace = "\n--tr:Failed to calculate compatibility matrix.";
    const struct {
        const char* what;
        sim::State state;
        std::u16string input;
        std::string start;  // the first line of the error
        bool traced;        // whether the matrix's trace entry ends it
    } cases[] = {
        {"no Requests", {}, u"<InputArguments/>", "Value of the argument 'Requests' is not defined.", false},
        {"a request without its provider",
         {},
         u"<InputArguments><Requests><Item MountPoint='D:\\'/></Requests></InputArguments>",
         "",
         true},
        {"a provider id that is no GUID",
         {},
         u"<InputArguments><Requests><Item MountPoint='D:\\' ProviderId='{zz}'/></Requests></InputArguments>",
         "",
         true},
        {"components cannot be made",
         {.faults = {{"InitializeForBackup", E_ACCESSDENIED}}},
         u"<InputArguments><Requests/></InputArguments>",
         "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SetState(c.state);
        wrap::CInvokeOutputArgsBuilder out;
        const std::string what = WhatOf(
            [&] { hvprocs::HvEnumSupportedVolumeProviders(wrap::CInvokeInputArgs(c.input), out); });
        EXPECT_EQ(what.rfind(c.start, 0), 0u) << what;
        const bool endsWithTrace = what.size() >= trace.size() && what.substr(what.size() - trace.size()) == trace;
        EXPECT_EQ(endsWithTrace, c.traced) << what;
    }
}

TEST_F(VolumeProviders, AFailedAbortIsOnlyLogged) {
    sim::SetState({.providers = {{.provider = kProviderA, .answers = {1}}},
                   .faults = {{"AbortBackup", static_cast<HRESULT>(VSS_E_BAD_STATE)}}});
    wrap::CInvokeOutputArgsBuilder out;
    hvprocs::HvEnumSupportedVolumeProviders(Requests(Request("D:\\", kProviderA)), out);
    EXPECT_EQ(Printed(out), "<OutputArguments><CompatibilityMatrix>" + Record("D:\\", kProviderA, 1) +
                                "</CompatibilityMatrix></OutputArguments>");
    EXPECT_TRUE(AnyLineHas(SectionLines(capture_, "hvl"), "Failed to abort backup")) << capture_.text();
}

// ---- the service logon right ----

class PolicyProcedure : public ::testing::Test {
protected:
    // The default database with its lines for the virtual machines' group changed.
    static void SetAccountLines(bool account, bool right) {
        std::string text = pal::security::FormatDatabase(pal::security::DefaultDatabase());
        std::string kept;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            if (line.find("|S-1-5-83-0|") != std::string::npos) continue;
            kept += line + "\n";
        }
        if (account) kept += "account|S-1-5-83-0|NT VIRTUAL MACHINE|Virtual Machines|wellknowngroup\n";
        if (right) kept += "right|S-1-5-83-0|SeServiceLogonRight\n";
        kept += "right|S-1-5-32-545|SeServiceLogonRight\n";  // another group's right counts for nothing
        pal::security::SetDatabaseText(kept);
    }

    korvo::test::ScopedHostRoot root_;
};

TEST_F(PolicyProcedure, AnswersWhetherTheVirtualMachinesHoldTheRight) {
    const struct {
        const char* what;
        bool right;
        const char* answer;
    } cases[] = {{"held", true, "true"}, {"not held", false, "false"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetAccountLines(true, c.right);
        wrap::CInvokeOutputArgsBuilder out;
        hvprocs::HvCheckPolicySrvLogon(wrap::CInvokeInputArgs(), out);
        EXPECT_EQ(Printed(out),
                  "<OutputArguments><isServiceLogonRight value=\"" + std::string(c.answer) + "\" /></OutputArguments>");
    }
}

TEST_F(PolicyProcedure, AnAccountThatCannotBeResolvedFailsTheCall) {
    SetAccountLines(false, false);
    wrap::CInvokeOutputArgsBuilder out;
    const std::string what = WhatOf([&] { hvprocs::HvCheckPolicySrvLogon(wrap::CInvokeInputArgs(), out); });
    EXPECT_NE(what.find("Failed to lookup account name 'NT Virtual Machine\\Virtual Machines'"), std::string::npos)
        << what;
    EXPECT_EQ(what.substr(what.size() - std::string("\nFailed to check user rights.").size()),
              "\nFailed to check user rights.");
}

// ---- the cluster texts ----

Bytes Utf16(const std::string& text) {
    Bytes out;
    for (const char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// A resources stream holding both translation keys, as the library stores it.
Bytes TranslationsStream() {
    static const char header[] = "\xCE\xCA\xEF\xBE\x01\x00\x00\x00\x91\x00\x00\x00\x6CSystem.Resources.ResourceReader";
    Bytes stream(header, header + sizeof header - 1);
    for (const char* key : {"GroupType_VirtualMachine_Text", "VirtualMachineConfiguration_Text"}) {
        const Bytes k = Utf16(key);
        stream.insert(stream.end(), k.begin(), k.end());
    }
    for (int i = 0; i < 36; ++i) stream.push_back(static_cast<std::uint8_t>(0xF0 + i % 16));
    return stream;
}

class ClusterTextsProcedure : public ::testing::Test {
protected:
    ClusterTextsProcedure() {
        const char* old = ::getenv("LC_ALL");
        savedLocale_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("LC_ALL", "C.UTF-8", 1);  // the language "en"; also a locale the tools run by the tests know
        impl::cluster::ResetClusterCommonResourcesCache();
    }
    ~ClusterTextsProcedure() override {
        impl::cluster::ResetClusterCommonResourcesCache();
        if (savedLocale_)
            ::setenv("LC_ALL", savedLocale_->c_str(), 1);
        else
            ::unsetenv("LC_ALL");
    }

    void WriteLibrary(const Bytes& stream) const {
        const std::filesystem::path folder = std::filesystem::path(pal::hostroot::Drive('C')) / "Windows/Cluster/en";
        std::filesystem::create_directories(folder);
        Bytes library = {'M', 'Z', 0x90, 0};
        const auto n = static_cast<std::uint32_t>(stream.size());
        library.insert(library.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                       static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
        library.insert(library.end(), stream.begin(), stream.end());
        std::ofstream(folder / "FailoverClusters.Common.Resources.dll", std::ios::binary)
            .write(reinterpret_cast<const char*>(library.data()), static_cast<std::streamsize>(library.size()));
    }

    static wrap::CInvokeInputArgs BlockSize(const std::string& value) {
        return wrap::CInvokeInputArgs(
            util::Utf8ToWide("<InputArguments><BlockSize value=\"" + value + "\"/></InputArguments>"));
    }

    korvo::test::ScopedHostRoot root_;
    std::optional<std::string> savedLocale_;
};

TEST_F(ClusterTextsProcedure, BlocksDecodeBackToTheStream) {
    const Bytes stream = TranslationsStream();
    WriteLibrary(stream);
    const std::size_t n = stream.size();
    ASSERT_NE(n % 4, 0u);
    const struct {
        std::int32_t blockSize;
        std::size_t blocks;
    } cases[] = {
        {4, n / 4 + 1},                         // the last block shorter
        {static_cast<std::int32_t>(n / 2), 2},  // an even cut: no empty block after it
        {1, n},
        {static_cast<std::int32_t>(n), 1},
        {INT_MAX, 1},
    };
    ASSERT_EQ(n % 2, 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blockSize);
        wrap::CInvokeOutputArgsBuilder out;
        hvprocs::HvGetClusterCommonResources(BlockSize(std::to_string(c.blockSize)), out);
        EXPECT_EQ(U(out.GetWString("HasData")), "true");
        EXPECT_EQ(U(out.GetWString("Size")), std::to_string(n));
        // An outside decoder reads the blocks back: each one's length, then all bytes in hex.
        std::string script = "import base64,sys\nblocks=[";
        std::size_t count = 0;
        for (const xml::xml_holder_t& node : [&] {
                 std::vector<xml::xml_holder_t> all;
                 xml::GetChildNodes(out.root, all);
                 return all;
             }()) {
            const std::string name = node.element()->Value();
            if (name.rfind("Block_", 0) != 0) continue;
            EXPECT_EQ(name, "Block_" + std::to_string(count));
            script += "'" + std::string(node.element()->Attribute("value")) + "',";
            ++count;
        }
        script +=
            "]\nraw=[base64.b64decode(b, validate=True) for b in blocks]\n"
            "print(' '.join(str(len(r)) for r in raw))\nprint(b''.join(raw).hex())\n";
        EXPECT_EQ(count, c.blocks);
        std::string lengths;
        for (std::size_t i = 0; i < c.blocks; ++i) {
            const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(c.blockSize), n - i * c.blockSize);
            lengths += (i ? " " : "") + std::to_string(size);
        }
        std::string hex;
        for (const std::uint8_t b : stream) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        const std::string file = root_.Path() + "/decode.py";
        std::ofstream(file) << script;
        EXPECT_EQ(korvo::test::RunTool("python3 " + file), lengths + "\n" + hex + "\n");
    }
}

TEST_F(ClusterTextsProcedure, ABlockSizeThatCannotCutTheStreamFailsTheCall) {
    WriteLibrary(TranslationsStream());
    const std::string tail = "\nFailed to retrieve cluster common resources.";
    const struct {
        const char* what;
        wrap::CInvokeInputArgs input;
        std::string start;
    } cases[] = {
        {"zero", BlockSize("0"), "Block size must be at least 1 byte; 0 was asked for."},
        {"negative", BlockSize("-4"), "Block size must be at least 1 byte; -4 was asked for."},
        {"missing", wrap::CInvokeInputArgs(), "Value of the argument 'BlockSize' is not defined."},
        {"no number", BlockSize("many"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wrap::CInvokeOutputArgsBuilder out;
        const std::string what = WhatOf([&] { hvprocs::HvGetClusterCommonResources(c.input, out); });
        EXPECT_EQ(what.rfind(c.start, 0), 0u) << what;
        ASSERT_GE(what.size(), tail.size());
        EXPECT_EQ(what.substr(what.size() - tail.size()), tail) << what;
    }
}

TEST_F(ClusterTextsProcedure, AHostWithoutTheTextsAnswersWithTheReason) {
    // The texts are looked for first: without them even a bad block size gets the answer.
    for (const char* blockSize : {"4", "0"}) {
        SCOPED_TRACE(blockSize);
        wrap::CInvokeOutputArgsBuilder out;
        hvprocs::HvGetClusterCommonResources(BlockSize(blockSize), out);
        EXPECT_EQ(Printed(out),
                  "<OutputArguments><HasData value=\"false\" /><Error value=\"Unable to open resource file "
                  "[C:\\Windows\\Cluster\\en\\FailoverClusters.Common.Resources.dll].&#x0A;Failed to retrieve cluster "
                  "common resources.\" /></OutputArguments>");
    }
    // Once the library is there, the next call reads it.
    WriteLibrary(TranslationsStream());
    wrap::CInvokeOutputArgsBuilder out;
    hvprocs::HvGetClusterCommonResources(BlockSize("4096"), out);
    EXPECT_EQ(U(out.GetWString("HasData")), "true");
}

// ---- through the service's dispatcher ----

TEST_F(HostProcedures, TheDispatcherRunsThemInTheirRoles) {
    sim::SetState({.writers = {{.classId = kHyperV, .name = "Hyper-V writer"}},
                   .providers = {{.provider = kProviderA, .answers = {1}}}});
    const SServiceRoleFlags saved = ServiceRoleFlags();
    for (const bool snapshotCreator : {false, true}) {
        SCOPED_TRACE(snapshotCreator);
        SServiceRoleFlags flags;
        flags.wmiProxy = flags.latencyCollector = flags.changeTracking = flags.restoreSession = false;
        flags.snapshotCreator = snapshotCreator;
        ServiceRoleFlags() = flags;
        CHvInvokeDispatcher dispatcher;

        wrap::CInvokeOutputArgsBuilder out;
        dispatcher.Invoke(u"hvcheckpolicysrvlogon", wrap::CInvokeInputArgs(), out);
        EXPECT_EQ(U(out.GetWString("isServiceLogonRight")), "true");
        dispatcher.Invoke(u"HvGetClusterCommonResources", wrap::CInvokeInputArgs(), out);
        EXPECT_EQ(U(out.GetWString("HasData")), "false");

        const auto block = boost::make_shared<cnt::array_t<BYTE>>();
        dispatcher.InvokeEx(u"HvCollectHvWriterDoc", wrap::CInvokeInputArgs(), boost::make_shared<cnt::array_t<BYTE>>(),
                            out, block);
        ASSERT_GE(block->size(), 2u);
        EXPECT_EQ(std::string(block->begin(), block->begin() + 16), "<WriterMetadata ");

        const wrap::CInvokeInputArgs requests = Requests(Request("D:\\", kProviderA));
        if (snapshotCreator) {
            dispatcher.Invoke(u"HvEnumSupportedVolumeProviders", requests, out);
            EXPECT_TRUE(out.GetArgument("CompatibilityMatrix").node);
        } else {
            EXPECT_EQ(WhatOf([&] { dispatcher.Invoke(u"HvEnumSupportedVolumeProviders", requests, out); }),
                      "(CHvInvokeDispatcher::Invoke) Unknown command: 'HvEnumSupportedVolumeProviders'.");
        }
    }
    ServiceRoleFlags() = saved;
}

}  // namespace
