// The frames between the SSPI and its accept helper: every field read back,
// and bodies that are not exactly one frame refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Pal/sspi/acceptwire.h"
#include "tests/support/test_support.h"

namespace {

using namespace pal::sspi::wire;

std::string BodyOf(const std::string& frame) { return frame.substr(4); }

std::string AllBytes() {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    return all;
}

TEST(AcceptWire, RequestsAndRepliesReadBackWithEveryByteValue) {
    // No two bytes of the handshake are alike, so a swapped byte order would show; the user file
    // has a newline in its middle, and the token holds zero and bytes above 0x7f.
    Request step{Kind::Step, 0x0123456789ABCDEFull, true, "KORVO:alice:se\ncret\n", AllBytes()};
    const std::string frame = EncodeRequest(step);
    const unsigned char head[4] = {static_cast<unsigned char>(frame[0]), static_cast<unsigned char>(frame[1]),
                                   static_cast<unsigned char>(frame[2]), static_cast<unsigned char>(frame[3])};
    ASSERT_EQ(FrameLength(head), frame.size() - 4);
    const auto request = DecodeRequest(BodyOf(frame));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, Kind::Step);
    EXPECT_EQ(request->handshake, step.handshake);
    EXPECT_TRUE(request->bareNtlm);
    EXPECT_EQ(request->userFile, step.userFile);
    EXPECT_EQ(request->token, step.token);

    // The encoder leaves the user file and token out of an end. Had it written them, the decoder
    // would refuse the body for its leftover bytes.
    const auto end = DecodeRequest(BodyOf(EncodeRequest({Kind::End, 7, false, "ignored", "ignored"})));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Kind::End);
    EXPECT_EQ(end->handshake, 7u);
    EXPECT_TRUE(end->token.empty());

    // A handshake with all 64 bits set, and 3000 zero bytes, whose length 0x0BB8 fills two of the
    // length bytes and whose contents would be lost by anything that stops at a zero.
    const Reply sent{~0ull, 0x000D0000u, 0x1234u, AllBytes(), "KORVO\\alice", std::string(3000, '\0')};
    const auto reply = DecodeReply(BodyOf(EncodeReply(sent)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->handshake, sent.handshake);
    EXPECT_EQ(reply->major, sent.major);
    EXPECT_EQ(reply->flags, sent.flags);
    EXPECT_EQ(reply->token, sent.token);
    EXPECT_EQ(reply->clientName, sent.clientName);
    EXPECT_EQ(reply->exported, sent.exported);
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// What a reader written in Python from the table makes of the frames.
std::string ReadBack(const std::string& frames, const char* kind) {
    const std::string file = ::testing::TempDir() + "/accept_frames." + kind;
    // The temporary stream closes at the end of the statement, so the whole file is written before
    // the tool opens it.
    std::ofstream(file, std::ios::binary) << frames;
    const std::string reader = (std::filesystem::path(__FILE__).parent_path() / "acceptwire_reader.py").string();
    return korvo::test::RunTool("/usr/bin/python3 '" + reader + "' '" + file + "' " + kind);
}

TEST(AcceptWire, AnOutsideReaderOfTheTableReadsWhatIsWritten) {
    const Request step{Kind::Step, 0x1122334455667788ull, true, "D:u:p\n", AllBytes()};
    const Request end{Kind::End, 3, false, "", ""};
    // Both frames sit in one file, so the reader must use the first length to find the second
    // frame.
    EXPECT_EQ(ReadBack(EncodeRequest(step) + EncodeRequest(end), "request"),
              "1 " + std::to_string(step.handshake) + " 1 " + Hex(step.userFile) + " " + Hex(step.token) + "\n2 3\n");
    // The numbers come back in decimal: 0x10000 as 65536 and 0x30 as 48.
    const Reply reply{9, 0x10000, 0x30, AllBytes(), "KORVO\\alice", std::string(5, '\x01')};
    EXPECT_EQ(ReadBack(EncodeReply(reply), "reply"),
              "9 65536 48 " + Hex(reply.token) + " " + Hex(reply.clientName) + " " + Hex(reply.exported) + "\n");
}

TEST(AcceptWire, BodiesThatAreNotExactlyOneFrameAreRefused) {
    const std::string request = BodyOf(EncodeRequest({Kind::Step, 1, false, "u", "token"}));
    const std::string reply = BodyOf(EncodeReply({1, 0, 0, "t", "n", "e"}));
    // The bound leaves out the full body, which is valid; the empty prefix is included.
    for (std::size_t n = 0; n < request.size(); ++n) EXPECT_FALSE(DecodeRequest(request.substr(0, n))) << n;
    for (std::size_t n = 0; n < reply.size(); ++n) EXPECT_FALSE(DecodeReply(reply.substr(0, n))) << n;
    EXPECT_FALSE(DecodeRequest(request + "x"));
    EXPECT_FALSE(DecodeReply(reply + "x"));
    struct Case {
        const char* what;
        std::string body;
    };
    // Offsets in this request body: kind at 0, handshake at 1 to 8, bare flag at 9, user file
    // length at 10 to 13, its one byte at 14. The last case announces 0x7fffffff bytes where 10
    // remain. The zero kind needs an explicit size, as the literal alone would make an empty
    // string.
    const Case cases[] = {
        {"unknown kind", std::string("\x03") + request.substr(1)},
        {"no kind", std::string("\x00", 1) + request.substr(1)},
        {"bare flag of 2", request.substr(0, 9) + "\x02" + request.substr(10)},
        {"string longer than the body",
         request.substr(0, 10) + std::string("\xff\xff\xff\x7f", 4) + request.substr(14)},
    };
    for (const auto& c : cases) EXPECT_FALSE(DecodeRequest(c.body)) << c.what;
}

TEST(AcceptWire, FramesAboveTheLimitAreRefusedByTheirLength) {
    struct Case {
        unsigned char head[4];
        bool taken;
    };
    // 00 00 10 00 is 0x100000, exactly kMaxFrame, and passes; one more is refused. A length of 0
    // passes too, since only the decoders judge an empty body.
    const Case cases[] = {
        {{0, 0, 0, 0}, true}, {{0, 0, 0x10, 0}, true}, {{1, 0, 0x10, 0}, false}, {{0xff, 0xff, 0xff, 0xff}, false}};
    for (const auto& c : cases) EXPECT_EQ(FrameLength(c.head).has_value(), c.taken);
}

}  // namespace
