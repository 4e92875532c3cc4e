/*
 * Checks the pipe frame against bytes written out by hand, against its UTF-8 forms, and against a
 * Python script that packs and unpacks it with struct. A frame is an 8-byte magic, a 4-byte text
 * field size, a 4-byte data size, a 4-byte text length, the UTF-8 text and then the data block,
 * with numbers low byte first. The text field size counts the length word too, so it is the text
 * length plus 4. Malformed frames go through the same readers and their failure messages are
 * compared, and replies are parsed by their prefix.
 */
#include "Basekit/invoke/pipe_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/unicode.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;

std::vector<std::uint8_t> Bytes(const wrap::pipe_bytes_ptr& frame) { return {frame->begin(), frame->end()}; }

wrap::pipe_bytes_ptr Data(std::vector<std::uint8_t> bytes) {
    auto data = boost::make_shared<wrap::pipe_bytes_t>();
    for (auto b : bytes) data->push_back(b);
    return data;
}

std::u16string Read(const std::vector<std::uint8_t>& frame, const wrap::pipe_bytes_ptr& data = {}) {
    return wrap::ReadPipeMessage(frame.data(), frame.size(), data);
}

TEST(PipeMessage, WritesTheFrameLayoutAndReadsItBack) {
    struct Case {
        const char* what;
        std::u16string text;
        std::vector<std::uint8_t> data;
        std::vector<std::uint8_t> golden;
    };
    // In the last case "ok" gives a field size of 2 + 4 = 6 at offset 8, a data size of 3 at
    // offset 12 and a text length of 2 at offset 16; the text starts at offset 20. The CJK case
    // shows that lengths count UTF-8 bytes, not characters: two characters give 6.
    const Case cases[] = {
        {"empty text", u"", {}, {0xAA, 0xFF, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"one character", u"x", {}, {0xAA, 0xFF, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'x'}},
        {"CJK text, three bytes a character", u"\u65E5\u672C", {}, {0xAA, 0xFF, 0,    0,    0,    0,    0,    0,   10,
                                                                    0,    0,    0,    0,    0,    0,    0,    6,   0,
                                                                    0,    0,    0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC}},
        {"a data block of 3 bytes after the text", u"ok", {1, 2, 3}, {0xAA, 0xFF, 0, 0, 0, 0, 0, 0,   6,   0, 0, 0, 3,
                                                                      0,    0,    0, 2, 0, 0, 0, 'o', 'k', 1, 2, 3}},
    };
    for (const auto& c : cases) {
        // A case without data passes a null pointer, which must give a data size of 0.
        auto frame = wrap::WritePipeMessage(c.text, c.data.empty() ? wrap::pipe_bytes_ptr() : Data(c.data));
        EXPECT_EQ(Bytes(frame), c.golden) << c.what;
        auto data = boost::make_shared<wrap::pipe_bytes_t>();
        EXPECT_EQ(wrap::ReadPipeMessage(*frame, data), c.text) << c.what;
        EXPECT_EQ(std::vector<std::uint8_t>(data->begin(), data->end()), c.data) << c.what;
    }
}

TEST(PipeMessage, RefusesFramesThatDoNotAddUp) {
    // The text has 17 bytes, so this frame is 20 + 17 + 2 = 39 bytes long with a field size of 21.
    const auto good = Bytes(wrap::WritePipeMessage(u"cmd:Ping xml:<a/>", Data({7, 8})));
    // Works on a copy, so each case departs from the valid frame by its own change alone.
    auto with = [&](auto change) {
        auto frame = good;
        change(frame);
        return frame;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
    };
    std::vector<Case> cases{
        {"one byte more", with([](auto& f) { f.push_back(0); })},
        {"one byte less", with([](auto& f) { f.pop_back(); })},
        {"textLength larger than its field", with([](auto& f) { f[16] += 1; })},
        {"textLength smaller than its field", with([](auto& f) { f[16] -= 1; })},
        {"textFieldSize and dataSize that wrap in 32 bits", with([](auto& f) {
             // 16 + 0xFFFFFFF0 + 0x25 wraps to the frame's length in 32 bits.
             const std::uint32_t field = 0xFFFFFFF0, data = static_cast<std::uint32_t>(f.size()) + 0x10 - 16;
             // The frame is 39 bytes, so data is 39 too. In 32 bits 16 + 0xFFFFFFF0 is 0, and
             // adding 39 gives the real length again; a reader that sums the sizes in 32 bits
             // would accept this frame.
             for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<std::uint8_t>(field >> (8 * i));
             for (int i = 0; i < 4; ++i) f[12 + i] = static_cast<std::uint8_t>(data >> (8 * i));
         })},
    };
    // One bit at a time over eight bytes, so the six zero bytes of the magic have to be compared
    // as well.
    for (int bit = 0; bit < 64; ++bit)
        cases.push_back(
            {"a bit of the magic", with([bit](auto& f) { f[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8)); })});
    for (const auto& c : cases) {
        // The container already holds one byte, so a reader that cleared or filled it before
        // finishing its checks would change the size.
        auto data = Data({9});
        EXPECT_EQ(WhatOf([&] { Read(c.frame, data); }), "Invalid pipeline request") << c.what;
        EXPECT_EQ(data->size(), 1u) << c.what << ": a refused frame changes nothing";
    }
}

