#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "Basekit/runtime/buf_reader.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/mem_writer.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_util.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;
using qcp::test::Frame;
using qcp::test::ScriptedDevice;
using qcp::utility::CQcpProtocolExc;
using qcp::utility::CQcpToBinaryAdapterStream;

struct Over {
    explicit Over(std::string input, std::size_t piece = SIZE_MAX)
        : device(boost::make_shared<ScriptedDevice>(std::move(input), piece)), stream(device) {}
    boost::shared_ptr<ScriptedDevice> device;
    CQcpToBinaryAdapterStream stream;
};

std::string Length(std::uint32_t n) {
    return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

// A frame of `length` zero bytes but the last, 0xFF, made up as it is read.
class GeneratorDevice : public io::io_dev_t {
public:
    explicit GeneratorDevice(std::uint32_t length) : header_(Length(length)), last_(4ull + length - 1) {}
    std::size_t Read(void* buffer, std::size_t n) override {
        auto* out = static_cast<unsigned char*>(buffer);
        std::memset(out, 0, n);
        for (std::size_t i = 0; i < n && position_ + i < 4; ++i)
            out[i] = static_cast<unsigned char>(header_[position_ + i]);
        if (last_ >= position_ && last_ < position_ + n) out[last_ - position_] = 0xFF;
        position_ += n;
        return n;
    }
    std::size_t Write(const void*, std::size_t n) override { return n; }

private:
    std::string header_;
    std::uint64_t last_;
    std::uint64_t position_ = 0;
};

}  // namespace

TEST(QcpFrames, EachFrameLeavesInOneWriteAndReadsBack) {
    Over empty("");
    empty.stream.WriteString("");
    empty.stream.WriteString("abc");
    const std::uint8_t bytes[] = {0, 0xFF, 7};
    empty.stream.WriteBytes(bytes, sizeof bytes);
    ASSERT_EQ(empty.device->writes.size(), 3u);
    EXPECT_EQ(empty.device->writes[0], std::string(4, '\0'));
    EXPECT_EQ(empty.device->writes[1], std::string("\x03\0\0\0abc", 7));
    EXPECT_EQ(empty.device->writes[2], std::string("\x03\0\0\0\0\xFF\x07", 7));

    // Read back, also from a device that hands out one byte per call.
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
        Over back(empty.device->Written(), piece);
        EXPECT_EQ(back.stream.ReadString(), "");
        EXPECT_EQ(back.stream.ReadString(), "abc");
        const qcp::payload_t payload = back.stream.ReadBytes();
        EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.end()), std::vector<std::uint8_t>({0, 0xFF, 7}));
        EXPECT_EQ(back.device->Left(), 0u);
    }
}

TEST(QcpFrames, BadLengthsAreRefusedBeforeAnyPayloadByte) {
    const std::string body(64, 'x');
    {
        Over over(Length(0x40000001) + body);
        try {
            over.stream.ReadString();
            ADD_FAILURE() << "no failure";
        } catch (const CQcpProtocolExc& e) {
            EXPECT_STREQ(e.what(), "QCP command size more than 1 GB");
        }
        EXPECT_EQ(over.device->Consumed(), 4u);
    }
    for (std::uint32_t negative : {0xFFFFFFFFu, 0x80000000u}) {
        Over over(Length(negative) + body);
        EXPECT_THROW(over.stream.ReadBytes(), std::length_error);
        EXPECT_EQ(over.device->Consumed(), 4u);
    }
}

TEST(QcpFrames, ConnectionEndingInsideAFrameFails) {
    for (const std::string& input : {std::string(), std::string("\x05\x00", 2), Frame("hello").substr(0, 7)}) {
        Over over(input);
        EXPECT_EQ(WhatOf([&] { over.stream.ReadString(); }), "Unable to read data from stream") << input.size();
    }
}

TEST(QcpFrames, AnnouncedLengthCostsNothingUntilTheBytesCome) {
    Over over(Length(0x40000000) + "only a few bytes");
    EXPECT_EQ(WhatOf([&] { over.stream.ReadBytes(); }), "Unable to read data from stream");
    // The payload is asked for in pieces no larger than what arrived or the first piece.
    EXPECT_LE(over.device->largestRequest, 64u * 1024);
}

TEST(QcpFrames, LengthOfExactlyOneGibibyteIsRead) {
    CQcpToBinaryAdapterStream stream(boost::make_shared<GeneratorDevice>(0x40000000));
    const qcp::payload_t payload = stream.ReadBytes();
    ASSERT_EQ(payload.size(), 0x40000000u);
    EXPECT_EQ(payload[0], 0);
    EXPECT_EQ(payload[0x3FFFFFFF], 0xFF);
}

TEST(QcpFrames, OnlyTheAdapterCarriesBinaryFrames) {
    struct TextOnly : qcp::CQCPStream {
        std::string ReadString() override { return {}; }
        void WriteString(const std::string&) override {}
    } textOnly;
    EXPECT_FALSE(textOnly.SupportsBinary());
    EXPECT_TRUE(textOnly.ReadBytes().empty());
    Over over("");
    EXPECT_TRUE(over.stream.SupportsBinary());
}

TEST(QcpProtocolExc, StreamFormEndsInAnEmptyClassBlockAndReadsBack) {
    CQcpProtocolExc original("QCP command size more than 1 GB");
    original.add_trace("Error during session dispatching");
    CMemWriter writer;
    original.serialize(writer);
    const std::vector<std::uint8_t> bytes = writer.bytes();
    CMemWriter plain;
    static_cast<const exc::exc_base_t&>(original).exc_base_t::serialize(plain);
    ASSERT_EQ(bytes.size(), plain.size() + 4);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()), std::vector<std::uint8_t>(4, 0));

    CBufReader reader(std::make_shared<const std::vector<std::uint8_t>>(bytes), 1 << 20);
    CQcpProtocolExc back;
    back.deserialize(reader);
    EXPECT_EQ(reader.position(), bytes.size());
    EXPECT_STREQ(back.what(), original.what());

    // Copies keep the class.
    EXPECT_THROW(back.clone()->rethrow(), CQcpProtocolExc);
}
