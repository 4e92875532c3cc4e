// A TLS handshake with a client certificate over a socket pair: the server
// side through a context of the certificate adapter and its Accept, beside
// raw SSL_accept with the same certificates; the client is raw SSL_connect.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "KorvoViDuzavivededSvc/CommandServer/Authentication/cert_adapters.h"
#include "bench/key_and_cert.h"
#include "tests/support/fd_device.h"

namespace {

// A host root for the certificate storage, made once per run.
const bool g_hostRoot = [] {
    char dir[] = "/tmp/korvo-tls-bench-XXXXXX";
    if (::mkdtemp(dir)) ::setenv("KORVO_HOST_ROOT", dir, 1);
    // OpenSSL writes to its descriptors with write(): a peer that is gone must not end the run.
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

using bench::KeyAndCert;
using korvo::test::FdDevice;

struct Certificates {
    KeyAndCert server{"server"}, client{"client"};
    SSL_CTX* clientContext = nullptr;
    Certificates() {
        clientContext = SSL_CTX_new(TLS_client_method());
        SSL_CTX_use_certificate(clientContext, client.cert);
        SSL_CTX_use_PrivateKey(clientContext, client.key);
    }
    ~Certificates() { SSL_CTX_free(clientContext); }
    // The client's handshake on its end of the pair, on another thread.
    std::future<int> Connect(int fd) {
        return std::async(std::launch::async, [this, fd] {
            SSL* ssl = SSL_new(clientContext);
            SSL_set_fd(ssl, fd);
            const int result = SSL_connect(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
            return result;
        });
    }
};

crypto::openssl::CX509Ptr Holder(X509* x) {
    X509_up_ref(x);
    return crypto::openssl::CX509::Create(x);
}

void BM_TlsHandshake_korvo(benchmark::State& state) {
    Certificates c;
    auto storage = std::make_shared<CWinStoreCertStorage>("C:/Windows/Korvo/Backup/certs");
    EVP_PKEY_up_ref(c.server.key);
    storage->InstallServerCertificate(
        MakeSharedCertAndPrivateKey(Holder(c.server.cert),
                                    boost::make_shared<crypto::openssl::CEvpPrivateKey>(c.server.key)),
        true);
    storage->InstallClientCertificate(Holder(c.client.cert));
    qcp::server::CQcpCertStorage adapter(storage, boost::make_shared<CStorageFingerprintVerifier>(storage));
    auto context = adapter.CreateSslContext(true);
    for (auto _ : state) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        auto client = c.Connect(sv[1]);
        {
            auto device = context->Accept(boost::make_shared<FdDevice>(sv[0]));
            benchmark::DoNotOptimize(device.get());
        }
        if (client.get() != 1) state.SkipWithError("client handshake failed");
    }
}
BENCHMARK(BM_TlsHandshake_korvo)->Name("BM_TlsHandshake/korvo")->UseRealTime();

int AcceptAny(X509_STORE_CTX*, void*) { return 1; }

void BM_TlsHandshake_openssl(benchmark::State& state) {
    Certificates c;
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(server, TLS1_2_VERSION);
    SSL_CTX_use_certificate(server, c.server.cert);
    SSL_CTX_use_PrivateKey(server, c.server.key);
    SSL_CTX_set_verify(server, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(server, &AcceptAny, nullptr);
    for (auto _ : state) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        auto client = c.Connect(sv[1]);
        SSL* ssl = SSL_new(server);
        SSL_set_fd(ssl, sv[0]);
        const int accepted = SSL_accept(ssl);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(sv[0]);
        if (accepted != 1 || client.get() != 1) state.SkipWithError("handshake failed");
    }
    SSL_CTX_free(server);
}
BENCHMARK(BM_TlsHandshake_openssl)->Name("BM_TlsHandshake/openssl")->UseRealTime();

}  // namespace
