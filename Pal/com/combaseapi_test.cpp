#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <string>

#include "Pal/com/com_faults.h"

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

namespace {

// HRESULT_FROM_WIN32(RPC_S_UUID_NO_ADDRESS)
constexpr HRESULT kNoAddress = static_cast<HRESULT>(0x800706CBu);

TEST(CoCreateGuid, AnInjectedFailureAnswersItsResultForTheCallsItNames) {
    pal::com::InjectComFault(pal::com::ComCall::CreateGuid, kNoAddress, 2);
    GUID g{};
    EXPECT_EQ(CoCreateGuid(&g), kNoAddress);
    EXPECT_EQ(CoCreateGuid(&g), kNoAddress);
    EXPECT_EQ(CoCreateGuid(&g), S_OK);
    pal::com::InjectComFault(pal::com::ComCall::CreateGuid, E_OUTOFMEMORY, -1);
    EXPECT_EQ(CoCreateGuid(&g), E_OUTOFMEMORY);
    pal::com::ClearComFaults();
    EXPECT_EQ(CoCreateGuid(&g), S_OK);
}

}  // namespace
