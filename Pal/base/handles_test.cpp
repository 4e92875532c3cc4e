#include <gtest/gtest.h>

#include <windows.h>

namespace {
struct Probe : pal::KernelObject {
    int* closed;
    explicit Probe(int* c) : closed(c) {}
    void OnHandleClosed() override { ++*closed; }
};
struct Other : pal::KernelObject {};
}  // namespace

TEST(Handles, InsertReferenceClose) {
    int closed = 0;
    HANDLE h = pal::InsertHandle(std::make_shared<Probe>(&closed));
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h) % 4, 0u);
    EXPECT_NE(pal::ReferenceHandleAs<Probe>(h), nullptr);

    // Looking up leaves the last error to the exported function that fails.
    SetLastError(ERROR_MORE_DATA);
    EXPECT_EQ(pal::ReferenceHandleAs<Other>(h), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));

    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(closed, 1);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, PseudoHandlesCloseQuietly) { EXPECT_TRUE(CloseHandle(pal::CurrentProcessPseudoHandle())); }
