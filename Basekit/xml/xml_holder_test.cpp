#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/xml/xml_holder.h"
#include "Basekit/xml/xml_text.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;

std::string Repeat(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

std::string Nested(int depth) { return Repeat("<a>", depth) + Repeat("</a>", depth); }

TEST(XmlParse, FailuresQuoteTheSourceShortenedAfter128Bytes) {
    const std::string open128 = "<a>" + std::string(125, 'x');  // no end tag
    const std::string open129 = open128 + "y";
    const std::string cutInCharacter = "<a>" + std::string(124, 'x') + "\xC3\xA9";  // the 128th byte is half of it
    const struct {
        std::string text;
        std::string what;
    } cases[] = {
        {"",
         "XML error: [Error document empty.]. Error code: [12].\n"
         "--tr:Failed to parse XML content. Source content: []."},
        {open128,
         "XML error: [Error reading Element value.]. Error code: [5].\n"
         "--tr:Failed to parse XML content. Source content: [" +
             open128 + "]."},
        {open129,
         "XML error: [Error reading Element value.]. Error code: [5].\n"
         "--tr:Failed to parse XML content. Source content: [" +
             open128 + "..., length: 129]."},
        {cutInCharacter,
         "XML error: [Error reading Element value.]. Error code: [5].\n"
         "--tr:Failed to parse XML content. Source content: [" +
             cutInCharacter.substr(0, 128) + "..., length: 129]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WhatOf([&] { xml::ParseDocument(c.text); }), c.what);
    }
}

TEST(XmlParse, OnlyUtf8WithinTheNestingBoundReachesTheParser) {
    const std::string deepest = Nested(xml::kMaxNesting);
    const std::string tooDeep = Nested(xml::kMaxNesting + 1);
    // Declarations whose quoted values hold end tags do not hide a level.
    const std::string hidden = Repeat("<a><?xml version='</a>'?>", xml::kMaxNesting + 1) + "x" +
                               Repeat("</a>", xml::kMaxNesting + 1);
    const struct {
        std::string text;
        std::string error;  // empty: parsed
    } cases[] = {
        {deepest, ""},
        {"\xEF\xBB\xBF<a v='\xC3\xA9'/>", ""},
        {tooDeep, "XML error: [Error elements nested deeper than 128 levels.]. Error code: [1]."},
        {hidden, "XML error: [Error elements nested deeper than 128 levels.]. Error code: [1]."},
        {Repeat("<a>", 200000), "XML error: [Error elements nested deeper than 128 levels.]. Error code: [1]."},
        {"<a>\xFF</a>", "XML error: [Error document is not UTF-8 text.]. Error code: [1]."},
        {"<a>\xED\xA0\x80</a>", "XML error: [Error document is not UTF-8 text.]. Error code: [1]."},
        {std::string("<a>\0</a>", 8),
         "XML error: [Error null (0) or unexpected EOF found in input stream.]. Error code: [13]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        if (c.error.empty()) {
            EXPECT_NO_THROW(xml::ParseDocument(c.text));
        } else {
            const std::string what = WhatOf([&] { xml::ParseDocument(c.text); });
            EXPECT_EQ(what.substr(0, what.find('\n')), c.error);
            EXPECT_NE(what.find("\n--tr:Failed to parse XML content. Source content: ["), std::string::npos);
        }
    }
}

TEST(XmlParse, KeptTextThatIsNotUtf8IsReadByteByByte) {
    const struct {
        std::string text;
        std::string value;  // of the attribute v of the root; empty: refused
    } cases[] = {
        {"<a v='\xFF\xC3'/>", "\xFF\xC3"},
        // A lead byte never takes the quote or the markup after it along.
        {"<a v='x\xE2'><b/>\xF0</a>", "x\xE2"},
        {"<a v='&lt;\xED\xA0\x80&#65;'/>",
         "<\xED\xA0\x80"
         "A"},
        {"\xEF\xBB\xBF<a v='\xC3\xA9'/>", "\xC3\xA9"},  // UTF-8 as ever
        {"<a v='\xF0", ""},
        {"<a>\xFF</b>", ""},
        {std::string("<a v='\xFF\0'/>", 9), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value.empty()) {
            EXPECT_NE(WhatOf([&] { xml::ParseDocument(c.text, xml::NonUtf8::Keep); }).find("XML error: ["),
                      std::string::npos);
            continue;
        }
        const auto doc = xml::ParseDocument(c.text, xml::NonUtf8::Keep);
        EXPECT_EQ(xml::GetAttribute(xml::GetChildElement(xml::DocumentToNode(doc), "a"), "v"), c.value);
    }
}

TEST(XmlParse, AnyDeclaredEncodingIsReadAsUtf8) {
    const auto doc = xml::ParseDocument("<?xml version='1.0' encoding='ISO-8859-1'?><a v='&#233;\xC3\xA9'/>");
    EXPECT_EQ(xml::GetAttribute(xml::GetChildElement(xml::DocumentToNode(doc), "a"), "v"), "\xC3\xA9\xC3\xA9");
}

TEST(XmlParse, TheQuotedSourceHasItsCredentialsMasked) {
    const std::string what = WhatOf(
        [] { xml::ParseDocument("<InputArguments><Hvi_AuthPassword value='s3cret'/><User value='bob'/><"); });
    EXPECT_NE(what.find("Source content: [<InputArguments><Hvi_AuthPassword value='****'/><User value='bob'/><]."),
              std::string::npos)
        << what;
    EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
    // A form feed is a blank to the parser, and so to the masking.
    const std::string fed = WhatOf([] { xml::ParseDocument("<InputArguments><Password\fvalue='s3cret'/><"); });
    EXPECT_NE(fed.find("Source content: [<InputArguments><Password\fvalue='****'/><]."), std::string::npos) << fed;
}

class XmlTree : public ::testing::Test {
protected:
    xml::document_ptr doc_ = xml::ParseDocument(
        "<Root><Item value='1'/><item value='2'/><Item value='3' empty=''/>Item<!--Item--></Root>");
    xml::xml_holder_t root_ = xml::GetChildElement(xml::DocumentToNode(doc_), "Root");

    // The second element "Item", which has the empty attribute.
    xml::xml_holder_t SecondItem() const {
        std::vector<xml::xml_holder_t> items;
        xml::GetChildrenByName(root_, "Item", items);
        return items.at(1);
    }
};

TEST_F(XmlTree, LookupIsByExactNameAndTakesTheFirstMatch) {
    EXPECT_EQ(xml::GetAttribute(xml::GetChildElement(root_, "Item"), "value"), "1");
    EXPECT_EQ(xml::GetAttribute(xml::GetChildElement(root_, "item"), "value"), "2");
    EXPECT_EQ(xml::FindChildElement(root_, "ITEM").node, nullptr);
    EXPECT_EQ(WhatOf([&] { xml::GetChildElement(root_, "ITEM"); }),
              "There is no node with the specified name: [ITEM].");

    std::vector<xml::xml_holder_t> found{xml::xml_holder_t()};
    xml::GetChildrenByName(root_, "Item", found);  // appended to what is there
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(xml::GetAttribute(found[1], "value"), "1");
    EXPECT_EQ(xml::GetAttribute(found[2], "value"), "3");
    // Then the text and the comment whose text is the name: they have no attributes.
    EXPECT_NE(found[3].node->ToText(), nullptr);
    EXPECT_NE(found[4].node->ToComment(), nullptr);
    EXPECT_EQ(WhatOf([&] { xml::GetAttribute(found[3], "value"); }),
              "Attribute value is not specified. Attribute: [value].");

    std::vector<xml::xml_holder_t> none;
    xml::GetChildNodes(xml::xml_holder_t(doc_, nullptr), none);
    xml::GetChildrenByName(xml::xml_holder_t(doc_, nullptr), "Item", none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(xml::FindChildElement(xml::xml_holder_t(doc_, nullptr), "Item").node, nullptr);
}

TEST_F(XmlTree, AnEmptyAttributeIsPresentAndReadsAsTrue) {
    const xml::xml_holder_t third = SecondItem();
    std::string text = "unchanged";
    EXPECT_EQ(xml::GetAttribute(third, "empty"), "");
    EXPECT_TRUE(xml::QueryAttribute(third, "empty", text));
    EXPECT_EQ(text, "");
    bool flag = false;
    EXPECT_TRUE(xml::QueryBoolAttribute(third, "empty", flag));
    EXPECT_TRUE(flag);

    text = "unchanged";
    flag = false;
    EXPECT_FALSE(xml::QueryAttribute(third, "missing", text));
    EXPECT_FALSE(xml::QueryBoolAttribute(third, "missing", flag));
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(WhatOf([&] { xml::GetAttribute(third, "missing"); }),
              "Attribute value is not specified. Attribute: [missing].");
}

TEST(XmlAttributes, BooleansReadCaseInsensitivelyWithZeroFalseAndAnythingElseTrue) {
    const struct {
        const char* text;
        bool value;
    } cases[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"false", false}, {"FALSE", false}, {"False", false},
                 {"0", false},   {"1", true},    {"yes", true},  {"no", true},     {"", true}};
    auto doc = boost::make_shared<TiXmlDocument>();
    const xml::xml_holder_t e = xml::AddRootElement(doc, "e");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        xml::SetAttribute(e, "b", c.text);
        bool value = !c.value;
        ASSERT_TRUE(xml::QueryBoolAttribute(e, "b", value));
        EXPECT_EQ(value, c.value);
    }
    xml::SetBoolAttribute(e, "t", true);
    xml::SetBoolAttribute(e, "f", false);
    EXPECT_EQ(xml::GetAttribute(e, "t"), "true");
    EXPECT_EQ(xml::GetAttribute(e, "f"), "false");
}

TEST(XmlAttributes, GuidsWithOrWithoutBracesAndTheirFailure) {
    auto doc = boost::make_shared<TiXmlDocument>();
    const xml::xml_holder_t e = xml::AddRootElement(doc, "e");
    xml::SetAttribute(e, "a", "{6f0f3c5e-1b2a-4c3d-8e9f-0a1b2c3d4e5f}");
    xml::SetAttribute(e, "b", "6F0F3C5E-1B2A-4C3D-8E9F-0A1B2C3D4E5F");
    xml::SetAttribute(e, "bad", "not a guid");
    EXPECT_EQ(util::GuidToString(xml::GetGuidAttribute(e, "a")), "{6f0f3c5e-1b2a-4c3d-8e9f-0a1b2c3d4e5f}");
    EXPECT_EQ(util::GuidToString(xml::GetGuidAttribute(e, "b")), "{6f0f3c5e-1b2a-4c3d-8e9f-0a1b2c3d4e5f}");
    for (const char* name : {"bad", "missing"}) {
        const std::string what = WhatOf([&] { xml::GetGuidAttribute(e, name); });
        EXPECT_EQ(what.substr(what.rfind('\n') + 1),
                  std::string("--tr:Failed to retrieve value of the GUID attribute '") + name + "'.");
    }
    EXPECT_NE(WhatOf([&] { xml::GetGuidAttribute(e, "bad"); }).find("Failed to convert string [not a guid] to UUID."),
              std::string::npos);
}

TEST(XmlPrint, ABuiltDocumentPrintsOnOneLineWithoutDeclaration) {
    auto doc = boost::make_shared<TiXmlDocument>();
    const xml::xml_holder_t root = xml::AddRootElement(doc, "Root");
    xml::SetIntAttribute(root, "n", -42);
    EXPECT_EQ(xml::PrintDocument(doc.get()), "<Root n=\"-42\" />");
    xml::SetAttribute(xml::AddChildElement(root, "Child"), "v", "<x & \"y\">");
    EXPECT_EQ(xml::PrintDocument(doc.get()), "<Root n=\"-42\"><Child v='&lt;x &amp; &quot;y&quot;&gt;' /></Root>");
    EXPECT_EQ(xml::PrintDocument(root.node->FirstChild()), "<Child v='&lt;x &amp; &quot;y&quot;&gt;' />");
    EXPECT_EQ(WhatOf([] { xml::PrintDocument(nullptr); }), "XML node is null\n--tr:Failed to serialize XML document.");
}

// What TinyXML's own printer writes without indentation and line breaks.
std::string TinyXmlPrinted(const TiXmlNode& node) {
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("");
    node.Accept(&printer);
    return printer.Str();
}

TEST(XmlPrint, WritesTheBytesOfTinyXmlsPrinter) {
    // Parsed documents: every kind of node, entities and character references.
    for (const std::string text : {
             "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><!-- a <b> --><!DOCTYPE r><r/>",
             "<r a='1' b=\"it's\" c='say \"hi\"' d='&lt;&amp;&gt;&apos;&quot;'>t &amp; &lt;x&gt;</r>",
             "<r><![CDATA[<raw & ]]><e/><f>&#x9;&#1;&#x41;&#65;</f>caf\xC3\xA9</r>",
             "<r v='&#0;x'>&#x0;</r>",
         }) {
        SCOPED_TRACE(text);
        const auto doc = xml::ParseDocument(text);
        EXPECT_EQ(xml::PrintDocument(doc.get()), TinyXmlPrinted(*doc));
    }
    // Built values: what a parser never leaves, among them character
    // references (their "&" escaped too), control bytes and NUL.
    const std::string values[] = {"&#x41;",       "&#x41;&amp;", "&#x", "&#x4",   "&#xabc", "a&#x;b",
                                  "&#x<>\"';&",   "&#x&",        "&#",  "&",      "&#x;",   "\x01\x1F\x7F",
                                  "\xFF\xC3\xA9", "\"",          "'\"", "\t\r\n", "",       std::string("a\0b", 3)};
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        auto doc = boost::make_shared<TiXmlDocument>();
        const xml::xml_holder_t root = xml::AddRootElement(doc, std::string("R\0oot", 5));
        xml::SetAttribute(root, value.empty() ? "v" : value, value);
        root.node->LinkEndChild(new TiXmlText(value));
        auto* cdata = new TiXmlText(value);
        cdata->SetCDATA(true);
        root.node->LinkEndChild(cdata);
        root.node->LinkEndChild(new TiXmlComment(value.c_str()));
        EXPECT_EQ(xml::PrintDocument(doc.get()), TinyXmlPrinted(*doc));
        EXPECT_EQ(xml::PrintDocument(root.node), TinyXmlPrinted(*root.node));
    }
}

