#include "Basekit/io/streams/binary_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/exceptions.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A memory device that counts its calls and can be told to take or give fewer
// bytes than asked.
class CountingDev : public io::mem_dev_t {
public:
    using io::mem_dev_t::mem_dev_t;
    std::size_t Read(void* buffer, std::size_t n) override {
        ++reads;
        largestRead = std::max(largestRead, n);
        return io::mem_dev_t::Read(buffer, n);
    }
    std::size_t Write(const void* data, std::size_t n) override {
        ++writes;
        return io::mem_dev_t::Write(data, std::min(n, takeLimit));
    }
    int reads = 0;
    int writes = 0;
    std::size_t largestRead = 0;
    std::size_t takeLimit = static_cast<std::size_t>(-1);
};

boost::shared_ptr<CountingDev> DevOver(const Bytes& bytes) {
    auto array = boost::make_shared<io::byte_array_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), array->begin());
    return boost::make_shared<CountingDev>(array);
}

Bytes Written(const io::mem_stream_t& stream) {
    const auto array = stream.get_buffer();
    return Bytes(array->begin(), array->end());
}

}  // namespace

TEST(BinaryStream, TypedValuesAreLittleEndianInTheirWidth) {
    struct Case {
        const char* name;
        std::function<void(io::binary_stream_tt&)> write;
        Bytes bytes;
        std::function<bool(io::binary_stream_tt&)> readsBack;
    };
    const Case cases[] = {
        {"uint32",
         [](auto& s) { s.write_uint32(0x11223344u); },
         {0x44, 0x33, 0x22, 0x11},
         [](auto& s) {
             std::uint32_t v = 0;
             s.read_uint32(v);
             return v == 0x11223344u;
         }},
        {"int32 -2",
         [](auto& s) { s.write_int32(-2); },
         {0xFE, 0xFF, 0xFF, 0xFF},
         [](auto& s) {
             std::int32_t v = 0;
             s.read_int32(v);
             return v == -2;
         }},
        {"uint64 pipe marker",
         [](auto& s) { s.write_uint64(0xFFAA); },
         {0xAA, 0xFF, 0, 0, 0, 0, 0, 0},
         [](auto& s) {
             std::uint64_t v = 0;
             s.read_uint64(v);
             return v == 0xFFAA;
         }},
        {"int64 minimum",
         [](auto& s) { s.write_int64(INT64_MIN); },
         {0, 0, 0, 0, 0, 0, 0, 0x80},
         [](auto& s) {
             std::int64_t v = 0;
             s.read_int64(v);
             return v == INT64_MIN;
         }},
        {"string with a zero byte",
         [](auto& s) { s.write_string(std::string("a\0b", 3)); },
         {3, 0, 0, 0, 'a', 0, 'b'},
         [](auto& s) {
             std::string v;
             s.read_string(v);
             return v == std::string("a\0b", 3);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io::mem_stream_t out;
        c.write(out);
        EXPECT_EQ(Written(out), c.bytes);
        io::binary_stream_tt in(DevOver(c.bytes));
        EXPECT_TRUE(c.readsBack(in));
    }
}

TEST(BinaryStream, EmptyStringIsFourZeroBytesAndReadsWithoutASecondRead) {
    io::mem_stream_t out;
    out.write_string("");
    EXPECT_EQ(Written(out), (Bytes{0, 0, 0, 0}));

    auto dev = DevOver({0, 0, 0, 0, 'x'});
    io::binary_stream_tt in(dev);
    std::string value = "old";
    in.read_string(value);
    EXPECT_EQ(value, "");
    EXPECT_EQ(dev->reads, 1);
}

TEST(BinaryStream, ShortTransfersFailWithTheCounts) {
    struct Case {
        const char* name;
        Bytes available;
        std::function<void(io::binary_stream_tt&)> read;
        const char* text;
    };
    const Case cases[] = {
        {"uint32 from 3 bytes",
         {1, 2, 3},
         [](auto& s) {
             std::uint32_t v;
             s.read_uint32(v);
         },
         "Failed to retrieve value from the binary stream: received less bytes (3) than expected (4)."},
        {"int32 from nothing",
         {},
         [](auto& s) {
             std::int32_t v;
             s.read_int32(v);
         },
         "Failed to retrieve value from the binary stream: received less bytes (0) than expected (4)."},
        {"uint64 from 5 bytes",
         {1, 2, 3, 4, 5},
         [](auto& s) {
             std::uint64_t v;
             s.read_uint64(v);
         },
         "Failed to retrieve value from the binary stream: received less bytes (5) than expected (8)."},
        {"int64 from 7 bytes",
         {1, 2, 3, 4, 5, 6, 7},
         [](auto& s) {
             std::int64_t v;
             s.read_int64(v);
         },
         "Failed to retrieve value from the binary stream: received less bytes (7) than expected (8)."},
        {"string cut short",
         {5, 0, 0, 0, 'a', 'b'},
         [](auto& s) {
             std::string v;
             s.read_string(v);
         },
         "Failed to retrieve string from the IO device: received less bytes (2) than expected (5)."},
        {"string length cut short",
         {5, 0},
         [](auto& s) {
             std::string v;
             s.read_string(v);
         },
         "Failed to retrieve value from the binary stream: received less bytes (2) than expected (4)."},
        {"exact read",
         {1},
         [](auto& s) {
             char b[2];
             s.read_exact(b, 2);
         },
         "Failed to retrieve value from the binary stream: received less bytes (1) than expected (2)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io::binary_stream_tt in(DevOver(c.available));
        EXPECT_EQ(korvo::test::WhatOf([&] { c.read(in); }), c.text);
    }

    auto dev = DevOver({});
    dev->takeLimit = 3;
    io::binary_stream_tt out(dev);
    EXPECT_EQ(korvo::test::WhatOf([&] { out.write_uint32(1); }),
              "Failed to write value to the binary stream: written less bytes (3) than expected (4).");
    EXPECT_EQ(korvo::test::WhatOf([&] { out.write_int64(1); }),
              "Failed to write value to the binary stream: written less bytes (3) than expected (8).");
    EXPECT_EQ(korvo::test::WhatOf([&] { out.write_string("abcdef"); }),
              "Failed to write value to the binary stream: written less bytes (3) than expected (4).");
}

TEST(BinaryStream, AStringLengthOverTheLimitIsRefusedBeforeTheStringGrows) {
    io::binary_stream_tt in(DevOver({9, 0, 0, 0, 'a'}));
    in.set_value_limit(8);
    std::string value = "kept";
    EXPECT_EQ(korvo::test::WhatOf([&] { in.read_string(value); }),
              "Size of the value from the peer (9 bytes) exceeds the limit (8 bytes).");
    EXPECT_EQ(value, "kept");

    io::binary_stream_tt atLimit(DevOver({4, 0, 0, 0, 'a', 'b', 'c', 'd'}));
    atLimit.set_value_limit(4);
    atLimit.read_string(value);
    EXPECT_EQ(value, "abcd");
}

TEST(BinaryStream, AStringGrowsWithItsBytesNotWithItsAnnouncedLength) {
    // 192 MiB announced, one byte sent.
    auto dev = DevOver({0, 0, 0, 0x0C, 'a'});
    io::binary_stream_tt in(dev);
    std::string value;
    EXPECT_EQ(korvo::test::WhatOf([&] { in.read_string(value); }),
              "Failed to retrieve string from the IO device: received less bytes (1) than expected (201326592).");
    EXPECT_LT(value.capacity(), 1u << 20);
    EXPECT_LT(dev->largestRead, 1u << 20);

    // A string of many steps reads back whole, in steps that grow with it.
    std::string long_(700001, '\0');
    for (std::size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<char>('a' + i % 23);
    io::mem_stream_t out;
    out.write_string(long_);
    auto whole = DevOver(Written(out));
    io::binary_stream_tt back(whole);
    back.read_string(value);
    EXPECT_EQ(value, long_);
    EXPECT_LE(whole->reads, 1 + 5) << "the length, then 64 KiB, 64 KiB, 128 KiB, 256 KiB and the rest";
}

TEST(BinaryStream, BufferedStreamHoldsValuesUntilFlush) {
    auto sink = DevOver({});
    io::buffered_bin_stream_tt out(sink);
    out.write_uint32(7);
    out.write_string("DoRpc");
    EXPECT_EQ(sink->writes, 0);
    out.flush();
    EXPECT_EQ(sink->writes, 1);
    EXPECT_EQ(sink->size(), 13u);
    out.flush();
    EXPECT_EQ(sink->writes, 1);

    // A stream made straight over a device has no cache to flush.
    io::binary_stream_tt plain(sink);
    EXPECT_EQ(korvo::test::WhatOf([&] { io::FlushBinaryStream(plain); }),
              "Failed to cast binary stream device to buffered device object.");
}

TEST(BinaryStream, AStreamIsADeviceForAnotherStream) {
    auto inner = boost::make_shared<io::sec_mem_stream_t>();
    io::binary_stream_tt outer(inner);
    outer.write_int32(-1);
    outer.write_string("pw");
    const auto array = inner->get_buffer();
    EXPECT_EQ(Bytes(array->begin(), array->end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 'p', 'w'}));

    io::sec_mem_stream_t reader(array);
    std::int32_t v = 0;
    std::string s;
    reader.read_int32(v);
    reader.read_string(s);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(s, "pw");
}
