#include "Pal/pipes/pipeframes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace pal::pipes;

namespace {

std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return s;
}

// `between`: frames of the other direction's traffic that come after each data frame.
void AppendMessage(std::vector<char>& out, const std::string& m, std::uint32_t chunk = kMaxChunk,
                   const std::vector<char>& between = {}) {
    AppendU32Frame(out, FrameType::Message, static_cast<std::uint32_t>(m.size()));
    for (std::size_t pos = 0; pos < m.size(); pos += chunk) {
        std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, m.size() - pos));
        AppendFrameHeader(out, FrameType::Data, n);
        out.insert(out.end(), m.begin() + pos, m.begin() + pos + n);
        out.insert(out.end(), between.begin(), between.end());
    }
}

// Records acks and answers to aborts beside the queue, as an end does.
struct QueueWithAcks : InboundQueue {
    std::uint64_t acked = 0;
    std::uint64_t answers = 0;
    bool OnAck(std::uint32_t units) override {
        acked += units;
        return true;
    }
    bool OnAbortDone() override {
        ++answers;
        return true;
    }
};

bool FeedInSlices(FrameReader& r, const std::vector<char>& bytes, std::size_t slice, FrameSink& sink) {
    for (std::size_t pos = 0; pos < bytes.size(); pos += slice)
        if (!r.Feed(bytes.data() + pos, std::min(slice, bytes.size() - pos), sink)) return false;
    return true;
}

std::string ReadWhole(InboundQueue& q, std::uint32_t part = 1 << 24) {
    std::string out;
    std::vector<char> buf(part);
    for (;;) {
        std::uint32_t n = 0;
        auto st = q.Read(buf.data(), part, true, false, n);
        out.append(buf.data(), n);
        if (st == InboundQueue::ReadStatus::Done) return out;
        EXPECT_EQ(st, InboundQueue::ReadStatus::MoreData);
        if (st != InboundQueue::ReadStatus::MoreData) return out;
    }
}

// Feeds `bytes` as an end with a waiting reader receives them: payload of the
// message that took the offered buffer is placed there by the caller, the rest
// passes through the reader. `withdrawAt`: the offer ends once that many bytes came.
bool FeedLanding(FrameReader& r, InboundQueue& q, const std::vector<char>& bytes, std::size_t slice,
                 std::size_t withdrawAt) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (pos >= withdrawAt) q.WithdrawLanding();
        std::size_t n = std::min({slice, bytes.size() - pos, withdrawAt > pos ? withdrawAt - pos : slice});
        char* spot = q.LandingSpot();
        if (spot && r.DataLeft() > 0) {
            const std::uint32_t placed = static_cast<std::uint32_t>(std::min<std::size_t>(n, r.DataLeft()));
            std::memcpy(spot, bytes.data() + pos, placed);
            r.SkipData(placed);
            if (!q.Landed(placed)) return false;
            pos += placed;
            continue;
        }
        if (!r.Feed(bytes.data() + pos, n, q)) return false;
        pos += n;
    }
    return true;
}

}  // namespace

TEST(PipeFrames, MessagesKeepTheirBoundariesWhateverTheSlicing) {
    constexpr std::uint32_t kChunk = 64 * 1024;  // several full data frames fit in the window
    const std::vector<std::string> messages = {
        "", Pattern(1, 1), Pattern(1024, 2), Pattern(1025, 3), Pattern(3 * kChunk + 17, 4), ""};
    std::vector<char> stream;
    std::vector<char> answer;  // answers to aborts travel between data frames and messages
    AppendFrameHeader(answer, FrameType::AbortDone, 0);
    std::uint64_t answers = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::uint32_t chunk = i % 2 ? 1000 : kChunk;
        AppendMessage(stream, messages[i], chunk, answer);
        answers += (messages[i].size() + chunk - 1) / chunk;  // one after each data frame
        AppendU32Frame(stream, FrameType::Ack, 5);            // acks travel between messages
    }
    for (std::size_t slice : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(slice);
        FrameReader r;
        QueueWithAcks q;
        ASSERT_TRUE(FeedInSlices(r, stream, slice, q)) << r.Error();
        EXPECT_EQ(q.acked, 5u * messages.size());
        EXPECT_EQ(q.answers, answers);
        for (const auto& m : messages) EXPECT_EQ(ReadWhole(q), m);
        EXPECT_TRUE(q.Empty());
        std::uint64_t bytes = 0;
        for (const auto& m : messages) bytes += m.size();
        EXPECT_EQ(q.TakeReleased(), bytes + kMessageUnits * messages.size());
        EXPECT_EQ(q.BufferedUnits(), 0u);
    }
}

