#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <windows.h>

TEST(ProcessThreads, ThreadIdIsStablePerThreadAndDistinctAcrossLiveThreads) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(mine, GetCurrentThreadId());
    EXPECT_EQ(mine, static_cast<DWORD>(::syscall(SYS_gettid)));

    std::vector<DWORD> ids(4);
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
            ids[i] = GetCurrentThreadId();
            ++started;
            while (!release) std::this_thread::yield();
        });
    while (started < static_cast<int>(ids.size())) std::this_thread::yield();
    release = true;
    for (auto& t : threads) t.join();
    std::set<DWORD> distinct(ids.begin(), ids.end());
    distinct.insert(mine);
    EXPECT_EQ(distinct.size(), ids.size() + 1);
}

TEST(ProcessThreads, ProcessIdIsThePid) { EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid())); }
