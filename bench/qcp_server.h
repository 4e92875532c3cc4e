#pragma once
// The command server as the benchmarks run it: the "Transport" set over the
// echo dispatcher, the server certificate and one trusted client certificate
// in the certificate storage of the process's host root, on a free loopback
// port. And its client, as the backup server opens a session: the preamble,
// "CERT" with the client certificate's fingerprint, TLS with the client
// certificate, "Handshake". Declared apart from the platform's socket
// declarations, so that a benchmark beside it may use the host's.
#include <cstdint>
#include <memory>
#include <string>

#include "bench/key_and_cert.h"

namespace qcp {
class CQcpSslServer;
}
namespace tools::protoclient {
class CQcpClientSession;
}

namespace bench {

class QcpServer {
public:
    // Throws what the server's start throws.
    QcpServer(const KeyAndCert& server, const KeyAndCert& client);
    ~QcpServer();
    QcpServer(const QcpServer&) = delete;
    QcpServer& operator=(const QcpServer&) = delete;

    std::uint16_t Port() const;

private:
    std::shared_ptr<qcp::CQcpSslServer> server_;
};

class QcpClient {
public:
    // Throws when the server refuses a step.
    QcpClient(std::uint16_t port, const KeyAndCert& client, const KeyAndCert& server);
    ~QcpClient();
    QcpClient(const QcpClient&) = delete;
    QcpClient& operator=(const QcpClient&) = delete;

    // The output document of the procedure.
    std::string DoRpc(const std::string& procedure, const std::string& input);

private:
    std::unique_ptr<tools::protoclient::CQcpClientSession> session_;
};

// An input document whose one value the echo gives back: `size` bytes of it.
std::string EchoInput(std::size_t size);

}  // namespace bench
