#include "Basekit/runtime/buf_reader.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

CBufReader Over(Bytes bytes, std::uint64_t maxLength = 16) {
    return CBufReader(std::make_shared<Bytes>(std::move(bytes)), maxLength);
}

std::string WhatOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const exc::runtime_exc_t& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(CBufReader, ReadsLittleEndianValuesInOrder) {
    auto r = Over({0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 'h', 'i'});
    EXPECT_EQ(r.ReadInt32(), 0x12345678);
    EXPECT_EQ(r.ReadInt32(), -1);
    EXPECT_FALSE(r.ReadBool());
    EXPECT_TRUE(r.ReadBool());  // any non-zero byte
    EXPECT_EQ(r.ReadString(), "hi");
    EXPECT_EQ(r.position(), 16u);
}

TEST(CBufReader, FailuresNameTheBufferAndKeepThePosition) {
    // Position 8, 4 bytes wanted, 10-byte buffer.
    auto r = Over(Bytes(10, 0));
    r.ReadInt32();
    r.ReadInt32();
    EXPECT_EQ(WhatOf([&] { r.ReadInt32(); }),
              "Out of the buffer, buffer size '10', struct size '4', buffer pointer '8'.\n"
              "--tr:Failed to extract integer value from buffer.");
    EXPECT_EQ(r.position(), 8u);
    r.ReadBool();
    r.ReadBool();
    EXPECT_EQ(WhatOf([&] { r.ReadBool(); }),
              "Out of the buffer, buffer size '10', struct size '1', buffer pointer '10'.\n"
              "--tr:Failed to extract boolean value from buffer.");
}

TEST(CBufReader, WithoutBufferEveryReadFails) {
    CBufReader r(nullptr, 10);
    EXPECT_EQ(WhatOf([&] { r.ReadBytes(1); }), "CBufReader buffer not initialized.");
    EXPECT_EQ(WhatOf([&] { r.ReadString(); }),
              "CBufReader buffer not initialized.\n--tr:Failed to extract multi-byte string from buffer .");
}

TEST(CBufReader, StringLengthIsBoundedByTheMaximum) {
    auto atMax = Over({4, 0, 0, 0, 'a', 'b', 'c', 'd'}, 4);
    EXPECT_EQ(atMax.ReadString(), "abcd");
    auto above = Over({5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'}, 4);
    EXPECT_EQ(WhatOf([&] { above.ReadString(); }),
              "Invalid length of the string '5'.\n--tr:Failed to extract multi-byte string from buffer .");
    auto huge = Over({0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX);
    EXPECT_EQ(WhatOf([&] { huge.ReadString(); }),
              "Out of the buffer, buffer size '4', struct size '4294967295', buffer pointer '4'.\n"
              "--tr:Failed to extract multi-byte string from buffer .");
}

TEST(CBufReader, StringEndsAtFirstNul) {
    auto r = Over({4, 0, 0, 0, 'a', 'b', 0, 'c', 0, 0, 0, 0});
    EXPECT_EQ(r.ReadString(), "ab");
    EXPECT_EQ(r.position(), 8u);  // all four bytes consumed
    EXPECT_EQ(r.ReadString(), "");
}

TEST(CBufReader, HugeCountNeverWrapsThePosition) {
    auto r = Over(Bytes(8, 0));
    r.ReadInt32();
    EXPECT_THROW(r.ReadBytes(UINT64_MAX), exc::runtime_exc_t);
    EXPECT_EQ(r.position(), 4u);
}

}  // namespace
