#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <string>

namespace {

TEST(CoCreateGuid, GivesDistinctVersion4Guids) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        GUID g{};
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        EXPECT_EQ(g.Data3 >> 12, 4);         // version
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);  // variant
        seen.insert(std::string(reinterpret_cast<const char*>(&g), sizeof g));
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

}  // namespace
