#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace {

constexpr DWORD kSize = 524288 + 64;

// Opens the mapping by creating it again, checks the creator's bytes and writes an answer after them.
KORVO_TEST_CHILD(memory_answer_in_mapping) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, args.at(0).c_str());
    if (!m) return 2;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 3;
    auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view) return 4;
    if (std::memcmp(view + kSize - 5, "hello", 5) != 0) return 5;
    std::memcpy(view, "world", 5);
    return UnmapViewOfFile(view) && CloseHandle(m) ? 0 : 6;
}

struct FileMappings : testing::Test {
    korvo::test::ScopedHostRoot root;
};

TEST_F(FileMappings, NamedMappingIsSharedWithAnotherProcess) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, "Ring_SharedMem");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    for (DWORD i = 0; i < kSize; i += 4096) ASSERT_EQ(view[i], 0) << "a new mapping is zero-filled";
    std::memcpy(view + kSize - 5, "hello", 5);

    korvo::test::ChildProcess child("memory_answer_in_mapping", {"Ring_SharedMem"});
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(std::string(view, 5), "world");

    // The view outlives the handle.
    EXPECT_TRUE(CloseHandle(m));
    EXPECT_EQ(std::string(view, 5), "world");
    EXPECT_TRUE(UnmapViewOfFile(view));
}

TEST_F(FileMappings, OpenAndSecondCreateSeeTheFirstSize) {
    HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, u"Sized");
    ASSERT_NE(m, nullptr);
    HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, u"Sized");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE opened = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Sized");
    ASSERT_NE(opened, nullptr);
    auto* a = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto* b = static_cast<char*>(MapViewOfFile(opened, FILE_MAP_ALL_ACCESS, 0, 0, 8192));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a[8191] = 7;
    EXPECT_EQ(b[8191], 7);
    EXPECT_EQ(MapViewOfFile(opened, FILE_MAP_ALL_ACCESS, 0, 0, 8193), nullptr) << "a view past the end";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
    for (HANDLE h : {m, again, opened}) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileMappings, RefusedArguments) {
    struct Case {
        const char* label;
        HANDLE file;
        DWORD protect;
        DWORD size;
    };
    for (const Case& c : {Case{"zero size", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0},
                          Case{"a file", reinterpret_cast<HANDLE>(16), PAGE_READWRITE, 4096},
                          Case{"read only", INVALID_HANDLE_VALUE, PAGE_READONLY, 4096}}) {
        EXPECT_EQ(CreateFileMappingA(c.file, nullptr, c.protect, 0, c.size, nullptr), nullptr) << c.label;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.label;
    }
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Missing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    int local = 0;
    EXPECT_FALSE(UnmapViewOfFile(&local));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "NotAMapping");
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "NotAMapping"), nullptr)
        << "one namespace for every kind";
    CloseHandle(e);
}

TEST(Interlocked, CompareExchangeSwapsOnlyOnMatch) {
    alignas(8) volatile LONGLONG word = 5;
    EXPECT_EQ(InterlockedCompareExchange64(&word, 9, 4), 5);
    EXPECT_EQ(word, 5);
    EXPECT_EQ(InterlockedCompareExchange64(&word, 9, 5), 5);
    EXPECT_EQ(word, 9);

    // Two threads adding through compare-and-swap lose no update.
    word = 0;
    auto add = [&] {
        for (int i = 0; i < 100000; ++i) {
            // A compare that cannot match reads the word atomically.
            LONGLONG seen = InterlockedCompareExchange64(&word, 0, 0);
            for (;;) {
                LONGLONG before = InterlockedCompareExchange64(&word, seen + 1, seen);
                if (before == seen) break;
                seen = before;
            }
        }
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    EXPECT_EQ(word, 200000);
}

}  // namespace
