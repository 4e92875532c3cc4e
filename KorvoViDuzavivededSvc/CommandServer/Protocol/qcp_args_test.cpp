#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_args.h"

#include <gtest/gtest.h>

#include <tinyxml.h>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_util.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;
using qcp::CQCPCommandArgs;
using qcp::CQcpFeatureSet;
using qcp::EArgType;
using qcp::EFeature;

const CQcpFeatureSet kU4{EFeature::Escape95U4};
const CQcpFeatureSet kU3A{EFeature::Escape95U3A};
const CQcpFeatureSet kNone{};
const CQcpFeatureSet kBinary{EFeature::Escape95U3A, EFeature::BinaryTransferSupport12A};

// The coded "value" attributes of an XML form, read by the XML library alone.
std::map<std::string, std::string> CodedValues(const std::string& xml) {
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    std::map<std::string, std::string> out;
    for (const TiXmlElement* e = doc.RootElement()->FirstChildElement("Item"); e; e = e->NextSiblingElement("Item"))
        out[e->Attribute("key")] = e->Attribute("value");
    return out;
}

std::string ItemXml(const std::string& type, const std::string& value) {
    return "<QCPCommandArgs><Item key=\"k\" type=\"" + type + "\" value=\"" + value + "\"/></QCPCommandArgs>";
}

qcp::CQcpArgValue Scalar(EArgType type, std::string text) {
    qcp::CQcpArgValue v;
    v.type = type;
    v.text = std::move(text);
    return v;
}

qcp::CQcpArgValue Array(EArgType type, std::vector<std::string> items) {
    qcp::CQcpArgValue v;
    v.type = type;
    v.isArray = true;
    v.list = std::make_shared<std::vector<std::string>>(std::move(items));
    return v;
}

}  // namespace

TEST(QcpEscape, CodingsOfEverySpecialByte) {
    const struct {
        std::string plain, u4, u3a;
    } cases[] = {
        {"\t\x01\"~", "~t~c01~=~~", "\t\x01~=~~"},
        {"'\r\n", "~-~r~n", "~-~r~n"},
        {std::string("\0\x1f", 2), "~c00~c31", std::string("\0\x1f", 2)},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        // Plain runs before, between and after the special bytes.
        {"ab\tcd~e\x02"
         "fg",
         "ab~tcd~~e~c02fg",
         "ab\tcd~~e\x02"
         "fg"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qcp::escape::EncodeU4(c.plain), c.u4);
        EXPECT_EQ(qcp::escape::EncodeU3A(c.plain), c.u3a);
        EXPECT_EQ(qcp::escape::DecodeU4(c.u4), c.plain);
        EXPECT_EQ(qcp::escape::DecodeU3A(c.u3a), c.plain);
        // The feature set picks Escape95U4 over Escape95U3A.
        const CQcpFeatureSet both{EFeature::Escape95U3A, EFeature::Escape95U4};
        EXPECT_EQ(CQCPCommandArgs::SerialValue(both, c.plain), c.u4);
        EXPECT_EQ(CQCPCommandArgs::SerialValue(kU3A, c.plain), c.u3a);
        EXPECT_EQ(CQCPCommandArgs::UnserialValue(kU3A, c.u3a), c.plain);
    }
}

