#include <gtest/gtest.h>

#include <string>

#include "Pal/xmlscan/xmlscan.h"

namespace {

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