// Long values, written a block at a time: every byte the printer writes as a
// reference at every place of a block, runs that end at a block's edge and
// values longer than the printer's buffer.
TEST(XmlPrint, LongValuesWriteTheBytesOfTinyXmlsPrinterAtEveryPosition) {
    std::vector<std::string> values;
    for (const char c : {'&', '<', '>', '"', '\'', '\x01', '\x1F', '\x7F', ' ', '\xC3'}) {
        for (std::size_t at = 0; at < 34; ++at) {
            std::string value(40, 'x');
            value[at] = c;
            values.push_back(value);
            values.push_back(value.substr(0, at + 1));
        }
    }
    std::string dense;
    for (int i = 0; dense.size() < 50000; ++i) dense += std::string(static_cast<std::size_t>(i % 19), 'a') + "&<\"";
    values.push_back(dense);
    values.push_back(std::string(40000, '&'));
    values.push_back(std::string(40000, '\x02'));
    values.push_back(std::string(40001, 'p'));
    for (const std::string& value : values) {
        SCOPED_TRACE(value.substr(0, 40));
        auto doc = boost::make_shared<TiXmlDocument>();
        const xml::xml_holder_t root = xml::AddRootElement(doc, "r");
        xml::SetAttribute(root, "v", value);
        root.node->LinkEndChild(new TiXmlText(value));
        const std::string printed = xml::PrintDocument(doc.get());
        ASSERT_EQ(printed, TinyXmlPrinted(*doc));
        std::string written = "x";
        xml::AppendAttributeValue(written, value);
        // Written at the end of a text as the printer writes the attribute: "<r v=" is five bytes.
        EXPECT_EQ(written.substr(1), printed.substr(5, written.size() - 1));
        EXPECT_EQ(xml::ReadPrintedValue(std::string_view(written).substr(1)), value);
    }
}

