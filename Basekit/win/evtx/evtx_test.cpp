/*
 * Runs the event-log wrapper against an imported sample log. The first test follows the whole path
 * from query to a saved XML reply and has xmllint read it back, so the escaping is judged by a
 * second parser. The others cover the end of a result set, the error codes and texts of failing
 * calls, and the wrapping of a single entry. The fixture imports the log before each of its tests
 * and clears injected faults afterwards, so a fault cannot reach the next test.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/evtx/evtx.h"
#include "Pal/eventlog/store.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using impl::evtx::event_handle_ptr;

// Found relative to this source file rather than to the working directory named by the test
// runner.
std::string SampleEventLog() {
    return (fs::path(__FILE__).parent_path() / "../../../HostSim/fixtures/sample-host/eventlog").string();
}

// Both texts go in unescaped. The channel sits inside single quotes and must not contain one,
// while the select text is element content, where quotes such as those in @Name='disk' are fine.
std::u16string Query(const char16_t* channel, const char16_t* select) {
    return std::u16string(u"<QueryList><Query Id='0' Path='") + channel + u"'><Select>" + select +
           u"</Select></Query></QueryList>";
}

// Runs a shell command; its exit code and standard output.
int Shell(const std::string& command, std::string& out) {
    const int code = korvo::test::RunCommand(command, out);
    if (!out.empty() && out.back() == '\n') out.pop_back();  // xmllint ends its answer with a line break
    return code;
}

// Returns a copy of the exception, so several checks can look at it after the call. If nothing is
// thrown, the failure is recorded and an empty exception lets the test go on; exceptions of other
// types pass through.
template <class F>
exc::win_sys_exc_t CatchWin(F&& f) {
    try {
        f();
    } catch (const exc::win_sys_exc_t& e) {
        return e;
    }
    ADD_FAILURE() << "no exc::win_sys_exc_t";
    return exc::win_sys_exc_t();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The host root is a member, so it exists before SetUp imports the log and outlives TearDown.
class EventQuery : public ::testing::Test {
protected:
    void SetUp() override { pal::eventlog::ImportEventLogFixture(SampleEventLog()); }
    void TearDown() override { pal::eventlog::ClearEvtFaults(); }
    korvo::test::ScopedHostRoot root_;
};

TEST_F(EventQuery, ReplyOfTheProcedureIsWellFormedXmlAroundUnchangedEventXml) {
    // As the event-log procedure runs it: one query, one fetch, one publisher, entries written into items.
    const auto rs = impl::evtx::Query(Query(u"System", u"*[System[Provider[@Name='Service Control Manager']]]"));
    std::vector<event_handle_ptr> batch;
    // Ten are asked for and three exist; a short batch still counts as success.
    ASSERT_TRUE(impl::evtx::Next(rs, batch, 10));
    ASSERT_EQ(batch.size(), 3u);
    // One publisher serves the whole batch, since the query selects a single provider.
    const auto publisher = impl::evtx::OpenPublisher(u"Service Control Manager");
    std::vector<impl::evtx::SEventEntry> entries;
    for (const auto& ev : batch)
        entries.push_back({impl::evtx::RenderXml(ev), impl::evtx::FormatMessage(publisher, ev)});

    auto doc = boost::make_shared<TiXmlDocument>();
    auto* events = new TiXmlElement("Events");
    // LinkEndChild hands the new element to its parent, so neither this one nor the items below
    // are deleted here.
    doc->LinkEndChild(events);
    for (const auto& entry : entries) {
        auto* item = new TiXmlElement("item");
        events->LinkEndChild(item);
        entry.Write(xml::xml_holder_t(doc, item));
    }
    const std::string reply = (fs::path(root_.Path()) / "reply.xml").string();
    ASSERT_TRUE(doc->SaveFile(reply));

    std::string out;
    // Error output is merged into the captured text, so a failure shows what xmllint objected to.
    ASSERT_EQ(Shell("xmllint --noout '" + reply + "' 2>&1", out), 0) << out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        // XPath counts from 1, so entry 0 is item[1].
        const std::string n = std::to_string(i + 1);
        ASSERT_EQ(Shell("xmllint --xpath 'string(/Events/item[" + n + "]/@EventXml)' '" + reply + "'", out), 0);
        const std::string wrapped = util::WideToUtf8(u"<![CDATA[" + entries[i].xml + u"]]>");
        EXPECT_EQ(out, wrapped);
        // The event XML inside the markers is a document of its own.
        const std::string inner = (fs::path(root_.Path()) / ("event" + n + ".xml")).string();
        // Cuts the 9 characters of the opening marker and the 3 of the closing one: 112 characters
        // leave 100, starting at offset 9. The temporary stream closes at the end of the
        // statement, so the file is complete before xmllint opens it.
        std::ofstream(inner) << out.substr(9, out.size() - 12);
        std::string lint;
        EXPECT_EQ(Shell("xmllint --noout '" + inner + "' 2>&1", lint), 0) << lint;
        ASSERT_EQ(Shell("xmllint --xpath 'string(/Events/item[" + n + "]/@EventMessage)' '" + reply + "'", out), 0);
        EXPECT_EQ(out, util::WideToUtf8(entries[i].message));
    }
    // This message holds an ampersand, quotes, angle brackets and the closing marker itself, the
    // characters most likely to be damaged on the way through the reply.
    EXPECT_EQ(entries[2].message, u"The Backup & Restore <\"agent\"> service entered the stopped ]]> now state.");
}

TEST_F(EventQuery, BatchesAppendAndReportTheEndOfTheResult) {
    std::vector<event_handle_ptr> batch;
    // A query without matches still succeeds; the first Next reports the end.
    const auto none = impl::evtx::Query(Query(u"System", u"*[System[EventID=1]]"));
    EXPECT_FALSE(impl::evtx::Next(none, batch, 5));
    EXPECT_TRUE(batch.empty());

    const auto some = impl::evtx::Query(Query(u"Microsoft-Windows-Hyper-V-VMMS-Admin", u"*"));
    batch.push_back(nullptr);  // the batch is appended to, not cleared
    EXPECT_TRUE(impl::evtx::Next(some, batch, 5));
    // The null entry plus two events.
    EXPECT_EQ(batch.size(), 3u);
    EXPECT_FALSE(impl::evtx::Next(some, batch, 5));
    EXPECT_EQ(batch.size(), 3u);
}

TEST_F(EventQuery, FailuresNameWhatFailedWithTheCallsCode) {
    // Has to exist before the failing calls, so that it catches their trace lines.
    logging::scoped_log_capture_t log;
    const std::u16string badQuery = Query(u"NoSuchLog", u"*");
    auto e = CatchWin([&] { impl::evtx::Query(badQuery); });
    EXPECT_EQ(static_cast<DWORD>(e.code()), ERROR_EVT_CHANNEL_NOT_FOUND);
    EXPECT_TRUE(Has(e.what(), "Failed to execute query [" + util::WideToUtf8(badQuery) + "]")) << e.what();
    // The trace was never marked ok, so it closes with "Failed."
    EXPECT_TRUE(Has(log.text(), "Executing query [" + util::WideToUtf8(badQuery) + "]. Failed.")) << log.text();

    e = CatchWin([&] { impl::evtx::OpenPublisher(u"NoSuchProvider"); });
    EXPECT_EQ(static_cast<DWORD>(e.code()), ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
    EXPECT_TRUE(Has(e.what(), "Failed to open [NoSuchProvider] events provider.")) << e.what();

    // An event of another provider than the publisher opened below, so no message can be found for
    // it.
    const auto rs = impl::evtx::Query(Query(u"System", u"*[System[Provider[@Name='disk']]]"));
    std::vector<event_handle_ptr> batch;
    ASSERT_TRUE(impl::evtx::Next(rs, batch, 1));
    const auto scm = impl::evtx::OpenPublisher(u"Service Control Manager");
    // The same decimal form that the error texts use for a handle.
    const std::string handle = std::to_string(reinterpret_cast<std::uintptr_t>(batch[0]->get()));
    e = CatchWin([&] { impl::evtx::FormatMessage(scm, batch[0]); });
    EXPECT_EQ(static_cast<DWORD>(e.code()), ERROR_EVT_MESSAGE_NOT_FOUND);
    EXPECT_TRUE(Has(e.what(), "Failed to format event message [" + handle + "]")) << e.what();
    // Only the second call's error text names the buffer size, so its absence shows that the
    // sizing call failed.
    EXPECT_FALSE(Has(e.what(), "Buffer size")) << e.what();

    // This code differs from the one RenderXml accepts while asking for the size, so it has to
    // surface as an exception.
    pal::eventlog::InjectEvtFault(pal::eventlog::EvtCall::Render, ERROR_NOT_ENOUGH_MEMORY, 1);
    e = CatchWin([&] { impl::evtx::RenderXml(batch[0]); });
    EXPECT_EQ(static_cast<DWORD>(e.code()), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(Has(e.what(), "Failed to render event [" + handle + "]")) << e.what();

    const auto more = impl::evtx::Query(Query(u"System", u"*"));
    pal::eventlog::InjectEvtFault(pal::eventlog::EvtCall::Next, ERROR_TIMEOUT, 1);
    // The cast drops the result, which Next declares as nodiscard.
    e = CatchWin([&] { static_cast<void>(impl::evtx::Next(more, batch, 2)); });
    EXPECT_EQ(static_cast<DWORD>(e.code()), ERROR_TIMEOUT);
    EXPECT_TRUE(Has(e.what(), "EvtNext failed")) << e.what();
    // Still only the disk event fetched earlier: a failing Next appends nothing.
    EXPECT_EQ(batch.size(), 1u);
}

TEST(EventEntry, WrapsTheXmlInCharacterDataMarkers) {
    auto doc = boost::make_shared<TiXmlDocument>();
    auto* item = new TiXmlElement("item");
    doc->LinkEndChild(item);
    // The entity inside the XML has to come back as it was, neither decoded nor escaped twice, and
    // an empty message still sets its attribute.
    impl::evtx::SEventEntry{u"<Event a='1'>x &amp; y</Event>", u""}.Write(xml::xml_holder_t(doc, item));
    EXPECT_EQ(std::string(item->Attribute("EventXml")), "<![CDATA[<Event a='1'>x &amp; y</Event>]]>");
    EXPECT_EQ(std::string(item->Attribute("EventMessage")), "");
}

}  // namespace
