#include <gtest/gtest.h>

#include <string>

#include "HostSim/vss/state.h"
#include "Pal/xmlscan/xmlscan.h"

namespace {

namespace sim = hostsim::vss;

// A document of the root element given, with elements nested inside it down
// to `depth` levels in all.
std::string Nested(const std::string& root, int depth) {
    std::string text = "<" + root + " writerId='{1}'>";
    for (int i = 1; i < depth; ++i) text += "<e>";
    for (int i = 1; i < depth; ++i) text += "</e>";
    return text + "</" + root + ">";
}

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
            EXPECT_EQ(writer.classId, "{1}");
        }
        sim::State state;
        EXPECT_EQ(sim::ParseState(Nested("VssState", c.depth), state), c.read);
    }
}

TEST(VssDocuments, OnlyUtf8WithoutNulIsRead) {
    const struct {
        const char* what;
        std::string inside;  // of an attribute value
        bool read;
    } cases[] = {
        {"UTF-8", "caf\xC3\xA9 &#x0E;", true},
        // The parser read the broken sequence together with the "&" after it,
        // so each save and load of the state changed the text again.
        {"a broken sequence before a reference", "a\xCF&#x0E;b", false},
        {"a lone continuation byte", "a\x80", false},
        {"a NUL", std::string("a\0b", 3), false},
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
        sim::Writer read;
        ASSERT_TRUE(sim::ParseWriterDocument(sim::WriterDocument(writer), read));
        EXPECT_EQ(read.classId, c.classId);
        EXPECT_EQ(read.instanceId, c.instanceId);
        EXPECT_EQ(read.name, writer.name);
        ASSERT_EQ(read.components.size(), 1u);
        EXPECT_EQ(read.components[0].caption, "caption & more");
    }
}

}  // namespace