TEST(QcpEscape, BadSequencesNameTheirPoint) {
    const auto point = [](int n) {
        return "Failed to parse value (at point: " + std::to_string(n) + "): bad sequence";
    };
    const struct {
        bool u4;
        std::string coded, error;
    } cases[] = {
        {true, "ab~", point(1)},
        {true, "~c", point(2)},
        {true, "~c1", point(3)},
        {true, "~c32", point(4)},
        {true, "~x", point(5)},
        {true, "~c1x", point(7)},
        {true, "~cx1", point(7)},
        {false, "ab~", point(6)},
        {false, "~t", "Failed to parse QCP argument value."},
        {false, "~c01", "Failed to parse QCP argument value."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WhatOf([&] { (c.u4 ? qcp::escape::DecodeU4 : qcp::escape::DecodeU3A)(c.coded); }), c.error)
            << c.coded;
}

TEST(QcpEscape, NoCodingFeatureRefusesBothDirections) {
    EXPECT_EQ(WhatOf([] { CQCPCommandArgs::SerialValue(kNone, "a"); }),
              "CQCPCommandArgs::SerialValue(): Failed to serialize value. No one serialization algorithm can be used.");
    EXPECT_EQ(WhatOf([] { CQCPCommandArgs::UnserialValue(kNone, "a"); }),
              "CQCPCommandArgs::UnserialValue(): Failed to deserialize value. No one deserialization algorithm can be "
              "used.");
    // An empty set needs no coding; one argument does.
    CQCPCommandArgs args;
    EXPECT_EQ(args.ToXml(kNone), "<QCPCommandArgs />");
    args.SetString("a", std::string());
    EXPECT_NE(WhatOf([&] { args.ToXml(kNone); }).find("SerialValue()"), std::string::npos);
}

TEST(QcpArgs, TheDocumentIsWhatTheXmlPrinterWritesOfItsItems) {
    std::vector<std::pair<std::string, std::string>> items = {
        {"quotes", "say \"hi\""},
        {"apostrophes", "it's"},
        {"both", "\"it's\""},
        {"references", "&#x41; &amp; &#x"},
        {"empty", ""},
        {"k<\"&'>", "v"},
        {"bytes", ""},
    };
    for (int b = 0; b < 256; ++b) items[6].second += static_cast<char>(b);
    for (const CQcpFeatureSet& features : {kU4, kU3A}) {
        CQCPCommandArgs args;
        TiXmlDocument doc;
        auto* root = new TiXmlElement("QCPCommandArgs");
        doc.LinkEndChild(root);
        std::map<std::string, std::string> sorted(items.begin(), items.end());
        for (const auto& [key, value] : sorted) {
            args.SetString(key, value);
            auto* item = new TiXmlElement("Item");
            root->LinkEndChild(item);
            item->SetAttribute(std::string("key"), key);
            item->SetAttribute(std::string("type"), std::string("EString"));
            item->SetAttribute(std::string("value"), CQCPCommandArgs::SerialValue(features, value));
        }
        EXPECT_EQ(args.ToXml(features), xml::PrintDocument(&doc));
    }
}

TEST(QcpArgs, ArraysAreCodedTwiceAndReadBack) {
    const struct {
        std::vector<std::string> items;
        std::string coded;
    } cases[] = {
        {{"a", "b"}, "a~nb~n"},
        {{"x~y"}, "x~~~~y~n"},
        {{}, ""},
        {{""}, "~n"},
        {{"", "", "tab\there"}, "~n~ntab~~there~n"},
    };
    for (const auto& c : cases) {
        CQCPCommandArgs args;
        args.SetStringList("list", c.items);
        const std::string xml = args.ToXml(kU4);
        EXPECT_EQ(CodedValues(xml)["list"], c.coded);
        CQCPCommandArgs back;
        back.FromXml(kU4, xml);
        EXPECT_EQ(*back.GetStringList("list"), c.items) << c.coded;
    }
}

TEST(QcpArgs, EveryKindRoundTripsUnderBothCodings) {
    auto inner = std::make_shared<CQCPCommandArgs>();
    inner->SetString("path", std::string("C:\\VMs\\a \"b\" ~\n<c>&"));
    inner->SetStringList("names", {"x", "y~\t"});
    auto second = std::make_shared<CQCPCommandArgs>();
    second->Set("n", Scalar(EArgType::EInt32, "-7"));

    CQCPCommandArgs args;
    args.Set("guid", Scalar(EArgType::EGuid, "{6f0f3c5e-1b2a-4c3d-8e9f-0a1b2c3d4e5f}"));
    args.Set("pw", Scalar(EArgType::EPassword, "s3cr\x01t"));
    args.Set("nums", Array(EArgType::EUInt64Array, {"1", "18446744073709551615"}));
    qcp::CQcpArgValue nested;
    nested.type = EArgType::EQcpArgs;
    nested.isNested = true;
    nested.nested = inner;
    args.Set("inner", nested);
    qcp::CQcpArgValue list;
    list.type = EArgType::EQcpArgsArray;
    list.isArray = list.isNested = true;
    list.nestedList = std::make_shared<std::vector<qcp::args_ptr>>(std::vector<qcp::args_ptr>{inner, second});
    args.Set("sets", list);

    for (const CQcpFeatureSet& features : {kU4, kU3A}) {
        CQCPCommandArgs back;
        back.FromXml(features, args.ToXml(features));
        EXPECT_EQ(back.ToXml(features), args.ToXml(features));
        EXPECT_EQ(back.GetString("pw"), "s3cr\x01t");
        const auto& sets = *back.Items().at("sets").nestedList;
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0]->GetString("path"), "C:\\VMs\\a \"b\" ~\n<c>&");
        EXPECT_EQ(*sets[0]->GetStringList("names"), (std::vector<std::string>{"x", "y~\t"}));
        EXPECT_EQ(sets[1]->GetString("n"), "-7");
        EXPECT_EQ(back.Items().at("inner").nested->GetString("path"), "C:\\VMs\\a \"b\" ~\n<c>&");
    }
}