TEST(PipeMessage, FramesShorterThanTheirFieldsAndBadTextFail) {
    // The message counts what was left for the field being read. Three bytes fall short of the
    // 8-byte magic; in the next case the magic takes 8 of 10 bytes and leaves 2 for the field
    // size.
    EXPECT_EQ(WhatOf([] {
                  Read({0xAA, 0xFF, 0});
              }),
              "Failed to retrieve value from the binary stream: received less bytes (3) than expected (8).");
    EXPECT_EQ(WhatOf([] {
                  Read({0xAA, 0xFF, 0, 0, 0, 0, 0, 0, 4, 0});
              }),
              "Failed to retrieve value from the binary stream: received less bytes (2) than expected (4).");
    // The sizes add up, 16 + 6 = 22 bytes, so the text itself must fail: 0xC3 opens a two-byte
    // UTF-8 sequence that '(' cannot continue.
    const std::vector<std::uint8_t> notUtf8{0xAA, 0xFF, 0, 0, 0, 0, 0, 0, 6, 0,    0,
                                            0,    0,    0, 0, 0, 2, 0, 0, 0, 0xC3, '('};
    EXPECT_NE(WhatOf([&] { Read(notUtf8); }).find("cannot be converted to unicode string"), std::string::npos);
}

// After xml: the rest of the reply is the result, after err: it is the message of the exception,
// and either may be empty. Text with neither prefix, even one shorter than a prefix, is quoted
// whole in the error.
TEST(PipeMessage, RepliesAreTakenByTheirPrefixWithoutRegardToCase) {
    EXPECT_EQ(wrap::ParsePipeReply(u"xml:<OutputArguments/>"), u"<OutputArguments/>");
    EXPECT_EQ(wrap::ParsePipeReply(u"XmL:"), u"");
    EXPECT_EQ(WhatOf([] { wrap::ParsePipeReply(u"ERR:no such VM"); }), "no such VM");
    EXPECT_EQ(WhatOf([] { wrap::ParsePipeReply(u"err:"); }), "");
    EXPECT_EQ(WhatOf([] { wrap::ParsePipeReply(u"ok"); }), "Unknown type of response: 'ok'.");
    EXPECT_EQ(WhatOf([] { wrap::ParsePipeReply(u"xm"); }), "Unknown type of response: 'xm'.");
}

// The UTF-8 forms write the same frames and read the same texts, with the same
// failures, as the UTF-16 ones.
TEST(PipeMessage, TheUtf8FormsWriteAndReadWhatTheUtf16FormsDo) {
    // The third text mixes characters of one to four UTF-8 bytes. The last has 70000 = 0x11170
    // bytes, so its length needs three bytes of the length field.
    for (const std::u16string& text : {std::u16string(), std::u16string(u"xml:<OutputArguments />"),
                                       std::u16string(u"xml:\u65E5\U0001F600 \u00E9"), std::u16string(70000, u'&')}) {
        const auto wide = wrap::WritePipeMessage(text, Data({1, 2}));
        const std::string utf8 = util::WideToUtf8(text);
        // The text arrives in two pieces that must come out joined under one length; the 14 bytes
        // of the third text are cut at 7.
        const auto split = wrap::WritePipeMessageUtf8(std::string_view(utf8).substr(0, utf8.size() / 2),
                                                      std::string_view(utf8).substr(utf8.size() / 2), Data({1, 2}));
        EXPECT_EQ(std::vector<std::uint8_t>(split->begin(), split->end()),
                  std::vector<std::uint8_t>(wide->begin(), wide->end()));
        EXPECT_EQ(wrap::ReadPipeMessageUtf8(wide->data(), wide->size(), {}), utf8);
        // Made in the text's own buffer: the frame without a data block, for a prefix of any length.
        const auto bare = wrap::WritePipeMessage(text, {});
        // The minimum keeps the cut inside the empty text, where substr(4) would throw
        // std::out_of_range. A cut at the end leaves framed empty, so the whole text comes from
        // the prefix.
        for (std::size_t cut : {std::size_t{0}, std::min<std::size_t>(utf8.size(), 4), utf8.size()}) {
            std::string framed = utf8.substr(cut);
            wrap::FramePipeMessageUtf8(std::string_view(utf8).substr(0, cut), framed);
            EXPECT_EQ(std::vector<std::uint8_t>(framed.begin(), framed.end()),
                      std::vector<std::uint8_t>(bare->begin(), bare->end()));
        }
    }
    const std::vector<std::uint8_t> notUtf8 = {0xAA, 0xFF, 0, 0, 0, 0, 0, 0, 6, 0,    0,
                                               0,    0,    0, 0, 0, 2, 0, 0, 0, 0xC3, '('};
    const std::vector<std::uint8_t> badMagic(22, 0);
    for (const auto& frame : {notUtf8, badMagic, std::vector<std::uint8_t>(3, 0)})
        EXPECT_EQ(WhatOf([&] { (void)wrap::ReadPipeMessageUtf8(frame.data(), frame.size(), {}); }),
                  WhatOf([&] { (void)Read(frame); }));
    for (const std::u16string& reply :
         {std::u16string(u"xml:<a/>"), std::u16string(u"XmL:"), std::u16string(u"err:no VM"), std::u16string(u"ERR:"),
          std::u16string(u"ok"), std::u16string(u"xm"), std::u16string(u"x\u00E9l:")}) {
        // Labels the result, so a returned text and an exception with the same words stay
        // different: "xml:<a/>" gives "ok:<a/>" and "err:no VM" gives "failed:no VM".
        auto outcome = [](auto&& parse) {
            try {
                return "ok:" + parse();
            } catch (const std::exception& e) {
                return std::string("failed:") + e.what();
            }
        };
        EXPECT_EQ(outcome([&] { return std::string(wrap::ParsePipeReplyUtf8(util::WideToUtf8(reply))); }),
                  outcome([&] { return util::WideToUtf8(wrap::ParsePipeReply(reply)); }));
    }
}

