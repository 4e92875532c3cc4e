#include "KorvoViDuzavivededSvc/wmiproxy/request_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/number_hex.h"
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
    // Queued: a second request of the identifier is refused, a search finds nothing.
    const std::string refused =
        "Request <id: 0000000000000007> is already in progress: a request with the same identifier is refused "
        "until it has finished.";
    EXPECT_EQ(korvo::test::WhatOf([&] { map.Add(7, u"Work", Input("7")); }), refused);
    EXPECT_FALSE(map.QueueSemaphore()->TryLock(0));
    EXPECT_EQ(map.Find(7), nullptr);
    EXPECT_EQ(map.PeekLowestQueued()->second, request);

    map.MarkSent(7, request);
    EXPECT_EQ(korvo::test::WhatOf([&] { map.Add(7, u"Work", Input("7")); }), refused);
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
    map.MarkSent(7, again);
    map.Finish(again);
    EXPECT_EQ(map.Find(7), again);
    map.EraseFinished(7);
    EXPECT_EQ(map.Find(7), nullptr);
    EXPECT_EQ(map.Sizes().queued + map.Sizes().inProgress + map.Sizes().finished, 0u);
}

// A request its caller sends itself is queued without a release; one it
// hands to the sender after all is announced once.
TEST(RequestMap, AnUnannouncedRequestIsQueuedWithoutARelease) {
    wmiproxy::CWmiProxyRequestMap map;
    const wrap::CInvokeInputArgs parsed(Input("8"));
    const auto request = map.Add(8, u"Work", Input("8"), parsed, false);
    EXPECT_EQ(map.PeekLowestQueued()->second, request);
    EXPECT_FALSE(map.QueueSemaphore()->TryLock(0));
    map.Announce();
    EXPECT_TRUE(map.QueueSemaphore()->TryLock(0));
    EXPECT_FALSE(map.QueueSemaphore()->TryLock(0));
}

TEST(RequestMap, RemovalsAndMovesOfWhatIsNotThere) {
    korvo::test::ScopedHostRoot root;
    wmiproxy::CWmiProxyRequestMap map;
    std::map<std::uint64_t, wmiproxy::CWmiProxyRequestMap::request_ptr> added;
    for (std::uint64_t id : {9, 3, 5}) added[id] = map.Add(id, u"Work", Input(std::to_string(id)));
    EXPECT_EQ(map.PeekLowestQueued()->first, 3u);
    map.Remove(added[3]);
    EXPECT_EQ(map.PeekLowestQueued()->first, 5u);
    logging::scoped_log_capture_t capture;
    map.MarkSent(3, added[3]);
    EXPECT_NE(capture.text().find("Request <id: 0000000000000003> not found in output command map"), std::string::npos)
        << capture.text();
    // EraseFinished leaves queued and running requests alone.
    map.MarkSent(5, added[5]);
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
        map.MarkSent(id, request);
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
    unlimited.MarkSent(1, kept);
    unlimited.Finish(kept);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto other = unlimited.Add(2, u"Work", Input("2"));
    unlimited.MarkSent(2, other);
    unlimited.Finish(other);
    EXPECT_EQ(unlimited.Find(1), kept);
}

TEST(RequestMap, LateMovesOfAnEarlierRequestLeaveTheNewerOneOfItsIdentifierAlone) {
    korvo::test::ScopedHostRoot root;
    wmiproxy::CWmiProxyRequestMap map;
    // Two calls took the answer of the first request; the first has finished it.
    const auto first = map.Add(7, u"Work", Input("7"));
    map.MarkSent(7, first);
    map.Finish(first);
    const auto second = map.Add(7, u"Work", Input("7"));
    // The other call's late Finish and Remove, and a sender that moves the earlier one.
    map.Finish(first);
    map.Remove(first);
    map.MarkSent(7, first);
    ASSERT_TRUE(map.PeekLowestQueued());
    EXPECT_EQ(map.PeekLowestQueued()->second, second);
    map.MarkSent(7, second);
    map.Finish(first);
    EXPECT_EQ(map.FindInProgress(7), second);
    map.Finish(second);
    EXPECT_EQ(map.Find(7), second);
    map.Remove(first);
    EXPECT_EQ(map.Find(7), second);
}

// A caller that never commits: past the bound in count or in bytes, the
// oldest answers go first, each named by a warning, and a search no longer
// finds them; committed and replaced answers hold nothing.
TEST(RequestMap, WhatOneCallerHoldsUncommittedIsBoundedOldestFirst) {
    using Bound = wmiproxy::CWmiProxyRequestMap::SFinishedBound;
    const std::u16string big(1000, u'x');  // 2000 bytes of answer
    const struct {
        const char* name;
        Bound bound;
        std::vector<std::uint64_t> dropped, kept;
    } cases[] = {
        {"count", {3, 1u << 20}, {1, 2}, {3, 4, 5}},
        {"bytes", {100, 6000}, {1, 2, 3}, {4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvo::test::ScopedHostRoot root;
        wmiproxy::CWmiProxyRequestMap map(0, c.bound);
        const auto finish = [&](std::uint64_t id) {
            const auto request = map.Add(id, u"HviGetVmInfo", Input(util::UInt64ToHex(id)));
            map.MarkSent(id, request);
            request->Complete(big);
            map.Finish(request);
        };
        // Committed and replaced answers leave nothing behind that counts.
        for (int round = 0; round < 50; ++round) {
            finish(100);
            map.EraseFinished(100);
            finish(101);
        }
        map.EraseFinished(101);
        EXPECT_EQ(map.Sizes().finished, 0u);
        EXPECT_EQ(map.Sizes().finishedBytes, 0u);

        logging::scoped_log_capture_t capture;
        for (std::uint64_t id = 1; id <= 5; ++id) finish(id);
        for (const std::uint64_t id : c.dropped) {
            EXPECT_EQ(map.Find(id), nullptr) << id;
            const std::string line = "The answer of request 'HviGetVmInfo' <id: " + util::UInt64ToHex(id) +
                                     "> was dropped before its caller committed it";
            EXPECT_NE(capture.text().find(line), std::string::npos) << line << "\n" << capture.text();
        }
        for (const std::uint64_t id : c.kept) {
            ASSERT_NE(map.Find(id), nullptr) << id;
            EXPECT_EQ(map.Find(id)->response, big);
            EXPECT_EQ(capture.text().find("<id: " + util::UInt64ToHex(id) + ">"), std::string::npos) << id;
        }
        EXPECT_EQ(map.Sizes().finished, c.kept.size());
        EXPECT_LE(map.Sizes().finishedBytes, c.bound.bytes);
    }
}

}  // namespace
