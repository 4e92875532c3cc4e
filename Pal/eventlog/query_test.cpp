#include <gtest/gtest.h>

#include <tinyxml.h>

#include <string>

#include "Pal/eventlog/query.h"

namespace {

using namespace pal::eventlog;

const char* kEvent = R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event">
  <System>
    <Provider Name="Service Control Manager"/>
    <EventID Qualifiers="16384">7036</EventID>
    <Level>4</Level>
    <Keywords>0x8080000000000000</Keywords>
    <TimeCreated SystemTime="2026-11-30T08:00:00.1000000Z"/>
    <EventRecordID>1201</EventRecordID>
  </System>
  <EventData>
    <Data Name="param1">Hyper-V Virtual Machine Management</Data>
    <Data Name="param2">running</Data>
  </EventData>
</Event>)";

class Filters : public ::testing::Test {
protected:
    void SetUp() override {
        doc_.Parse(kEvent, nullptr, TIXML_ENCODING_UTF8);
        ASSERT_FALSE(doc_.Error());
        ASSERT_TRUE(ParseEventTime("2026-11-30T08:00:10.1000000Z", now_));
    }
    bool Match(const std::string& xpath) { return Matches(ParseFilter(xpath), *doc_.RootElement(), now_); }
    TiXmlDocument doc_;
    std::int64_t now_ = 0;
};

TEST_F(Filters, SelectEventsByTheirSystemFieldsAndData) {
    struct Case {
        const char* xpath;
        bool match;
    } cases[] = {
        {"*", true},
        {"Event", true},
        {"*[System]", true},
        {"*[UserData]", false},
        {"*[System[Level=4]]", true},
        {"*[System[(Level=1 or Level=2 or Level=3)]]", false},
        {"*[System[(Level=1  or Level=4)]]", true},
        {"*[System[EventID=7036]]", true},
        {"*[System[EventID!=7036]]", false},
        {"*[System/EventID>=7000 and System/EventID<7100]", true},
        {"*[System[Provider[@Name='Service Control Manager']]]", true},
        {"*[System[Provider[@Name='service control manager']]]", true},  // texts without regard to case
        {"*[System[Provider[@Name=\"disk\"]]]", false},
        {"*[System[Provider[@Name='Service Control Manager'] and EventID=7036]]", true},
        {"*[System[Provider[@Name='Service Control Manager'] and EventID=7040]]", false},
        {"*[System[EventID=7036]] ", true},
        {"*[EventData[Data[@Name='param2']='running']]", true},
        {"*[EventData[Data[@Name='param2']='stopped']]", false},
        {"*[EventData[Data='running']]", true},
        {"*[EventData/Data='Hyper-V Virtual Machine Management']", true},
        {"*[System[TimeCreated[@SystemTime>='2026-11-30T00:00:00.000Z']]]", true},
        {"*[System[TimeCreated[@SystemTime>='2026-11-30T08:00:00.2Z']]]", false},
        {"*[System[TimeCreated[@SystemTime='2026-11-30T08:00:00.1Z']]]", true},  // one moment, two spellings
        {"*[System[TimeCreated[timediff(@SystemTime) <= 86400000]]]", true},
        {"*[System[TimeCreated[timediff(@SystemTime) <= 5000]]]", false},
        {"*[System[band(Keywords,0x0080000000000000)]]", true},
        {"*[System[band(Keywords,0x0001000000000000)]]", false},
        {"*[System[EventRecordID > 1200]]", true},
        {"*[System[EventRecordID > 0x4b1]]", false},  // 1201
        {"*[System/*[@Qualifiers=16384]]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xpath);
        EXPECT_EQ(Match(c.xpath), c.match);
    }
}

TEST_F(Filters, RefusedFilters) {
    const char* bad[] = {
        "",
        "System",                         // must select events
        "*[",                             // unterminated
        "*[System[Level=4]",              // one bracket short
        "*[System[Level=4]]]",            // one too many
        "*[Level=='4']",                  // no such operator
        "*[4]",                           // a position
        "*['x']",                         // a value alone
        "*[System[Level=4] and]",         // nothing after and
        "*[@Name/x]",                     // nothing after an attribute
        "*[System[Provider[@Name='x]]]",  // unterminated text
        "*[System[Level ! 4]]",
        "*[timediff(@SystemTime)]",  // a number is no condition
        "*[System[band(Keywords)]]",
        "*[System[Level=4]] and *",
        "*[System[Level=4 #]]",
    };
    for (const char* xpath : bad) {
        SCOPED_TRACE(xpath);
        EXPECT_THROW(ParseFilter(xpath), QueryError);
    }
    // Nesting is bounded.
    std::string deep = "*[";
    for (int i = 0; i < 100; ++i) deep += "(";
    deep += "System";
    for (int i = 0; i < 100; ++i) deep += ")";
    deep += "]";
    EXPECT_THROW(ParseFilter(deep), QueryError);
}

TEST(StructuredQueries, ChannelsFiltersAndTheirRefusals) {
    const auto q = ParseStructuredQuery(R"(<QueryList>
      <!-- two queries -->
      <Query Id="0" Path="System">
        <Select>*[System[Level=2]]</Select>
        <Select Path="Application">*</Select>
        <Suppress>*[System[EventID=7]]</Suppress>
      </Query>
      <Query Id="1"><Select Path="Setup">*</Select></Query>
    </QueryList>)");
    ASSERT_EQ(q.queries.size(), 2u);
    ASSERT_EQ(q.queries[0].size(), 3u);
    EXPECT_EQ(q.queries[0][0].channel, u"System");
    EXPECT_EQ(q.queries[0][1].channel, u"Application");
    EXPECT_TRUE(q.queries[0][2].suppress);
    EXPECT_EQ(q.queries[1][0].channel, u"Setup");

    const char* bad[] = {
        "<QueryList>",                                                            // malformed
        "<Queries><Query Path='S'><Select>*</Select></Query></Queries>",          // other root
        "<QueryList></QueryList>",                                                // nothing asked
        "<QueryList><Query><Select>*</Select></Query></QueryList>",               // no channel
        "<QueryList><Query Path='S'><Suppress>*</Suppress></Query></QueryList>",  // no select
        "<QueryList><Query Path='S'><Select>*[</Select></Query></QueryList>",     // bad filter
        "<QueryList><Query Path='S'><Pick>*</Pick></Query></QueryList>",          // unknown element
        "<QueryList>text<Query Path='S'><Select>*</Select></Query></QueryList>",
        "<QueryList><Query Path='S\xe0'><Select>*</Select></Query></QueryList>",  // broken UTF-8
    };
    for (const char* xml : bad) {
        SCOPED_TRACE(xml);
        EXPECT_THROW(ParseStructuredQuery(xml), QueryError);
    }
}

TEST(StructuredQueries, DeepNestingIsRefusedBeforeTheXmlReaderSeesIt) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    EXPECT_THROW(ParseStructuredQuery(deep), QueryError);
}

TEST(EventTimes, ReadAsPointsInTime) {
    std::int64_t a = 0, b = 0;
    ASSERT_TRUE(ParseEventTime("1601-01-01T00:00:00Z", a));
    EXPECT_EQ(a, 0);
    ASSERT_TRUE(ParseEventTime("1970-01-01T00:00:01.5Z", b));
    EXPECT_EQ(b, 116444736000000000LL + 15000000);
    for (const char* bad : {"2026-13-01T00:00:00Z", "2026-11-30", "2026-11-30T08:00:00.Z", "2026-11-30T08:00:00Zx"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseEventTime(bad, a));
    }
}

}  // namespace