// A reader and a writer of the frame, written from its layout table.
constexpr char kPythonFrames[] = R"PY(
import struct, sys
def read(b):
    magic, field, dsize = struct.unpack_from('<QII', b, 0)
    assert magic == 0xFFAA and 16 + field + dsize == len(b)
    (n,) = struct.unpack_from('<I', b, 16)
    assert n + 4 == field
    return b[20:20 + n].decode('utf-8'), b[20 + n:]
def write(text, data):
    t = text.encode('utf-8')
    return struct.pack('<QIII', 0xFFAA, 4 + len(t), len(data), len(t)) + t + data
if sys.argv[1] == 'read':
    text, data = read(open(sys.argv[2], 'rb').read())
    sys.stdout.write(text.encode('unicode_escape').decode('ascii') + '|' + data.hex())
else:
    open(sys.argv[2], 'wb').write(write('cmd:Get xml:\u65e5\u00e9 <a/>', bytes([0, 255, 16])))
)PY";

// Gives the script a directory of its own and removes it afterwards. The process id in the name
// keeps test processes that run at the same time apart.
class PythonFrames : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "pipe_message_" + std::to_string(::getpid());
        std::string out;
        ASSERT_EQ(korvo::test::RunCommand("mkdir -p '" + dir_ + "'", out), 0);
        // The temporary stream is destroyed at the end of the statement, which closes the file
        // before Python opens it.
        std::ofstream(dir_ + "/frames.py") << kPythonFrames;
    }
    void TearDown() override {
        std::string out;
        korvo::test::RunCommand("rm -rf '" + dir_ + "'", out);
    }
    // args becomes part of a shell command, so callers quote the paths in it themselves.
    int Python(const std::string& args, std::string& out) {
        return korvo::test::RunCommand("python3 '" + dir_ + "/frames.py' " + args, out);
    }
    std::string dir_;
};

TEST_F(PythonFrames, PythonReadsOurFramesAndWeReadItsFrames) {
    auto frame = wrap::WritePipeMessage(u"xml:\u65E5 \u00E9", Data({1, 0xAB}));
    {
        // The block ends the stream's life, so the bytes are on disk before the script reads them.
        std::ofstream f(dir_ + "/ours.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(frame->data()), static_cast<std::streamsize>(frame->size()));
    }
    std::string out;
    ASSERT_EQ(Python("read '" + dir_ + "/ours.bin'", out), 0) << out;
    EXPECT_EQ(out, "xml:\\u65e5 \\xe9|01ab");
    std::string framed = util::WideToUtf8(u"<a>\u65E5</a>");
    // framed goes in as the text after the prefix and comes back as the whole frame without a data
    // block, so the script prints nothing after the bar.
    wrap::FramePipeMessageUtf8("xml:", framed);
    std::ofstream(dir_ + "/framed.bin", std::ios::binary) << framed;
    ASSERT_EQ(Python("read '" + dir_ + "/framed.bin'", out), 0) << out;
    EXPECT_EQ(out, "xml:<a>\\u65e5</a>|");

    ASSERT_EQ(Python("write '" + dir_ + "/theirs.bin'", out), 0) << out;
    std::ifstream f(dir_ + "/theirs.bin", std::ios::binary);
    // istreambuf_iterator takes raw characters, where istream_iterator would skip bytes that look
    // like white space.
    const std::vector<std::uint8_t> theirs{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    auto data = boost::make_shared<wrap::pipe_bytes_t>();
    EXPECT_EQ(Read(theirs, data), u"cmd:Get xml:\u65E5\u00E9 <a/>");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(std::vector<std::uint8_t>(data->begin(), data->end()), (std::vector<std::uint8_t>{0, 255, 16}));
}

}  // namespace
