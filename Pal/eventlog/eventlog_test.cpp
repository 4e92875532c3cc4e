/*
 * Exercises the event log from the outside and from its file format. Most tests import a sample
 * host's log, query it through the Windows Evt functions and compare the rendered XML, the order
 * of records and the last error. Others report events and read them back through a query, or
 * inject a fault or a fixed present first. The remaining tests feed text straight to the log
 * reader and the message formatter, with no host set up. Record IDs, counts and times expected
 * here depend on the sample log, so a change to it means changing them too.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <winevt.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Pal/eventlog/query.h"
#include "Pal/eventlog/store.h"
#include "tests/support/test_support.h"

namespace {

using namespace pal::eventlog;

// Found from this source's own path, so the tests need the source tree to be where it was
// compiled.
std::string SampleEventLog() {
    return (std::filesystem::path(__FILE__).parent_path() / "../../HostSim/fixtures/sample-host/eventlog").string();
}

// The select text goes into the XML as it is, so a filter must arrive escaped, with &lt; for a
// less-than sign. The Select names no channel of its own and relies on the Path of the Query
// around it.
std::u16string Query(const char16_t* channel, const char16_t* select) {
    return std::u16string(u"<QueryList><Query Id='0' Path='") + channel + u"'><Select>" + select +
           u"</Select></Query></QueryList>";
}

class EventLogApi : public ::testing::Test {
protected:
    void SetUp() override { ImportEventLogFixture(SampleEventLog()); }
    // Faults and the fixed present are not members of the fixture, so they would carry over into
    // the next test. The framework runs this even after a failed ASSERT, which may leave an
    // injected fault unused.
    void TearDown() override {
        ClearEvtFaults();
        SetQueryTime(std::nullopt);
    }

    // Every event of a query, rendered; the error code when the query fails.
    static DWORD Run(const std::u16string& query, std::vector<std::u16string>& xml, DWORD flags = EvtQueryChannelPath,
                     const char16_t* path = nullptr) {
        // Tests pass the same vector to several runs; without this, the events of an earlier query
        // would be counted again.
        xml.clear();
        EVT_HANDLE rs = EvtQuery(nullptr, path, query.c_str(), flags);
        if (!rs) return GetLastError();
        // A batch of two makes results span several calls: four events take two full batches and a
        // last call that fails, three take a full one and a half-filled one.
        EVT_HANDLE batch[2];
        DWORD got = 0;
        while (EvtNext(rs, 2, batch, INFINITE, 0, &got)) {
            for (DWORD i = 0; i < got; ++i) {
                xml.push_back(Render(batch[i]));
                EvtClose(batch[i]);
            }
        }
        // Read before EvtClose, which may set the last error itself.
        const DWORD end = GetLastError();
        EvtClose(rs);
        // Running out of items is the normal end of the loop and is reported as 0; any other code
        // means that the reading broke off.
        return end == ERROR_NO_MORE_ITEMS ? 0 : end;
    }
    // Asks for the size first, then renders into a buffer of that size. Failures come back as
    // marker texts, since ASSERT cannot be used in a function that returns a value; the caller's
    // check for an expected text then fails. The event handle stays the caller's to close.
    static std::u16string Render(EVT_HANDLE event) {
        DWORD used = 0, props = 0;
        if (EvtRender(nullptr, event, EvtRenderEventXml, 0, nullptr, &used, &props)) return u"<no size query>";
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return u"<error>";
        // EvtRender counts in bytes, hence the division to get the number of characters.
        std::vector<char16_t> buffer(used / sizeof(char16_t));
        if (!EvtRender(nullptr, event, EvtRenderEventXml, used, buffer.data(), &used, &props)) return u"<error>";
        // Built from the pointer, so that the string ends at the terminating null and does not
        // include it.
        return std::u16string(buffer.data());
    }
    static bool Contains(const std::u16string& text, const char16_t* part) {
        return text.find(part) != std::u16string::npos;
    }

    // As a member it is constructed before SetUp and destroyed after TearDown, so the import and
    // every query run while it is in place.
    korvo::test::ScopedHostRoot root_;
};

// Each case lists one text per expected event, in the expected order, so the table checks
// selection, count and order at once. In the last case the events of the first Select's channel
// come first, and the Suppress takes away two of the three level 4 events that the second Select
// alone would give.
TEST_F(EventLogApi, StructuredQueriesSelectFromTheirChannels) {
    struct Case {
        const char* name;
        std::u16string query;
        std::vector<const char16_t*> records;  // a text each event holds, in order
    } cases[] = {
        {"whole channel",
         Query(u"System", u"*"),
         {u"<EventRecordID>1201<", u"<EventRecordID>1202<", u"<EventRecordID>1203<", u"<EventRecordID>1204<"}},
        {"errors only", Query(u"System", u"*[System[(Level=1 or Level=2)]]"), {u"<EventRecordID>1203<"}},
        {"channel name without regard to case", Query(u"system", u"*[System[EventID=7040]]"), {u"<EventRecordID>1202<"}},
        {"by provider",
         Query(u"Microsoft-Windows-Hyper-V-VMMS-Admin",
               u"*[System[Provider[@Name='Microsoft-Windows-Hyper-V-VMMS'] and Level=2]]"),
         {u"<VmName>db02<"}},
        {"by user data",
         Query(u"Microsoft-Windows-Hyper-V-VMMS-Admin", u"*[UserData/*[VmName='web01']]"),
         {u"<EventRecordID>88<"}},
        {"nothing matches", Query(u"System", u"*[System[EventID=1]]"), {}},
        {"two channels, suppression",
         u"<QueryList><Query Id='0'><Select Path='Microsoft-Windows-Hyper-V-VMMS-Admin'>*[System[Level=2]]</Select>"
         u"<Select Path='System'>*[System[Level=2 or Level=4]]</Select>"
         u"<Suppress Path='System'>*[System[EventID=7036]]</Suppress></Query></QueryList>",
         {u"<EventRecordID>89<", u"<EventRecordID>1202<", u"<EventRecordID>1203<"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::u16string> xml;
        ASSERT_EQ(Run(c.query, xml), 0u);
        // Has to be an ASSERT: the loop below indexes the expected records by the position of the
        // rendered ones.
        ASSERT_EQ(xml.size(), c.records.size());
        for (std::size_t i = 0; i < xml.size(); ++i) EXPECT_TRUE(Contains(xml[i], c.records[i])) << i;
    }
}

// Each case must yield a null handle and its own error code. The flags matter as much as the text:
// with neither a channel nor a file flag the call is a parameter error, although path and filter
// are good.
TEST_F(EventLogApi, QueriesThatFail) {
    struct Case {
        const char* name;
        std::u16string query;
        DWORD flags;
        const char16_t* path;
        DWORD error;
    } cases[] = {
        {"unknown channel", Query(u"NoSuchLog", u"*"), EvtQueryChannelPath, nullptr, ERROR_EVT_CHANNEL_NOT_FOUND},
        {"malformed query", u"<QueryList><Query>", EvtQueryChannelPath, nullptr, ERROR_EVT_INVALID_QUERY},
        {"bad filter", Query(u"System", u"*[System[Level=]]"), EvtQueryChannelPath, nullptr, ERROR_EVT_INVALID_QUERY},
        {"a filter without a channel", u"*", EvtQueryChannelPath, nullptr, ERROR_EVT_INVALID_QUERY},
        {"log files", u"*", EvtQueryFilePath, u"C:\\x.evtx", ERROR_NOT_SUPPORTED},
        {"no kind of path", u"*", 0, u"System", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the code left by the case before cannot satisfy the check, as several
        // cases expect the same one.
        SetLastError(0);
        EXPECT_EQ(EvtQuery(nullptr, c.path, c.query.c_str(), c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Tolerated, the unknown channel only contributes nothing.
    std::vector<std::u16string> xml;
    // The same unknown channel that fails a query above stands here beside a good one; the single
    // event expected is the error in System.
    const std::u16string both =
        u"<QueryList><Query Id='0'><Select Path='NoSuchLog'>*</Select>"
        u"<Select Path='System'>*[System[Level=2]]</Select></Query></QueryList>";
    ASSERT_EQ(Run(both, xml, EvtQueryChannelPath | EvtQueryTolerateQueryErrors), 0u);
    EXPECT_EQ(xml.size(), 1u);
}

// The other way to name a channel: the path argument carries it and the query is a bare filter.
// Reversed, the newest record, 1204, comes first and 1201 last.
TEST_F(EventLogApi, ChannelPathWithAFilterAndReverseOrder) {
    std::vector<std::u16string> xml;
    ASSERT_EQ(Run(u"*[System[Level=4]]", xml, EvtQueryChannelPath | EvtQueryReverseDirection, u"System"), 0u);
    ASSERT_EQ(xml.size(), 3u);
    EXPECT_TRUE(Contains(xml.front(), u"<EventRecordID>1204<"));
    EXPECT_TRUE(Contains(xml.back(), u"<EventRecordID>1201<"));
}

TEST_F(EventLogApi, BatchesEndWithNoMoreItems) {
    const std::u16string q = Query(u"System", u"*[System[Level=4]]");
    EVT_HANDLE rs = EvtQuery(nullptr, nullptr, q.c_str(), EvtQueryChannelPath);
    ASSERT_NE(rs, nullptr);
    EVT_HANDLE events[10] = {};
    DWORD got = 0;
    ASSERT_TRUE(EvtNext(rs, 10, events, INFINITE, 0, &got));  // fewer than asked: still success
    EXPECT_EQ(got, 3u);
    for (DWORD i = 0; i < got; ++i) EXPECT_TRUE(EvtClose(events[i]));
    // The end shows only on the call after the last events, and that call must also set the count
    // back to 0, or a caller looping on it would use closed handles.
    EXPECT_FALSE(EvtNext(rs, 10, events, INFINITE, 0, &got));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(got, 0u);
    // A request for zero events is a parameter error, even on a result set that has already
    // reached its end.
    EXPECT_FALSE(EvtNext(rs, 0, events, INFINITE, 0, &got));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(EvtClose(rs));
    // The first close ends the handle's life, so a second one must be refused rather than succeed
    // quietly.
    EXPECT_FALSE(EvtClose(rs));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Record 1204 holds markup characters and the sequence that closes a character data section. They
// must come out as entities, because readers of the rendered XML search it for escaped text.
TEST_F(EventLogApi, RenderedXmlCarriesNoCharacterDataSections) {
    std::vector<std::u16string> xml;
    ASSERT_EQ(Run(Query(u"System", u"*[System[EventRecordID=1204]]"), xml), 0u);
    ASSERT_EQ(xml.size(), 1u);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(xml[0].rfind(u"<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'>", 0), 0u);
    EXPECT_TRUE(Contains(xml[0], u"Backup &amp; Restore &lt;&quot;agent&quot;&gt;"));
    EXPECT_TRUE(Contains(xml[0], u"stopped ]]&gt; now"));
    EXPECT_FALSE(Contains(xml[0], u"]]>"));
}

TEST_F(EventLogApi, MessagesOfThePublisher) {
    // Written in lower case on purpose: publishers are found without regard to case.
    EVT_HANDLE scm = EvtOpenPublisherMetadata(nullptr, u"service control manager", nullptr, 0, 0);
    ASSERT_NE(scm, nullptr);
    const std::u16string q = Query(u"System", u"*");
    EVT_HANDLE rs = EvtQuery(nullptr, nullptr, q.c_str(), EvtQueryChannelPath);
    EVT_HANDLE ev[4];
    DWORD got = 0;
    // All four events are fetched at once and used by index below: ev[0] is record 1201, ev[1] is
    // 1202 and ev[2] is 1203, the disk event.
    ASSERT_TRUE(EvtNext(rs, 4, ev, INFINITE, 0, &got));
    ASSERT_EQ(got, 4u);

    DWORD used = 0;
    // The size query must fail with the needed length in used. Unlike EvtRender, EvtFormatMessage
    // counts characters, so the buffer takes the number undivided.
    ASSERT_FALSE(EvtFormatMessage(scm, ev[1], 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &used));
    ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<char16_t> buffer(used);
    ASSERT_TRUE(EvtFormatMessage(scm, ev[1], 0, 0, nullptr, EvtFormatMessageEvent, used, buffer.data(), &used));
    EXPECT_EQ(std::u16string(buffer.data()),
              u"The start type of the Background Intelligent Transfer Service service was changed from demand start to "
              u"auto start.");

    // The disk event has no message in this publisher, nor a publisher of its own.
    EXPECT_FALSE(EvtFormatMessage(scm, ev[2], 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &used));
    EXPECT_EQ(GetLastError(), ERROR_EVT_MESSAGE_NOT_FOUND);
    EXPECT_FALSE(EvtFormatMessage(nullptr, ev[2], 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &used));
    EXPECT_EQ(GetLastError(), ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
    // Without metadata, the event's own publisher.
    ASSERT_FALSE(EvtFormatMessage(nullptr, ev[0], 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &used));
    // The size belongs to another message now, so the buffer is resized before the second call.
    buffer.assign(used, 0);
    ASSERT_TRUE(EvtFormatMessage(nullptr, ev[0], 0, 0, nullptr, EvtFormatMessageEvent, used, buffer.data(), &used));
    EXPECT_EQ(std::u16string(buffer.data()),
              u"The Hyper-V Virtual Machine Management service entered the running state.");

    SetLastError(0);
    EXPECT_EQ(EvtOpenPublisherMetadata(nullptr, u"NoSuchPublisher", nullptr, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
    for (DWORD i = 0; i < got; ++i) EvtClose(ev[i]);
    EvtClose(rs);
    EvtClose(scm);
}

// The present is fixed at 10:00:30, and 3600000 ms reach back to 09:00:30. The event of 09:15:30
// is 2700000 ms old and that of 10:00:00 only 30000, so both match; with the real clock the result
// would change from day to day.
TEST_F(EventLogApi, TimeDiffCountsFromTheInjectedPresent) {
    std::int64_t now = 0;
    ASSERT_TRUE(ParseEventTime("2026-11-30T10:00:30Z", now));
    SetQueryTime(now);
    std::vector<std::u16string> xml;
    ASSERT_EQ(Run(Query(u"System", u"*[System[TimeCreated[timediff(@SystemTime) &lt;= 3600000]]]"), xml), 0u);
    ASSERT_EQ(xml.size(), 2u);  // 09:15:30 and 10:00:00
    EXPECT_TRUE(Contains(xml[0], u"<EventRecordID>1203<"));
}

// Every fault is set for one call: that call fails with the given code and the next one works
// again. The result set has to survive its failed EvtNext, as the same handle delivers an event
// right after.
TEST_F(EventLogApi, InjectedFailures) {
    const std::u16string q = Query(u"System", u"*");
    InjectEvtFault(EvtCall::Query, ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(EvtQuery(nullptr, nullptr, q.c_str(), EvtQueryChannelPath), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EVT_HANDLE rs = EvtQuery(nullptr, nullptr, q.c_str(), EvtQueryChannelPath);
    ASSERT_NE(rs, nullptr);
    InjectEvtFault(EvtCall::Next, ERROR_TIMEOUT, 1);
    EVT_HANDLE ev = nullptr;
    DWORD got = 0;
    EXPECT_FALSE(EvtNext(rs, 1, &ev, INFINITE, 0, &got));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    ASSERT_TRUE(EvtNext(rs, 1, &ev, INFINITE, 0, &got));
    InjectEvtFault(EvtCall::Render, ERROR_NOT_ENOUGH_MEMORY, 1);
    DWORD used = 0, props = 0;
    // A size query normally fails with ERROR_INSUFFICIENT_BUFFER; the injected code must show
    // instead.
    EXPECT_FALSE(EvtRender(nullptr, ev, EvtRenderEventXml, 0, nullptr, &used, &props));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EvtClose(ev);
    EvtClose(rs);
}

TEST_F(EventLogApi, ReportedEventsJoinTheApplicationChannel) {
    HANDLE source = RegisterEventSourceW(nullptr, u"Korvo Test");
    ASSERT_NE(source, nullptr);
    LPCWSTR first[] = {u"a <b> & \"c\"", u"second"};
    // The reported ID is split in two: the low 16 bits of 0xC0000064 are the EventID, 0x64 = 100,
    // and the high 16 bits the qualifiers, 0xC000 = 49152. The first text holds markup characters
    // to test the escaping on the way to the file and back.
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0xC0000064, nullptr, 2, 0, first, nullptr));
    LPCWSTR second[] = {u"later"};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 7, nullptr, 1, 0, second, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));

    std::vector<std::u16string> xml;
    ASSERT_EQ(Run(Query(u"Application", u"*[System[Provider[@Name='Korvo Test'] and EventID=100]]"), xml), 0u);
    ASSERT_EQ(xml.size(), 1u);
    EXPECT_TRUE(Contains(xml[0], u"<Level>2</Level>")) << std::string(xml[0].begin(), xml[0].end());
    ASSERT_EQ(Run(Query(u"Application", u"*"), xml), 0u);
    // The sample log adds nothing to this channel, so the count covers just the two reports.
    ASSERT_EQ(xml.size(), 2u);
    EXPECT_TRUE(Contains(xml[1], u"<Data>later</Data>")) << "in the order reported";

    // Each event is a file of the event schema that any XML reader takes.
    const std::string check = R"(python3 -c '
import glob, sys, xml.etree.ElementTree as ET
ns = "{http://schemas.microsoft.com/win/2004/08/events/event}"
for f in sorted(glob.glob(sys.argv[1] + "/application-*.xml")):
    ch = ET.parse(f).getroot()
    ev = ch.find(ns + "Event")
    s = ev.find(ns + "System")
    print(ch.get("Name"), s.find(ns + "Provider").get("Name"), s.find(ns + "EventID").get("Qualifiers"),
          s.find(ns + "EventID").text, "|".join(d.text for d in ev.find(ns + "EventData")))
' )" + EventLogDir();
    // The script sorts the files by name, so this output also shows that the names sort in the
    // order of reporting. The parser has undone the escapes, which is why the first text reads as
    // it was passed in.
    EXPECT_EQ(korvo::test::RunTool(check),
              "Application Korvo Test 49152 100 a <b> & \"c\"|second\nApplication Korvo Test 0 7 later\n");

    struct Case {
        const char* name;
        std::function<BOOL()> call;
        DWORD error;
    };
    // The last two cases use the source deregistered above, so they must run after that call; the
    // handle is stale, not null.
    const Case cases[] = {
        {"a remote computer", [] { return RegisterEventSourceW(u"\\\\far", u"x") != nullptr; },
         ERROR_INVALID_PARAMETER},
        {"no source name", [] { return RegisterEventSourceW(nullptr, nullptr) != nullptr; }, ERROR_INVALID_PARAMETER},
        {"a closed source",
         [&] { return ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr); },
         ERROR_INVALID_HANDLE},
        {"deregistered twice", [&] { return DeregisterEventSource(source); }, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

// Its one use is to supply the process ID of a process that has ended.
KORVO_TEST_CHILD(exit_at_once) { return 0; }

// A source that reported and was killed before its event's rename leaves a
// file that holds no event: the next source opened removes it, and a file of
// a writer still running stays.
TEST_F(EventLogApi, OpeningASourceRemovesTheFilesOfKilledReporters) {
    korvo::test::ChildProcess ended("exit_at_once");
    // Waiting comes first: until the child has ended, its ID would still name a running writer.
    ASSERT_EQ(ended.Wait(), 0);
    std::filesystem::create_directories(EventLogDir());
    const std::string name = EventLogDir() + "/application-1-" + std::to_string(ended.Pid()) + "-0.xml";
    const std::string abandoned = name + ".new" + std::to_string(ended.Pid());
    // Both names share the ended child's ID in their first part and differ only in the suffix,
    // here this test's own ID. The choice between removing and keeping must therefore rest on the
    // suffix.
    const std::string live = name + ".new" + std::to_string(::getpid());
    // The stream is a temporary, closed at the end of the statement, so the cut-off text is on
    // disk before the source is opened.
    for (const std::string& path : {abandoned, live}) std::ofstream(path) << "<Channel Name='Appl";
    HANDLE source = RegisterEventSourceW(nullptr, u"Korvo Test");
    ASSERT_NE(source, nullptr);
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(live));
    LPCWSTR values[] = {u"after"};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 7, nullptr, 1, 0, values, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
    std::vector<std::u16string> xml;
    ASSERT_EQ(Run(Query(u"Application", u"*[System[Provider[@Name='Korvo Test']]]"), xml), 0u);
    // The unfinished file that stayed must neither add an event nor make the query fail.
    EXPECT_EQ(xml.size(), 1u);
}

// Each text breaks one rule of the format and must end in EventLogError. An EventID of 70000 does
// not fit 16 bits, and the publishers 'P' and 'p' count as duplicates because names ignore case.
TEST(EventLogFiles, RefusedContent) {
    const char* bad[] = {
        "<Channel>",                                                                // malformed
        "<Channel><Event><System><EventID>1</EventID></System></Event></Channel>",  // no name
        "<Channel Name='S'><Event><EventID>1</EventID></Event></Channel>",          // no System
        "<Channel Name='S'><Event><System><EventID>x</EventID></System></Event></Channel>",
        "<Channel Name='S'><Event><System><EventID>70000</EventID></System></Event></Channel>",
        "<Channel Name='S'><Record/></Channel>",
        "<Channel Name='S'>text</Channel>",
        "<Publisher Name='P'><Message>no id</Message></Publisher>",
        "<Publisher Name='P'><Message EventID='1'>a</Message><Message EventID='1'>b</Message></Publisher>",
        "<EventLog><Publisher Name='P'/><Publisher Name='p'/></EventLog>",
        "<EventLog><EventLog/></EventLog>",
        "<Other/>",
        "<Channel Name='S\xe0'/>",  // a broken UTF-8 sequence
        "<Channel Name='S'>\xff\xff</Channel>",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // A new log for each text, so that nothing read from one case can cause the refusal of the
        // next.
        EventLog log;
        EXPECT_THROW(ReadEventLogText(text, log), EventLogError);
    }
    std::string deep = "<Channel Name='S'>";
    // A thousand levels of nesting must end in the ordinary exception too, not in a crash of the
    // reader.
    for (int i = 0; i < 1000; ++i) deep += "<x>";
    EventLog log;
    EXPECT_THROW(ReadEventLogText(deep, log), EventLogError);
}

// The second event has no record ID and follows one with 41, so it gets 42.
TEST(EventLogFiles, MissingRecordIdsFollowThePreviousOne) {
    EventLog log;
    ReadEventLogText(
        "<Channel Name='S'><Event><System><EventID>1</EventID><EventRecordID>41</EventRecordID></System>"
        "</Event><Event><System><EventID>2</EventID></System></Event></Channel>",
        log);
    ASSERT_EQ(log.channels.size(), 1u);
    ASSERT_EQ(log.channels[0].events.size(), 2u);
    EXPECT_EQ(log.channels[0].events[1]->recordId, 42u);
}

// With the inserts "a" and "b", a number beyond the list stays as written. The digits are read as
// a whole: "%10" is the tenth insert, not "a" followed by 0. A format such as !s! after a number
// is dropped, and a lone percent sign at the end is kept.
TEST(EventMessages, InsertsAndEscapes) {
    struct Case {
        const char16_t* text;
        const char16_t* out;
    } cases[] = {
        {u"%1 and %2", u"a and b"},
        {u"100%% of %1", u"100% of a"},
        {u"%1!s! then%n%t%2", u"a then\r\n\tb"},
        {u"missing %3", u"missing %3"},
        {u"%10 is the tenth", u"%10 is the tenth"},
        {u"trailing %", u"trailing %"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatEventMessage(c.text, {u"a", u"b"}), c.out);
}

}  // namespace
