#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/io/streams/zlib_inflate.h"
#include "Basekit/runtime/exceptions.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// zlib.compress of `data` by python3, so the compressed form is not ours.
Bytes PythonCompressed(const std::string& expression) {
    const std::string out = korvo::test::RunTool(
        "python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(" + expression + "))'");
    return Bytes(out.begin(), out.end());
}
Bytes PythonCompressedBytes(const Bytes& data) { return PythonCompressed("bytes.fromhex(\"" + Hex(data) + "\")"); }

// The UTF-8 that iconv makes of UTF-16LE bytes.
std::string IconvUtf8(const Bytes& utf16le) {
    const auto file = std::filesystem::temp_directory_path() / ("korvo_utf16_" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(utf16le.data()), static_cast<std::streamsize>(utf16le.size()));
    const std::string out = korvo::test::RunTool("iconv -f UTF-16LE -t UTF-8 '" + file.string() + "'");
    std::filesystem::remove(file);
    return out;
}

void PutUInt32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The wire form: header, stored count, stored bytes.
Bytes Value(std::uint32_t header, const Bytes& stored) {
    Bytes out;
    PutUInt32(out, header);
    PutUInt32(out, static_cast<std::uint32_t>(stored.size()));
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}

io::mem_stream_t StreamOver(const Bytes& bytes) {
    auto array = boost::make_shared<io::byte_array_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), array->begin());
    return io::mem_stream_t(array);
}

std::uint64_t Remaining(const io::mem_stream_t& stream) {
    return dynamic_cast<const io::mem_dev_t&>(*stream.device()).remaining();
}

constexpr std::uint32_t kCompressed = 0x80000000u;

}  // namespace

