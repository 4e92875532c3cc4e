#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <string>

#include "Pal/textcodec/textcodec.h"
#include "Pal/xmlscan/xmlscan.h"

namespace {

// Levels of elements the parser builds below a node (an empty element counts).
int TreeDepth(const TiXmlNode* node) {
    int deepest = 0;
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling())
        if (c->ToElement()) deepest = std::max(deepest, 1 + TreeDepth(c));
    return deepest;
}

// The parser's depth for a text, the deeper of its two readings (as UTF-8
// only for UTF-8 text, as the readers of the system call it).
int ParsedDepth(const std::string& text) {
    TiXmlDocument bytes;
    bytes.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    int depth = TreeDepth(&bytes);
    if (pal::textcodec::IsUtf8(text)) {
        TiXmlDocument utf8;
        utf8.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        depth = std::max(depth, TreeDepth(&utf8));
    }
    return depth;
}

std::string Repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(NestingWithin, CountsOnlyElementsTheParserNests) {
    const struct {
        const char* text;
        int maxDepth;
        bool within;
    } cases[] = {
        {"<a><b/><b/><b/></a>", 1, true},
        {"<a><b><c/></b></a>", 2, true},
        {"<a><b><c></c></b></a>", 2, false},
        {"<a><!-- <b><c> --><![CDATA[<b><c>]]><b x='<c>'/></a>", 1, true},
        {"<a><b/><!-- <c><d> --><![CDATA[<e><f>]]><g x='<h>'></g></a>", 2, true},
        {"<a><?pi <b> ?><!DOCTYPE x></a>", 1, true},
        // an end tag of another name closes nothing
        {"<a></b><c>", 1, false},
        {"<a><?xml version='</a>'?><a>", 1, false},
        // a tag left open at the end still counts
        {"<a><b", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pal::xmlscan::NestingWithin(c.text, c.maxDepth), c.within);
    }
}

TEST(NestingWithin, TheBoundIsInclusive) {
    std::string open, close;
    for (int i = 0; i < pal::xmlscan::kMaxNesting; ++i) {
        open += "<e>";
        close += "</e>";
    }
    EXPECT_TRUE(pal::xmlscan::NestingWithin(open + close, pal::xmlscan::kMaxNesting));
    EXPECT_FALSE(pal::xmlscan::NestingWithin(open + "<e/><e>" + close, pal::xmlscan::kMaxNesting));
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<e>";
    EXPECT_FALSE(pal::xmlscan::NestingWithin(deep, pal::xmlscan::kMaxNesting));
}

}  // namespace

namespace {

// After "<", the parser opens an element for a letter as it sees one (any byte
// of 0x7F and above among them) or "_", and reads anything else as markup
// that holds none: the scanner counts exactly the levels it builds.
TEST(NestingWithin, EveryByteAfterALessThanSignCountsAsTheParserReadsIt) {
    for (int b = 1; b < 256; ++b) {
        const std::string tag = std::string("<") + static_cast<char>(b) + "a>";
        const std::string text = "<r>" + tag + tag + tag;
        SCOPED_TRACE(b);
        const int parsed = ParsedDepth(text);
        ASSERT_GE(parsed, 1);
        EXPECT_TRUE(pal::xmlscan::NestingWithin(text, parsed));
        EXPECT_FALSE(pal::xmlscan::NestingWithin(text, parsed - 1));
    }
}

// Texts in which markup hides from a plain scan what the parser nests: each is
// followed by a tag repeated 200 times, which the parser nests (checked first,
// so that the case shows what it claims), and the bound refuses it.
TEST(NestingWithin, NothingHidesFromTheBoundWhatTheParserNests) {
    const struct {
        const char* name;
        std::string before;
        std::string repeated = "<b>";
    } cases[] = {
        {"a name of 0x7F", "<r>", "<\x7f>"},
        {"a name of 0x7F and more", "<InputArguments>", "<\x7f\x7f->"},
        {"a comment that \"<!-->\" does not end", "<r><!--><x a='-->"},
        {"a hexadecimal reference over a comment's start", "<r>&#x<!--x;"},
        {"a decimal reference over a comment's start", "<r>&#<!--#;"},
        {"a reference in a value over its closing quote", "<r a=\"&#x\"><!--x;\">"},
        {"a byte-order mark before a value's quote", "<r a= \xEF\xBB\xBF\"><!-- \">"},
        {"U+FFFE before a value's quote", "<r a=\xEF\xBF\xBE\"><!-- \">"},
        {"a byte-order mark before a declaration's value", "<?xml version \xEF\xBB\xBF= \"><!-- \" ?><r>"},
        {"a mark before the quote of a declaration in the text", "<r><?xml version=\xEF\xBF\xBF\"><!--\"?>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.before + Repeated(c.repeated, 200);
        ASSERT_GT(ParsedDepth(text), 200);
        EXPECT_FALSE(pal::xmlscan::NestingWithin(text, pal::xmlscan::kMaxNesting));
    }
}

// What looks like such markup but is none keeps a shallow text shallow.
TEST(NestingWithin, ReferencesAndMarksThatHideNothingCountAsBefore) {
    const struct {
        std::string text;
        int maxDepth;
        bool within;
    } cases[] = {
        {"<r>&#x41;&#65;&amp;<b/>&#x4g;</r>", 1, true},
        {"<r a='&#x41;' b=\"&#x\"><c/></r>", 1, true},
        // the reference covers <c>
        {"<r>&#x<c>x;<d>", 2, true},
        {"<r>&#x<c>x;<d>", 1, false},
        {"\xEF\xBB\xBF<r a='\xEF\xBB\xBF'>\xEF\xBB\xBF<b/>\xEF\xBF\xBE</r>", 1, true},
        {"<r><!----><b><c></c></b></r>", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pal::xmlscan::NestingWithin(c.text, c.maxDepth), c.within);
    }
}

// What keeps a text from a recursive parser, in the order it is looked for,
// each part only where the reader asks for it.
TEST(CheckReadable, FindsANulOtherMarkupAndDepthWhereTheReaderAsks) {
    using pal::xmlscan::Unreadable;
    const std::string deep = "<a><b><c></c></b></a>";
    const std::string nul("<a>\0</a>", 8);
    const std::string nulDeep("<a><b><c>\0</c></b></a>", 22);
    const struct {
        std::string text;
        bool refuseNul, elementsOnly;
        Unreadable expected;
    } cases[] = {
        {"<a><!-- c --><![CDATA[x]]></a>", true, true, Unreadable::None},
        {nul, true, false, Unreadable::Nul},
        {nul, false, false, Unreadable::None},
        {nulDeep, true, true, Unreadable::Nul},  // a NUL first
        {"<a><1/></a>", false, true, Unreadable::OtherMarkup},
        {"<a><1/></a>", false, false, Unreadable::None},
        {"<?xml version=\"1.0\"?><a/>", false, true, Unreadable::OtherMarkup},
        {"<!DOCTYPE a><a/>", false, true, Unreadable::OtherMarkup},
        {"<a><\x7f/></a>", false, true, Unreadable::None},  // a name the parser reads
        {deep, false, false, Unreadable::TooDeep},
        {"<a><1/><b><c></c></b></a>", false, true, Unreadable::OtherMarkup},  // markup before depth
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pal::xmlscan::CheckReadable(c.text, 2, c.refuseNul, c.elementsOnly), c.expected);
    }
}

}  // namespace
