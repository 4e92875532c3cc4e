#include "KorvoViDuzavivededSvc/ChangeTracking/Records/ctp_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "Basekit/runtime/guid.h"
#include "Basekit/xml/xml_holder.h"
#include "tests/support/test_support.h"

namespace {

using impl::ctp::CCollectorCtpVm;
using impl::ctp::CCtpFileOwnerInfo;
using impl::ctp::CCtpFileRange;

constexpr char kVmId[] = "12345678-9abc-def0-1234-56789abcdef0";
constexpr char kHostId[] = "{00000000-0000-0000-0000-0000000000aa}";
constexpr char kServerId[] = "{00000000-0000-0000-0000-0000000000bb}";

xml::xml_holder_t Root(const std::string& text) {
    auto doc = xml::ParseDocument(text);
    return xml::xml_holder_t(doc, doc->RootElement());
}

std::string OwnerXml(const std::string& attributes) { return "<Owner " + attributes + "/>"; }

std::string Attrs(const std::string& vmId, const std::string& name, const std::string& hostId = kHostId) {
    return "VmName=\"" + name + "\" VmId=\"" + vmId + "\" VmHostId=\"" + hostId + "\" BackupServerId=\"" +
           std::string(kServerId) + "\"";
}

TEST(CtpFileOwnerInfo, ReadsItsAttributes) {
    struct Case {
        std::string attributes;
        std::string error;  // empty: read
        std::int32_t type;
    };
    const Case cases[] = {
        {Attrs(kVmId, "vm 1"),
         "Attribute value is not specified. Attribute: [FileType].\n--tr:Failed to unserialize ctp file owner info.",
         0},
        {Attrs(kVmId, "vm 1") + " FileType=\"abc\"",
         "Unexpected type of the attribute. Attribute: [FileType].\n--tr:Failed to unserialize ctp file owner info.",
         0},
        {Attrs(kVmId, "vm 1") + " FileType=\"7x\"", "", 7},
        {Attrs(kVmId, "vm 1") + " FileType=\" -3\"", "", -3},
        {Attrs("{" + std::string(kVmId) + "}", "vm 1") + " FileType=\"1\"", "", 1},
        {"VmId=\"" + std::string(kVmId) + "\" VmHostId=\"" + kHostId + "\" BackupServerId=\"" + kServerId +
             "\" FileType=\"1\"",
         "Attribute value is not specified. Attribute: [VmName].\n--tr:Failed to unserialize ctp file owner info.", 0},
    };
    for (const auto& c : cases) {
        const std::string text = OwnerXml(c.attributes);
        if (!c.error.empty()) {
            EXPECT_EQ(korvo::test::WhatOf([&] { CCtpFileOwnerInfo::ReadXml(Root(text)); }), c.error) << text;
            continue;
        }
        auto owner = CCtpFileOwnerInfo::ReadXml(Root(text));
        EXPECT_EQ(owner->FileType, c.type) << text;
        EXPECT_EQ(util::GuidToString(owner->VmId), "{" + std::string(kVmId) + "}") << text;
        EXPECT_EQ(owner->VmName, u"vm 1");
    }
    const std::string bad = korvo::test::WhatOf(
        [&] { CCtpFileOwnerInfo::ReadXml(Root(OwnerXml(Attrs("not-a-guid", "x") + " FileType=\"1\""))); });
    EXPECT_NE(bad.find("Failed to retrieve value of the GUID attribute 'VmId'."), std::string::npos) << bad;
}

TEST(CtpFileOwnerInfo, WritesWhatItReads) {
    auto owner = CCtpFileOwnerInfo::ReadXml(Root(OwnerXml(Attrs(kVmId, "V\xc3\xa9") + " FileType=\"-2\"")));
    auto doc = xml::ParseDocument("<Owner/>");
    owner->WriteXml(xml::xml_holder_t(doc, doc->RootElement()));
    EXPECT_EQ(xml::PrintDocument(doc.get()),
              "<Owner VmName=\"V\xc3\xa9\" VmId=\"{12345678-9abc-def0-1234-56789abcdef0}\" VmHostId=\"" +
                  std::string(kHostId) + "\" BackupServerId=\"" + kServerId + "\" FileType=\"-2\" />");
    EXPECT_EQ(owner->ToString(), "VmName: 'V\xc3\xa9', VmId: '{12345678-9abc-def0-1234-56789abcdef0}', VmHostId: '" +
                                     std::string(kHostId) + "', BackupServerId: '" + kServerId + "', FileType: '-2'.");
}

TEST(CtpFileRange, ReadsRegionsFromMinAndMax) {
    struct Case {
        const char* xml;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;
        const char* error;
    };
    const Case cases[] = {
        {"<Regions><r Min=\"4096\" Max=\"0\"/><q Min=\"8192\" Max=\"12288\"/></Regions>",
         {{0, 4096}, {8192, 4096}},
         nullptr},
        {"<Regions><r Min=\"5\" Max=\"5\"/></Regions>", {{5, 0}}, nullptr},
        {"<Regions/>", {}, nullptr},
        {"<Regions><r Min=\"1\"/></Regions>", {}, "Attribute value is not specified. Attribute: [Max]."},
        {"<Regions><r Min=\"x\" Max=\"1\"/></Regions>",
         {},
         "Cannot convert string value to signed integer. Given string: [x]."},
        {"<Regions><r Min=\"1\" Max=\"2\"/>text</Regions>", {}, "Invalid region node."},
        {"<Regions><!-- c --><r Min=\"1\" Max=\"2\"/></Regions>", {}, "Invalid region node."},
    };
    for (const auto& c : cases) {
        if (c.error) {
            EXPECT_EQ(korvo::test::WhatOf([&] { CCtpFileRange::FromXml(Root(c.xml)); }), c.error) << c.xml;
            continue;
        }
        auto range = CCtpFileRange::FromXml(Root(c.xml));
        ASSERT_EQ(range->Size(), c.regions.size()) << c.xml;
        for (std::size_t i = 0; i < c.regions.size(); ++i) {
            EXPECT_EQ(range->Regions()[i].Offset, c.regions[i].first) << c.xml;
            EXPECT_EQ(range->Regions()[i].Length, c.regions[i].second) << c.xml;
        }
    }
    CCtpFileRange two(2);
    EXPECT_EQ(korvo::test::WhatOf([&] { two.SetRegion(2, 1, 2); }), "Invalid region number '2'.");
    auto fromSet = CCtpFileRange::FromRangeSet({{10, 4}, {20, 30}});
    EXPECT_EQ(fromSet->Regions()[0].Offset, 4u);
    EXPECT_EQ(fromSet->Regions()[0].Length, 6u);
    EXPECT_EQ(fromSet->Regions()[1].Length, 10u);
}

TEST(CtpCollector, GroupsFilesByVmAndHostAndIsWellFormedXml) {
    auto owner = [](const std::string& vmId, const std::string& name, const std::string& hostId) {
        return CCtpFileOwnerInfo::ReadXml(Root(OwnerXml(Attrs(vmId, name, hostId) + " FileType=\"1\"")));
    };
    CCollectorCtpVm collector;
    collector.Add(u"C:\\a.vhdx", owner(kVmId, "first", kHostId));
    collector.Add(u"C:\\b.vhdx", owner(kVmId, "second", kHostId));
    collector.Add(u"C:\\c.vhdx", owner(kVmId, "first", "{00000000-0000-0000-0000-0000000000cc}"));
    ASSERT_EQ(collector.Vms().size(), 2u);
    EXPECT_EQ(collector.Vms()[0]->Owner->VmName, u"first");
    EXPECT_EQ(collector.Vms()[0]->Paths, (std::vector<std::u16string>{u"C:\\a.vhdx", u"C:\\b.vhdx"}));

    auto doc = xml::ParseDocument("<TrackedVms/>");
    collector.WriteXml(xml::xml_holder_t(doc, doc->RootElement()));
    const std::string dir = ::testing::TempDir() + "ctp_vms_" + std::to_string(::getpid());
    korvo::test::RunTool("mkdir -p '" + dir + "'");
    std::ofstream(dir + "/vms.xml") << xml::PrintDocument(doc.get());
    std::ofstream(dir + "/vms.dtd") << "<!ELEMENT TrackedVms (vm*)>\n"
                                       "<!ELEMENT vm (Owner, vhd*)>\n"
                                       "<!ELEMENT Owner EMPTY>\n"
                                       "<!ATTLIST Owner VmName CDATA #REQUIRED VmId CDATA #REQUIRED "
                                       "VmHostId CDATA #REQUIRED BackupServerId CDATA #REQUIRED "
                                       "FileType CDATA #REQUIRED>\n"
                                       "<!ELEMENT vhd EMPTY>\n"
                                       "<!ATTLIST vhd Path CDATA #REQUIRED>\n";
    korvo::test::RunTool("xmllint --noout --dtdvalid '" + dir + "/vms.dtd' '" + dir + "/vms.xml'");
    const std::string counts = korvo::test::RunTool(
        "xmllint --xpath \"concat(count(//vm[1]/vhd), ' ', "
        "string(//vm[2]/vhd/@Path), ' ', name(//vm[1]/*[1]))\" '" +
        dir + "/vms.xml'");
    korvo::test::RunTool("rm -rf '" + dir + "'");
    EXPECT_EQ(counts, "2 C:\\c.vhdx Owner\n");
}

}  // namespace