TEST(XmlCreate, ElementsNeedADocumentOrAnElementAsParent) {
    EXPECT_EQ(WhatOf([] { xml::AddRootElement(nullptr, "Root"); }),
              "Failed to create XML element [Root]. Parent node is not specified.");
    EXPECT_EQ(WhatOf([] { xml::DocumentToNode(nullptr); }), "Failed to convert document to node");
    const auto doc = xml::ParseDocument("<a>text</a>");
    const xml::xml_holder_t a = xml::GetChildElement(xml::DocumentToNode(doc), "a");
    EXPECT_EQ(WhatOf([&] { xml::AddChildElement(xml::xml_holder_t(doc, nullptr), "b"); }),
              "Failed to create XML element [b]. Parent node is not specified.");
    EXPECT_EQ(WhatOf([&] { xml::AddChildElement(xml::GetChildElement(a, "text"), "b"); }),
              "Failed to create XML element [b]. Parent node is not specified.");
    xml::AddChildElement(a, "b");
    EXPECT_EQ(xml::PrintDocument(doc.get()), "<a>text<b /></a>");
}

TEST(XmlAttributes, SettingOnAHolderWithoutElementNamesTheAttributeAndValue) {
    auto doc = boost::make_shared<TiXmlDocument>();
    EXPECT_EQ(WhatOf([&] { xml::SetAttribute(xml::xml_holder_t(doc, nullptr), "EventXml", "v"); }),
              "XML element is not set.\nFailed to set attribute value. Attribute: [EventXml]. Value: [v].");
    EXPECT_EQ(WhatOf([&] { xml::SetIntAttribute(xml::xml_holder_t(doc, nullptr), "n", 7); }),
              "XML element is not set.\nFailed to set attribute value. Attribute: [n]. Value: [7].");
}

}  // namespace

