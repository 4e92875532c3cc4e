// Listing the ids of 70,000 tracked files from the change-tracking driver:
// the port client asks once with room for 65,532 ids, then again with room for
// all of them. The peer is the same two requests and replies over a raw Unix
// socket pair with a thread that answers prepared bytes: what the operating
// system's socket costs for that traffic.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench/fct_driver_host.h"
#include "HostSim/fctport/port_wire.h"
#include "HostSim/protocol/messages.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"

namespace {

constexpr std::uint32_t kFiles = 70000;

void BM_FctListFileIds_korvo(benchmark::State& state) {
    bench::FctDriverHost host;
    if (!host.Ok()) {
        state.SkipWithError("the simulated driver did not start");
        return;
    }
    host.Driver().TrackMany(kFiles);
    if (FctConnect() != S_OK) {
        state.SkipWithError("cannot connect to the driver's port");
        return;
    }
    for (auto _ : state) {
        FctIdList list;
        if (FctListFileIds(&list) != S_OK || list.Ids.size() != kFiles) {
            state.SkipWithError("the listing failed");
            break;
        }
        benchmark::DoNotOptimize(list.Ids.data());
    }
    FctDisconnect();
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FctListFileIds_korvo)->Name("BM_FctListFileIds/korvo");

std::string U32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

void BM_FctListFileIds_unix(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const std::string request = U32(0x222200) + U32(1) + U32(0xFFFC0400);
    std::string partial = U32(kFiles) + U32(65532), whole = U32(kFiles) + U32(kFiles);
    for (std::uint32_t i = 0; i < kFiles; ++i) {
        if (i < 65532) partial += U32(i + 1);
        whole += U32(i + 1);
    }
    std::thread peer([&] {
        std::string payload;
        bool first = true;
        while (hostsim::wire::ReadFrame(fds[1], payload)) {
            if (!hostsim::wire::WriteFrame(fds[1], hostsim::fct::wire::EncodeReply(0, first ? partial : whole))) break;
            first = !first;
        }
    });
    std::string payload;
    for (auto _ : state) {
        for (std::uint32_t capacity : {262136u, 8u + 4 * kFiles}) {
            if (!hostsim::wire::WriteFrame(fds[0], hostsim::fct::wire::EncodePortRequest(capacity, request)) ||
                !hostsim::wire::ReadFrame(fds[0], payload)) {
                state.SkipWithError("the exchange failed");
                break;
            }
        }
        benchmark::DoNotOptimize(payload.data());
    }
    ::shutdown(fds[0], SHUT_RDWR);
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FctListFileIds_unix)->Name("BM_FctListFileIds/unix");

}  // namespace
