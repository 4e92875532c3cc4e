#include <gtest/gtest.h>

#include <windows.h>

TEST(PerformanceCounter, MonotonicAtTheStatedFrequency) {
    LARGE_INTEGER f{}, a{}, b{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 10000000);
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    ASSERT_TRUE(QueryPerformanceCounter(&b));
    EXPECT_GT(a.QuadPart, 0);
    EXPECT_GE(b.QuadPart, a.QuadPart);
}
