// A disk's changed regions handed to the change-tracking driver: 10^6 regions
// sent by the tracked-file operation in 250 messages of 4,000, beside the same
// 250 requests (with their empty replies) over a raw Unix socket pair answered
// by a thread: the operating system's floor for that traffic.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "HostSim/fctport/port_wire.h"
#include "HostSim/protocol/messages.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_file_ops.h"
#include "bench/fct_driver_host.h"

namespace {

constexpr std::size_t kRegions = 1000000;

void BM_CtpUpdateRegions_korvo(benchmark::State& state) {
    bench::FctDriverHost host;
    if (!host.Ok() || FctConnect() != S_OK) {
        state.SkipWithError("the simulated driver did not start");
        return;
    }
    host.Driver().Track(u"C:\\Vms\\a.vhdx");
    impl::ctp::CCtpFileRange regions(kRegions);
    for (std::size_t i = 0; i < kRegions; ++i) regions.SetRegion(i, 65536 * i, 65536 * i + 4096);
    for (auto _ : state) {
        impl::ctp::CtpUpdateFileOffset(impl::ctp::CtpLock(), u"C:\\Vms\\a.vhdx", regions);
        state.PauseTiming();
        host.Driver().ClearLogs();
        state.ResumeTiming();
    }
    FctDisconnect();
    state.SetItemsProcessed(state.iterations() * kRegions);
}
BENCHMARK(BM_CtpUpdateRegions_korvo)->Name("BM_CtpUpdateRegions/korvo")->Unit(benchmark::kMillisecond);

void BM_CtpUpdateRegions_unix(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread peer([&] {
        std::string payload;
        while (hostsim::wire::ReadFrame(fds[1], payload))
            if (!hostsim::wire::WriteFrame(fds[1], hostsim::fct::wire::EncodeReply(0, {}))) break;
    });
    std::string message(16 + 16 * impl::ctp::kRegionBatch, '\0');
    std::string payload;
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kRegions; sent += impl::ctp::kRegionBatch) {
            if (!hostsim::wire::WriteFrame(fds[0], hostsim::fct::wire::EncodePortRequest(0, message)) ||
                !hostsim::wire::ReadFrame(fds[0], payload)) {
                state.SkipWithError("the exchange failed");
                break;
            }
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetItemsProcessed(state.iterations() * kRegions);
}
BENCHMARK(BM_CtpUpdateRegions_unix)->Name("BM_CtpUpdateRegions/unix")->Unit(benchmark::kMillisecond);

}  // namespace