TEST(QcpArgs, MalformedFormsFailWithTheirTexts) {
    const std::string prefix = "Agent: Failed to parse QCP command arguments: ";
    const struct {
        std::string xml, error;
    } cases[] = {
        {ItemXml("EText", "a"),
         "Agent: Failed to convert string representation of argument type into enum representation"},
        {"<QCPCommandArgs><Item key=\"a\" type=\"EString\" value=\"1\"/><!--Item--></QCPCommandArgs>",
         prefix + "Attribute 'key' is not found"},
        {"<QCPCommandArgs><Item key=\"a\" type=\"EString\" value=\"1\"/><!-- note --></QCPCommandArgs>",
         prefix + "Unexpected item node (expected: 'Item', received: ' note ')"},
        {"<QCPCommandArgs><item key=\"a\"/></QCPCommandArgs>",
         prefix + "Unexpected item node (expected: 'Item', received: 'item')"},
        {"<QCPCommandArgs><Item type=\"EString\" value=\"1\"/></QCPCommandArgs>",
         prefix + "Attribute 'key' is not found"},
        {"<QCPCommandArgs><Item key=\"a\" type=\"EString\"/></QCPCommandArgs>",
         prefix + "Attribute 'value' is not found"},
        {"<QCPCommandArgs><Item key=\"a\" value=\"1\"/></QCPCommandArgs>", prefix + "Attribute 'type' is not found"},
        {"<Args/>", prefix + "Root node 'QCPCommandArgs' is not found"},
        {"<QCPCommandArgs><Item", prefix + "Root node 'QCPCommandArgs' is not found"},
        {"", prefix + "Root node 'QCPCommandArgs' is not found"},
        {ItemXml("EString", "~q"), "Failed to parse QCP argument value."},
    };
    for (const auto& c : cases) {
        CQCPCommandArgs args;
        EXPECT_EQ(WhatOf([&] { args.FromXml(kU3A, c.xml); }), c.error) << c.xml;
    }
    // What was read before a failure stays.
    CQCPCommandArgs args;
    args.SetString("old", std::string("x"));
    EXPECT_ANY_THROW(
        args.FromXml(kU3A, "<QCPCommandArgs><Item key=\"a\" type=\"EString\" value=\"1\"/><x/></QCPCommandArgs>"));
    EXPECT_TRUE(args.Has("a"));
    EXPECT_FALSE(args.Has("old"));
}