TEST(PipeFrames, MalformedStreamsAreRefused) {
    struct Case {
        const char* what;
        std::vector<char> bytes;
    };
    auto frame = [](FrameType t, std::uint32_t len, std::string payload = {}) {
        std::vector<char> v;
        AppendFrameHeader(v, t, len);
        v.insert(v.end(), payload.begin(), payload.end());
        return v;
    };
    auto cat = [](std::vector<std::vector<char>> parts) {
        std::vector<char> v;
        for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    std::vector<char> msg3;
    AppendU32Frame(msg3, FrameType::Message, 3);
    const std::vector<Case> cases = {
        {"unknown frame type", {char(9), 0, 0, 0, 0}},
        {"type zero", {0, 0, 0, 0, 0}},
        {"data outside a message", frame(FrameType::Data, 2, "ab")},
        {"data beyond the message length", cat({msg3, frame(FrameType::Data, 4, "abcd")})},
        {"second message before the first ended", cat({msg3, msg3})},
        {"empty data frame", cat({msg3, frame(FrameType::Data, 0)})},
        {"oversized data frame", cat({msg3, frame(FrameType::Data, kMaxChunk + 1)})},
        {"message frame of wrong length", frame(FrameType::Message, 8, "12345678")},
        {"ack frame of wrong length", frame(FrameType::Ack, 2, "12")},
        {"abort outside a message", frame(FrameType::Abort, 0)},
        {"abort with payload", cat({msg3, frame(FrameType::Abort, 1, "x")})},
        {"frame after disconnect", cat({frame(FrameType::Disconnect, 0), msg3})},
        {"flush request with payload", frame(FrameType::FlushRequest, 1, "x")},
        {"abort done with payload", cat({msg3, frame(FrameType::AbortDone, 1, "x")})},
        {"abort done after disconnect", cat({frame(FrameType::Disconnect, 0), frame(FrameType::AbortDone, 0)})},
        {"huge length in a data header",
         cat({msg3, {char(FrameType::Data), char(0xFF), char(0xFF), char(0xFF), char(0xFF)}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameReader r;
        InboundQueue q;
        EXPECT_FALSE(r.Feed(c.bytes.data(), c.bytes.size(), q));
        EXPECT_TRUE(r.Failed());
        EXPECT_NE(r.Error(), nullptr);
        // Once broken, the reader passes nothing more on.
        std::vector<char> good;
        AppendMessage(good, "ok");
        EXPECT_FALSE(r.Feed(good.data(), good.size(), q));
    }
}

TEST(PipeFrames, MessageReadsInPartsReportMoreData) {
    FrameReader r;
    InboundQueue q;
    const std::string m = Pattern(2500, 9);
    std::vector<char> s;
    AppendMessage(s, m, 700);
    ASSERT_TRUE(r.Feed(s.data(), s.size(), q));

    char buf[1024];
    std::uint32_t n = 0;
    // A zero-byte read of a non-empty message takes nothing and says more follows.
    EXPECT_EQ(q.Read(buf, 0, true, false, n), InboundQueue::ReadStatus::MoreData);
    EXPECT_EQ(n, 0u);
    std::string got;
    EXPECT_EQ(q.Read(buf, 1024, true, false, n), InboundQueue::ReadStatus::MoreData);
    got.append(buf, n);
    EXPECT_EQ(q.Read(buf, 1024, true, false, n), InboundQueue::ReadStatus::MoreData);
    got.append(buf, n);
    EXPECT_EQ(q.Read(buf, 1024, true, false, n), InboundQueue::ReadStatus::Done);
    got.append(buf, n);
    EXPECT_EQ(n, 2500u - 2048u);
    EXPECT_EQ(got, m);
    EXPECT_EQ(q.Read(buf, 1024, true, false, n), InboundQueue::ReadStatus::Empty);
}

TEST(PipeFrames, UnfinishedMessageWaitsThenGivesWhatCameWhenThePeerIsGone) {
    FrameReader r;
    InboundQueue q;
    std::vector<char> s;
    AppendU32Frame(s, FrameType::Message, 5000);
    std::string part = Pattern(1500, 2);
    AppendFrameHeader(s, FrameType::Data, 1500);
    s.insert(s.end(), part.begin(), part.end());
    ASSERT_TRUE(r.Feed(s.data(), s.size(), q));
    EXPECT_EQ(r.MessageRemaining(), 3500u);

    std::vector<char> buf(8000);
    std::uint32_t n = 0;
    // The whole message would fit: wait for it.
    EXPECT_EQ(q.Read(buf.data(), 8000, true, false, n), InboundQueue::ReadStatus::Wait);
    // A smaller buffer is filled from what arrived.
    EXPECT_EQ(q.Read(buf.data(), 1024, true, false, n), InboundQueue::ReadStatus::MoreData);
    EXPECT_EQ(std::string(buf.data(), n), part.substr(0, 1024));
    EXPECT_EQ(q.Read(buf.data(), 1024, true, false, n), InboundQueue::ReadStatus::Wait);
    // The writer is gone: the rest that came is handed over, then the message is dropped.
    EXPECT_EQ(q.Read(buf.data(), 1024, true, true, n), InboundQueue::ReadStatus::MoreData);
    EXPECT_EQ(std::string(buf.data(), n), part.substr(1024));
    EXPECT_EQ(q.Read(buf.data(), 1024, true, true, n), InboundQueue::ReadStatus::Empty);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(q.BufferedUnits(), 0u);
}

TEST(PipeFrames, AbortDropsTheUnfinishedMessageAndKeepsTheOthers) {
    FrameReader r;
    InboundQueue q;
    std::vector<char> s;
    AppendMessage(s, "first");
    AppendU32Frame(s, FrameType::Message, 10);
    AppendFrameHeader(s, FrameType::Data, 4);
    s.insert(s.end(), {'d', 'r', 'o', 'p'});
    AppendFrameHeader(s, FrameType::Abort, 0);
    AppendMessage(s, "third");
    ASSERT_TRUE(r.Feed(s.data(), s.size(), q)) << r.Error();
    EXPECT_EQ(ReadWhole(q), "first");
    EXPECT_EQ(ReadWhole(q), "third");
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(q.TakeReleased(), 3 * kMessageUnits + 5 + 4 + 5);
}

TEST(PipeFrames, AbortAfterAPartWasReadIsReportedOnce) {
    for (bool messageMode : {true, false}) {
        SCOPED_TRACE(messageMode);
        FrameReader r;
        InboundQueue q;
        std::vector<char> s;
        AppendU32Frame(s, FrameType::Message, 10);
        AppendFrameHeader(s, FrameType::Data, 6);
        s.insert(s.end(), {'a', 'b', 'c', 'd', 'e', 'f'});
        ASSERT_TRUE(r.Feed(s.data(), s.size(), q));
        char buf[4];
        std::uint32_t n = 0;
        EXPECT_NE(q.Read(buf, 4, messageMode, false, n), InboundQueue::ReadStatus::Wait);
        EXPECT_EQ(std::string(buf, n), "abcd");
        std::vector<char> rest;
        AppendFrameHeader(rest, FrameType::Abort, 0);
        AppendMessage(rest, "next");
        ASSERT_TRUE(r.Feed(rest.data(), rest.size(), q)) << r.Error();
        EXPECT_EQ(q.Read(buf, 4, messageMode, false, n), InboundQueue::ReadStatus::Aborted);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(q.Read(buf, 4, messageMode, false, n), InboundQueue::ReadStatus::Done);
        EXPECT_EQ(std::string(buf, n), "next");
        EXPECT_EQ(q.BufferedUnits(), 0u);
    }
}

TEST(PipeFrames, ByteModeReadsAcrossMessages) {
    FrameReader r;
    InboundQueue q;
    std::vector<char> s;
    AppendMessage(s, "abcdef");
    AppendMessage(s, "");
    AppendMessage(s, "ghij");
    ASSERT_TRUE(r.Feed(s.data(), s.size(), q));
    char buf[16];
    std::uint32_t n = 0;
    EXPECT_EQ(q.Read(buf, 4, false, false, n), InboundQueue::ReadStatus::Done);
    EXPECT_EQ(std::string(buf, n), "abcd");
    EXPECT_EQ(q.Read(buf, 16, false, false, n), InboundQueue::ReadStatus::Done);
    EXPECT_EQ(std::string(buf, n), "efghij");
    EXPECT_EQ(q.Read(buf, 16, false, false, n), InboundQueue::ReadStatus::Empty);
}

TEST(PipeFrames, MoreThanTheWindowIsRefused) {
    FrameReader r;
    InboundQueue q;
    std::vector<char> s;
    const std::uint32_t big = static_cast<std::uint32_t>(kWindowUnits);  // the header's units push it over
    AppendMessage(s, std::string(big, 'x'));
    EXPECT_FALSE(r.Feed(s.data(), s.size(), q));
    EXPECT_LE(q.BufferedUnits(), kWindowUnits);
}

TEST(PipeFrames, AMessageLandsInTheOfferedBufferOrIsCopiedBackWhenTheOfferEnds) {
    constexpr std::size_t kNever = SIZE_MAX;
    struct Case {
        const char* what;
        std::size_t size;        // of the message
        std::uint32_t offered;   // size of the offered buffer
        std::uint32_t chunk;     // data frame size
        std::size_t slice;       // bytes per receive
        bool offerFirst;         // offered before the message came, or after its first slice
        std::size_t withdrawAt;  // stream bytes after which the offer ends
    };
    const std::vector<Case> cases = {
        {"offered before, one frame", 5000, 8192, kMaxChunk, 4096, true, kNever},
        {"offered before, many frames, small receives", 70000, 70000, 1000, 333, true, kNever},
        {"offered after a part came", 70000, 100000, 4096, 5000, false, kNever},
        {"withdrawn halfway", 70000, 70000, 4096, 5000, true, 30000},
        {"withdrawn before anything came", 3000, 4096, 1000, 100, true, 0},
        {"too large for the buffer: never taken", 9000, 4096, 1000, 700, true, kNever},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = Pattern(c.size, 9);
        std::vector<char> stream;
        AppendMessage(stream, message, c.chunk);
        AppendU32Frame(stream, FrameType::Ack, 1);
        AppendMessage(stream, "after");  // never lands: the offer holds for one message
        FrameReader r;
        InboundQueue q;
        std::vector<char> offered(c.offered, '\0');
        std::size_t pos = 0;
        if (c.offerFirst) {
            q.OfferLanding(offered.data(), c.offered);
        } else {
            ASSERT_TRUE(r.Feed(stream.data(), c.slice, q));
            pos = c.slice;
            q.OfferLanding(offered.data(), c.offered);
        }
        const std::vector<char> rest(stream.begin() + static_cast<std::ptrdiff_t>(pos), stream.end());
        const std::size_t withdrawAt = c.withdrawAt == kNever ? kNever : c.withdrawAt - std::min(c.withdrawAt, pos);
        ASSERT_TRUE(FeedLanding(r, q, rest, c.slice, withdrawAt)) << r.Error();
        const bool landed = c.withdrawAt == kNever && c.size <= c.offered;
        if (landed) {
            // Read by the reader it was offered by: the bytes are already in its buffer.
            EXPECT_EQ(std::string(offered.data(), c.size), message);
            std::uint32_t n = 0;
            EXPECT_EQ(q.Read(offered.data(), c.offered, true, false, n), InboundQueue::ReadStatus::Done);
            EXPECT_EQ(std::string(offered.data(), n), message);
        } else {
            q.WithdrawLanding();
            EXPECT_EQ(ReadWhole(q, 4096), message);
        }
        EXPECT_EQ(ReadWhole(q), "after");
        EXPECT_TRUE(q.Empty());
        EXPECT_EQ(q.BufferedUnits(), 0u);
        EXPECT_EQ(q.TakeReleased(), c.size + 5 + 2 * kMessageUnits);
    }
}

TEST(PipeFrames, ALandingMessageThatIsAbortedOrOverrunIsDropped) {
    FrameReader r;
    InboundQueue q;
    std::vector<char> offered(100);
    q.OfferLanding(offered.data(), 100);
    std::vector<char> s;
    AppendU32Frame(s, FrameType::Message, 50);
    AppendFrameHeader(s, FrameType::Data, 20);
    s.insert(s.end(), 20, 'a');
    AppendFrameHeader(s, FrameType::Abort, 0);
    AppendMessage(s, "next");
    ASSERT_TRUE(FeedLanding(r, q, s, 7, SIZE_MAX)) << r.Error();
    std::uint32_t n = 0;
    char buf[16];
    EXPECT_EQ(q.Read(buf, 16, true, false, n), InboundQueue::ReadStatus::Done);
    EXPECT_EQ(std::string(buf, n), "next");
    EXPECT_TRUE(q.Empty());

    // Placed bytes count against the message and the window like received ones.
    InboundQueue q2;
    FrameReader r2;
    q2.OfferLanding(offered.data(), 100);
    std::vector<char> m;
    AppendU32Frame(m, FrameType::Message, 10);
    AppendFrameHeader(m, FrameType::Data, 10);
    ASSERT_TRUE(r2.Feed(m.data(), m.size(), q2));
    ASSERT_NE(q2.LandingSpot(), nullptr);
    EXPECT_FALSE(q2.Landed(11));
    EXPECT_TRUE(q2.Landed(10));
}
