// The reconnectable channel (numbered packets, history, confirmations, two
// threads per end) against the plain loopback TCP connection it runs on: 1 MiB
// writes from one end, read at the other. The far end is a second channel.
#include <benchmark/benchmark.h>

#include <winsock2.h>

#include <boost/make_shared.hpp>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "Basekit/net/reconnect/reconnectable_dev.h"
#include "Basekit/net/socket_dev.h"
#include "bench/loopback_pair.h"

namespace {

constexpr std::size_t kWrite = 1024 * 1024;

// No reattachment in a benchmark.
class NoReconnector : public io::io_dev_reconnector_t {
public:
    io::io_dev_ptr& reconnect(io::io_dev_ptr&) override { throw std::runtime_error("no reattachment"); }
    bool is_recoverable(const boost::shared_ptr<exc::exc_base_t>&) override { return false; }
};

std::shared_ptr<io::CNetworkReconnectCtx> Context() {
    io::mem_stream_t wire;
    wire.write_uint32(io::CNetworkReconnectOptions::kMagic);
    wire.write_uint32(1);
    wire.write_int64(5000);
    wire.write_int64(60000);
    io::mem_stream_t in(wire.get_buffer());
    return std::make_shared<io::CNetworkReconnectCtx>(io::CNetworkReconnectOptions::read(in),
                                                      std::make_shared<io::CNetworkReconnectGlobalState>());
}

void BM_ReconnectableThroughput_korvo(benchmark::State& state) {
    auto [near, far] = bench_net::LoopbackPair();
    if (!near) {
        state.SkipWithError("cannot connect");
        return;
    }
    auto a = std::make_shared<alglib::reconnect::reconnectable_io_dev_t>(near, std::make_shared<NoReconnector>(),
                                                                         Context(), "{bench-a}");
    auto b = std::make_shared<alglib::reconnect::reconnectable_io_dev_t>(far, std::make_shared<NoReconnector>(),
                                                                         Context(), "{bench-b}");
    // The far end reads whatever arrives until the channel ends.
    std::thread drain([b] {
        std::vector<char> buffer(kWrite);
        try {
            for (;;) b->Read(buffer.data(), buffer.size());
        } catch (const std::exception&) {
        }
    });
    std::vector<char> data(kWrite, 'd');
    for (auto _ : state) a->Write(data.data(), data.size());
    std::thread closeB([b] { b->close(); });
    a->close();
    closeB.join();
    drain.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
}
BENCHMARK(BM_ReconnectableThroughput_korvo)->Name("BM_ReconnectableThroughput/korvo")->UseRealTime();

void BM_ReconnectableThroughput_tcp(benchmark::State& state) {
    auto [near, far] = bench_net::LoopbackPair();
    if (!near) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::thread drain([far = far] {
        std::vector<char> buffer(kWrite);
        try {
            for (;;) far->Read(buffer.data(), buffer.size());
        } catch (const std::exception&) {
        }
    });
    std::vector<char> data(kWrite, 'd');
    for (auto _ : state) near->Write(data.data(), data.size());
    near->close();
    drain.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
}
BENCHMARK(BM_ReconnectableThroughput_tcp)->Name("BM_ReconnectableThroughput/tcp")->UseRealTime();

}  // namespace