TEST(QcpArgs, NestingFromThePeerIsBounded) {
    // Quotes sent as entities need no tilde, so every level costs the peer only
    // a few bytes more than the one inside it.
    const auto attribute = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else if (c == '"')
                out += "&quot;";
            else
                out += c;
        }
        return out;
    };
    std::string xml = ItemXml("EString", "leaf");
    for (int levels = 1; levels <= CQCPCommandArgs::kMaxNesting + 1; ++levels) {
        xml = ItemXml("EQcpArgs", attribute(xml));
        CQCPCommandArgs args;
        if (levels <= CQCPCommandArgs::kMaxNesting)
            EXPECT_NO_THROW(args.FromXml(kU3A, xml)) << levels;
        else
            EXPECT_EQ(WhatOf([&] { args.FromXml(kU3A, xml); }),
                      "Agent: Failed to parse QCP command arguments: Nested arguments deeper than 32 levels");
    }
}

TEST(QcpArgs, AccessorsRefuseTheOtherKind) {
    CQCPCommandArgs args;
    args.SetStringList("list", {"a"});
    args.SetString("text", u"caf\u00e9");
    qcp::CQcpArgValue sets;
    sets.type = EArgType::EQcpArgsArray;
    sets.isArray = sets.isNested = true;
    args.Set("sets", sets);
    qcp::CQcpArgValue one;
    one.type = EArgType::EQcpArgs;
    one.isNested = true;
    args.Set("one", one);

    EXPECT_EQ(args.GetString("text"), "caf\xC3\xA9");
    EXPECT_TRUE(args.Has("list"));
    EXPECT_FALSE(args.Has("List"));
    const struct {
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {[&] { args.GetString("missing"); }, "Agent: Argument 'missing' does not exist"},
        {[&] { args.GetStringList("missing"); }, "Agent: Argument 'missing' does not exist"},
        {[&] { args.GetString("list"); },
         "Agent: Failed to convert argument 'list' with array type {EStringArray} to scalar type"},
        {[&] { args.GetStringList("text"); },
         "Agent: Failed to convert argument 'text' with scalar type {EString} to array type"},
        {[&] { args.GetString("one"); }, "Agent: Failed to convert nested arguments 'one' into scalar type"},
        {[&] { args.GetStringList("sets"); }, "Agent: Failed to convert nested arguments 'sets' into scalar type"},
        {[&] { qcp::ArgTypeName(EArgType(33)); },
         "Agent: Failed to convert enum representation of argument type into string representation"},
    };
    for (const auto& c : cases) EXPECT_EQ(WhatOf(c.call), c.error);
    // The copy is the caller's own.
    args.GetStringList("list")->push_back("b");
    EXPECT_EQ(args.GetStringList("list")->size(), 1u);
}

TEST(QcpArgs, BinaryPayloadNeedsTheFeatureAndABinaryStream) {
    using qcp::test::ScriptedDevice;
    auto device = boost::make_shared<ScriptedDevice>(qcp::test::Frame("") + qcp::test::Frame("xyz"));
    qcp::utility::CQcpToBinaryAdapterStream stream(device);
    CQCPCommandArgs args;

    EXPECT_EQ(WhatOf([&] { args.WriteBinary(kU3A, stream); }),
              "CQCPCommandArgs::WriteBinary(): mutual transfer of binary data is not supported");
    EXPECT_EQ(WhatOf([&] { args.ReadBinary(kU3A, stream); }),
              "CQCPCommandArgs::ReadBinary(): mutual transfer of binary data is not supported");
    struct TextOnly : qcp::CQCPStream {
        std::string ReadString() override { return {}; }
        void WriteString(const std::string&) override {}
    } textOnly;
    EXPECT_EQ(WhatOf([&] { args.WriteBinary(kBinary, textOnly); }),
              "CQCPCommandArgs::WriteBinary(): stream doesn't support binary data transfer");
    EXPECT_EQ(WhatOf([&] { args.ReadBinary(kBinary, textOnly); }),
              "CQCPCommandArgs::ReadBinary(): stream doesn't support binary data transfer");

    // An empty frame keeps no payload; the next one becomes it.
    args.ReadBinary(kBinary, stream);
    EXPECT_FALSE(args.GetBinary());
    args.ReadBinary(kBinary, stream);
    ASSERT_TRUE(args.GetBinary());
    EXPECT_EQ(std::string(args.GetBinary()->begin(), args.GetBinary()->end()), "xyz");
    // Written back as one frame; an empty payload writes nothing.
    args.WriteBinary(kBinary, stream);
    args.SetBinary(boost::make_shared<qcp::payload_t>());
    args.WriteBinary(kBinary, stream);
    EXPECT_EQ(device->Written(), qcp::test::Frame("xyz"));
}

