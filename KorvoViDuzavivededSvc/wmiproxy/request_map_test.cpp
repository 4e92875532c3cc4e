#include "KorvoViDuzavivededSvc/wmiproxy/request_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "tests/support/test_support.h"

namespace {

std::u16string Input(const std::string& id, const std::string& more = "") {
    return util::Utf8ToWide("<InputArguments><Hvi_RequestId value=\"" + id + "\"/>" + more + "</InputArguments>");
}

TEST(RequestMap, ARequestMovesFromQueuedToInProgressToFinished) {
    wmiproxy::CWmiProxyRequestMap map;
    const auto request = map.Add(7, u"Work", Input("7"));
    EXPECT_TRUE(map.QueueSemaphore()->TryLock(0));
    EXPECT_FALSE(map.QueueSemaphore()->TryLock(0));
    // Queued: shared by a second call, not found by a search.
    EXPECT_EQ(map.Add(7, u"Work", Input("7")), request);
    EXPECT_FALSE(map.QueueSemaphore()->TryLock(0));
    EXPECT_EQ(map.Find(7), nullptr);
    EXPECT_EQ(map.PeekLowestQueued()->second, request);

    map.MarkSent(7);
    EXPECT_EQ(map.Add(7, u"Work", Input("7")), request);
    EXPECT_EQ(map.Find(7), request);
    EXPECT_EQ(map.FindInProgress(7), request);
    EXPECT_FALSE(map.PeekLowestQueued());

    map.Finish(request);
    EXPECT_EQ(map.FindInProgress(7), nullptr);
    EXPECT_EQ(map.Find(7), request);
    // A finished identifier brings a new request.
    const auto again = map.Add(7, u"Work", Input("7"));
    EXPECT_NE(again, request);
    EXPECT_TRUE(map.QueueSemaphore()->TryLock(0));
    map.MarkSent(7);
    map.Finish(again);
    EXPECT_EQ(map.Find(7), again);
    map.EraseFinished(7);
    EXPECT_EQ(map.Find(7), nullptr);
    EXPECT_EQ(map.Sizes().queued + map.Sizes().inProgress + map.Sizes().finished, 0u);
}

TEST(RequestMap, RemovalsAndMovesOfWhatIsNotThere) {
    korvo::test::ScopedHostRoot root;
    wmiproxy::CWmiProxyRequestMap map;
    for (std::uint64_t id : {9, 3, 5}) (void)map.Add(id, u"Work", Input(std::to_string(id)));
    EXPECT_EQ(map.PeekLowestQueued()->first, 3u);
    map.Remove(3);
    EXPECT_EQ(map.PeekLowestQueued()->first, 5u);
    logging::scoped_log_capture_t capture;
    map.MarkSent(3);
    EXPECT_NE(capture.text().find("Request <id: 0000000000000003> not found in output command map"), std::string::npos)
        << capture.text();
    // EraseFinished leaves queued and running requests alone.
    map.MarkSent(5);
    map.EraseFinished(5);
    map.EraseFinished(9);
    EXPECT_NE(map.Find(5), nullptr);
    EXPECT_EQ(map.PeekLowestQueued()->first, 9u);
    // A request whose envelope cannot be read is not queued.
    EXPECT_THROW(map.Add(11, u"Work", Input("11", "<Hvi_TimeoutMs value=\"x\"/>")), std::exception);
    EXPECT_EQ(map.Sizes().queued, 1u);
}

TEST(RequestMap, WithAnAgeLimitFinishedRequestsGoOnceTheyAreOlder) {
    wmiproxy::CWmiProxyRequestMap map(200'000'000);
    const auto finish = [&](std::uint64_t id) {
        const auto request = map.Add(id, u"Work", Input(std::to_string(id)));
        map.MarkSent(id);
        map.Finish(request);
        return request;
    };
    finish(1);
    finish(2);
    EXPECT_EQ(map.Sizes().finished, 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Finished again: the new entry stays, whatever its earlier one's age.
    const auto again = finish(2);
    EXPECT_EQ(map.Find(1), nullptr);
    EXPECT_EQ(map.Find(2), again);
    EXPECT_EQ(map.Sizes().finished, 1u);
    // Without a limit nothing goes.
    wmiproxy::CWmiProxyRequestMap unlimited;
    const auto kept = unlimited.Add(1, u"Work", Input("1"));
    unlimited.MarkSent(1);
    unlimited.Finish(kept);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto other = unlimited.Add(2, u"Work", Input("2"));
    unlimited.MarkSent(2);
    unlimited.Finish(other);
    EXPECT_EQ(unlimited.Find(1), kept);
}

}  // namespace
