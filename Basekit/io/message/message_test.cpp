#include "Basekit/io/message/message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "tests/support/test_support.h"

namespace {

using namespace io::message;
using korvo::test::RunTool;
using korvo::test::WhatOf;

io::block::bufs_pool_ptr Pool() { return boost::make_shared<io::block::bufs_pool_t>(8, 64, 1, 1 << 20); }

std::string Hex(const io::byte_array_t& bytes) {
    std::string out;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof(buf), "%02X", b);
        out += buf;
    }
    return out;
}

boost::shared_ptr<io::byte_array_t> FromHex(const std::string& hex) {
    auto bytes = boost::make_shared<io::byte_array_t>();
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes->push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string Written(const CGenericMessage& message) {
    io::mem_stream_t out;
    message.Write(out, Pool());
    return Hex(*out.get_buffer());
}

boost::shared_ptr<CGenericMessage> ReadHex(const std::string& hex) {
    io::mem_stream_t in(FromHex(hex));
    return CGenericMessage::Deserialize(in, Pool());
}

TEST(GenericMessage, WritesTheGoldenBodiesAndReadsThemBack) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, data_ptr>> items;
        const char* hex;
    };
    auto blob = boost::make_shared<Blob>(3, 2, Pool());
    blob->data()[0] = 0xAA;
    blob->data()[1] = 0xBB;
    blob->data()[2] = 0xCC;
    const Case cases[] = {
        {"empty", {}, "EE08000000 0F718377 00000000"},
        {"UInt32 42 under key 5",
         {{5, boost::make_shared<UInt32>(42)}},
         "EE11000000 0F718377 01000000 05000000 07 2A000000"},
        {"Blob under key 2", {{2, blob}}, "EE0D000000 0F718377 01000000 02000000 01 03000000 AABBCC"},
        {"keys 9, 1, 4",
         {{9, boost::make_shared<UInt8>(9)}, {1, boost::make_shared<UInt8>(1)}, {4, boost::make_shared<UInt8>(4)}},
         "EE1A000000 0F718377 03000000 01000000 03 01 04000000 03 04 09000000 03 09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CGenericMessage message;
        for (const auto& [key, item] : c.items) message.Set(key, item);
        const std::string expected = Hex(*FromHex(c.hex));
        EXPECT_EQ(Written(message), expected);
        const auto back = ReadHex(expected);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->items().size(), c.items.size());
        for (const auto& [key, item] : c.items) {
            ASSERT_EQ(back->items().count(key), 1u) << key;
            EXPECT_EQ(back->items().at(key)->ToString(), item->ToString());
        }
        EXPECT_EQ(back->ToString(), "Class: Generic message, Sequence: 0");
    }
}

TEST(GenericMessage, ItemTextsForLogs) {
    GUID guid{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
    const std::pair<data_ptr, std::string> cases[] = {
        {boost::make_shared<Int8>(-5), "(Int8) -5"},
        {boost::make_shared<UInt8>(200), "(UInt8) 200"},
        {boost::make_shared<Int64>(-1), "(Int64) -1"},
        {boost::make_shared<Float32>(1.5f), "(Float32) 1.500000"},
        {boost::make_shared<Float64>(0.25), "(Float64) 0.25000000000000"},
        {boost::make_shared<Boolean>(true), "(Boolean) true"},
        {boost::make_shared<Time>(0xABCull), "(Time) 0000000000000abc"},
        {boost::make_shared<String>("x y"), "(String) \"x y\""},
        {boost::make_shared<WString>(u"\u00e9t\u00e9"), "(WString) \"\xc3\xa9t\xc3\xa9\""},
        {boost::make_shared<Guid>(guid), "(Guid) {01020304-0506-0708-090a-0b0c0d0e0f10}"},
        {boost::make_shared<Blob>(Pool()), "(Blob) Length = 0, Capacity = 0"},
        {boost::make_shared<Blob>(5, 1, Pool()), "(Blob) Length = 5, Capacity = 5"},
    };
    for (const auto& [item, text] : cases) EXPECT_EQ(item->ToString(), text);
}

// Decodes a body from hex with nothing but the format's table and prints one
// line per item, and writes one message holding every type.
const char kPeer[] = R"PY(
import struct, sys, uuid
def decode(data):
    assert data[0] == 0xEE
    L, ident, n = struct.unpack_from('<III', data, 1)
    assert ident == 0x7783710F, hex(ident)
    pos, tail, out = 13, 5 + L, []
    fixed = {2:'<b',3:'<B',4:'<h',5:'<H',6:'<i',7:'<I',8:'<q',9:'<Q',10:'<f',11:'<d',15:'<B',16:'<Q'}
    for _ in range(n):
        key, t = struct.unpack_from('<IB', data, pos); pos += 5
        if t == 1:
            (m,) = struct.unpack_from('<I', data, tail); v = data[tail+4:tail+4+m].hex(); tail += 4 + m
        elif t in fixed:
            (v,) = struct.unpack_from(fixed[t], data, pos); pos += struct.calcsize(fixed[t])
        elif t == 12:
            (m,) = struct.unpack_from('<i', data, pos); v = data[pos+4:pos+4+m].decode('utf-8'); pos += 4 + m
        elif t == 13:
            (m,) = struct.unpack_from('<i', data, pos); v = data[pos+4:pos+4+2*m].decode('utf-16-le'); pos += 4 + 2*m
        elif t == 14:
            v = str(uuid.UUID(bytes_le=bytes(data[pos:pos+16]))); pos += 16
        out.append('%d %d %r' % (key, t, v))
    assert pos == 5 + L and tail == len(data), (pos, L, tail, len(data))
    return out
def encode():
    items = [(1, 1, struct.pack('<I', 2), b'\x10\x20'), (2, 12, struct.pack('<i', 3) + b'abc', b''),
             (3, 13, struct.pack('<i', 2) + 'h\u00e9'.encode('utf-16-le'), b''),
             (4, 14, uuid.UUID('01020304-0506-0708-090a-0b0c0d0e0f10').bytes_le, b''),
             (5, 8, struct.pack('<q', -7), b''), (6, 15, b'\x02', b''), (7, 11, struct.pack('<d', -2.5), b'')]
    entries = b''.join(struct.pack('<IB', k, t) + (b'' if t == 1 else v) for k, t, v, _ in items)
    blobs = b''.join(v + b for k, t, v, b in items if t == 1)
    head = struct.pack('<II', 0x7783710F, len(items)) + entries
    return (b'\xEE' + struct.pack('<I', len(head)) + head + blobs).hex()
if sys.argv[1] == 'decode':
    print('\n'.join(decode(bytes.fromhex(sys.argv[2]))))
else:
    print(encode())
)PY";

