// TLS bulk transfer. BM_TlsBulk/korvo: 1 MiB writes through the device that
// the server context's Accept returns, over a socket device on loopback TCP,
// to a raw OpenSSL client thread that reads and drops them. BM_TlsBulk/openssl:
// the same writes from a raw OpenSSL server whose SSL object uses the socket
// directly (SSL_set_fd), to the same client: the floor of the BIO layering.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <winsock2.h>

#include "Basekit/crypto/openssl/ssl_context.h"
#include "Basekit/net/socket_dev.h"
#include "Basekit/net/socket_ip.h"
#include "bench/key_and_cert.h"

namespace {

constexpr std::size_t kChunk = 1 << 20;

bench::KeyAndCert& Identity() {
    static bench::KeyAndCert identity("bench");
    return identity;
}

// A loopback connection: the server's accepted socket and a client thread
// that reads TLS data and drops it until the connection ends.
class Connection {
public:
    Connection() {
        std::uint16_t port = 0;
        listener_.Bind(30000, 40000, port, false, false, true, nullptr);
        listener_.Listen();
        client_ = std::thread([port] {
            SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, static_cast<int>(s));
            if (SSL_connect(ssl) == 1) {
                std::vector<char> buffer(1 << 16);
                while (SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size())) > 0) {
                }
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            closesocket(s);
        });
        accepted_ = listener_.Accept()->Detach();
    }
    ~Connection() { client_.join(); }
    SOCKET Accepted() const { return accepted_; }

private:
    api::CSocketIP listener_;
    std::thread client_;
    SOCKET accepted_ = INVALID_SOCKET;
};

void BM_TlsBulk_korvo(benchmark::State& state) {
    auto context = boost::make_shared<crypto::openssl::CSslContext>();
    SSL_CTX_use_certificate(context->Get(), Identity().cert);
    SSL_CTX_use_PrivateKey(context->Get(), Identity().key);
    const std::string data(kChunk, 'k');
    {
        Connection connection;
        auto plain = context->Accept(boost::make_shared<io::socket_dev_t>(connection.Accepted()));
        for (auto _ : state) plain->Write(data.data(), data.size());
        dynamic_cast<io::closeable_dev_t&>(*plain).close();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_TlsBulk_korvo)->Name("BM_TlsBulk/korvo")->UseRealTime();

void BM_TlsBulk_openssl(benchmark::State& state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, Identity().cert);
    SSL_CTX_use_PrivateKey(ctx, Identity().key);
    const std::string data(kChunk, 'o');
    {
        Connection connection;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, static_cast<int>(connection.Accepted()));
        if (SSL_accept(ssl) == 1)
            for (auto _ : state)
                for (std::size_t done = 0; done < data.size();) {
                    const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        closesocket(connection.Accepted());
    }
    SSL_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_TlsBulk_openssl)->Name("BM_TlsBulk/openssl")->UseRealTime();

}  // namespace
