/*
 * Builds small byte buffers by hand and reads them back, checking values, error texts and the read
 * position. The position matters as much as the value, since each read starts where the last one
 * ended, and a failed read may already have consumed its length field. Error texts are compared
 * whole, including the trace line that the Read methods add to what Take throws. Further tests
 * cover a missing buffer, the length limit and counts near the 64-bit maximum.
 */
#include "Basekit/runtime/buf_reader.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The reader shares ownership of the vector, so the bytes outlive this call. Tests that don't pass
// a limit get 16.
CBufReader Over(Bytes bytes, std::uint64_t maxLength = 16) {
    return CBufReader(std::make_shared<Bytes>(std::move(bytes)), maxLength);
}

std::string String(CBufReader& r) {
    std::string s;
    r.ReadString(s);
    return s;
}

Bytes Binary(CBufReader& r) {
    Bytes b;
    r.ReadBinary(b);
    return b;
}

TEST(CBufReader, ReadsLittleEndianValuesInOrder) {
    // The sizes add up to the final position: 4 + 4 + 1 + 1, then 4 + 2 for the string and 4 + 3
    // for the binary, 23 in all.
    auto r = Over({0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x02, 0x00,
                   0x00, 0x00, 'h',  'i',  0x03, 0x00, 0x00, 0x00, 0x00, 0x61, 0x00});
    EXPECT_EQ(r.ReadUInt32(), 0x12345678u);
    EXPECT_EQ(r.ReadUInt32(), 0xFFFFFFFFu);
    EXPECT_FALSE(r.ReadBool());
    EXPECT_TRUE(r.ReadBool());  // any non-zero byte
    EXPECT_EQ(String(r), "hi");
    EXPECT_EQ(Binary(r), (Bytes{0x00, 0x61, 0x00}));  // zero bytes kept
    EXPECT_EQ(r.position(), 23u);
}

TEST(CBufReader, FailuresNameTheBufferKeepThePositionAndCarryTheReadsTraceEntry) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint64_t skip;  // bytes taken before the failing read
        std::function<void(CBufReader&)> read;
        const char* text;
        std::uint64_t after;  // only the failed Take is undone; a length read before it stays read
    };
    // Length 17 is one above the default limit of 16, so those rows fail on the limit before the
    // missing body is looked at. They end at 4 because the length itself was read.
    const Case cases[] = {
        {"integer at 8 of 10", Bytes(10, 0), 8, [](CBufReader& r) { r.ReadUInt32(); },
         "Out of the buffer, buffer size '10', struct size '4', buffer pointer '8'.\n"
         "--tr:Failed to extract integer value from buffer.",
         8},
        {"boolean at the end", Bytes(10, 0), 10, [](CBufReader& r) { r.ReadBool(); },
         "Out of the buffer, buffer size '10', struct size '1', buffer pointer '10'.\n"
         "--tr:Failed to extract boolean value from buffer.",
         10},
        {"string body cut",
         {5, 0, 0, 0, 'a'},
         0,
         [](CBufReader& r) { String(r); },
         "Out of the buffer, buffer size '5', struct size '5', buffer pointer '4'.\n"
         "--tr:Failed to extract multi-byte string from buffer .",
         4},
        {"binary length cut",
         {5, 0},
         0,
         [](CBufReader& r) { Binary(r); },
         "Out of the buffer, buffer size '2', struct size '4', buffer pointer '0'.\n"
         "--tr:Failed to extract binary content from buffer.",
         0},
        {"string length at most the maximum",
         {17, 0, 0, 0},
         0,
         [](CBufReader& r) { String(r); },
         "Invalid length of the string '17'.\n--tr:Failed to extract multi-byte string from buffer .",
         4},
        {"binary length at most the maximum",
         {17, 0, 0, 0},
         0,
         [](CBufReader& r) { Binary(r); },
         "Invalid length of the binary data '17'.\n--tr:Failed to extract binary content from buffer.",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Over(c.bytes);
        // Take(0) is valid and moves nothing, so rows without a skip need no special case.
        // Skipping 10 of 10 is also valid: only the next read fails.
        r.Take(c.skip);
        EXPECT_EQ(korvo::test::WhatOf([&] { c.read(r); }), c.text);
        EXPECT_EQ(r.position(), c.after);
    }
}

TEST(CBufReader, WithoutBufferEveryReadFails) {
    CBufReader r(nullptr, 10);
    // Take called directly gives the bare message; the trace line below comes from the Read method
    // around it.
    EXPECT_EQ(korvo::test::WhatOf([&] { r.Take(1); }), "CBufReader buffer not initialized.");
    EXPECT_EQ(korvo::test::WhatOf([&] { String(r); }),
              "CBufReader buffer not initialized.\n--tr:Failed to extract multi-byte string from buffer .");
    EXPECT_EQ(korvo::test::WhatOf([&] { Binary(r); }),
              "CBufReader buffer not initialized.\n--tr:Failed to extract binary content from buffer.");
}

TEST(CBufReader, LengthsUpToTheMaximumAreRead) {
    // The limit itself is allowed: 4 passes with a maximum of 4, while 5 is refused even though
    // all five bytes are there.
    auto atMax = Over({4, 0, 0, 0, 'a', 'b', 'c', 'd', 4, 0, 0, 0, 1, 2, 3, 4}, 4);
    EXPECT_EQ(String(atMax), "abcd");
    EXPECT_EQ(Binary(atMax), (Bytes{1, 2, 3, 4}));
    auto above = Over({5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'}, 4);
    EXPECT_EQ(korvo::test::WhatOf([&] { String(above); }),
              "Invalid length of the string '5'.\n--tr:Failed to extract multi-byte string from buffer .");
    // With this limit no uint32 length is refused, so the bounds check in Take has to stop it:
    // 4294967295 is more than the 0 bytes left.
    auto huge = Over({0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX);
    EXPECT_EQ(korvo::test::WhatOf([&] { String(huge); }),
              "Out of the buffer, buffer size '4', struct size '4294967295', buffer pointer '4'.\n"
              "--tr:Failed to extract multi-byte string from buffer .");
}

TEST(CBufReader, StringEndsAtFirstNulAndBinaryReplacesTheVector) {
    // Three records in a row: a 4-byte string with a zero inside, an empty string, and a single
    // binary byte.
    auto r = Over({4, 0, 0, 0, 0x61, 0x62, 0x00, 0x63, 0, 0, 0, 0, 1, 0, 0, 0, 9});
    EXPECT_EQ(String(r), "ab");
    EXPECT_EQ(r.position(), 8u);  // all four bytes consumed
    EXPECT_EQ(String(r), "");
    // Starts longer than the record, so leftover bytes would show if the read only overwrote the
    // front.
    Bytes b(5, 0xEE);
    r.ReadBinary(b);
    EXPECT_EQ(b, Bytes{9});
}

TEST(CBufReader, HugeCountNeverWrapsThePosition) {
    auto r = Over(Bytes(8, 0));
    r.ReadUInt32();
    // 4 + UINT64_MAX wraps to 3, which would look in range for 8 bytes. Take compares the count
    // with the 4 bytes left instead, so it throws and stays at 4.
    EXPECT_THROW(r.Take(UINT64_MAX), exc::runtime_exc_t);
    EXPECT_EQ(r.position(), 4u);
}

}  // namespace
