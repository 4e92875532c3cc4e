#include <gtest/gtest.h>

#include <string>

#include "Pal/sysinfo/sysinfoapi.h"

namespace {

TEST(GetSystemDirectoryW, IsSystem32OfDriveC) {
    char16_t buffer[64] = {};
    EXPECT_EQ(GetSystemDirectoryW(buffer, 64), 19u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Windows\\System32");
    EXPECT_EQ(GetSystemDirectoryW(buffer, 19), 20u) << "the size needed, with the terminating zero";
    EXPECT_EQ(GetSystemDirectoryW(nullptr, 0), 20u);
}

}  // namespace