namespace {

// What a parse gives: the document printed, or the failure's message.
std::string Outcome(const std::function<xml::document_ptr()>& parse) {
    try {
        return "ok:" + xml::PrintDocument(parse().get());
    } catch (const std::exception& e) {
        return std::string("failed:") + e.what();
    }
}

// A printed answer reads back into the document the general parser gives, and
// any other text gets what the general parser does with it.
TEST(XmlParsePrinted, GivesWhatTheGeneralParserGivesForPrintedAndOtherTexts) {
    std::string everyByte;
    for (int c = 1; c < 0x80; ++c) everyByte += static_cast<char>(c);
    std::vector<std::string> printed;
    for (const std::string& value :
         {std::string(), std::string("vm-01"), everyByte, std::string("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"),
          std::string("say \"hi\""), std::string("it's"), std::string("&amp;lt; &#x41; <x a=\"1\"/>"),
          std::string(70000, '&')}) {
        auto doc = boost::make_shared<TiXmlDocument>();
        const xml::xml_holder_t root = xml::AddRootElement(doc, "OutputArguments");
        xml::SetAttribute(xml::AddChildElement(root, "Hvi_RequestId"), "value", "000000000000002a");
        const xml::xml_holder_t list = xml::AddChildElement(root, "WmiConfig__ARRAY");
        xml::SetAttribute(xml::AddChildElement(list, "child"), "value", value);
        xml::SetAttribute(xml::AddChildElement(list, "child"), "value", value + value);
        xml::AddChildElement(xml::AddChildElement(root, "Empty"), "Inner");
        printed.push_back(xml::PrintDocument(doc.get()));
    }
    std::string deep;
    for (int i = 0; i < xml::kMaxNesting + 1; ++i) deep += "<a>";
    deep += "<a />";
    for (int i = 0; i < xml::kMaxNesting + 1; ++i) deep += "</a>";
    const std::string others[] = {
        "<a b='x' />",
        "<a  b=\"x\" />",
        "<a b=\"x\"/>",
        "<a>text</a>",
        "<a>\n<b /></a>",
        "<?xml version=\"1.0\"?><a />",
        "<a /><b />",
        "<a /> ",
        "<a b=\"&#65;\" />",
        "<a b=\"&#x41;\" />",
        "<a b=\"&#x00;\" />",
        "<a b=\"&#x0a;\" />",
        "<a b=\"&nbsp;\" />",
        "<a b=\"x\" b=\"y\" />",
        "<a></b>",
        "<a>",
        "</a>",
        "",
        "<a b=\"\xFF\" />",
        "<a b=\"tab\there\" />",
        "<\xC3\xA9 />",
        "<a><!-- c --></a>",
        "\xEF\xBB\xBF<a />",
        deep,
    };
    for (const std::string& text : printed) {
        EXPECT_EQ(Outcome([&] { return xml::ParsePrintedDocument(text); }), "ok:" + text) << text.substr(0, 200);
        EXPECT_EQ(Outcome([&] { return xml::ParseDocument(text); }), "ok:" + text) << text.substr(0, 200);
    }
    for (const std::string& text : others)
        EXPECT_EQ(Outcome([&] { return xml::ParsePrintedDocument(text); }),
                  Outcome([&] { return xml::ParseDocument(text); }))
            << text.substr(0, 200);
}

// TinyXML's own parse of UTF-8 text, as the general parser runs it: the
// document printed, or "failed".
std::string TinyXmlOutcome(const std::string& text) {
    TiXmlDocument doc;
    doc.SetTabSize(0);
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    return doc.Error() ? std::string("failed") : "ok:" + xml::PrintDocument(&doc);
}

// Documents as senders write them (the other quote, whitespace anywhere
// between the markup, "/>" straight after a value, end tags with whitespace)
// and texts just outside what the one-pass reader takes: each gives the
// document TinyXML's parser gives, or fails where it fails.
TEST(XmlParse, PlainDocumentsGiveWhatTinyXmlGives) {
    const std::string texts[] = {
        "<InputArguments><OperationId value='{6f0f3c5e-1b2a-4c3d-8e9f-0a1b2c3d4e5f}'/><NoLog value='true'/>"
        "<Name value='caf\xC3\xA9 &amp; &lt;tea&gt;'/><DevicePath__ARRAY><value Val='C:\\VMs\\vm-0\\disk.vhdx'/>"
        "<value Val=\"D:\\x\"/></DevicePath__ARRAY></InputArguments>",
        "\r\n <a>\n\t<b  c = \"1\"\td='2'\n/>\r\n</a >\n",
        "<a b='1'c='2'/>",
        "<a b='say \"hi\" &apos;&quot;&#x09;&#x1F;' c=\"it's > 1\"></a>",
        "<a><b></b><b/><b /></a>",
        "<a:b x.y-z_1='' _u=''/>",
        "<a b='1'/><a/>",
        "<a b='1' b='2'/>",
        "<a b='1' / >",
        "<a></ab>",
        "<a><b></a></b>",
        "<a b='<'/>",
        "<a b='&#x41;'/>",
        "<a b='&#x0a;'/>",
        "<a b='&unknown;'/>",
        "<a b='&'/>",
        "<a b=1/>",
        "<a b/>",
        "<a =''/>",
        "<a>x</a>",
        "<a> x </a>",
        "<a><!-- c --></a>",
        "<?xml version='1.0'?><a/>",
        "<a/><!-- c -->",
        "<a\v/>",
        "<a\f b='1'/>",
        "<1a/>",
        "< a/>",
        "<a",
        "<a b='1'",
        "<a>",
        "",
        "   ",
    };
    for (const std::string& text : texts) {
        const std::string expected = TinyXmlOutcome(text);
        const std::string got = Outcome([&] { return xml::ParseDocument(text); });
        EXPECT_EQ(got.substr(0, got.starts_with("ok:") ? std::string::npos : 6), expected) << text;
    }
}

}  // namespace