std::string Peer(const std::string& args) {
    const std::string path = ::testing::TempDir() + "message_peer_" + std::to_string(::getpid()) + ".py";
    std::ofstream(path) << kPeer;
    std::string out = RunTool("python3 " + path + " " + args);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(GenericMessage, AnIndependentPeerReadsAndWritesEveryItemType) {
    auto pool = Pool();
    auto blob = boost::make_shared<Blob>(2, 2, pool);
    blob->data()[0] = 0xDE;
    blob->data()[1] = 0xAD;
    auto late = boost::make_shared<Blob>(1, 1, pool);
    CGenericMessage message;
    message.Set(1, blob);
    message.Set(2, boost::make_shared<Int8>(-2));
    message.Set(3, boost::make_shared<UInt8>(250));
    message.Set(4, boost::make_shared<Int16>(-300));
    message.Set(5, boost::make_shared<UInt16>(60000));
    message.Set(6, boost::make_shared<Int32>(-70000));
    message.Set(7, boost::make_shared<UInt32>(4000000000u));
    message.Set(8, boost::make_shared<Int64>(-5000000000ll));
    message.Set(9, boost::make_shared<UInt64>(18000000000000000000ull));
    message.Set(10, boost::make_shared<Float32>(0.5f));
    message.Set(11, boost::make_shared<Float64>(-1.25));
    message.Set(12, boost::make_shared<String>("caf\xc3\xa9"));
    message.Set(13, boost::make_shared<WString>(u"\u00e9\U0001F600"));
    message.Set(14, boost::make_shared<Guid>(GUID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}));
    message.Set(15, boost::make_shared<Boolean>(true));
    message.Set(16, boost::make_shared<Time>(0x0102030405060708ull));
    message.Set(17, late);
    EXPECT_EQ(Peer("decode " + Written(message)),
              "1 1 'dead'\n2 2 -2\n3 3 250\n4 4 -300\n5 5 60000\n6 6 -70000\n7 7 4000000000\n"
              "8 8 -5000000000\n9 9 18000000000000000000\n10 10 0.5\n11 11 -1.25\n12 12 'caf\xc3\xa9'\n"
              "13 13 '\xc3\xa9\xf0\x9f\x98\x80'\n14 14 '01020304-0506-0708-090a-0b0c0d0e0f10'\n15 15 1\n"
              "16 16 72623859790382856\n17 1 '00'");

    const auto back = ReadHex(Peer("encode"));
    ASSERT_TRUE(back);
    std::vector<std::string> texts;
    for (const auto& [key, item] : back->items()) texts.push_back(std::to_string(key) + " " + item->ToString());
    EXPECT_EQ(texts,
              (std::vector<std::string>{"1 (Blob) Length = 2, Capacity = 2", "2 (String) \"abc\"",
                                        "3 (WString) \"h\xc3\xa9\"", "4 (Guid) {01020304-0506-0708-090a-0b0c0d0e0f10}",
                                        "5 (Int64) -7", "6 (Boolean) true", "7 (Float64) -2.50000000000000"}));
    EXPECT_EQ(static_cast<const Blob&>(*back->items().at(1)).data()[1], 0x20);
}

