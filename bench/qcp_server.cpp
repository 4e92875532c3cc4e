/*
 * Runs a TLS command server that echoes its input, and a client that connects to it over loopback.
 * Both ends are built from the same two identities: the server installs its own certificate with
 * the key and the client's certificate alone, while the client presents its own and expects the
 * server's fingerprint. The server has to be built first, because its Port() is what the client
 * connects to. A client's constructor goes through every step of opening the session, so DoRpc can
 * be called as soon as it returns.
 */
#include "bench/qcp_server.h"

#include <random>
#include <stdexcept>
#include <vector>

#include <boost/make_shared.hpp>

#include <winsock2.h>

#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/net/socket_dev.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/cert_adapters.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_ssl_server.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command_set.h"
#include "bench/qcp_echo.h"
#include "tools/protoclient/protoclient.h"

namespace bench {

namespace {

// Port and address are stored in network byte order. Port 0 asks the system to choose one on bind,
// which FreePort uses.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A loopback port that nothing listens on just now.
std::uint16_t FreePort() {
    // Binding to port 0 makes the system pick a port, and getsockname reads it back. The socket is
    // closed again so that the server can bind the port itself. The result is 0 when a step fails.
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(0);
    int length = sizeof address;
    std::uint16_t port = 0;
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (s != INVALID_SOCKET) closesocket(s);
    return port;
}

crypto::openssl::CX509Ptr CertificateOf(const KeyAndCert& identity) {
    return crypto::openssl::CX509::FromPem(identity.CertPem());
}

}  // namespace

QcpServer::QcpServer(const KeyAndCert& server, const KeyAndCert& client) {
    // The same storage object goes to the server and to the fingerprint verifier, so both
    // certificates are installed before the server is constructed.
    auto storage = std::make_shared<CWinStoreCertStorage>("C:/Windows/Korvo/Backup/certs");
    storage->InstallServerCertificate(
        MakeSharedCertAndPrivateKey(CertificateOf(server), crypto::openssl::CEvpPrivateKey::FromPem(server.KeyPem())),
        true);
    storage->InstallClientCertificate(CertificateOf(client));
    const auto echo = std::make_shared<qcp::CQcpCommandSet>(boost::make_shared<EchoDispatcher>(), false);
    const std::uint16_t port = FreePort();
    // Reuse the address, fail at once on a busy port, loopback only.
    const korvorpc::server::listener::SBindFlags flags{1, 0, 0, 1};
    server_ = std::make_shared<qcp::CQcpSslServer>(std::vector<qcp::command_set_ptr>{echo}, storage,
                                                   boost::make_shared<CStorageFingerprintVerifier>(storage), port, port,
                                                   flags, nullptr, boost::make_shared<CDummyPairingManager>());
}

QcpServer::~QcpServer() = default;

std::uint16_t QcpServer::Port() const { return server_->Port(); }

QcpClient::QcpClient(std::uint16_t port, const KeyAndCert& client, const KeyAndCert& server) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = Loopback(port);
    // No device object exists yet at this point, so a failed connect has to close the socket by
    // hand before throwing.
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (s != INVALID_SOCKET) closesocket(s);
        throw std::runtime_error("no connection to the command server");
    }
    // As a backup server's socket: each frame leaves at once.
    const BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    const io::io_dev_ptr plain = boost::make_shared<io::socket_dev_t>(s);
    tools::protoclient::SClientIdentity identity;
    identity.certificate = CertificateOf(client);
    identity.key = crypto::openssl::CEvpPrivateKey::FromPem(client.KeyPem());
    identity.serverThumbprint = CertificateOf(server)->GetFingerprint();
    io::buffered_bin_stream_tt stream(plain);
    // Seeded once per process and shared by all clients, so successive connections draw different
    // ids. The generator has no lock: construct clients one at a time.
    static std::mt19937 random{std::random_device{}()};
    tools::protoclient::connection_id_t id;
    for (auto& b : id) b = static_cast<std::uint8_t>(random());
    // The order matters: the preamble and the certificate's fingerprint go over the plain
    // connection, then TLS starts on the same device, and "Handshake" is the first command inside
    // it.
    tools::protoclient::RunPreamble(stream, id);
    tools::protoclient::SendCertificateTag(stream, identity.certificate->GetFingerprint());
    session_ = std::make_unique<tools::protoclient::CQcpClientSession>(tools::protoclient::ConnectTls(plain, identity));
    session_->Handshake();
}

// The header only declares CQcpClientSession, and unique_ptr needs the complete type to delete it,
// so the destructor is defined here.
QcpClient::~QcpClient() = default;

std::string QcpClient::DoRpc(const std::string& procedure, const std::string& input) {
    return session_->DoRpc(procedure, input);
}

// 'k' needs no XML escaping, so the value takes exactly `size` bytes in the document: a size of 3
// gives value="kkk".
std::string EchoInput(std::size_t size) {
    return "<InputArguments><Data value=\"" + std::string(size, 'k') + "\"/></InputArguments>";
}

}  // namespace bench
