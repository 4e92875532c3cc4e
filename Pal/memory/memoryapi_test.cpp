/*
 * Checks named shared memory, 64-bit compare-and-swap, page allocation and discarding, and heap
 * compaction. Sharing is shown with a second process: the parent writes at the end of a mapping,
 * the child function verifies that and writes at the beginning, and its exit code carries the
 * verdict back. Memory use is measured with mincore for ranges of pages and /proc/self/status for
 * the whole process, so a count has to be taken before later accesses bring pages in. The refusal
 * tests pass bad arguments and compare the last error, which several of them preset so that a
 * stale value cannot pass.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// This is 128 pages of 4096 bytes plus 64 more, so the mapping ends inside a page and its last
// five bytes sit at offsets 59 to 63 of that partial page.
constexpr DWORD kSize = 524288 + 64;

// Opens the mapping by creating it again, checks the creator's bytes and writes an answer after them.
KORVO_TEST_CHILD(memory_answer_in_mapping) {
    // Each failing step below returns its own code, so the exit code tells the parent which step
    // failed.
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, args.at(0).c_str());
    if (!m) return 2;
    // Creating a name that exists still succeeds, so this error value is what tells the parent's
    // mapping from a new one. It is read at once, before another call can replace it.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 3;
    auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view) return 4;
    if (std::memcmp(view + kSize - 5, "hello", 5) != 0) return 5;
    // The answer goes to the first five bytes, at the opposite end from the greeting, so sharing
    // is shown at both ends.
    std::memcpy(view, "world", 5);
    return UnmapViewOfFile(view) && CloseHandle(m) ? 0 : 6;
}

struct FileMappings : testing::Test {
    korvo::test::ScopedHostRoot root;
};

TEST_F(FileMappings, NamedMappingIsSharedWithAnotherProcess) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, "Ring_SharedMem");
    ASSERT_NE(m, nullptr);
    // A successful create reports ERROR_SUCCESS for a new name, the counterpart of the
    // ERROR_ALREADY_EXISTS that the child expects.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // One byte is read per page. The offsets run from 0 to 524288, which makes 129 reads, the last
    // one in the partial page.
    for (DWORD i = 0; i < kSize; i += 4096) ASSERT_EQ(view[i], 0) << "a new mapping is zero-filled";
    // The greeting must be in place before the child starts, because the child compares it right
    // away and does not wait for it.
    std::memcpy(view + kSize - 5, "hello", 5);

    korvo::test::ChildProcess child("memory_answer_in_mapping", {"Ring_SharedMem"});
    EXPECT_EQ(child.Wait(), 0);
    // Read after Wait, when the child has finished writing.
    EXPECT_EQ(std::string(view, 5), "world");

    // The view outlives the handle.
    EXPECT_TRUE(CloseHandle(m));
    EXPECT_EQ(std::string(view, 5), "world");
    EXPECT_TRUE(UnmapViewOfFile(view));
}

// The size given by the first create stays in force: a second create with 100 bytes succeeds but
// does not shrink the mapping, and a view of 8192 bytes is possible where one of 8193 is not.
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
    // Offset 8191 is the last valid byte. It is written through the first handle's view and read
    // through the view of the handle opened by name.
    a[8191] = 7;
    EXPECT_EQ(b[8191], 7);
    EXPECT_EQ(MapViewOfFile(opened, FILE_MAP_ALL_ACCESS, 0, 0, 8193), nullptr) << "a view past the end";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
    // The three handles are separate references to one mapping, and each needs its own close.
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
        // The mapping is unnamed, so no earlier object can influence the result and the argument
        // under test decides it.
        EXPECT_EQ(CreateFileMappingA(c.file, nullptr, c.protect, 0, c.size, nullptr), nullptr) << c.label;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.label;
    }
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Missing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A stack address is not the start of a mapped view, so the unmap has to fail.
    int local = 0;
    EXPECT_FALSE(UnmapViewOfFile(&local));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    // The event has to stay open across the next create, since it is what occupies the name.
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "NotAMapping");
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "NotAMapping"), nullptr)
        << "one namespace for every kind";
    CloseHandle(e);
}

TEST(Interlocked, CompareExchangeSwapsOnlyOnMatch) {
    alignas(8) volatile LONGLONG word = 5;
    // The old value is returned whether or not the swap happens. Here 4 does not match 5 and the
    // word stays; below 5 matches and 9 is stored. Both calls return 5, so only the word shows the
    // difference.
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
            // If the word is 0, the read above does match and stores the same 0, which changes
            // nothing.
            for (;;) {
                // A failed swap returns the current value, which serves as the next comparand. If
                // this thread saw 7 and the other has made it 8, the call returns 8 and the retry
                // goes from 8 to 9.
                LONGLONG before = InterlockedCompareExchange64(&word, seen + 1, seen);
                if (before == seen) break;
                seen = before;
            }
        }
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    // Two threads add 100000 each, and both are joined before the plain read.
    EXPECT_EQ(word, 200000);
}

}  // namespace

namespace {

// How many pages of [address, address + bytes) are in memory.
std::size_t ResidentPages(const void* address, std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // One byte per page, rounded up so that a partial last page has an entry too.
    std::vector<unsigned char> in((bytes + page - 1) / page);
    // mincore needs a page-aligned address and fails on unmapped pages. SIZE_MAX then matches none
    // of the expected counts, so a failure cannot look like a result.
    if (mincore(const_cast<void*>(address), bytes, in.data()) != 0) return SIZE_MAX;
    std::size_t n = 0;
    // The lowest bit of each entry means resident; the other bits are masked off.
    for (unsigned char c : in) n += c & 1;
    return n;
}

TEST(VirtualMemory, PagesTakeMemoryOnlyOnceWrittenAndAResetGivesThemBack) {
    constexpr SIZE_T kRegion = 1 << 20;
    auto* region = static_cast<char*>(VirtualAlloc(nullptr, kRegion, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(ResidentPages(region, kRegion), 0u);
    std::memcpy(region, "head", 4);
    // With 4096-byte pages this is page 75, while the first write is in page 0, so exactly two
    // pages take memory.
    std::memcpy(region + 300 * 1024, "tail", 4);
    EXPECT_EQ(ResidentPages(region, kRegion), 2u);

    // The range grows to whole pages; what lies before it stays.
    EXPECT_EQ(VirtualAlloc(region + 256 * 1024 + 10, kRegion - 256 * 1024 - 10, MEM_RESET, PAGE_READWRITE),
              region + 256 * 1024 + 10);
    // The reset starts 10 bytes into page 64 and is widened down to that page's start, so page 75
    // goes and page 0 stays. The count precedes the reads below because reading an untouched page
    // can itself map one in.
    EXPECT_EQ(ResidentPages(region, kRegion), 1u);
    EXPECT_EQ(std::string(region, 4), "head");
    EXPECT_EQ(std::string(region + 300 * 1024, 4), std::string(4, '\0'));
    std::memcpy(region + kRegion - 4, "last", 4);  // usable again
    EXPECT_EQ(std::string(region + kRegion - 4, 4), "last");

    EXPECT_TRUE(VirtualFree(region, 0, MEM_RELEASE));
    // Cleared so that the error checked below must come from the second release.
    SetLastError(0);
    EXPECT_FALSE(VirtualFree(region, 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST(VirtualMemory, RefusedArguments) {
    auto* region = static_cast<char*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    char outside = 0;
    // The region has two pages. The reset past the end starts at the second one and asks for 8192
    // bytes, so it runs 4096 bytes beyond the region.
    const struct {
        const char* name;
        LPVOID address;
        SIZE_T size;
        DWORD type, protect, error;
    } allocations[] = {
        {"no size", nullptr, 0, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
        {"read-only", nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY, ERROR_INVALID_PARAMETER},
        {"reserve only", nullptr, 4096, MEM_RESERVE, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
        {"at an address", region, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
        {"reset of nothing", nullptr, 4096, MEM_RESET, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
        {"reset past the end", region + 4096, 8192, MEM_RESET, PAGE_READWRITE, ERROR_INVALID_ADDRESS},
        {"reset outside", &outside, 1, MEM_RESET, PAGE_READWRITE, ERROR_INVALID_ADDRESS},
    };
    for (const auto& a : allocations) {
        SetLastError(0);
        EXPECT_EQ(VirtualAlloc(a.address, a.size, a.type, a.protect), nullptr) << a.name;
        EXPECT_EQ(GetLastError(), a.error) << a.name;
    }
    SetLastError(0);
    // A release takes size 0 and the region's base address. Even the exact size is refused, and so
    // is an address inside the region.
    EXPECT_FALSE(VirtualFree(region, 8192, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(VirtualFree(region + 4096, 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    // Succeeds because none of the refused calls above released the region.
    EXPECT_TRUE(VirtualFree(region, 0, MEM_RELEASE));
}

TEST(VirtualMemory, ADiscardGivesBackTheWholePagesInsideTheRangeOfAnyPrivateMemory) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = 16 * page;
    // Memory the process did not take through VirtualAlloc, as a stack is.
    auto* memory = static_cast<char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(memory, MAP_FAILED);
    // Writing to the pages makes all 16 resident, so that the later count can show a drop.
    std::memset(memory, 'k', bytes);
    // DiscardVirtualMemory reports through its return value; this marker shows that it leaves the
    // last error alone.
    SetLastError(ERROR_MORE_DATA);
    // From inside the first page to inside the last: the partial pages stay.
    EXPECT_EQ(DiscardVirtualMemory(memory + 10, bytes - 20), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    // The start rounds up to page 1 and the end down to page 15, so pages 1 to 14 are dropped and
    // the two outer ones remain. MEM_RESET rounds the other way, outward.
    EXPECT_EQ(ResidentPages(memory, bytes), 2u);
    EXPECT_EQ(memory[page - 1], 'k');
    EXPECT_EQ(memory[bytes - page], 'k');
    EXPECT_EQ(memory[page], '\0');
    memory[5 * page] = 'u';  // usable again
    EXPECT_EQ(memory[5 * page], 'u');
    // A range within one page leaves it.
    EXPECT_EQ(DiscardVirtualMemory(memory + 1, page - 2), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(memory[1], 'k');

    // The upper half is unmapped so that the 16-page range in the last case below runs into a
    // hole.
    EXPECT_EQ(munmap(memory + 8 * page, 8 * page), 0);
    const struct {
        const char* name;
        PVOID address;
        SIZE_T size;
        DWORD error;
    } refused[] = {
        {"no address", nullptr, page, ERROR_INVALID_PARAMETER},
        {"no size", memory, 0, ERROR_INVALID_PARAMETER},
        {"a range that wraps", memory, SIZE_MAX, ERROR_INVALID_PARAMETER},
        {"unmapped pages", memory, bytes, ERROR_INVALID_ADDRESS},
    };
    for (const auto& r : refused) {
        SetLastError(ERROR_MORE_DATA);
        EXPECT_EQ(DiscardVirtualMemory(r.address, r.size), r.error) << r.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA)) << r.name;
    }
    EXPECT_EQ(munmap(memory, 8 * page), 0);
}

}  // namespace

namespace {

// The resident bytes of this process.
long long ResidentBytes() {
    std::ifstream status("/proc/self/status");
    // The figure is in kB: a line with 2048 gives 2097152 bytes. stoll skips the leading blanks
    // and stops at the unit. If the file or the line is absent, the result is -1.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

}  // namespace

TEST(ProcessHeap, ACompactionGivesThePagesOfFreedBlocksBack) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's allocator gives its pages back on its own schedule only";
#endif
    constexpr std::size_t kBlock = 4096;
    constexpr std::size_t kBlocks = 16384;  // 64 MiB
    // Allocated and freed on a thread of its own, as a session's memory is;
    // the block allocated last stays, so that nothing is freed from the top alone.
    char* pin = nullptr;
    std::thread burst([&] {
        std::vector<char*> blocks;
        for (std::size_t i = 0; i < kBlocks; ++i) {
            blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
            // Blocks that were never written would not count as resident, and there would be
            // nothing to give back.
            std::memset(blocks.back(), 0x5A, kBlock);
        }
        pin = static_cast<char*>(std::malloc(64));
        for (char* block : blocks) std::free(block);
    });
    burst.join();
    const long long before = ResidentBytes();
    SetLastError(ERROR_MORE_DATA);
    HeapCompact(GetProcessHeap(), 0);
    const long long after = ResidentBytes();
    // The drop must exceed half of the 64 MiB, which is 33554432 bytes; the margin leaves room for
    // pages the allocator keeps and for other changes in the process.
    EXPECT_GT(before - after, static_cast<long long>(kBlock * kBlocks / 2)) << before << " " << after;
    // The freed blocks are usable again.
    std::vector<char*> again;
    for (std::size_t i = 0; i < 256; ++i) {
        again.push_back(static_cast<char*>(std::malloc(kBlock)));
        std::memset(again.back(), 0x33, kBlock);
    }
    for (char* block : again) std::free(block);
    std::free(pin);
}

TEST(ProcessHeap, RefusedArguments) {
    SetLastError(0);
    EXPECT_EQ(HeapCompact(GetProcessHeap(), 0x4), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    // A handle other than the one from GetProcessHeap is refused with its own error, distinct from
    // the one for unsupported flags.
    EXPECT_EQ(HeapCompact(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7FFFFFF0)), 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_NE(GetProcessHeap(), nullptr);
    EXPECT_EQ(GetProcessHeap(), GetProcessHeap());
}