TEST(CompressedString, PlainAndCompressedValuesReadAsIconvConvertsThem) {
    const Bytes pair = {0x3D, 0xD8, 0x00, 0xDE};
    const Bytes mixed = {'G', 0, 0xFC, 0, 0xDF, 0, 0x16, 0x4E, 0x4C, 0x75, 0x3D, 0xD8, 0x00, 0xDE, '!', 0};
    struct Case {
        const char* name;
        Bytes wire;
        Bytes utf16;
    };
    const Case cases[] = {
        {"empty", Value(0, {}), {}},
        {"plain, size bits 4", Value(4, {0x41, 0, 0x42, 0}), {0x41, 0, 0x42, 0}},
        {"plain, size bits ignored", Value(0x7FFFFFFF, {0x41, 0, 0x42, 0}), {0x41, 0, 0x42, 0}},
        {"surrogate pair", Value(0, pair), pair},
        {"compressed, exact size", Value(kCompressed | 16, PythonCompressedBytes(mixed)), mixed},
        {"compressed, no size", Value(kCompressed, PythonCompressedBytes(mixed)), mixed},
        {"compressed, size too small", Value(kCompressed | 3, PythonCompressedBytes(mixed)), mixed},
        {"compressed empty", Value(kCompressed, PythonCompressedBytes({})), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io::mem_stream_t in = StreamOver(c.wire);
        EXPECT_EQ(in.read_compressed_string(), IconvUtf8(c.utf16));
        EXPECT_EQ(Remaining(in), 0u);
    }
    io::mem_stream_t in = StreamOver(Value(0, pair));
    EXPECT_EQ(in.read_compressed_string(), "\xF0\x9F\x98\x80");
}

TEST(CompressedString, MalformedValuesFail) {
    const Bytes cut = [] {
        Bytes whole = PythonCompressed("\"K\\0\".encode()*300");
        whole.resize(whole.size() - 5);
        return whole;
    }();
    struct Case {
        const char* name;
        Bytes wire;
        std::string text;
    };
    const Case cases[] = {
        {"odd count", Value(0, {0x41, 0, 0x42}), "Malformed UTF-16 compressed string"},
        {"stored bytes end early", Bytes{0, 0, 0, 0, 4, 0, 0, 0, 0x41, 0},
         "Failed to retrieve value from the binary stream: received less bytes (2) than expected (4)."},
        {"header cut", Bytes{0, 0, 0},
         "Failed to retrieve value from the binary stream: received less bytes (3) than expected (4)."},
        {"zlib data cut short", Value(kCompressed | 600, cut),
         "Zlib decompression error: '-3'.\n--tr:Failed to decompress deflate compressed buffer. Length of the source "
         "buffer: '" +
             std::to_string(cut.size()) + "'."},
        {"not zlib at all", Value(kCompressed, {1, 2, 3, 4}),
         "Zlib decompression error: '-3'.\n--tr:Failed to decompress deflate compressed buffer. Length of the source "
         "buffer: '4'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io::mem_stream_t in = StreamOver(c.wire);
        EXPECT_EQ(korvo::test::WhatOf([&] { in.read_compressed_string(); }), c.text);
    }
}

TEST(CompressedString, InvalidUtf16FailsAndTheValueIsTakenWhole) {
    struct Case {
        const char* name;
        Bytes wire;
    };
    const Case cases[] = {
        {"lone low surrogate", Value(0, {0x00, 0xDC})},
        {"high surrogate at the end", Value(0, {0x41, 0, 0x3D, 0xD8})},
        {"high surrogate before a letter", Value(0, {0x3D, 0xD8, 0x41, 0})},
        {"two high surrogates", Value(0, {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE})},
        {"compressed, low surrogate first", Value(kCompressed, PythonCompressedBytes({0x00, 0xDE, 0x3D, 0xD8}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io::mem_stream_t in = StreamOver(c.wire);
        EXPECT_THROW(in.read_compressed_string(), exc::runtime_exc_t);
        io::mem_stream_t again = StreamOver(c.wire);
        EXPECT_EQ(korvo::test::WhatOf([&] { again.read_compressed_string(); }), "Invalid UTF-16");
        EXPECT_EQ(Remaining(again), 0u);
    }
}

TEST(ZlibInflate, OutputSpaceStartsAtTwiceTheInputAndDoubles) {
    const auto compressed = boost::make_shared<Bytes>(PythonCompressed("b\"\\0\" * 1000"));
    const std::uint64_t m = compressed->size();
    ASSERT_LT(2 * m, 1000u);
    std::vector<std::uint64_t> attempts;
    util::SInflateOptions options;
    options.on_attempt = [&](std::uint64_t capacity) { attempts.push_back(capacity); };
    const auto out = util::InflateToSize(compressed, 0, options);
    EXPECT_EQ(*out, Bytes(1000, 0));
    std::vector<std::uint64_t> expected;
    for (std::uint64_t space = 2 * m; expected.empty() || expected.back() < 1000; space *= 2) expected.push_back(space);
    EXPECT_EQ(attempts, expected);

    // With the size known, one attempt of that size.
    attempts.clear();
    EXPECT_EQ(*util::InflateToSize(compressed, 1000, options), Bytes(1000, 0));
    EXPECT_EQ(attempts, (std::vector<std::uint64_t>{1000}));
}

TEST(ZlibInflate, LimitsRefuseOversizeValuesBeforeMemoryGrows) {
    const std::uint64_t limit = 1 << 20;
    // 64 MiB of zeros in about 64 KiB.
    const Bytes bomb = PythonCompressed("bytes(64 << 20)");
    std::vector<std::uint64_t> attempts;
    util::SInflateOptions options;
    options.limit = limit;
    options.on_attempt = [&](std::uint64_t capacity) { attempts.push_back(capacity); };
    const std::string bombText = korvo::test::WhatOf(
        [&] { util::InflateToSize(boost::make_shared<Bytes>(bomb), 0, options); });
    EXPECT_EQ(bombText,
              "Decompressed value exceeds the limit (1048576 bytes).\n--tr:Failed to decompress deflate "
              "compressed buffer. Length of the source buffer: '" +
                  std::to_string(bomb.size()) + "'.");
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.back(), limit);
    for (std::uint64_t a : attempts) EXPECT_LE(a, limit);

    attempts.clear();
    EXPECT_EQ(korvo::test::WhatOf([&] { util::InflateToSize(boost::make_shared<Bytes>(bomb), limit + 1, options); }),
              "Size of the value from the peer (1048577 bytes) exceeds the limit (1048576 bytes).");
    EXPECT_TRUE(attempts.empty());

    // On the stream: the stored count and the decoded size are checked before anything is read or allocated.
    struct Case {
        const char* name;
        std::uint32_t header;
        std::uint32_t stored;
        std::string text;
    };
    const Case cases[] = {
        {"stored count", 0, 1025, "Size of the value from the peer (1025 bytes) exceeds the limit (1024 bytes)."},
        {"decoded size", kCompressed | 0x7FFFFFFF, 4,
         "Size of the value from the peer (2147483647 bytes) exceeds the limit (1024 bytes)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wire;
        PutUInt32(wire, c.header);
        PutUInt32(wire, c.stored);
        wire.resize(wire.size() + 16);
        io::mem_stream_t in = StreamOver(wire);
        in.set_value_limit(1024);
        EXPECT_EQ(korvo::test::WhatOf([&] { in.read_compressed_bytes(); }), c.text);
        EXPECT_EQ(Remaining(in), 16u);
    }

    // The stream's limit reaches the inflate.
    Bytes wire;
    PutUInt32(wire, kCompressed);
    PutUInt32(wire, static_cast<std::uint32_t>(bomb.size()));
    wire.insert(wire.end(), bomb.begin(), bomb.end());
    io::mem_stream_t in = StreamOver(wire);
    in.set_value_limit(limit);
    EXPECT_NE(korvo::test::WhatOf([&] {
                  in.read_compressed_bytes();
              }).find("Decompressed value exceeds the limit (1048576 bytes)."),
              std::string::npos);
}
