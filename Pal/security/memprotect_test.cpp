// advapi32.dll's memory encryption: found by name, in place, length kept,
// undone only by its pair, and the sizes and options Windows refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <ntsecapi.h>
#include <windows.h>

namespace {

using Transform = NTSTATUS (*)(PVOID, ULONG, ULONG);

// A name that is not exported gives null, which callers must check before they call through the
// pointer.
Transform Find(const char* name) {
    HMODULE advapi = LoadLibraryW(u"advapi32.dll");
    EXPECT_NE(advapi, nullptr);
    return reinterpret_cast<Transform>(reinterpret_cast<void*>(GetProcAddress(advapi, name)));
}

TEST(MemoryProtection, RoundTripsInPlaceForEverySizeItAccepts) {
    const Transform encrypt = Find("SystemFunction040");
    const Transform decrypt = Find("SystemFunction041");
    ASSERT_NE(encrypt, nullptr);
    ASSERT_NE(decrypt, nullptr);
    // Size 8 takes the CTR path, 16 is one whole XTS block, and 24 leaves an 8-byte tail after a
    // block, which XTS handles by ciphertext stealing.
    for (ULONG size : {8u, 16u, 24u, 32u, 64u, 4096u}) {
        std::vector<unsigned char> plain(size);
        for (ULONG i = 0; i < size; ++i) plain[i] = static_cast<unsigned char>('a' + i % 26);
        auto buffer = plain;
        ASSERT_EQ(encrypt(buffer.data(), size, RTL_ENCRYPT_OPTION_SAME_PROCESS), STATUS_SUCCESS) << size;
        // Without this check a pair of functions that did nothing would pass the round trip.
        EXPECT_NE(buffer, plain) << size;
        ASSERT_EQ(decrypt(buffer.data(), size, RTL_ENCRYPT_OPTION_SAME_PROCESS), STATUS_SUCCESS) << size;
        EXPECT_EQ(buffer, plain) << size;
    }
}

TEST(MemoryProtection, RefusesPartialUnitsAndOtherOptions) {
    const Transform encrypt = Find("SystemFunction040");
    unsigned char buffer[32] = {1, 2, 3};
    unsigned char copy[32];
    std::memcpy(copy, buffer, sizeof buffer);
    struct Case {
        ULONG size, options;
    } cases[] = {{7, 0}, {12, 0}, {33, 0}, {32, 1}, {32, 2}};
    // 7, 12 and 33 leave remainders of 7, 4 and 1 when divided by 8. Size 32 is valid, so its two
    // rows fail on the option alone. The comparison shows that a refusal comes before any byte is
    // changed.
    for (const auto& c : cases) {
        EXPECT_EQ(encrypt(buffer, c.size, c.options), STATUS_INVALID_PARAMETER) << c.size << " " << c.options;
        EXPECT_EQ(std::memcmp(buffer, copy, sizeof buffer), 0);
    }
    // Zero is a multiple of 8, so an empty request succeeds with nothing to encrypt.
    EXPECT_EQ(encrypt(buffer, 0, 0), STATUS_SUCCESS);
}

TEST(MemoryProtection, StatusTranslationAndSspiModuleAreThere) {
    using ToWin = ULONG (*)(NTSTATUS);
    auto toWin = reinterpret_cast<ToWin>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(u"advapi32.dll"), "LsaNtStatusToWinError")));
    ASSERT_NE(toWin, nullptr);
    EXPECT_EQ(toWin(STATUS_INVALID_PARAMETER), ERROR_INVALID_PARAMETER);
    // The module is found by name because ntsecapi.h registers it during static initialization,
    // before any test runs.
    EXPECT_NE(LoadLibraryW(u"sspicli.dll"), nullptr);
}

}  // namespace
