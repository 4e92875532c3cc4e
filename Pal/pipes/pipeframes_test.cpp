#include "Pal/pipes/pipeframes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace pal::pipes;

namespace {

std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return s;
}

void AppendMessage(std::vector<char>& out, const std::string& m, std::uint32_t chunk = kMaxChunk) {
    AppendU32Frame(out, FrameType::Message, static_cast<std::uint32_t>(m.size()));
    for (std::size_t pos = 0; pos < m.size(); pos += chunk) {
        std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, m.size() - pos));
        AppendFrameHeader(out, FrameType::Data, n);
        out.insert(out.end(), m.begin() + pos, m.begin() + pos + n);
    }
}

// Records acks beside the queue, as an end does.
struct QueueWithAcks : InboundQueue {
    std::uint64_t acked = 0;
    bool OnAck(std::uint32_t units) override {
        acked += units;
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

}  // namespace

TEST(PipeFrames, MessagesKeepTheirBoundariesWhateverTheSlicing) {
    const std::vector<std::string> messages = {
        "", Pattern(1, 1), Pattern(1024, 2), Pattern(1025, 3), Pattern(3 * kMaxChunk + 17, 4), ""};
    std::vector<char> stream;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        AppendMessage(stream, messages[i], i % 2 ? 1000 : kMaxChunk);
        AppendU32Frame(stream, FrameType::Ack, 5);  // acks travel between messages
    }
    for (std::size_t slice : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(slice);
        FrameReader r;
        QueueWithAcks q;
        ASSERT_TRUE(FeedInSlices(r, stream, slice, q)) << r.Error();
        EXPECT_EQ(q.acked, 5u * messages.size());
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
