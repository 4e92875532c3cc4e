#include <gtest/gtest.h>

#include <thread>

#include <windows.h>

TEST(Tls, ValuesArePerThreadAndStartAtZero) {
    DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    SetLastError(5);
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    int here = 0;
    ASSERT_TRUE(TlsSetValue(slot, &here));
    void* seenByOther = &here;
    std::thread([&] { seenByOther = TlsGetValue(slot); }).join();
    EXPECT_EQ(seenByOther, nullptr);
    EXPECT_EQ(TlsGetValue(slot), &here);
    EXPECT_TRUE(TlsFree(slot));
}

TEST(Tls, AReusedSlotStartsAtZeroAgain) {
    // A value left in a freed slot must not show through a later allocation.
    DWORD first = TlsAlloc();
    ASSERT_NE(first, TLS_OUT_OF_INDEXES);
    ASSERT_TRUE(TlsSetValue(first, reinterpret_cast<void*>(0x1234)));
    ASSERT_TRUE(TlsFree(first));
    DWORD second = TlsAlloc();
    ASSERT_NE(second, TLS_OUT_OF_INDEXES);
    EXPECT_EQ(TlsGetValue(second), nullptr);
    EXPECT_TRUE(TlsFree(second));
}

TEST(Tls, InvalidIndexFails) {
    EXPECT_FALSE(TlsSetValue(TLS_OUT_OF_INDEXES, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(TlsGetValue(TLS_OUT_OF_INDEXES), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(TlsFree(TLS_OUT_OF_INDEXES));
}
