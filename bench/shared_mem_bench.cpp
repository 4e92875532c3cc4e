// A local client's connection over the two shared-memory rings against the
// loopback TCP connection it replaces (the socket device): 1 MiB writes from
// one thread, read on another.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <winsock2.h>

#include <boost/make_shared.hpp>

#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "Basekit/net/shmem/shared_mem.h"
#include "Basekit/net/socket_dev.h"
#include "bench/loopback_pair.h"

namespace {

constexpr std::size_t kWrite = 1024 * 1024;

// Reads the benchmark's writes until the connection ends.
template <class Read>
std::thread Drain(Read read) {
    return std::thread([read] {
        std::vector<char> buffer(kWrite);
        try {
            for (;;) read(buffer.data(), buffer.size());
        } catch (const std::exception&) {
        }
    });
}

void BM_SharedMemThroughput_korvo(benchmark::State& state) {
    const std::string name = "SharedMemDev_bench-" + std::to_string(getpid());
    auto dev = win::io::CreateSharedMemIoDev(name, 524288, GetCurrentProcessId());
    auto close = std::make_shared<win::win_event_t>(true, false);
    close->create_named(true, name + "_CloseEvt");
    auto self = std::make_shared<win::win_handle_t>(OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId()));
    auto reader = win::io::sharedmemdev::CreateRingBuffer(524288, name + "_ForwardBuf")->GetReader(self, close);
    std::thread drain = Drain([reader](char* p, std::size_t n) {
        std::size_t done = 0;
        while (done < n) done += reader->Read(p + done, n - done);
    });
    std::vector<char> data(kWrite, 'd');
    for (auto _ : state) dev->Write(data.data(), data.size());
    dev->close();
    drain.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
}
BENCHMARK(BM_SharedMemThroughput_korvo)->Name("BM_SharedMemThroughput/korvo")->UseRealTime();

void BM_SharedMemThroughput_tcp(benchmark::State& state) {
    auto [server, far] = bench_net::LoopbackPair();
    if (!server) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::thread drain = Drain([far = far](char* p, std::size_t size) { far->Read(p, size); });
    std::vector<char> data(kWrite, 'd');
    for (auto _ : state) server->Write(data.data(), data.size());
    server->close();
    drain.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
}
BENCHMARK(BM_SharedMemThroughput_tcp)->Name("BM_SharedMemThroughput/tcp")->UseRealTime();

}  // namespace