TEST(GenericMessage, RefusesBadBodiesWithTheirTexts) {
    const std::string head = "EE 0F718377";
    struct Case {
        const char* name;
        std::string hex;
        std::string what;  // empty: read without failure
    };
    const std::string notEnough = "CSerializationStream::Read(): Failed to read from buffer, not enough data";
    const Case cases[] = {
        {"L of 0", "EE 00000000", "Failed to read from stream"},
        {"L at the blob ceiling", "EE FBFFFF7F",
         "Failed to create blob. Max blob size: [2147483643], New blob size: [2147483643]"},
        {"negative L", "EE FFFFFFFF",
         "Failed to create blob. Max blob size: [2147483643], New blob size: [18446744073709551615]"},
        {"wrong identifier", "EE 08000000 0F718378 00000000",
         "CGenericMessage::Deserialize(): Identifier of {CGenericMessage} class is incorrect"},
        {"more entries than present", "EE 08000000 0F718377 01000000", notEnough},
        {"type 17", "EE 0D000000 0F718377 01000000 01000000 11",
         "CGenericMessage::CreateDataItemByType: Failed to create message data item. Unknown type specified '17'."},
        {"type 0", "EE 0D000000 0F718377 01000000 01000000 00",
         "CGenericMessage::CreateDataItemByType: Failed to find a creator for message data item type '0'"},
        {"String count -1", "EE 11000000 0F718377 01000000 01000000 0C FFFFFFFF",
         "String::Read(): Failed to read string with negative length"},
        {"WString count -1", "EE 11000000 0F718377 01000000 01000000 0D FFFFFFFF",
         "WString::Read(): Failed to read string with negative length"},
        {"String longer than the block", "EE 11000000 0F718377 01000000 01000000 0C 05000000", notEnough},
        {"WString count overflowing when doubled", "EE 11000000 0F718377 01000000 01000000 0D FFFFFF7F", notEnough},
        {"header block cut short", "EE 11000000 0F718377 01000000",
         "Failed to retrieve value from the binary stream: received less bytes (8) than expected (17)."},
        {"stream cut inside a blob", "EE 0D000000 0F718377 01000000 02000000 01 05000000 AABB",
         "Failed to retrieve value from the binary stream: received less bytes (2) than expected (5)."},
        {"stream cut in a blob length", "EE 0D000000 0F718377 01000000 02000000 01 0500",
         "Failed to retrieve value from the binary stream: received less bytes (2) than expected (4)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Internal errors carry their trace entry and call stack after the text.
        const std::string what = WhatOf([&] { ReadHex(c.hex); });
        EXPECT_EQ(what.substr(0, c.what.size()), c.what);
        EXPECT_TRUE(what.size() == c.what.size() || what[c.what.size()] == '\n') << what;
    }
}

TEST(GenericMessage, EdgeBodiesThatRead) {
    io::mem_stream_t in(FromHex("41 EE"));
    EXPECT_FALSE(CGenericMessage::Deserialize(in, Pool()));
    EXPECT_EQ(boost::dynamic_pointer_cast<io::mem_dev_t>(in.device())->tell(), 1u);

    const auto empty = ReadHex("EE 11000000 0F718377 01000000 03000000 0C 00000000");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->items().at(3)->ToString(), "(String) \"\"");

    const auto twice = ReadHex("EE 14000000 0F718377 02000000 03000000 03 01 03000000 0F 07 FFFF");
    ASSERT_TRUE(twice);
    ASSERT_EQ(twice->items().size(), 1u);
    EXPECT_EQ(twice->items().at(3)->ToString(), "(Boolean) true") << "the later entry wins; any non-zero is true";

    CGenericMessage message;
    EXPECT_EQ(WhatOf([&] { message.Set(1, nullptr); }), "CGenericMessage::Set(): Incorrect parameter <value: {null}>");
    EXPECT_EQ(WhatOf([] { Blob blob(nullptr); }).rfind("boost::shared_ptr<io::block::bufs_pool_t> is null", 0), 0u);
    EXPECT_EQ(WhatOf([] { CSerializationStream cursor(nullptr); }),
              "CSerializationStream::CSerializationStream(): Incorrect parameter <data: {null}>");
    auto small = boost::make_shared<Blob>(2, 1, Pool());
    CSerializationStream cursor(small);
    const std::uint32_t value = 1;
    EXPECT_EQ(WhatOf([&] { cursor.Write(&value, 4); }),
              "CSerializationStream::Write(): Failed to write into buffer, not enough space");
}

}  // namespace
