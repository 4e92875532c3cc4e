// The reconnectable channel as the command server stacks it: TLS (the server
// context's Accept) over the reconnectable device (numbered packets, history,
// confirmations, two threads per end) over loopback TCP, 1 MiB writes from the
// server's end to a raw OpenSSL client over a second channel. Beside it the
// same writes over a raw OpenSSL TLS pair on loopback TCP (SSL_set_fd at both
// ends), and the channel alone over the plain connection against that
// connection.
#include <benchmark/benchmark.h>

#include <winsock2.h>

#include <boost/make_shared.hpp>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Basekit/crypto/openssl/bio.h"
#include "Basekit/crypto/openssl/ssl_context.h"
#include "Basekit/net/reconnect/reconnectable_dev.h"
#include "Basekit/net/socket_dev.h"
#include "bench/key_and_cert.h"
#include "bench/loopback_pair.h"

namespace {

constexpr std::size_t kWrite = 1024 * 1024;

bench::KeyAndCert& Identity() {
    static bench::KeyAndCert identity("bench");
    return identity;
}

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

// The two ends of a loopback connection; empty, the benchmark skipped, when it cannot be made.
std::pair<io::socket_dev_ptr, io::socket_dev_ptr> Connected(benchmark::State& state) {
    auto ends = bench_net::LoopbackPair();
    if (!ends.first) state.SkipWithError("cannot connect");
    return ends;
}

// A thread that reads and drops whatever arrives on the device until it ends.
std::thread Drain(io::io_dev_ptr device) {
    return std::thread([device = std::move(device)] {
        std::vector<char> buffer(kWrite);
        try {
            for (;;) device->Read(buffer.data(), buffer.size());
        } catch (const std::exception&) {
        }
    });
}

using channel_ptr = boost::shared_ptr<alglib::reconnect::reconnectable_io_dev_t>;

channel_ptr Channel(const io::io_dev_ptr& device, const char* id) {
    return boost::make_shared<alglib::reconnect::reconnectable_io_dev_t>(device, std::make_shared<NoReconnector>(),
                                                                         Context(), id);
}

// A TLS client reading and dropping what arrives until the connection ends.
void DrainTls(SSL* ssl) {
    if (SSL_connect(ssl) != 1) return;
    std::vector<char> buffer(1 << 16);
    while (SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size())) > 0) {
    }
}

// Both channels end together: each one's stop protocol waits for the other.
void CloseBoth(const channel_ptr& a, const channel_ptr& b) {
    std::thread closeB([b] { b->close(); });
    a->close();
    closeB.join();
}

void BM_ReconnectableThroughput_korvo(benchmark::State& state) {
    auto [near, far] = Connected(state);
    if (!near) return;
    const channel_ptr a = Channel(near, "{bench-a}");
    const channel_ptr b = Channel(far, "{bench-b}");
    // The far end: a raw OpenSSL client whose BIO reads and writes the second channel.
    std::thread drain([b] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        BIO* bio =
            crypto::openssl::CIoDevBIOHolder::Create(b, crypto::openssl::SBioDeviceLink::kClosedOnZero)->Release();
        SSL_set_bio(ssl, bio, bio);
        DrainTls(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    });
    auto context = boost::make_shared<crypto::openssl::CSslContext>();
    SSL_CTX_use_certificate(context->Get(), Identity().cert);
    SSL_CTX_use_PrivateKey(context->Get(), Identity().key);
    io::io_dev_ptr plain;
    try {
        plain = context->Accept(a);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    if (plain) {
        const std::vector<char> data(kWrite, 'k');
        for (auto _ : state) plain->Write(data.data(), data.size());
        // close_notify ends the client's reads; the channels then end together.
        std::thread closeB([b] { b->close(); });
        dynamic_cast<io::closeable_dev_t&>(*plain).close();
        closeB.join();
    } else {
        CloseBoth(a, b);
    }
    drain.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
}
BENCHMARK(BM_ReconnectableThroughput_korvo)->Name("BM_ReconnectableThroughput/korvo")->UseRealTime();

void BM_ReconnectableThroughput_openssl(benchmark::State& state) {
    auto [near, far] = Connected(state);
    if (!near) return;
    // The devices keep the sockets open until the end; OpenSSL uses them directly.
    const SOCKET client = far->GetSocket()->native();
    std::thread drain([client] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, static_cast<int>(client));
        DrainTls(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    });
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, Identity().cert);
    SSL_CTX_use_PrivateKey(ctx, Identity().key);
    const SOCKET server = near->GetSocket()->native();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, static_cast<int>(server));
    if (SSL_accept(ssl) == 1) {
        const std::vector<char> data(kWrite, 'o');
        for (auto _ : state)
            for (std::size_t done = 0; done < data.size();) {
                const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
                if (n <= 0) {
                    state.SkipWithError("SSL_write failed");
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
        SSL_shutdown(ssl);
    } else {
        state.SkipWithError("the handshake failed");
    }
    SSL_free(ssl);
    near->close();
    drain.join();
    SSL_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
}
BENCHMARK(BM_ReconnectableThroughput_openssl)->Name("BM_ReconnectableThroughput/openssl")->UseRealTime();

// The channel alone, without TLS, and the plain connection it runs on.
void BM_ReconnectableChannel_korvo(benchmark::State& state) {
    auto [near, far] = Connected(state);
    if (!near) return;
    const channel_ptr a = Channel(near, "{bench-a}");
    const channel_ptr b = Channel(far, "{bench-b}");
    std::thread drain = Drain(b);  // the far end reads until the channel ends
    const std::vector<char> data(kWrite, 'd');
    for (auto _ : state) a->Write(data.data(), data.size());
    CloseBoth(a, b);
    drain.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
}
BENCHMARK(BM_ReconnectableChannel_korvo)->Name("BM_ReconnectableChannel/korvo")->UseRealTime();

void BM_ReconnectableChannel_tcp(benchmark::State& state) {
    auto [near, far] = Connected(state);
    if (!near) return;
    std::thread drain = Drain(far);
    const std::vector<char> data(kWrite, 'd');
    for (auto _ : state) near->Write(data.data(), data.size());
    near->close();
    drain.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
}
BENCHMARK(BM_ReconnectableChannel_tcp)->Name("BM_ReconnectableChannel/tcp")->UseRealTime();

}  // namespace
