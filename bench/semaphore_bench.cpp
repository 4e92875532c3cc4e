// A release-and-wait round trip between two threads: through the platform
// layer's named semaphores (Windows semantics: counts with a maximum, shared
// between processes) against raw POSIX semaphores.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <windows.h>

namespace {

void BM_SemaphoreRoundTrip_korvo(benchmark::State& state) {
    std::u16string base = u"KorvoBench-" + [] {
        std::string pid = std::to_string(getpid());
        return std::u16string(pid.begin(), pid.end());
    }();
    HANDLE ping = CreateSemaphoreW(nullptr, 0, 0x40000000, (base + u"-ping").c_str());
    HANDLE pong = CreateSemaphoreW(nullptr, 0, 0x40000000, (base + u"-pong").c_str());
    if (!ping || !pong) {
        state.SkipWithError("cannot create the named semaphores");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            WaitForSingleObject(ping, INFINITE);
            if (stop.load(std::memory_order_relaxed)) return;
            ReleaseSemaphore(pong, 1, nullptr);
        }
    });
    for (auto _ : state) {
        ReleaseSemaphore(ping, 1, nullptr);
        WaitForSingleObject(pong, INFINITE);
    }
    stop = true;
    ReleaseSemaphore(ping, 1, nullptr);
    partner.join();
    CloseHandle(ping);
    CloseHandle(pong);
}
BENCHMARK(BM_SemaphoreRoundTrip_korvo)->Name("BM_SemaphoreRoundTrip/korvo");

void BM_SemaphoreRoundTrip_posix(benchmark::State& state) {
    sem_t ping, pong;
    sem_init(&ping, 0, 0);
    sem_init(&pong, 0, 0);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            while (sem_wait(&ping) != 0) {
            }
            if (stop.load(std::memory_order_relaxed)) return;
            sem_post(&pong);
        }
    });
    for (auto _ : state) {
        sem_post(&ping);
        while (sem_wait(&pong) != 0) {
        }
    }
    stop = true;
    sem_post(&ping);
    partner.join();
    sem_destroy(&ping);
    sem_destroy(&pong);
}
BENCHMARK(BM_SemaphoreRoundTrip_posix)->Name("BM_SemaphoreRoundTrip/posix");

}  // namespace