namespace {

// A text is outlined only when it is exactly what the printer writes for the
// document the general parser makes of it: such a text can go on unparsed
// without a byte of it changing.
TEST(XmlOutline, TakesOnlyTheTextThePrinterWritesForItsDocument) {
    std::string controls;
    for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
    std::vector<std::pair<std::string, std::string>> printed;  // text and the value of its "Quoted"
    for (const std::string& value :
         {std::string(), controls + "&<>\"'", std::string("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"),
          std::string("say \"hi\""), std::string("it's"), std::string(70000, '&')}) {
        auto doc = boost::make_shared<TiXmlDocument>();
        const xml::xml_holder_t root = xml::AddRootElement(doc, "OutputArguments");
        xml::SetAttribute(xml::AddChildElement(root, "Hvi_RequestId"), "value", "000000000000002a");
        const xml::xml_holder_t quoted = xml::AddChildElement(root, "Quoted");
        xml::SetAttribute(quoted, "before", "b");
        xml::SetAttribute(quoted, "value", value);
        const xml::xml_holder_t list = xml::AddChildElement(root, "WmiConfig__ARRAY");
        xml::SetAttribute(xml::AddChildElement(list, "child"), "value", value);
        xml::AddChildElement(root, "Empty");
        printed.emplace_back(xml::PrintDocument(doc.get()), value);
    }
    for (const auto& [text, value] : printed) {
        SCOPED_TRACE(text.substr(0, 200));
        xml::SPrintedOutline outline;
        ASSERT_TRUE(xml::OutlinePrinted(text, outline));
        EXPECT_EQ(text.substr(outline.root.at, outline.root.size), "OutputArguments");
        std::vector<std::string> names, values;
        for (const auto& argument : outline.arguments) {
            names.push_back(text.substr(argument.name.at, argument.name.size));
            values.push_back(argument.hasValue ? xml::ReadPrintedValue(std::string_view(text).substr(
                                                     argument.value.at, argument.value.size))
                                               : "<none>");
        }
        EXPECT_EQ(names, (std::vector<std::string>{"Hvi_RequestId", "Quoted", "WmiConfig__ARRAY", "Empty"}));
        EXPECT_EQ(values, (std::vector<std::string>{"000000000000002a", value, "<none>", "<none>"}));
        // A value written back as the printer writes it.
        EXPECT_EQ(text.substr(outline.arguments[1].value.at, outline.arguments[1].value.size),
                  xml::PrintAttributeValue(value));
    }
    std::string deep;
    for (int i = 0; i < xml::kMaxNesting - 1; ++i) deep += "<a>";
    deep += "<a />";
    for (int i = 0; i < xml::kMaxNesting - 1; ++i) deep += "</a>";
    // Each reads as a document that prints otherwise, or is refused, or is as deep as the bound.
    const std::string others[] = {
        "<a b='x' />",
        "<a b=\"it's\" />",
        "<a b=\"1>0\" />",
        "<a b=\"&quot;\" />",
        "<a></a>",
        "<a><b></b></a>",
        "<a/>",
        "<a  b=\"x\" />",
        "<a b=\"x\"/>",
        "<a b=\"x\" b=\"y\" />",
        "<a b=\"&#x41;\" />",
        "<a b=\"&#x0a;\" />",
        "<a b=\"&#x00;\" />",
        "<a b=\"&#65;\" />",
        "<a b=\"&nbsp;\" />",
        "<a b=\"tab\there\" />",
        "<a>text</a>",
        "<a>\n<b /></a>",
        "<a /> ",
        "<a /><b />",
        "",
        "\xEF\xBB\xBF<a />",
        "<?xml version=\"1.0\"?><a />",
        "<a><!-- c --></a>",
        "<a b=\"\xFF\" />",
        "<a b=\"\xC3\" />",
        "<a b=\"x\xE6\x97y\" />",
        "<a b=\"\xC0\xAF\" />",
        "<a b=\"\xED\xA0\x80\" />",
        "<a b=\"\xC3\xA9\xFF\" />",
        "<a b=\"&amp;\xF0\x9F\x98\" />",
        "<a b=\"x\" />\xC3\xA9",
        "<\xC3\xA9 />",
        "<a></b>",
        "<a>",
        deep,
    };
    for (const std::string& text : others) {
        xml::SPrintedOutline outline;
        EXPECT_FALSE(xml::OutlinePrinted(text, outline)) << text.substr(0, 200);
    }
    // What the outline takes is its own print.
    std::string shallower = deep.substr(3, deep.size() - 7);
    xml::SPrintedOutline outline;
    ASSERT_TRUE(xml::OutlinePrinted(shallower, outline));
    EXPECT_EQ(Outcome([&] { return xml::ParseDocument(shallower); }), "ok:" + shallower);
    EXPECT_EQ(Outcome([&] { return xml::ParseDocument("<a b='&quot;' />"); }), "ok:<a b='&quot;' />");
    EXPECT_TRUE(xml::OutlinePrinted("<a b='&quot;' />", outline));
}

}  // namespace
