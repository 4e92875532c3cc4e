#pragma once
// The command server as the service host keeps it: the session factory over
// the certificate storage and the pairing manager, the port listener and the
// RPC server with its thread. The constructor returns once the port listens;
// releasing the last reference stops the server and every connection.
//
//   auto server = std::make_shared<qcp::CQcpSslServer>(sets, storage, verifier, 6163, 6163,
//                                                      SBindFlags{1, 1, 0, 0}, nullptr, pairing);
//   ...
//   server.reset();
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/crypto/openssl/ssl_context.h"
#include "Basekit/net/socket_ip.h"
#include "Basekit/synch/win_handle.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/cert_adapters.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/port_listener.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/rpc_server.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command_set.h"

namespace qcp {

// What a command server takes from the process's settings, and the waits
// that tests replace.
struct SServerSettings {
    korvorpc::SConnectionLimits limits = korvorpc::DefaultConnectionLimits();
    korvorpc::SPreambleSettings preamble = korvorpc::DefaultPreambleSettings();
    // The pauses between bind retries of a busy port.
    api::socket_waits_ptr socketWaits = api::DefaultSocketWaits();
};

class CQcpSslServer {
public:
    // Listens on the first port of [firstPort, lastPort] that can be bound.
    // The command sets serve every kind of session. Throws when the storage
    // holds no server certificate and key, or when the listener cannot start,
    // with the trace entry naming the sets' classes and the port range.
    CQcpSslServer(const std::vector<command_set_ptr>& commandSets, std::shared_ptr<ICertStorage> storage,
                  crypto::openssl::cert_verifier_ptr verifier, std::uint16_t firstPort, std::uint16_t lastPort,
                  korvorpc::server::listener::SBindFlags bindFlags, boost::shared_ptr<win::win_event_t> bindStop,
                  boost::shared_ptr<lin::IPairingManager> pairingManager, SServerSettings settings = {});
    ~CQcpSslServer();
    CQcpSslServer(const CQcpSslServer&) = delete;
    CQcpSslServer& operator=(const CQcpSslServer&) = delete;

    // The port the listener bound.
    std::uint16_t Port() const noexcept { return port_; }

private:
    std::shared_ptr<korvorpc::CQRpcServer> server_;
    std::uint16_t port_ = 0;
};

}  // namespace qcp
