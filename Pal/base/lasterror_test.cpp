#include <gtest/gtest.h>

#include <thread>

#include <windows.h>

TEST(LastError, IsPerThread) {
    SetLastError(5);
    DWORD other = 1;
    std::thread([&] {
        other = GetLastError();
        SetLastError(32);
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 5u);
}

TEST(HResult, FromWin32) {
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(5)), 0x80070005u);
    EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
    EXPECT_EQ(HRESULT_CODE(HRESULT_FROM_WIN32(1060)), 1060u);
}