TEST(QcpArgs, LogFormShowsValuesButNoSecrets) {
    CQCPCommandArgs args;
    args.Set("a-pw", Scalar(EArgType::EPassword, "secret"));
    args.Set("b-pws", Array(EArgType::EPasswordArray, {"secret"}));
    args.Set("c-list", Array(EArgType::EStringArray, {"a", "bb", "c"}));
    args.Set("d-blob", Scalar(EArgType::EBlob, "12345"));
    args.Set("e-b64", Array(EArgType::EBase64Array, {"QQ==", ""}));
    args.Set("f-bin", Scalar(EArgType::EBinaryBlob, "xy"));
    args.Set("g-empty", Scalar(EArgType::EString, ""));
    args.Set("h-none", Array(EArgType::EInt32Array, {}));
    args.SetString("rpcArgs", std::string("<InputArguments><Password value=\"hunter2\"/><Hvi_AuthUser\vvalue=\"bob\"/>"
                                          "<Path value=\"C:\\x\"/></InputArguments>"));
    qcp::CQcpArgValue nested;
    nested.type = EArgType::EQcpArgs;
    nested.isNested = true;
    nested.nested = std::make_shared<CQCPCommandArgs>();
    nested.nested->SetString("x", std::string("1"));
    args.Set("i-set", nested);
    EXPECT_EQ(args.ToLogString(),
              "  (EStringArray) c-list =\n  {\n    a,  bb, c  \n  }\n"
              "  (EBlob) d-blob = {EBlob: 5 bytes}\n"
              "  (EBase64Array) e-b64 =\n  {\n    {EBase64: 4 bytes}, {EBase64: 0 bytes} \n  }\n"
              "  (EBinaryBlob) f-bin = {EBinaryBlob: 2 bytes}\n"
              "  (EString) g-empty = <empty>\n"
              "  (EInt32Array) h-none = <empty>\n"
              "  (EQcpArgs) i-set = {EQcpArgs: 1 kvps}\n"
              "  (EString) rpcArgs = <InputArguments><Password value=\"****\"/><Hvi_AuthUser\vvalue=\"****\"/>"
              "<Path value=\"C:\\x\"/></InputArguments>\n");
    EXPECT_EQ(CQCPCommandArgs().ToLogString(), "");
}

TEST(QcpArgs, LogFormLaysLongArraysOutInColumns) {
    // Elements of 8 characters: W = 10, P = 7 cells a line.
    std::vector<std::string> items;
    for (int i = 0; i < 15; ++i) items.push_back("item-" + std::string(i < 10 ? "00" : "0") + std::to_string(i));
    CQCPCommandArgs args;
    args.SetStringList("k", items);
    std::string expected = "  (EStringArray) k =\n  {\n";
    for (int i = 0; i < 15; ++i) {
        if (i % 7 == 0) expected += "   ";
        expected += " " + items[i] + (i < 14 ? "," : " ");
        if (i % 7 == 6) expected += "\n";
    }
    expected += "\n  }\n";
    EXPECT_EQ(args.ToLogString(), expected);

    // An element wider than a line still gets one cell a line.
    args.SetStringList("k", {std::string(80, 'w'), "v"});
    EXPECT_EQ(args.ToLogString(),
              "  (EStringArray) k =\n  {\n    " + std::string(80, 'w') + ",\n    v" + std::string(80, ' ') + "\n  }\n");
}
